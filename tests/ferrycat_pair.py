"""A sending and a receiving ferrycat on 127.0.0.1 (or one ferrycat and an
OpenSSL peer) sharing one pair of certificates, and the standard output a
transfer is expected to leave on each side."""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import openssl_peer  # noqa: E402

# Each sending mode with its partner covers all eight modes once.
SENDING_MODES = [mode for mode in harness.MODES if mode[2] == "s"]

# How a ferrycat sender reports a receiver that went away without
# close-notify while data was still going out: a reset (ECONNRESET), a
# closed pipe (EPIPE), or GnuTLS's answer to a write that the reset cut
# short after some bytes had gone (EAGAIN, never retried).
SEND_FAILURES = (b"GNUTLS_E_PREMATURE_TERMINATION", b"GNUTLS_E_PUSH_ERROR",
                 b"GNUTLS_E_AGAIN")


def receiver_announcement(size):
    if size == 0:
        return harness.HANDSHAKEN + b"Receiving a file of unknown size...\r\n"
    return harness.HANDSHAKEN + b"Expecting %d bytes...\r\n" % size


def receiver_output(size):
    if size == 0:
        return (receiver_announcement(0)
                + b"Got EOF from peer. Received 0 bytes total\r\n")
    return (receiver_announcement(size)
            + b"Completed recieving the file, got all %d bytes\r\n" % size)


def sender_output(size):
    return (harness.HANDSHAKEN
            + b"Completed sending the file, sent all %d bytes\r\n" % size)


class PairTest(harness.FerrycatTest):
    """Certificates "server" and "client" made once per class in a
    directory of their own; the base names passed to ferrycat are absolute
    paths, so either side may run in any directory."""

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="ferrycat-keys-")
        harness.make_identity(cls.keys, "server")
        harness.make_identity(cls.keys, "client")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def base_names(self, client_auth):
        client = os.path.join(self.keys, "client") if client_auth else "-"
        return [os.path.join(self.keys, "server"), client]

    def write_file(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def start_transfer(self, sender_mode, source, target, client_auth=True,
                       sender_kw=None, receiver_kw=None):
        """Starts the sender in SENDER_MODE and its partner as receiver, the
        TCP server first; returns (sender, receiver)."""
        port = harness.free_port()
        sides = {
            "sender": (sender_mode, source, sender_kw or {}),
            "receiver": (harness.partner(sender_mode), target,
                         receiver_kw or {}),
        }
        order = sorted(sides, key=lambda side: sides[side][0][0] != "s")
        runs = {}
        for side in order:
            mode, file_name, kw = sides[side]
            runs[side] = self.start(
                mode, *self.base_names(client_auth), "127.0.0.1", port,
                file_name, **kw)
            if mode[0] == "s":
                harness.wait_listening(port, runs[side].process)
        return runs["sender"], runs["receiver"]

    def run_transfer(self, *args, timeout=harness.WAIT, **kw):
        sender, receiver = self.start_transfer(*args, **kw)
        return sender.finish(timeout), receiver.finish(timeout)

    def start_listener_for_peer(self, mode, file_name, client_auth=True,
                                **kw):
        """A ferrycat in MODE ("ss?") waiting for the OpenSSL peer; returns
        (run, port)."""
        port = harness.free_port()
        run = self.start(mode, *self.base_names(client_auth), "127.0.0.1",
                         port, file_name, **kw)
        harness.wait_listening(port, run.process)
        return run, port

    def start_peer(self, port, script, client_auth=True):
        server, client = self.base_names(client_auth)
        context = openssl_peer.client_context(
            server, client if client_auth else None)
        return openssl_peer.start_peer(self, port, context, script)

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
