/*
 * Reads the command line into the shared run state. The three mode letters become bits in
 * mode_bits, the peer's dotted address and the port are converted and checked, and any refusal
 * prints a message and ends the process with the invalid-parameter code. read_command_line has to
 * run before the later phases, which read mode_bits, peer_ipv4 and peer_port. On the sending side,
 * open_file_to_send then fills transfer_file and file_size.
 */
#include <cctype>
#include <cstring>

#include "fail.h"
#include "state.h"

static const char USAGE_TEXT[] =
    "USAGE:\r\n"
    "\tferrycat ABC SERVER_CERT_KEY CLIENT_CERT_KEY IPV4_PEER_ADDRESS PORT {FILE|-} [cmd [args [...]]]\r\n"
    "\r\n"
    "\tABC\r\n"
    "\t\tA = tcp socket \"s\"erver or \"c\"lient\r\n"
    "\t\tB = tls handshake  \"s\"erver or \"c\"lient\r\n"
    "\t\tC = \"s\"end or \"r\"ecieve\r\n"
    "\r\n"
    "\tSERVER_CERT_KEY\r\n"
    "\t\t the certificate/key file for the TLS server instance e.g potato = \"potato.key\" (private key) and \"potato.pem\" public certificate, only the TLS server needs private key\r\n"
    "\r\n"
    "\tCLIENT_CERT_KEY\r\n"
    "\t\tthe certicate/key of the TLS client e.g. garlic = \"garlic.pem\", only the TLS client needs private key if you do not want client authentication this can be replaced with a dash \"-\" (no quotes) to not use client certificates for this transfer (dash must be given on both server and client)\r\n"
    "\r\n"
    "\tIf - is given as a file name, it will execute cmd and read it as a pipe IT WILL NOT READ FROM STDIN LIKE MANY OTHER PROGRAMS RUN WITH \"-\"!\r\n";
static_assert(sizeof USAGE_TEXT - 1 == 869, "the usage text is 869 bytes");

[[noreturn]] static void exit_with_usage()
{
    // The array overload of console_text sends sizeof USAGE_TEXT - 1 bytes, the same count the
    // static_assert above pins.
    console_text(USAGE_TEXT);
    exit_bad_usage();
}

// One mode letter: `set` turns the bit on, `clear` leaves it off.
static void read_mode_letter(char letter, char set, char clear,
                             std::uint8_t bit)
{
    if (letter == set)
        mode_bits |= bit;
    else if (letter != clear)
        exit_with_usage();
}

static void read_mode(const char* mode)
{
    if (strlen(mode) != 3)
        exit_with_usage();
    // Letters are case-sensitive and each position has its own pair: "scs" sets MODE_TCP_SERVER
    // and MODE_SEND, giving mode_bits 5, while "ccx" is refused at its third letter.
    read_mode_letter(mode[0], 's', 'c', MODE_TCP_SERVER);
    read_mode_letter(mode[1], 's', 'c', MODE_TLS_SERVER);
    read_mode_letter(mode[2], 's', 'r', MODE_SEND);
}

static void read_peer_address(const char* text)
{
    peer_ipv4 = parse_ipv4_address(text);
    if (peer_ipv4 == 0 || peer_ipv4 == 0xFFFFFFFFu) {
        console_text("Failed to parse ipv4 address\r\n");
        exit_bad_usage();
    }
}

static int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // 99 is above every base used here, so any other character, the terminating zero included,
    // ends the digit loop.
    return 99;
}

// Unsigned 32-bit conversion with base 0, the classic strtoul contract:
// a minus sign negates modulo 2^32, a magnitude past 32 bits saturates, and
// text without a digit converts nothing and leaves *end at the start.
static std::uint32_t convert_unsigned_32(const char* text, const char** end)
{
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-')
        p++;
    int base = 10;
    // A 0x prefix counts only when a hex digit follows it. For "0x" alone, the leading 0 is read
    // in base 8 and parsing stops at the x. For example, "0x1F" gives 31 and "010" gives 8.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    const char* first_digit = p;
    for (; digit_value(*p) < base; p++) {
        value = value * static_cast<unsigned>(base)
                + static_cast<unsigned>(digit_value(*p));
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    *end = p == first_digit ? text : p;
    if (overflow)
        return 0xFFFFFFFFu;
    auto result = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

static void read_port(const char* text)
{
    const char* end;
    std::uint32_t value = convert_unsigned_32(text, &end);
    // The whole argument must convert: "80" passes and "80a" stops at the a and is refused. "-1"
    // wraps to 0xFFFFFFFF and 70000 exceeds 65535, so both are refused too.
    if (*end != '\0' || value > 65535) {
        console_text("bad port number!\r\n");
        exit_bad_usage();
    }
    peer_port = static_cast<std::uint16_t>(value);
}

// Checks the arguments in their fixed order; every refusal ends the run.
void read_command_line(int argc, char** argv)
{
    if (argc <= 6)
        exit_with_usage();
    read_mode(argv[1]);
    read_peer_address(argv[4]);
    read_port(argv[5]);
    // A receiving run takes exactly the program name and six arguments; a sending run may take
    // more, which the usage text reserves for a command and its arguments.
    if (!(mode_bits & MODE_SEND) && argc != 7) {
        console_text("you have given too many arguments!\r\n");
        exit_bad_usage();
    }
}

void open_file_to_send(const char* path)
{
    transfer_file = open_file_to_read(path);
    if (transfer_file == invalid_handle)
        fail_platform("CreateFile() failed ecode 0x%lx\r\n");
    if (!get_file_size(transfer_file, &file_size))
        fail_platform("GetLastError() failed ecode 0x%lx\r\n");
}
