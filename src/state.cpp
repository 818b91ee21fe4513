/*
 * Defines the run's shared state; the three handles start as invalid_handle until their phase
 * opens them.
 */
#include "state.h"

std::uint8_t mode_bits;
std::uint32_t peer_ipv4;
std::uint16_t peer_port;
std::uint64_t file_size;
handle_t transfer_file = invalid_handle;
handle_t peer_socket = invalid_handle;
handle_t console_handle = invalid_handle;
std::uint32_t console_written;
gnutls_session_t tls_session;
gnutls_certificate_credentials_t x509_creds;
