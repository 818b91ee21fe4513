"""The TCP connection: every pairing of TCP role, TLS role and direction, the
listening side's filter on the peer's address, failures to connect or to
listen, and the type of service on the client's packets."""
import ctypes
import os
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import CONNECTING, KEYS, MODES, WAIT, partner  # noqa: E402
from expected import receiver_output, sender_output  # noqa: E402
from tls_peer import read_until_closed  # noqa: E402
from two_sides import PAYLOAD, TwoSidesTest, tls_files  # noqa: E402

NOTICE = b"\r\ngot connection from non-peer!\r\n"


def setUpModule():
    KEYS.make("server", "client")
    KEYS.make_with_openssl("user-server", "user-client")


def tearDownModule():
    KEYS.remove()


def with_notices(text, count):
    """TEXT with COUNT non-peer notices inside its first line."""
    return text.replace(CONNECTING, CONNECTING + NOTICE * count, 1)


def connections_to(port):
    """Completed connections whose local end is PORT, taken or still queued
    for accept."""
    suffix = ":%04X" % port
    with open("/proc/net/tcp") as f:
        rows = [line.split() for line in f.readlines()[1:]]
    return sum(1 for row in rows if row[1].endswith(suffix) and row[3] == "01")


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class ConnectionTest(TwoSidesTest):

    def plain_pair(self, listener_mode="ssr", label=""):
        """A TCP server in LISTENER_MODE and its partner, no client
        authentication; LABEL keeps the directories of several apart."""
        connector_mode = partner(listener_mode)
        listener = self.side(label + "listener", listener_mode,
                             tls_files(listener_mode, client=None),
                             names=("server", "-"))
        connector = self.side(label + "connector", connector_mode,
                              tls_files(connector_mode, client=None),
                              names=("server", "-"))
        return listener, connector

    def connect_from(self, address, port):
        """A plain TCP connection from ADDRESS to the listener on PORT."""
        sock = socket.socket()
        self.addCleanup(sock.close)
        sock.settimeout(WAIT)
        sock.bind((address, 0))
        sock.connect(("127.0.0.1", port))
        return sock

    def pause(self, side):
        """Stops the process so that connections queue up unaccepted."""
        os.kill(side.run.process.pid, signal.SIGSTOP)
        self.addCleanup(self.resume, side)

    def resume(self, side):
        if side.run.process.poll() is None:
            os.kill(side.run.process.pid, signal.SIGCONT)


class RoleTest(ConnectionTest):

    def test_every_role_combination_moves_a_file(self):
        # Each pairing runs twice: once with the mode under test owning an
        # identity made by "openssl req -x509", once as the partner.
        for mode in MODES:
            other = partner(mode)
            if mode[1] == "s":
                server, client = "user-server", "client"
            else:
                server, client = "server", "user-client"
            with self.subTest(mode=mode, partner=other):
                a = self.side(mode, mode,
                              tls_files(mode, server, client))
                b = self.side(mode + "-partner", other,
                              tls_files(other, server, client))
                self.run_pair(a, b)
                self.assertTransferred(a, b)

    def test_client_reaches_the_listener_through_any_local_address(self):
        # The connector aims at 127.0.0.3 but, on loopback, speaks from
        # 127.0.0.1, the address the listener waits for.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.connect(("127.0.0.3", 9))
            if probe.getsockname()[0] != "127.0.0.1":
                self.skipTest("127.0.0.3 is not reached from 127.0.0.1 here")
        listener, connector = self.plain_pair()
        port = harness.free_port()
        self.start_listener(listener, port)
        self.start_side(connector, port, address="127.0.0.3")
        connector.run.finish()
        self.assertTransferred(connector)
        listener.run.finish()
        self.assertTransferred(listener)


