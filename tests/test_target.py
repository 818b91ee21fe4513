"""The receiving side's target file: never an existing name, "-" is just a
name, and what is left behind when the size or the data cannot be stored."""
import os
import resource
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import KEYS  # noqa: E402
from expected import (receiver_announcement, receiver_output,  # noqa: E402
                      sender_output)
import tls_peer  # noqa: E402
from tls_peer import size_word  # noqa: E402
from two_sides import SharedKeysTest  # noqa: E402

EEXIST_LINE = b"CreateFile() failed ecode 0x11\r\n"
EFBIG = 27
EINVAL = 22
MIB = 1024 * 1024

# How a ferrycat sender reports a receiver that went away without
# close-notify while data was still going out: a reset (ECONNRESET), a
# closed pipe (EPIPE), or GnuTLS's answer to a write that the reset cut
# short after some bytes had gone (EAGAIN, never retried).
SEND_FAILURES = (b"GNUTLS_E_PREMATURE_TERMINATION", b"GNUTLS_E_PUSH_ERROR",
                 b"GNUTLS_E_AGAIN")


def setUpModule():
    KEYS.make("server", "client")


def tearDownModule():
    KEYS.remove()


def file_size_limit(limit):
    """A preexec_fn: the child may write no byte at or past LIMIT."""
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


class ExistingTargetTest(SharedKeysTest):
    """The name is refused only after the handshake and the size word, and
    whatever is at the name, or behind it, stays as it was."""

    def assertSenderCutOff(self, run, size):
        """A ferrycat sender whose receiver ended without close-notify: it
        either got everything into the socket before the end and closed
        with 0, or its send or its close-notify met the end (exit 1)."""
        self.assertEqual(run.err, b"")
        if run.code == 0:
            self.assertEqual(run.out, sender_output(size))
            return
        self.assertEqual(run.code, 1, run.out)
        for name in SEND_FAILURES:
            if run.out in (harness.HANDSHAKEN
                           + b"gnutls_record_send_file(): %s\r\n" % name,
                           sender_output(size)
                           + b"gnutls_bye(): %s\r\n" % name):
                return
        self.fail("unexpected sender output %r" % run.out)

    def refuse(self, source_size, prepare):
        """PREPARE(target path) puts something at the name; returns the
        sender's and the receiver's runs."""
        source = self.write_file("source", os.urandom(source_size))
        target = self.path("target")
        prepare(target)
        sender, receiver = self.run_transfer("ccs", source, target)
        self.assertRun(receiver, 17,
                       receiver_announcement(source_size) + EEXIST_LINE)
        self.assertSenderCutOff(sender, source_size)
        return target

    def test_existing_file(self):
        for size in (0, 1000):
            with self.subTest(size=size):
                old = b"older content\n"
                target = self.refuse(size,
                                     lambda path: write_bytes(path, old))
                self.assertEqual(read_bytes(target), old)
                os.remove(target)

    def test_link_to_existing_file(self):
        old = b"the link's target\n"
        pointee = self.write_file("pointee", old)
        target = self.refuse(1000, lambda path: os.symlink(pointee, path))
        self.assertEqual(os.readlink(target), pointee)
        self.assertEqual(read_bytes(pointee), old)

    def test_dangling_link(self):
        pointee = self.path("pointee")
        target = self.refuse(1000, lambda path: os.symlink(pointee, path))
        self.assertEqual(os.readlink(target), pointee)
        self.assertFalse(os.path.lexists(pointee),
                         "a file was created behind the link")


class TargetTest(SharedKeysTest):

    def test_dash_is_an_ordinary_name(self):
        data = os.urandom(20000)
        source = self.write_file("source", data)
        sender, receiver = self.run_transfer("scs", source, "-")
        self.assertRun(receiver, 0, receiver_output(len(data)))
        self.assertRun(sender, 0, sender_output(len(data)))
        self.assertEqual(read_bytes(self.path("-")), data)

    def test_announced_size_beyond_file_size_limit(self):
        """The whole size is reserved before any data: a size past the
        limit fails there, leaving an empty target. The sender's file is
        far larger than the socket buffers, so its send must fail."""
        size = 64 * MIB
        source = self.path("source")
        with open(source, "wb") as f:
            f.truncate(size)
        target = self.path("target")
        sender, receiver = self.run_transfer(
            "ccs", source, target,
            receiver_kw={"preexec_fn": file_size_limit(MIB)})
        self.assertRun(receiver, EFBIG, receiver_announcement(size)
                       + b"SetEndOfFile() failed ecode 0x1b\r\n")
        self.assertEqual(os.path.getsize(target), 0)
        self.assertEqual(sender.code, 1)
        self.assertIn(sender.out, [
            harness.HANDSHAKEN + b"gnutls_record_send_file(): %s\r\n" % name
            for name in SEND_FAILURES])

    def test_write_past_file_size_limit_with_no_size(self):
        """With no size announced nothing is reserved, so the limit is met
        by a write; the target keeps exactly the bytes that fitted."""
        limit = 100000  # not a multiple of any record size
        data = os.urandom(4 * limit)
        target = self.path("target")

        def announce_nothing_then_send(connection):
            connection.send_record(size_word(0))
            connection.send_while_taken(data)
            return connection.receive_until_end()

        receiver, peer = self.run_with_peer(
            "ssr", announce_nothing_then_send, file_name=target,
            preexec_fn=file_size_limit(limit))
        self.assertRun(receiver, EFBIG, receiver_announcement(0)
                       + b"WriteFile() failed ecode 0x1b\r\n")
        self.assertIsNone(peer.error)
        self.assertTrue(read_bytes(target) == data[:limit],
                        "target is not the first %d bytes sent" % limit)

    def test_announced_size_past_signed_64_bits(self):
        """A size of 2^63 or more is no valid file offset."""
        for size, client_auth in [(1 << 63, True), ((1 << 64) - 1, False)]:
            with self.subTest(size=size, client_auth=client_auth):
                target = self.path("target-%x" % size)

                def announce(connection):
                    connection.send_record(size_word(size))
                    return connection.receive_until_end()

                receiver, peer = self.run_with_peer(
                    "ssr", announce, client_auth=client_auth,
                    file_name=target)
                self.assertRun(receiver, EINVAL, receiver_announcement(size)
                               + b"SetFilePointerEx() failed ecode 0x16\r\n")
                self.assertIsNone(peer.error)
                records, ending = peer.result
                self.assertEqual(b"".join(records), b"")
                self.assertIn(ending, tls_peer.ENDS_WITHOUT_CLOSE_NOTIFY)
                self.assertEqual(os.path.getsize(target), 0)


if __name__ == "__main__":
    harness.main()
