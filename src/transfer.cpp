#include <cstdio>
#include <endian.h>

#include "fail.h"
#include "state.h"

// One piece stays below the 16,384-byte record limit.
constexpr std::size_t SEND_BUFFER_SIZE = 16383;
constexpr std::size_t RECEIVE_BUFFER_SIZE = 40960000;

// A send the library could not finish keeps the rest of its record for the
// next call with the same arguments. GNUTLS_E_AGAIN comes on this blocking
// socket only after a partial write (a pause such as Ctrl-Z cut it short), so
// each retry moves on. GNUTLS_E_INTERRUPTED means nothing was written, but it
// needs a signal handler to interrupt the write and none is installed.
static void my_send_waitall(const void* pointer, std::uint64_t length,
                            const char* failure_line)
{
    gnutls_session_t session = tls_session;
    auto bytes = static_cast<const unsigned char*>(pointer);
    std::uint64_t sent = 0;
    while (sent != length) {
        ssize_t result = gnutls_record_send(session, bytes + sent, length - sent);
        if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED)
            continue;
        if (result < 0)
            fail_tls(failure_line, result);
        sent += static_cast<std::uint64_t>(result);
    }
}

static void my_recv_waitall(void* pointer, std::uint64_t length)
{
    gnutls_session_t session = tls_session;
    auto bytes = static_cast<unsigned char*>(pointer);
    std::uint64_t received = 0;
    while (received != length) {
        ssize_t result = gnutls_record_recv(session, bytes + received,
                                            length - received);
        // A close-notify here ends the stream before it said how long the
        // file is: nothing more can arrive, so it is a cut-off transfer.
        if (result == 0)
            result = GNUTLS_E_PREMATURE_TERMINATION;
        if (result < 0)
            fail_tls("my_recv_waitall(): %s\r\n", result);
        received += static_cast<std::uint64_t>(result);
    }
}

// Sends our close-notify; GNUTLS_SHUT_RDWR then also waits for the peer's.
static void end_tls_session(gnutls_close_request_t how)
{
    int result;
    do {
        result = gnutls_bye(tls_session, how);
    } while (result == GNUTLS_E_AGAIN);
    if (result != 0)
        fail_tls("gnutls_bye(): %s\r\n", result);
}

// The sender's close: only the receiver's own close-notify says the file
// arrived. A connection that merely ends, or data from a peer that is
// sending too, means it did not.
static void close_sending_session()
{
    end_tls_session(GNUTLS_SHUT_WR);
    unsigned char unexpected;
    ssize_t result = gnutls_record_recv(tls_session, &unexpected,
                                        sizeof unexpected);
    if (result > 0)
        result = GNUTLS_E_UNEXPECTED_PACKET;
    if (result != 0)
        fail_tls("gnutls_bye(): %s\r\n", result);
}

// The receiver's close: its file is settled, whatever the sender does next.
// Its close-notify is the confirmation the sender waits for.
static void close_receiving_session()
{
    end_tls_session(GNUTLS_SHUT_RDWR);
}

static void* allocate_transfer_buffer(std::size_t length)
{
    void* buffer = allocate_pages(length);
    if (!buffer)
        fail_platform("VirtualAlloc() 0x%lx\r\n");
    return buffer;
}

static void release_transfer_buffer(void* buffer, std::size_t length)
{
    if (!release_pages(buffer, length))
        fail_platform("VirtualFree() 0x%lx\r\n");
}

static void send_size_word()
{
    file_size = htobe64(file_size);
    my_send_waitall(&file_size, sizeof file_size,
                    "my_send_waitall(): %s\r\n");
    file_size = be64toh(file_size);
}

static void send_file(unsigned char* buffer)
{
    std::uint64_t total_sent = 0;
    while (total_sent != file_size) {
        std::uint64_t remaining = file_size - total_sent;
        std::size_t piece = remaining > SEND_BUFFER_SIZE
                                ? SEND_BUFFER_SIZE
                                : static_cast<std::size_t>(remaining);
        if (!read_file(transfer_file, buffer, piece))
            fail_platform("ReadFile() 0x%lx\r\n");
        my_send_waitall(buffer, piece, "gnutls_record_send_file(): %s\r\n");
        total_sent += piece;
    }
    printf("Completed sending the file, sent all %llu bytes\r\n",
           static_cast<unsigned long long>(file_size));
}

int run_sending_side()
{
    auto buffer = static_cast<unsigned char*>(
        allocate_transfer_buffer(SEND_BUFFER_SIZE));
    send_size_word();
    send_file(buffer);
    close_sending_session();
    close_socket(peer_socket);
    close_file(transfer_file);
    release_transfer_buffer(buffer, SEND_BUFFER_SIZE);
    return 0;
}

static void receive_size_word()
{
    my_recv_waitall(&file_size, sizeof file_size);
    file_size = be64toh(file_size);
}

static void seek_absolute(handle_t file, std::uint64_t offset)
{
    if (!set_file_position(file, static_cast<std::int64_t>(offset)))
        fail_platform("SetFilePointerEx() failed ecode 0x%lx\r\n");
}

static void create_target_file(const char* name)
{
    if (file_size != 0)
        printf("Expecting %llu bytes...\r\n",
               static_cast<unsigned long long>(file_size));
    else
        console_text("Receiving a file of unknown size...\r\n");
    transfer_file = create_new_file(name);
    if (transfer_file == invalid_handle)
        fail_platform("CreateFile() failed ecode 0x%lx\r\n");
    if (file_size == 0)
        return;
    seek_absolute(transfer_file, file_size);
    if (!set_end_of_file(transfer_file))
        fail_platform("SetEndOfFile() failed ecode 0x%lx\r\n");
    seek_absolute(transfer_file, 0);
}

// Writes what arrives until the announced size is met exactly or the sender
// closes; true when the file arrived whole.
static bool receive_file(unsigned char* buffer)
{
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = gnutls_record_recv(tls_session, buffer, RECEIVE_BUFFER_SIZE);
        if (n < 0)
            fail_tls("gnutls_record_recv(): %s\r\n", n);
        if (n == 0) {
            printf("Got EOF from peer. Received %llu bytes total\r\n",
                   static_cast<unsigned long long>(total));
            return file_size == 0 || total == file_size;
        }
        if (!write_file(transfer_file, buffer, static_cast<std::size_t>(n)))
            fail_platform("WriteFile() failed ecode 0x%lx\r\n");
        total += static_cast<std::uint64_t>(n);
        if (file_size != 0 && total == file_size) {
            printf("Completed recieving the file, got all %llu bytes\r\n",
                   static_cast<unsigned long long>(file_size));
            return true;
        }
    }
}

int run_receiving_side(const char* target_name)
{
    receive_size_word();
    create_target_file(target_name);
    auto buffer = static_cast<unsigned char*>(
        allocate_transfer_buffer(RECEIVE_BUFFER_SIZE));
    bool whole = receive_file(buffer);
    close_receiving_session();
    close_socket(peer_socket);
    release_transfer_buffer(buffer, RECEIVE_BUFFER_SIZE);
    close_file(transfer_file);
    // A sender that closes before the announced size has not sent the file.
    return whole ? 0 : 1;
}
