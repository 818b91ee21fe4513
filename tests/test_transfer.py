"""ferrycat to ferrycat: whole files moved in every role combination, a file
past 4 GiB, closed standard descriptors, sides paused and continued, two
sides that both send, and a source that shrinks while it is sent."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import KEYS  # noqa: E402
from expected import receiver_output, sender_output  # noqa: E402
import tls_peer  # noqa: E402
from tls_peer import size_word  # noqa: E402
from two_sides import CLOSE_FAILURES, SharedKeysTest, Side  # noqa: E402

# Each sending mode with its partner covers all eight modes once.
SENDING_MODES = [mode for mode in harness.MODES if mode[2] == "s"]

PIECE = 16383
# Around one piece, one TLS record and two pieces, and a file of many.
SIZES = [0, 1, PIECE, PIECE + 1, 2 * PIECE, 2 * PIECE + 1,
         5 * 1024 * 1024 + 12345]
MID_SIZE = 100000
MIB = 1 << 20
GIB = 1 << 30
UNEXPECTED_PACKET = b"GNUTLS_E_UNEXPECTED_PACKET"


def setUpModule():
    KEYS.make("server", "client")


def tearDownModule():
    KEYS.remove()


class TransferTest(SharedKeysTest):

    def case_files(self, data):
        """A source holding DATA and a free target name, in a directory of
        their own so that one failed case leaves nothing in the next one's
        way."""
        directory = tempfile.mkdtemp(dir=self.tmp)
        source = os.path.join(directory, "source")
        with open(source, "wb") as f:
            f.write(data)
        return source, os.path.join(directory, "target")

    def assertHolds(self, path, data):
        with open(path, "rb") as f:
            # Not assertEqual: a diff of megabytes says nothing.
            self.assertTrue(f.read() == data, "%s differs from source" % path)

    def assertCopied(self, sender_mode, data, client_auth=True, closed=None):
        """SENDER_MODE moves DATA to its partner, and both say so exactly.
        closed: {"sender" or "receiver": descriptors}, the side started with
        those descriptors closed, among them 1: it shows nothing."""
        source, target = self.case_files(data)
        closed = closed or {}
        started = {side: {"closed_descriptors": descriptors}
                   for side, descriptors in closed.items()}
        sender, receiver = self.run_transfer(
            sender_mode, source, target, client_auth,
            sender_kw=started.get("sender"),
            receiver_kw=started.get("receiver"))
        self.assertRun(receiver, 0, b"" if "receiver" in closed
                       else receiver_output(len(data)))
        self.assertRun(sender, 0, b"" if "sender" in closed
                       else sender_output(len(data)))
        self.assertHolds(target, data)

    def test_every_size_arrives_whole(self):
        for sender_mode, client_auth in [("ccs", True), ("sss", False)]:
            for size in SIZES:
                with self.subTest(sender=sender_mode, size=size,
                                  client_auth=client_auth):
                    self.assertCopied(sender_mode, os.urandom(size),
                                      client_auth)

    def test_every_mode_with_and_without_client_auth(self):
        data = os.urandom(MID_SIZE)
        for sender_mode in SENDING_MODES:
            for client_auth in (True, False):
                with self.subTest(sender=sender_mode,
                                  receiver=harness.partner(sender_mode),
                                  client_auth=client_auth):
                    self.assertCopied(sender_mode, data, client_auth)

    def test_closed_standard_descriptors(self):
        """Nothing to print to, and maybe nothing to read from either, must
        not disturb the transfer: ferrycat fills the closed descriptors, so
        that no socket or file ends up on descriptor 1, where the console
        texts would go into it."""
        data = os.urandom(3 * PIECE + 1000)
        # (sending mode, the side started with descriptors closed, which)
        cases = [
            ("ccs", "receiver", (1,)),
            ("sss", "sender", (1,)),
            ("scs", "receiver", (1,)),
            ("css", "receiver", (1,)),
            ("css", "sender", (1,)),
            # With 0 closed too, a fill that began at 1 would leave 1 free
            # for what ferrycat opens first: the receiver's socket, the
            # sender's source file.
            ("sss", "receiver", (0, 1)),
            ("ccs", "sender", (0, 1)),
        ]
        for sender_mode, side, descriptors in cases:
            with self.subTest(sender=sender_mode,
                              receiver=harness.partner(sender_mode),
                              closed=side, descriptors=descriptors):
                self.assertCopied(sender_mode, data,
                                  closed={side: descriptors})

    def test_paused_side_keeps_its_transfer(self):
        """A pause cuts a blocking send short part way through a record;
        the transfer must go on from there once the side runs again."""
        data = os.urandom(128 * MIB)
        for paused in ("sender", "receiver"):
            with self.subTest(paused=paused):
                source, target = self.case_files(data)
                pausers = []

                def pause(sender, receiver):
                    side = sender if paused == "sender" else receiver
                    pausers.append(Pauser(side.run.process))
                    self.addCleanup(pausers[0].stop)

                sender, receiver = self.run_transfer(
                    "ccs", source, target, while_running=pause)
                pausers[0].stop()
                self.assertGreater(pausers[0].pauses, 2,
                                   "the transfer ended before the pauses")
                self.assertRun(receiver, 0, receiver_output(len(data)))
                self.assertRun(sender, 0, sender_output(len(data)))
                self.assertHolds(target, data)
                os.remove(target)

    def test_two_sending_sides_both_fail(self):
        """One letter wrong and both sides send. The first to finish meets
        the other's data where the confirmation should be and ends, leaving
        that data unread; the other then meets either the same data in its
        own close or the reset while it still sends. Which ending each side
        gets is timing: the slowed cases hold one side's sends back so that
        it is the one cut off. Neither may say 0, nor create a file."""
        size = 300000   # fits in the socket buffers: neither side waits
        data = {"first": os.urandom(size), "second": os.urandom(size)}
        for mode in ("sss", "scs"):
            other = harness.partner(mode)[:2] + "s"
            for slowed in (None, "first", "second"):
                with self.subTest(mode=mode, other=other, slowed=slowed):
                    directory = self.make_directory(
                        "%s-%s" % (mode, slowed), data)
                    sides = [Side(side_mode, directory, self.base_names(),
                                  name, self.slowed_if(slowed == name))
                             for side_mode, name in [(mode, "first"),
                                                     (other, "second")]]
                    self.run_pair(*sides)
                    for side in sides:
                        self.assertSenderCutOff(
                            side.run, size,
                            CLOSE_FAILURES + (UNEXPECTED_PACKET,))
                    self.assertTrue(
                        any(UNEXPECTED_PACKET in side.run.out
                            for side in sides),
                        "neither side met the other's data")
                    self.assertEqual(sorted(os.listdir(directory)),
                                     ["first", "second"])
                    for name, content in data.items():
                        self.assertHolds(os.path.join(directory, name),
                                         content)

    def slowed_if(self, slowed):
        """Start options for a side whose sends are held back when SLOWED;
        skips where sends cannot be slowed here."""
        if not slowed:
            return None
        wrapper = harness.slowed_sends()
        if wrapper is None:
            self.skipTest("strace cannot slow a process's sends here")
        return {"wrapper": wrapper}

    def test_file_above_4_gib(self):
        """Sizes, totals and offsets past 32 bits: the size word, the
        pre-sized target, both completion counts and the bytes themselves."""
        if shutil.disk_usage(self.tmp).free < 12 * GIB:
            self.skipTest("less than 12 GiB free for a 4 GiB copy")
        size = 4 * GIB + 3 * PIECE + 77
        source = self.path("source")
        target = self.path("target")
        self.addCleanup(remove_if_present, target)
        self.addCleanup(remove_if_present, source)
        write_sparse(source, size, [0, 2 * GIB - 5, 4 * GIB - 8,
                                    4 * GIB + 11, size - 16])
        sender, receiver = self.run_transfer("scs", source, target,
                                             timeout=5 * harness.WAIT)
        self.assertRun(receiver, 0, receiver_output(size))
        self.assertRun(sender, 0, sender_output(size))
        self.assertEqual(os.path.getsize(target), size)
        compare = subprocess.run(["cmp", source, target], capture_output=True,
                                 timeout=5 * harness.WAIT)
        self.assertEqual(compare.returncode, 0, compare.stdout)
        os.remove(target)
        os.remove(source)

    def test_source_that_shrinks_while_sent(self):
        """The receiver truncates the source once the size is announced:
        the sender's next read finds the end of the file. It must stop at
        once with ENODATA and no close-notify, having sent only whole
        pieces of what it read."""
        size = 64 * 1024 * 1024  # far more than the socket buffers hold
        data = os.urandom(size)
        source = self.write_file("source", data)

        def shrink_then_read(connection):
            announced = connection.receive_record()
            os.truncate(source, 0)
            return announced, connection.receive_until_end()

        sender, peer = self.run_with_peer("sss", shrink_then_read,
                                          file_name=source)
        self.assertRun(sender, 61, harness.HANDSHAKEN + b"ReadFile() 0x3d\r\n")
        self.assertIsNone(peer.error)
        announced, (records, ending) = peer.result
        received = b"".join(records)
        self.assertEqual(announced, size_word(size))
        self.assertIn(ending, tls_peer.ENDS_WITHOUT_CLOSE_NOTIFY)
        self.assertLess(len(received), size)
        self.assertEqual(len(received) % PIECE, 0)
        self.assertTrue(received == data[:len(received)],
                        "sent bytes that are not the source's")


class Pauser:
    """Stops and continues a process over and over until it ends, as
    Ctrl-Z and fg would; whatever happens, leaves it running."""

    def __init__(self, process, stopped=0.01, running=0.01):
        self.process = process
        self.stopped, self.running = stopped, running
        self.pauses = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        deadline = time.monotonic() + harness.WAIT
        try:
            while not self.done.is_set() and time.monotonic() < deadline:
                if self.process.poll() is not None:
                    return
                try:
                    os.kill(self.process.pid, signal.SIGSTOP)
                    self.pauses += 1
                    time.sleep(self.stopped)
                finally:
                    os.kill(self.process.pid, signal.SIGCONT)
                time.sleep(self.running)
        except ProcessLookupError:
            pass    # it ended and was reaped meanwhile

    def stop(self):
        self.done.set()
        self.thread.join(harness.WAIT)


def write_sparse(path, size, offsets):
    """A file of SIZE bytes, zero except for 16 random bytes at each
    offset."""
    with open(path, "wb") as f:
        f.truncate(size)
        for offset in offsets:
            f.seek(offset)
            f.write(os.urandom(16))


def remove_if_present(path):
    if os.path.lexists(path):
        os.remove(path)


if __name__ == "__main__":
    harness.main()