class PeerFilterTest(ConnectionTest):

    def test_connections_from_other_addresses_are_turned_away(self):
        for strangers in (["127.0.0.2"], ["127.0.0.2", "127.0.0.3"]):
            with self.subTest(strangers=strangers):
                listener, connector = self.plain_pair(
                    label="%d-" % len(strangers))
                port = harness.free_port()
                self.start_listener(listener, port)
                for address in strangers:
                    stranger = self.connect_from(address, port)
                    self.assertEqual(read_until_closed(stranger)[1], b"")
                self.start_side(connector, port)
                connector.run.finish()
                listener.run.finish()
                self.assertRun(listener.run, 0, with_notices(
                    receiver_output(len(PAYLOAD)), len(strangers)))
                self.assertRun(connector.run, 0, sender_output(len(PAYLOAD)))
                self.assertEqual(listener.received(), PAYLOAD)

    def test_bytes_from_a_stranger_are_never_read(self):
        # The stranger's bytes wait in the queue before it is accepted.
        # Closing a connection with unread bytes resets it; reading them
        # first would end it with an orderly close instead.
        listener, connector = self.plain_pair()
        port = harness.free_port()
        self.start_listener(listener, port)
        self.pause(listener)
        stranger = self.connect_from("127.0.0.2", port)
        stranger.sendall(b"GET / HTTP/1.0\r\n\r\n")
        wait_until(lambda: connections_to(port) == 1, "the queued stranger")
        self.resume(listener)
        self.assertEqual(read_until_closed(stranger), ("reset", b""))
        self.start_side(connector, port)
        connector.run.finish()
        listener.run.finish()
        self.assertRun(listener.run, 0,
                       with_notices(receiver_output(len(PAYLOAD)), 1))
        self.assertTransferred(connector)

    def test_first_connection_from_the_peer_is_taken(self):
        # The connector is held still once connected, so the listener sits
        # in its handshake while the other connections are looked at.
        listener, connector = self.plain_pair()
        port = harness.free_port()
        self.start_listener(listener, port)
        self.pause(listener)
        self.start_side(connector, port)
        wait_until(lambda: connections_to(port) == 1, "the peer's connection")
        self.pause(connector)
        second = self.connect_from("127.0.0.1", port)
        self.resume(listener)
        # The listening socket goes with the first connection: the one
        # queued behind it is reset, and a new one is refused.
        wait_until(lambda: not harness.is_listening(port),
                   "the listening socket to close")
        self.assertEqual(read_until_closed(second), ("reset", b""))
        with self.assertRaises(ConnectionRefusedError):
            self.connect_from("127.0.0.1", port)
        self.resume(connector)
        connector.run.finish()
        listener.run.finish()
        self.assertTransferred(listener, connector)


class SetUpFailureTest(ConnectionTest):

    def test_connect_to_a_port_without_listener_fails(self):
        port = harness.free_port()
        for mode in [m for m in MODES if m[0] == "c"]:
            with self.subTest(mode=mode):
                side = self.side(mode, mode, tls_files(mode))
                self.start_side(side, port).finish()
                self.assertRun(side.run, 111,
                               CONNECTING + b"connect() 0x6f\r\n")

    def test_listen_on_a_port_in_use_fails(self):
        # Address reuse does not let a second socket listen beside one
        # that listens already, on the same address or on a narrower one.
        for address, mode in [("0.0.0.0", "ssr"), ("127.0.0.1", "scs"),
                              ("127.0.0.2", "sss")]:
            with self.subTest(address=address, mode=mode):
                with socket.socket() as holder:
                    holder.bind((address, 0))
                    holder.listen(1)
                    port = holder.getsockname()[1]
                    side = self.side(mode + address, mode,
                                     tls_files(mode))
                    self.start_side(side, port).finish()
                self.assertRun(side.run, 98, CONNECTING + b"bind() 0x62\r\n")

    def test_listens_on_a_port_held_by_a_connection_in_time_wait(self):
        port = self.port_in_time_wait()
        with socket.socket() as plain:
            try:
                plain.bind(("0.0.0.0", port))
            except OSError:
                pass
            else:
                self.skipTest("this system binds over TIME_WAIT anyway")
        listener, connector = self.plain_pair()
        self.run_pair(listener, connector, port=port)
        self.assertTransferred(listener, connector)

    def port_in_time_wait(self):
        """A port whose last connection was closed first by its listening
        end, which therefore holds it in TIME_WAIT."""
        port = harness.free_port()
        with socket.socket() as listening:
            listening.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listening.bind(("127.0.0.1", port))
            listening.listen(1)
            client = socket.create_connection(("127.0.0.1", port), WAIT)
            accepted, _ = listening.accept()
        accepted.close()
        with client:
            client.settimeout(WAIT)
            client.recv(1)
        return port


