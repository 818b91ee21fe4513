"""The receiving side's target file: never an existing name, "-" is just a
name, and what is left behind when the size or the data cannot be stored."""
import os
import resource
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import stopping  # noqa: E402
from harness import KEYS  # noqa: E402
from expected import (got_eof, receiver_announcement,  # noqa: E402
                      receiver_output, sender_output)
import tls_peer  # noqa: E402
from tls_peer import size_word  # noqa: E402
from two_sides import SharedKeysTest  # noqa: E402

EEXIST_LINE = b"CreateFile() failed ecode 0x11\r\n"
EFBIG = 27
EINVAL = 22
ENOSPC = 28
MIB = 1024 * 1024


def setUpModule():
    KEYS.make("server", "client")


def tearDownModule():
    KEYS.remove()


def file_size_limit(limit):
    """A preexec_fn: the child may write no byte at or past LIMIT."""
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def announce(size, data=b""):
    """A peer script: announces SIZE, sends DATA in one record and waits
    for the receiver's end, returning what came back and how it ended."""
    def script(connection):
        connection.send_record(size_word(size))
        if data:
            connection.send_record(data)
        return connection.receive_until_end()
    return script


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


class ExistingTargetTest(SharedKeysTest):
    """The name is refused only after the handshake and the size word, and
    whatever is at the name, or behind it, stays as it was."""

    def refuse(self, source_size, prepare, sender_mode="ccs"):
        """PREPARE(target path) puts something at the name; returns the
        sender's and the receiver's runs."""
        source = self.write_file("source", os.urandom(source_size))
        target = self.path("target")
        prepare(target)
        sender, receiver = self.run_transfer(sender_mode, source, target)
        self.assertRun(receiver, 17,
                       receiver_announcement(source_size) + EEXIST_LINE)
        self.assertSenderCutOff(sender, source_size)
        return target

    def test_existing_file(self):
        for sender_mode in ("ccs", "sss"):
            for size in (0, 1000, 300000):
                with self.subTest(sender=sender_mode, size=size):
                    old = b"older content\n"
                    target = self.refuse(size,
                                         lambda path: write_bytes(path, old),
                                         sender_mode)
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
        self.assertSenderCutOff(sender, size, close_failures=())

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
                receiver, peer = self.run_with_peer(
                    "ssr", announce(size), client_auth=client_auth,
                    file_name=target)
                self.assertRun(receiver, EINVAL, receiver_announcement(size)
                               + b"SetFilePointerEx() failed ecode 0x16\r\n")
                self.assertIsNone(peer.error)
                records, ending = peer.result
                self.assertEqual(b"".join(records), b"")
                self.assertIn(ending, tls_peer.ENDS_WITHOUT_CLOSE_NOTIFY)
                self.assertEqual(os.path.getsize(target), 0)


def cannot_mount_reason():
    if os.geteuid() != 0:
        return "mounting a file system image needs root"
    for tool in ("mkfs.ext4", "mount", "umount"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    return None


def run_tool(*args):
    return subprocess.run(args, capture_output=True, timeout=harness.WAIT)


class SmallVolume:
    """A 64 MiB ext4 volume of the test's own, mounted from an image file
    through a loop device: ext4 keeps what a failed reservation took."""

    def __init__(self, test):
        reason = cannot_mount_reason()
        if reason:
            test.skipTest(reason)
        image = test.path("volume.img")
        self.path = test.path("volume")
        os.mkdir(self.path)
        with open(image, "wb") as f:
            f.truncate(64 * MIB)
        made = run_tool("mkfs.ext4", "-q", "-F", image)
        if made.returncode != 0:
            test.skipTest("mkfs.ext4 failed: %s" % made.stderr.decode())
        # Recorded first, so that a stop during the mount unmounts it too;
        # detached lazily, so that it goes even while something holds it.
        stopping.will_mount(self.path)
        test.addCleanup(stopping.unmount, self.path)
        mounted = run_tool("mount", "-o", "loop", image, self.path)
        if mounted.returncode != 0:
            test.skipTest("this machine cannot mount an image: %s"
                          % mounted.stderr.decode().strip())

    def free_blocks(self):
        return os.statvfs(self.path).f_bfree


class PreSizingTest(SharedKeysTest):
    """The receiver reserves the announced size before any data arrives."""

    def test_pre_sized_target_holds_its_space(self):
        """Reserved, not just a length: the blocks are there even where
        the sender stops early."""
        probe = run_tool("fallocate", "-l", "4096", self.path("probe"))
        if probe.returncode != 0:
            self.skipTest("this file system cannot reserve space: %s"
                          % probe.stderr.decode().strip())
        size = 8 * MIB
        data = os.urandom(1000)
        target = self.path("target")

        def announce_send_part_then_close(connection):
            connection.send_record(size_word(size))
            connection.send_record(data)
            return connection.close_notify_exchange()

        receiver, peer = self.run_with_peer(
            "ssr", announce_send_part_then_close, file_name=target)
        self.assertRun(receiver, 1, receiver_announcement(size)
                       + got_eof(len(data)))
        self.assertIsNone(peer.error)
        status = os.stat(target)
        self.assertEqual(status.st_size, size)
        self.assertGreaterEqual(status.st_blocks * 512, size,
                                "the target's space was not reserved")
        self.assertEqual(read_bytes(target)[:len(data)], data)

    def test_size_the_volume_cannot_hold_leaves_nothing_taken(self):
        """A peer that announces more than the volume holds must not get
        to fill it: the target ends empty and the space is free again."""
        volume = SmallVolume(self)
        target = os.path.join(volume.path, "target")
        free = volume.free_blocks()
        size = 200 * MIB
        receiver, peer = self.run_with_peer("ssr", announce(size),
                                            file_name=target)
        self.assertRun(receiver, ENOSPC, receiver_announcement(size)
                       + b"SetEndOfFile() failed ecode 0x1c\r\n")
        self.assertIsNone(peer.error)
        records, ending = peer.result
        self.assertEqual(records, [])
        self.assertIn(ending, tls_peer.ENDS_WITHOUT_CLOSE_NOTIFY)
        status = os.stat(target)
        self.assertEqual((status.st_size, status.st_blocks), (0, 0))
        self.assertEqual(volume.free_blocks(), free)


if __name__ == "__main__":
    harness.main()
