"""A test file to be stopped in the middle, for test_tools: it starts what
a real test has running at such a moment and says "ready" on standard
output with its process id, then waits until it is stopped.

Running: a ferrycat listener that nobody connects to (it would wait for
ever), a transfer of a large file whose sender strace slows down (where
strace can trace here), a plain child of the test process, and files in its
scratch directory.
"""
import os
import subprocess
import sys

import harness
from harness import KEYS
from two_sides import SharedKeysTest, Side


class StoppedInTheMiddle(SharedKeysTest):

    def test_wait_to_be_stopped(self):
        KEYS.make("server", "client")
        port = harness.free_port()
        listener = self.start("ssr", KEYS.base("server"), "-", "127.0.0.1",
                              port, "never")
        harness.wait_listening(port, listener.process)
        source = self.write_file("source", b"\0" * (64 << 20))
        wrapper = harness.slowed_sends() or ()
        names = self.base_names()
        sender = Side("ccs", self.tmp, names, source, {"wrapper": wrapper})
        receiver = Side("ssr", self.tmp, names, self.path("target"))
        port = harness.free_port()
        self.start_listener(receiver, port)
        self.start_side(sender, port)
        child = subprocess.Popen(["sleep", str(harness.WAIT)])
        self.addCleanup(child.kill)
        print("ready %d" % os.getpid(), flush=True)
        listener.finish()
        self.fail("not stopped within %d s" % harness.WAIT)


def tearDownModule():
    KEYS.remove()


if __name__ == "__main__":
    sys.exit(harness.main())
