// ferrycat: moves one file between two hosts over one TLS 1.2 connection.
#include <cstdio>
#include <cstring>

#include "fail.h"
#include "state.h"

constexpr int NOT_IMPLEMENTED = 120;

// Idle priority and an unbuffered console; a code to return when either of
// the first two steps fails, else 0.
static unsigned long prepare_process()
{
    ignore_fatal_signals();
    if (!set_idle_priority()) {
        unsigned long code = last_error();
        printf("failed SetPriorityClass(), ecode 0x%lx\r\n", code);
        return code;
    }
    console_handle = take_standard_output();
    if (console_handle == invalid_handle) {
        unsigned long code = last_error();
        printf("failed GetStdHandle(), ecode 0x%lx\r\n", code);
        return code;
    }
    if (!make_stdout_unbuffered())
        puts("setvbuf() failed");
    return 0;
}

int main(int argc, char** argv)
{
    if (unsigned long code = prepare_process())
        return static_cast<int>(code);
    read_command_line(argc, argv);
    if (mode_bits & MODE_SEND) {
        if (strcmp(argv[6], "-") == 0) {
            console_text("Pipe sources are not implemented on Windows\r\n");
            return NOT_IMPLEMENTED;
        }
        open_file_to_send(argv[6]);
    }
    console_text("Connecting socket...");
    open_connection();
    console_text(" done!\r\nTLS handshake...");
    setup_tls(argv[2], argv[3]);
    console_text(" done!\r\n\r\n");
    if (mode_bits & MODE_SEND)
        return run_sending_side();
    return run_receiving_side(argv[6]);
}
