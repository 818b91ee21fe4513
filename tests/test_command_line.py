"""The command line of ferrycat, seen from outside: which arguments reach the
connection stage, which are refused with which line and exit code, the order
in which the checks run, and how the source file is opened before anything
touches the network.

Runs that must be refused point at a port that is bound on 127.0.0.1 but not
listening: a ferrycat that wrongly went on would be refused at once as a TCP
client, or fail to bind as a TCP server, instead of waiting for a peer.
"""
import contextlib
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import (CONNECTED, CONNECTING, KEYS, MODES,  # noqa: E402
                     USAGE_TEXT)

BAD_USAGE = 87
NOT_IMPLEMENTED = 120
ECONNREFUSED = 111

BAD_ADDRESS = b"Failed to parse ipv4 address\r\n"
BAD_PORT = b"bad port number!\r\n"
TOO_MANY = b"you have given too many arguments!\r\n"
PIPE_REFUSED = b"Pipe sources are not implemented on Windows\r\n"
CONNECT_REFUSED = CONNECTING + b"connect() 0x6f\r\n"
HANDSHAKE_FAILED = CONNECTED + b"handshake failed GNUTLS_E_"

SEND_MODES = [m for m in MODES if m[2] == "s"]
RECEIVE_MODES = [m for m in MODES if m[2] == "r"]

assert len(PIPE_REFUSED) == 45 and len(TOO_MANY) == 36
assert len(BAD_ADDRESS) == 30 and len(BAD_PORT) == 18


@contextlib.contextmanager
def held_port():
    """A port on 127.0.0.1 that is bound but never listened on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


@contextlib.contextmanager
def listening_socket(port=0):
    with socket.socket() as s:
        s.bind(("127.0.0.1", port))
        s.listen()
        yield s


def try_listening(port):
    """A socket listening on 127.0.0.1:PORT, or None if the port is taken."""
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        s.listen()
    except OSError:
        s.close()
        return None
    return s


def pending_connection(listener):
    """A connection waiting in LISTENER's queue, or None."""
    listener.setblocking(False)
    try:
        return listener.accept()[0]
    except BlockingIOError:
        return None


def accept_from(listener, run):
    """The connection that RUN makes to LISTENER; None when RUN ends, or
    the wait runs out, without one."""
    deadline = time.monotonic() + harness.WAIT
    listener.settimeout(0.05)
    while time.monotonic() < deadline and run.poll() is None:
        try:
            return listener.accept()[0]
        except socket.timeout:
            pass
    return pending_connection(listener)


def setUpModule():
    KEYS.make("server", "client")


def tearDownModule():
    KEYS.remove()


class CommandLineTest(harness.FerrycatTest):
    """Base names of the shared certificates, and a small file to send."""

    def setUp(self):
        super().setUp()
        self.source = self.path("source.bin")
        with open(self.source, "wb") as f:
            f.write(b"ferrycat source\n" * 64)

    def arguments(self, mode, address, port, file, *extra):
        return [mode, KEYS.base("server"), KEYS.base("client"), address, port,
                file] + list(extra)

    def default_file(self, mode):
        return self.source if mode[2] == "s" else self.path("target")

    def assertRefused(self, args, out, code=BAD_USAGE, cwd=None):
        self.assertRun(self.run_ferrycat(*args, cwd=cwd), code, out)

    def assertReachesConnection(self, mode, file, *extra):
        """A TCP client is refused by a port nobody listens on; a TCP server
        is seen listening with only the first progress text written."""
        if mode[0] == "c":
            with held_port() as port:
                run = self.run_ferrycat(
                    *self.arguments(mode, "127.0.0.1", port, file, *extra))
            self.assertRun(run, ECONNREFUSED, CONNECT_REFUSED)
            return
        port = harness.free_port()
        run = self.start(*self.arguments(mode, "127.0.0.1", port, file,
                                         *extra))
        try:
            harness.wait_listening(port, run.process)
        except AssertionError:
            run.finish()
            self.fail("ferrycat %s ended with %r, %r before it listened"
                      % (" ".join(run.args), run.code, run.out))
        with open(run.out_path, "rb") as f:
            self.assertEqual(f.read(), CONNECTING)
        run.process.kill()
        run.process.wait(timeout=harness.WAIT)

    def assertConnectsTo(self, listener, mode, address, port_text):
        """ferrycat connects to LISTENER and, once the connection is closed
        under it, fails in the handshake."""
        run = self.start(*self.arguments(mode, address, port_text,
                                         self.default_file(mode)))
        connection = accept_from(listener, run)
        if connection is not None:
            connection.close()
        run.finish()
        self.assertIsNotNone(connection, "ferrycat %s made no connection: %r"
                             % (" ".join(run.args), run.out))
        self.assertEqual(run.code, 1, run.out)
        self.assertTrue(run.out.startswith(HANDSHAKE_FAILED), run.out)
        self.assertEqual(run.err, b"")


