// The fatal-error helpers: each prints one line and ends the process at
// once with the failure's code, closing and flushing nothing.
#pragma once

#include <cstddef>

// Writes a fixed text with its exact byte count on the console.
void console_text(const char* text, std::size_t length);
template <std::size_t N> void console_text(const char (&text)[N])
{
    console_text(text, N - 1);
}

// A failed file, memory or process call: format takes the code as "%lx".
[[noreturn]] void fail_platform(const char* format);
// A failed socket call: format takes the code as "%x".
[[noreturn]] void fail_socket(const char* format);
// A failed TLS record or close call: format takes the error's symbolic name.
[[noreturn]] void fail_tls(const char* format, long code);
// A TLS failure whose line goes out through puts.
[[noreturn]] void fail_tls_line(const char* line);
// A failed TLS set-up call whose fixed text goes to the console.
[[noreturn]] void fail_tls_text(const char* text, std::size_t length);
template <std::size_t N> [[noreturn]] void fail_tls_text(const char (&text)[N])
{
    fail_tls_text(text, N - 1);
}
// Ends an argument error, after its message, with the invalid-parameter code.
[[noreturn]] void exit_bad_usage();

// The symbolic name of a TLS error, "(null)" where the library has none.
const char* tls_error_name(long code);
