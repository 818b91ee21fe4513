// Every operating-system service ferrycat uses, behind one interface.
// Calls that fail leave their reason for last_error(), the way the tool's
// messages expect it: one numeric code per failed call.
#pragma once

#include <cstddef>
#include <cstdint>

using handle_t = int;
constexpr handle_t invalid_handle = -1;

// The code of the most recent failed call (errno).
unsigned long last_error();

// Process.
bool set_idle_priority();
// Descriptors 0-2 are filled from /dev/null first, so a socket or target file
// opened later can never take descriptor 1 and receive console text.
handle_t take_standard_output();
bool make_stdout_unbuffered();
// A send on a closed connection or a write past a file-size limit must fail
// with a code instead of killing the process without a word.
void ignore_fatal_signals();
[[noreturn]] void end_process(unsigned long code);
// Fixed console texts: the whole text, result deliberately not reported.
void write_console(handle_t console, const char* text, std::size_t length,
                   std::uint32_t* written);

// Files.
handle_t open_file_to_read(const char* path);
// Refuses anything but a regular file whose size describes the bytes that
// will follow (a size-0 file that still yields a byte is refused too).
bool get_file_size(handle_t file, std::uint64_t* size);
// Creates a new file; an existing file or link at the name is refused.
handle_t create_new_file(const char* path);
bool set_file_position(handle_t file, std::int64_t offset);
// Makes the current position the file's length, reserving the space so a
// size the volume cannot hold fails here and not halfway through; on failure
// the file is left empty. The position must be above 0 (no space can be
// reserved for nothing; an empty target is left as it was created).
bool set_end_of_file(handle_t file);
// Fills the whole buffer; a file that ends first fails with ENODATA.
bool read_file(handle_t file, void* buffer, std::size_t length);
bool write_file(handle_t file, const void* buffer, std::size_t length);
void close_file(handle_t file);

// Memory, straight from the page allocator: reserved now, touched on use.
void* allocate_pages(std::size_t length);
bool release_pages(void* pages, std::size_t length);

// Sockets (IPv4, TCP, blocking).
// Dotted IPv4 text to network byte order; 0xFFFFFFFF for text it cannot read.
std::uint32_t parse_ipv4_address(const char* text);
handle_t open_tcp_socket();
bool set_socket_type_of_service(handle_t socket, int value);
bool set_socket_address_reuse(handle_t socket, int value);
// Address buffers are socket-address storage: family, port, IPv4 address.
struct socket_address {
    unsigned char bytes[128];
};
void fill_socket_address(socket_address* address, std::uint32_t ipv4,
                         std::uint16_t port);
std::uint32_t socket_address_ipv4(const socket_address* address);
bool bind_socket(handle_t socket, const socket_address* address);
bool listen_on_socket(handle_t socket, int backlog);
// Takes the next connection; a pending connection that died before it was
// taken is passed over silently, as is an interrupted wait.
handle_t accept_connection(handle_t socket, socket_address* address);
bool connect_socket(handle_t socket, const socket_address* address);
void close_socket(handle_t socket);
