// The benchmark's yardstick: ferrycat's framing over plain TCP, with no
// cryptography. The sender writes the file's size as an 8-byte big-endian
// word, then the file in pieces read one at a time; the receiver sizes the
// target up front and makes one receive and one write per chunk that arrives.
//
//   plain_tcp receive PORT FILE [--piece BYTES]   (listens on 127.0.0.1)
//   plain_tcp send    PORT FILE [--piece BYTES]   (connects to 127.0.0.1)
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

[[noreturn]] static void die(const char* what)
{
    // Prints the failing step with errno's text and exits with status 1; read_all sets errno
    // itself first when a stream ends early, since read leaves none.
    fprintf(stderr, "plain_tcp: %s: %s\n", what, strerror(errno));
    exit(1);
}

static void write_all(int fd, const unsigned char* bytes, size_t length)
{
    // Loops because write may take fewer bytes than asked; an interrupted call is retried and any
    // other failure ends the process.
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            die("write");
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

static void read_all(int fd, unsigned char* bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = read(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero from read means the socket or file ended before length bytes arrived; ENODATA is
        // set so die reports that rather than a stale code.
        if (n <= 0) {
            if (n == 0)
                errno = ENODATA;
            die("read");
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

static sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

static int accept_one(int port)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // SO_REUSEADDR lets back-to-back runs bind the same port while the previous connection is
    // still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address)
            != 0 || listen(listener, 1) != 0)
        die("listen");
    int peer = accept(listener, nullptr, nullptr);
    if (peer < 0)
        die("accept");
    close(listener);
    return peer;
}

static int receive(int port, const char* path, size_t piece)
{
    int peer = accept_one(port);
    uint64_t size;
    // The 8-byte big-endian size header comes before any file byte; be64toh turns it into host
    // order before it bounds the loop.
    read_all(peer, reinterpret_cast<unsigned char*>(&size), sizeof size);
    size = be64toh(size);
    int file = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (file < 0)
        die("open target");
    // Sized up front as ferrycat does; a file system without fallocate
    // gets a plain length.
    off_t length = static_cast<off_t>(size);
    if (size > 0 && fallocate(file, 0, 0, length) != 0
            && (errno != EOPNOTSUPP || ftruncate(file, length) != 0))
        die("size target");
    std::vector<unsigned char> buffer(piece);
    uint64_t total = 0;
    // Each recv may return anything from 1 to piece bytes, and every chunk is written out whole
    // before the next recv; the loop ends once the running total reaches the announced size.
    while (total < size) {
        ssize_t n = recv(peer, buffer.data(), piece, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A connection that closes or fails before size bytes ends the run with status 1 and a
        // count of what arrived.
        if (n <= 0) {
            fprintf(stderr, "plain_tcp: cut off after %llu of %llu bytes\n",
                    static_cast<unsigned long long>(total),
                    static_cast<unsigned long long>(size));
            return 1;
        }
        write_all(file, buffer.data(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    close(file);
    close(peer);
    return 0;
}

static int send_file(int port, const char* path, size_t piece)
{
    int file = open(path, O_RDONLY);
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0)
        die("open source");
    int peer = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    if (connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address)
            != 0)
        die("connect");
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t word = htobe64(size);
    write_all(peer, reinterpret_cast<unsigned char*>(&word), sizeof word);
    std::vector<unsigned char> buffer(piece);
    for (uint64_t sent = 0; sent < size;) {
        // The last piece is cut to what remains: a 40000-byte file with pieces of 16383 goes out
        // as 16383, 16383 and 7234 bytes.
        size_t length = size - sent < piece ? static_cast<size_t>(size - sent)
                                            : piece;
        // read_all ends the process with ENODATA if the file turns out shorter than fstat said.
        read_all(file, buffer.data(), length);
        write_all(peer, buffer.data(), length);
        sent += length;
    }
    close(peer);
    close(file);
    return 0;
}

int main(int argc, char** argv)
{
    // The piece size defaults to 16383 bytes. strtoul yields 0 for text with no digits, which the
    // check below refuses with the usage line and status 2.
    size_t piece = 16383;
    if (argc == 6 && std::string(argv[4]) == "--piece")
        piece = strtoul(argv[5], nullptr, 10);
    bool known = argc >= 4 && (std::string(argv[1]) == "send"
                               || std::string(argv[1]) == "receive");
    if (!known || (argc != 4 && argc != 6) || piece == 0) {
        fprintf(stderr, "usage: plain_tcp {send|receive} PORT FILE [--piece BYTES]\n");
        return 2;
    }
    int port = atoi(argv[2]);
    if (std::string(argv[1]) == "send")
        return send_file(port, argv[3], piece);
    return receive(port, argv[3], piece);
}