# ---------------------------------------------------------------- capture

ETH_P_IP = 0x0800
SO_ATTACH_FILTER = 26
TCP_SYN, TCP_ACK = 0x02, 0x10


def tcp_port_filter(port):
    """Classic BPF over an IPv4 packet: TCP segments from or to PORT, cut to
    their first 128 bytes; everything else is dropped in the kernel, so the
    busy loopback of a parallel test run does not fill the queue."""
    program = [
        (0x30, 0, 0, 9),        # ldb [9]: protocol
        (0x15, 0, 8, 6),        # jeq TCP, else drop
        (0x28, 0, 0, 6),        # ldh [6]: fragment offset
        (0x45, 6, 0, 0x1fff),   # jset: later fragments are dropped
        (0xb1, 0, 0, 0),        # ldxb 4*([0]&0xf): header length
        (0x48, 0, 0, 0),        # ldh [x+0]: source port
        (0x15, 2, 0, port),
        (0x48, 0, 0, 2),        # ldh [x+2]: destination port
        (0x15, 0, 1, port),
        (0x06, 0, 0, 128),      # accept
        (0x06, 0, 0, 0),        # drop
    ]
    return b"".join(struct.pack("HBBI", *op) for op in program), len(program)


class LoopbackCapture:
    """IPv4 packets to or from one TCP port on "lo", seen by a packet
    socket (needs root)."""

    def __init__(self, port):
        # Protocol 0 receives nothing until bind, so no packet slips in
        # before the filter is in place.
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, 0)
        code, length = tcp_port_filter(port)
        self.code = ctypes.create_string_buffer(code)
        program = struct.pack("HL", length, ctypes.addressof(self.code))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, program)
        self.sock.bind(("lo", ETH_P_IP))

    def packets(self):
        """(type of service, source port, destination port, TCP flags) of
        every packet captured so far."""
        self.sock.setblocking(False)
        found = []
        while True:
            try:
                packet = self.sock.recv(65536)
            except BlockingIOError:
                return found
            header = (packet[0] & 0x0f) * 4
            source, destination = struct.unpack_from("!HH", packet, header)
            found.append((packet[1], source, destination, packet[header + 13]))

    def close(self):
        self.sock.close()


class TypeOfServiceTest(ConnectionTest):

    def test_client_packets_carry_type_of_service_4(self):
        port = harness.free_port()
        try:
            capture = LoopbackCapture(port)
        except OSError as e:
            self.skipTest("no packet capture on lo here: %s" % e)
        self.addCleanup(capture.close)
        listener, connector = self.plain_pair("scr")
        self.run_pair(listener, connector, port=port)
        self.assertTransferred(listener, connector)
        from_client = [p for p in capture.packets() if p[2] == port]
        syns = [p for p in from_client
                if p[3] & (TCP_SYN | TCP_ACK) == TCP_SYN]
        self.assertTrue(syns, "no SYN captured")
        self.assertEqual({p[0] for p in syns}, {4})
        # Lower effort (DSCP 1) on every packet; the ECN bits are the
        # kernel's to set.
        self.assertEqual({p[0] >> 2 for p in from_client}, {1})


if __name__ == "__main__":
    harness.main()
