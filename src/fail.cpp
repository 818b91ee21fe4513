/*
 * Reports fatal errors on the console and ends the process through end_process, which leaves at
 * once without unwinding. printf text still shows because main makes stdout unbuffered first.
 */
#include "fail.h"

#include <cstdio>
#include <gnutls/gnutls.h>

#include "platform.h"
#include "state.h"

constexpr unsigned long INVALID_PARAMETER = 87;
constexpr unsigned long TLS_FAILURE = 1;

void console_text(const char* text, std::size_t length)
{
    write_console(console_handle, text, length, &console_written);
}

void fail_platform(const char* format)
{
    unsigned long code = last_error();
    printf(format, code);
    end_process(code);
}

void fail_socket(const char* format)
{
    unsigned long code = last_error();
    // The socket formats print the code with %x, which takes an unsigned int, hence the narrowing.
    printf(format, static_cast<unsigned>(code));
    end_process(code);
}

const char* tls_error_name(long code)
{
    const char* name = gnutls_strerror_name(static_cast<int>(code));
    // Falls back to a fixed text so the %s in a format never receives a null pointer.
    return name ? name : "(null)";
}

void fail_tls(const char* format, long code)
{
    printf(format, tls_error_name(code));
    end_process(TLS_FAILURE);
}

void fail_tls_line(const char* line)
{
    puts(line);
    end_process(TLS_FAILURE);
}

void fail_tls_text(const char* text, std::size_t length)
{
    console_text(text, length);
    end_process(TLS_FAILURE);
}

void exit_bad_usage()
{
    end_process(INVALID_PARAMETER);
}