class ModeTest(CommandLineTest):

    def test_every_valid_mode_reaches_the_connection_stage(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                self.assertReachesConnection(mode, self.default_file(mode))

    def test_invalid_modes_print_the_usage_text(self):
        modes = ["", "s", "ss", "ssss", "ccsr", " ssr", "ssr ",
                 "SSR", "Ssr", "sSr", "ssR", "ccS",
                 "rsr", "srr", "rrr", "ssc", "ccc", "xcs", "s-r",
                 "\u00e9s"]  # two characters, three bytes
        with held_port() as port:
            for mode in modes:
                with self.subTest(mode=mode):
                    self.assertRefused(
                        self.arguments(mode, "127.0.0.1", port, self.source),
                        USAGE_TEXT)


class AddressTest(CommandLineTest):

    def test_refused_addresses(self):
        addresses = ["0.0.0.0", "0", "255.255.255.255", "localhost", "",
                     "127.0.0.256", "127.0.0.1.1", "1.2.3.4.5", "127.0.0.x"]
        with held_port() as port:
            for address in addresses:
                with self.subTest(address=address):
                    self.assertRefused(
                        self.arguments("ccs", address, port, self.source),
                        BAD_ADDRESS)

    def test_short_and_numeric_forms_name_the_loopback_address(self):
        addresses = ["127.0.0.1", "127.1", "127.0.1", "2130706433",
                     "0x7f.1", "0177.0.0.1"]
        with listening_socket() as listener:
            port = listener.getsockname()[1]
            for address in addresses:
                with self.subTest(address=address):
                    self.assertConnectsTo(listener, "ccr", address, port)


class PortTest(CommandLineTest):

    def test_forms_that_name_the_listening_port(self):
        with listening_socket() as listener:
            port = listener.getsockname()[1]
            wrapped = 2 ** 32 - port  # minus this is PORT modulo 2**32
            forms = ["%d" % port, "0x%x" % port, "0X%X" % port,
                     "0%o" % port, "000%o" % port,
                     " %d" % port, "\t %d" % port, "+%d" % port,
                     " +0x%x" % port, "+0%o" % port,
                     "-%d" % wrapped, "-0x%x" % wrapped, " -0%o" % wrapped]
            for text in forms:
                with self.subTest(port=text):
                    self.assertConnectsTo(listener, "ccr", "127.0.0.1", text)

    def test_literal_ports(self):
        cases = [(443, "443"), (443, "0x1bb"), (443, "0673"),
                 (65535, "65535"), (65535, "0xffff"),
                 (1, "-4294967295"), (1, "-0xffffffff")]
        for port, text in cases:
            with self.subTest(port=text):
                listener = try_listening(port)
                if listener is None:
                    self.skipTest("port %d is taken" % port)
                with listener:
                    self.assertConnectsTo(listener, "ccr", "127.0.0.1", text)

    def test_forms_of_port_zero(self):
        # Nothing can listen on port 0, so the connection is refused.
        for text in ["", "0", "-0", "+0", "00", "0x0", " 0"]:
            with self.subTest(port=text):
                run = self.run_ferrycat(
                    *self.arguments("ccs", "127.0.0.1", text, self.source))
                self.assertRun(run, ECONNREFUSED, CONNECT_REFUSED)

    def test_refused_ports(self):
        ports = ["65536", "0x10000", "0200000", "4294967295", "4294967296",
                 "99999999999999999999", "-1", "-65535", "-4294967296",
                 "80 ", "80\t", "80x", "08", "09", "0x", "0X", "0xg", "x80",
                 " ", "\t", "+", "-", "+-80", "- 80", "0x-1", "1e3", "80.0"]
        for text in ports:
            with self.subTest(port=text):
                self.assertRefused(
                    self.arguments("ccs", "127.0.0.1", text, self.source),
                    BAD_PORT)


class CheckOrderTest(CommandLineTest):

    def test_the_first_failing_check_decides_the_message(self):
        s, c, src = KEYS.base("server"), KEYS.base("client"), self.source
        target = self.path("target")
        with held_port() as port:
            cases = [
                (["SSR", s, c, "0.0.0.0", "x", src], USAGE_TEXT),
                (["ccs", s, c, "localhost", "x"], USAGE_TEXT),
                (["cc", s, c, "127.0.0.1", port, src], USAGE_TEXT),
                (["ccs", s, c, "localhost", "65536", src], BAD_ADDRESS),
                (["ccr", s, c, "0.0.0.0", "x", target, "extra"], BAD_ADDRESS),
                (["ccr", s, c, "127.0.0.1", "-1", target, "extra"], BAD_PORT),
                (["ssr", s, c, "127.0.0.1", "80 ", target, "a", "b"], BAD_PORT),
                (["ccs", s, c, "127.0.0.1", "08", "-"], BAD_PORT),
                (["ccs", s, c, "255.255.255.255", port, "-"], BAD_ADDRESS),
                (["ccs", s, c, "127.0.0.1", "0x", self.path("missing")],
                 BAD_PORT),
                (["sss", s, c, "0.0.0.0", port, self.path("missing")],
                 BAD_ADDRESS),
            ]
            for args, out in cases:
                with self.subTest(args=args[:1] + args[3:]):
                    self.assertRefused(args, out)


class ArgumentCountTest(CommandLineTest):

    def test_fewer_than_six_arguments_print_the_usage_text(self):
        with held_port() as port:
            full = self.arguments("ccs", "127.0.0.1", port, self.source)
            for count in range(6):
                with self.subTest(count=count):
                    self.assertRefused(full[:count], USAGE_TEXT)

    def test_receiving_side_takes_exactly_six_arguments(self):
        with held_port() as port:
            for mode in RECEIVE_MODES:
                for extra in ([""], ["extra"], ["cmd", "arg"], ["-", "-"]):
                    with self.subTest(mode=mode, extra=extra):
                        self.assertRefused(
                            self.arguments(mode, "127.0.0.1", port,
                                           self.path("target"), *extra),
                            TOO_MANY)
        self.assertFalse(os.path.exists(self.path("target")))

    def test_sending_side_never_reads_what_follows_the_file(self):
        for mode in SEND_MODES:
            for extra in (["cmd"], ["-"], ["SSR", "", "0x", "localhost"]):
                with self.subTest(mode=mode, extra=extra):
                    self.assertReachesConnection(mode, self.source, *extra)


class SourceFileTest(CommandLineTest):

    def test_dash_as_the_file_to_send_is_refused_before_connecting(self):
        # A file really named "-" is there, and must not be what is sent.
        work = self.path("work")
        os.mkdir(work)
        dash = os.path.join(work, "-")
        with open(dash, "wb") as f:
            f.write(b"not to be sent")
        with listening_socket() as listener:
            port = listener.getsockname()[1]
            for mode in SEND_MODES:
                for extra in ([], ["cmd"], ["cat", self.source, "-"]):
                    with self.subTest(mode=mode, extra=extra):
                        self.assertRefused(
                            self.arguments(mode, "127.0.0.1", port, "-",
                                           *extra),
                            PIPE_REFUSED, NOT_IMPLEMENTED, cwd=work)
                        self.assertIsNone(pending_connection(listener))
        self.assertEqual(os.listdir(work), ["-"])
        with open(dash, "rb") as f:
            self.assertEqual(f.read(), b"not to be sent")

    def test_ordinary_names_reach_the_connection_stage(self):
        with open(self.path("-"), "wb") as f:
            f.write(b"a file named dash")
        open(self.path("empty"), "wb").close()
        cases = [("ccs", "./-"), ("sss", "./-"), ("css", "empty"),
                 ("scs", self.source), ("ccr", "-"), ("ssr", "-")]
        for mode, name in cases:
            with self.subTest(mode=mode, file=name):
                self.assertReachesConnection(mode, name)

    def test_unusable_sources_end_before_connecting(self):
        os.mkdir(self.path("directory"))
        os.mkfifo(self.path("fifo"))
        with socket.socket(socket.AF_UNIX) as unix_socket:
            unix_socket.bind(self.path("socket"))
        cases = [
            ("missing", b"CreateFile() failed ecode 0x2\r\n", 2),
            ("no-such-directory/missing", b"CreateFile() failed ecode 0x2\r\n", 2),
            ("--", b"CreateFile() failed ecode 0x2\r\n", 2),
            ("source.bin/child", b"CreateFile() failed ecode 0x14\r\n", 20),
            ("directory", b"GetLastError() failed ecode 0x15\r\n", 21),
            # Opening a FIFO nobody writes to must not block.
            ("fifo", b"GetLastError() failed ecode 0x16\r\n", 22),
            # A UNIX socket cannot even be opened (ENXIO).
            ("socket", b"CreateFile() failed ecode 0x6\r\n", 6),
            # Regular files of size 0 that hold bytes all the same: sent
            # as size 0, they would arrive empty with both sides content.
            # (A truly empty file is sent: test_ordinary_names_... and
            # test_transfer's size 0.)
            ("/proc/version", b"GetLastError() failed ecode 0x16\r\n", 22),
            ("/proc/self/status", b"GetLastError() failed ecode 0x16\r\n",
             22),
            # One that cannot be read at all ends with the read's own code
            # (EIO: nothing is mapped at address 0).
            ("/proc/self/mem", b"GetLastError() failed ecode 0x5\r\n", 5),
        ]
        with held_port() as port:
            for mode in SEND_MODES:
                for name, out, code in cases:
                    with self.subTest(mode=mode, file=name):
                        self.assertRefused(
                            self.arguments(mode, "127.0.0.1", port, name),
                            out, code)


class ClosedStandardOutputTest(CommandLineTest):
    """Descriptor 1 closed at start: the console texts are lost, but the
    exit code is the same (whole transfers so started: test_transfer)."""

    def test_exit_code_is_the_same_without_standard_output(self):
        with held_port() as port:
            cases = [
                (self.arguments("SSR", "127.0.0.1", port, self.source),
                 BAD_USAGE),
                (self.arguments("ccs", "localhost", port, self.source),
                 BAD_USAGE),
                (self.arguments("ccr", "127.0.0.1", port, "t", "x"),
                 BAD_USAGE),
                (self.arguments("ccs", "127.0.0.1", port, "missing"), 2),
                (self.arguments("scs", "127.0.0.1", port, "-"),
                 NOT_IMPLEMENTED),
                (self.arguments("ccs", "127.0.0.1", port, self.source),
                 ECONNREFUSED),
                (self.arguments("csr", "127.0.0.1", port, "target"),
                 ECONNREFUSED),
            ]
            for args, code in cases:
                with self.subTest(args=args[:1] + args[3:]):
                    shown = self.run_ferrycat(*args)
                    closed = self.run_ferrycat(*args,
                                               closed_descriptors=(1,))
                    self.assertEqual(shown.code, code, shown.out)
                    self.assertRun(closed, code, b"")


if __name__ == "__main__":
    harness.main()
