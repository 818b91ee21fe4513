#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

unsigned long last_error()
{
    return static_cast<unsigned long>(errno);
}

bool set_idle_priority()
{
    sched_param param{};
    param.sched_priority = 0;
    return sched_setscheduler(0, SCHED_IDLE, &param) == 0;
}

handle_t take_standard_output()
{
    // open() takes the lowest free descriptor, so filling from 0 upwards
    // puts /dev/null exactly on the closed ones.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", O_RDWR) == -1)
            return invalid_handle;
    }
    return STDOUT_FILENO;
}

bool make_stdout_unbuffered()
{
    return setvbuf(stdout, nullptr, _IONBF, 0) == 0;
}

void ignore_fatal_signals()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void end_process(unsigned long code)
{
    _exit(static_cast<int>(code));
}

// Loops over short writes and interruptions; false with errno on failure.
static bool write_all(int fd, const void* buffer, std::size_t length)
{
    auto bytes = static_cast<const unsigned char*>(buffer);
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void write_console(handle_t console, const char* text, std::size_t length,
                   std::uint32_t* written)
{
    *written = write_all(console, text, length)
                   ? static_cast<std::uint32_t>(length) : 0;
}

handle_t open_file_to_read(const char* path)
{
    // Non-blocking so that opening a FIFO cannot hang before the size step
    // refuses it.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return invalid_handle;
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

// A regular file of size 0 may still hold bytes (those under /proc do): its
// size does not describe them, so it is refused like any other stream.
static bool is_empty_file(handle_t file)
{
    unsigned char byte;
    ssize_t n;
    do {
        n = pread(file, &byte, sizeof byte, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        errno = EINVAL;
    return n == 0;
}

bool get_file_size(handle_t file, std::uint64_t* size)
{
    struct stat st;
    if (fstat(file, &st) == -1)
        return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (st.st_size == 0 && !is_empty_file(file))
        return false;
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

handle_t create_new_file(const char* path)
{
    // O_EXCL with O_CREAT also refuses a symbolic link at the name.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd == -1)
        return invalid_handle;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

bool set_file_position(handle_t file, std::int64_t offset)
{
    return lseek(file, offset, SEEK_SET) != -1;
}

static bool extend_file(handle_t file, off_t length)
{
    if (fallocate(file, 0, 0, length) == 0)
        return true;
    if (errno != EOPNOTSUPP)
        return false;
    return ftruncate(file, length) == 0;
}

bool set_end_of_file(handle_t file)
{
    off_t length = lseek(file, 0, SEEK_CUR);
    if (length == -1)
        return false;
    if (extend_file(file, length))
        return true;
    // A reservation that failed part way may keep what it took; give it
    // back so a size the volume cannot hold leaves no space taken. The
    // step's own code is the one to report either way.
    int code = errno;
    [[maybe_unused]] bool emptied = ftruncate(file, 0) == 0;
    errno = code;
    return false;
}

bool read_file(handle_t file, void* buffer, std::size_t length)
{
    auto bytes = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        ssize_t n = read(file, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            // The file is shorter than its size said when it was opened.
            errno = ENODATA;
            return false;
        }
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_file(handle_t file, const void* buffer, std::size_t length)
{
    return write_all(file, buffer, length);
}

void close_file(handle_t file)
{
    close(file);
}

void* allocate_pages(std::size_t length)
{
    void* pages = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

bool release_pages(void* pages, std::size_t length)
{
    return munmap(pages, length) == 0;
}

std::uint32_t parse_ipv4_address(const char* text)
{
    return inet_addr(text);
}

handle_t open_tcp_socket()
{
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool set_socket_type_of_service(handle_t socket, int value)
{
    return setsockopt(socket, IPPROTO_IP, IP_TOS, &value, sizeof value) == 0;
}

bool set_socket_address_reuse(handle_t socket, int value)
{
    return setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value)
           == 0;
}

void fill_socket_address(socket_address* address, std::uint32_t ipv4,
                         std::uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = ipv4;
    memcpy(address->bytes, &in, sizeof in);
}

std::uint32_t socket_address_ipv4(const socket_address* address)
{
    sockaddr_in in;
    memcpy(&in, address->bytes, sizeof in);
    return in.sin_addr.s_addr;
}

static const sockaddr* as_sockaddr(const socket_address* address)
{
    return reinterpret_cast<const sockaddr*>(address->bytes);
}

bool bind_socket(handle_t socket, const socket_address* address)
{
    return bind(socket, as_sockaddr(address), sizeof address->bytes) == 0;
}

bool listen_on_socket(handle_t socket, int backlog)
{
    return listen(socket, backlog) == 0;
}

// Errors that accept(2) reports for a pending connection that failed
// before it was taken, not for the listening socket itself.
static bool is_lost_pending_connection(int code)
{
    switch (code) {
    case EINTR: case ECONNABORTED: case ENETDOWN: case EPROTO:
    case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

handle_t accept_connection(handle_t socket, socket_address* address)
{
    for (;;) {
        socklen_t length = sizeof address->bytes;
        int fd = accept4(socket, reinterpret_cast<sockaddr*>(address->bytes),
                         &length, SOCK_CLOEXEC);
        if (fd != -1 || !is_lost_pending_connection(errno))
            return fd;
    }
}

bool connect_socket(handle_t socket, const socket_address* address)
{
    return connect(socket, as_sockaddr(address), sizeof address->bytes) == 0;
}

void close_socket(handle_t socket)
{
    close(socket);
}
