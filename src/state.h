// The run's process-wide state: what the command line chose and what each
// phase leaves for the next.
#pragma once

#include <cstdint>
#include <gnutls/gnutls.h>

#include "platform.h"

// mode_bits: a clear bit means TCP client, TLS client, receiving side.
constexpr std::uint8_t MODE_TCP_SERVER = 1;
constexpr std::uint8_t MODE_TLS_SERVER = 2;
constexpr std::uint8_t MODE_SEND = 4;

extern std::uint8_t mode_bits;
extern std::uint32_t peer_ipv4;      // network byte order
extern std::uint16_t peer_port;      // host byte order
extern std::uint64_t file_size;      // host byte order between phases
extern handle_t transfer_file;
extern handle_t peer_socket;
extern handle_t console_handle;
extern std::uint32_t console_written;
extern gnutls_session_t tls_session;
extern gnutls_certificate_credentials_t x509_creds;

// The phases of a run, in the order main calls them.
void read_command_line(int argc, char** argv);
void open_file_to_send(const char* path);
void open_connection();
void setup_tls(const char* server_name, const char* client_name);
int run_sending_side();
int run_receiving_side(const char* target_name);
