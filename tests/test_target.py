"""The receiving side's target file: never an existing name, "-" is just a
name, and what is left behind when the size or the data cannot be stored."""
import os
import resource
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import openssl_peer  # noqa: E402
from ferrycat_pair import (PairTest, SEND_FAILURES,  # noqa: E402
                           receiver_announcement, receiver_output,
                           sender_output)

EEXIST_LINE = b"CreateFile() failed ecode 0x11\r\n"
EFBIG = 27
EINVAL = 22
MIB = 1024 * 1024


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


class ExistingTargetTest(PairTest):
    """The name is refused only after the handshake and the size word, and
    whatever is at the name, or behind it, stays as it was."""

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


class TargetTest(PairTest):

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
        receiver, port = self.start_listener_for_peer(
            "ssr", target, preexec_fn=file_size_limit(limit))

        def announce_nothing_then_send(tls):
            tls.sendall(openssl_peer.size_word(0))
            openssl_peer.send_all_tolerant(tls, data)
            return openssl_peer.read_to_end(tls)

        peer = self.start_peer(port, announce_nothing_then_send)
        receiver.finish()
        peer.finish()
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
                receiver, port = self.start_listener_for_peer(
                    "ssr", target, client_auth)

                def announce(tls):
                    tls.sendall(openssl_peer.size_word(size))
                    return openssl_peer.read_to_end(tls)

                peer = self.start_peer(port, announce, client_auth)
                receiver.finish()
                peer.finish()
                self.assertRun(receiver, EINVAL, receiver_announcement(size)
                               + b"SetFilePointerEx() failed ecode 0x16\r\n")
                self.assertIsNone(peer.error)
                received, ending = peer.result
                self.assertEqual(received, 0)
                self.assertIn(ending, openssl_peer.RAGGED_ENDS)
                self.assertEqual(os.path.getsize(target), 0)


if __name__ == "__main__":
    harness.main()
