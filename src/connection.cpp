/*
 * Opens the run's one TCP connection and leaves it in peer_socket. A TCP client connects to
 * peer_ipv4 on peer_port. A TCP server binds every local address on that port, listens, and waits
 * for a connection from peer_ipv4. Any failed socket call ends the process through fail_socket.
 */
#include "fail.h"
#include "state.h"

// Lower-effort type of service: DSCP 1, no ECN bits.
constexpr int TYPE_OF_SERVICE = 4;
constexpr int LISTEN_BACKLOG = 1024;
constexpr std::uint32_t ANY_ADDRESS = 0;

static void connect_to_peer(handle_t socket, socket_address* peer)
{
    peer_socket = socket;
    fill_socket_address(peer, peer_ipv4, peer_port);
    if (!connect_socket(socket, peer))
        fail_socket("connect() 0x%x\r\n");
}

static void listen_for_peer(handle_t listener, socket_address* local)
{
    if (!set_socket_address_reuse(listener, 1))
        fail_socket("SO_REUSEADDR setsockopt() failed 0x%x\r\n");
    fill_socket_address(local, ANY_ADDRESS, peer_port);
    if (!bind_socket(listener, local))
        fail_socket("bind() 0x%x\r\n");
    if (!listen_on_socket(listener, LISTEN_BACKLOG))
        fail_socket("listen() 0x%x\r\n");
}

// Only the peer's address may connect; anyone else is told and turned away
// before a byte is read or written, and the wait goes on.
static void accept_peer(handle_t listener, socket_address* peer)
{
    for (;;) {
        peer_socket = accept_connection(listener, peer);
        if (peer_socket == invalid_handle)
            fail_socket("accept() 0x%x\r\n");
        // Both values are in network byte order, so they compare without conversion.
        if (socket_address_ipv4(peer) == peer_ipv4)
            break;
        console_text("\r\ngot connection from non-peer!\r\n");
        close_socket(peer_socket);
    }
    // The listener is closed only once the peer has arrived, so no second connection is ever
    // taken.
    close_socket(listener);
}

void open_connection()
{
    socket_address local{};
    socket_address peer{};
    handle_t socket = open_tcp_socket();
    if (socket == invalid_handle)
        fail_socket("socket() 0x%x\r\n");
    // The type of service is set before the role is chosen, so TCP client and TCP server both set
    // it.
    if (!set_socket_type_of_service(socket, TYPE_OF_SERVICE))
        fail_socket("IP_TOS (DSCP) setsockopt() failed 0x%x\r\n");
    if (!(mode_bits & MODE_TCP_SERVER)) {
        connect_to_peer(socket, &peer);
        return;
    }
    listen_for_peer(socket, &local);
    accept_peer(socket, &peer);
}
