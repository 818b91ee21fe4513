"""ferrycat sides for tests that need a real peer: another ferrycat, or the
OpenSSL peer of tls_peer.

Identities are made once per test file, in harness.KEYS, and handed to the
sides. TwoSidesTest runs each side in a directory of its own that holds only
the files the test gives it, so a side that opens a file it has no business
reading fails visibly; SharedKeysTest names the identities by absolute path,
so its sides run anywhere and move any file.
"""
import os
import re

import harness
from expected import receiver_output, sender_output
from harness import KEYS
import tls_peer

PAYLOAD = b"one small file, moved once\n"

# How a ferrycat sender reports a receiver that went away without
# close-notify while data was still going out: a reset (ECONNRESET) or a
# closed pipe (EPIPE).
SEND_FAILURES = (b"GNUTLS_E_PREMATURE_TERMINATION", b"GNUTLS_E_PUSH_ERROR")
# ... and while it waited for the receiver's close-notify: the end of the
# stream, a reset, or its own close-notify meeting either.
CLOSE_FAILURES = SEND_FAILURES + (b"GNUTLS_E_PULL_ERROR",)


# ---------------------------------------------------------------- identities

def tls_files(mode, server="server", client="client",
              names=("server", "client")):
    """The files that MODE's TLS role reads, under the base NAMES.

    server, client: keyring names of the identities behind those files;
    client=None for a run without client authentication. The TLS server
    reads its key pair and, with client authentication, the client's
    certificate; the TLS client reads the server's certificate and, with
    client authentication, its own key pair."""
    server_name, client_name = names
    tls_server = mode[1] == "s"
    files = {server_name + ".pem": KEYS.pem(server)}
    if tls_server:
        files[server_name + ".key"] = KEYS.key(server)
    if client is not None:
        files[client_name + ".pem"] = KEYS.pem(client)
        if not tls_server:
            files[client_name + ".key"] = KEYS.key(client)
    return files


# ---------------------------------------------------------------- sides

class Side:
    """One ferrycat of a pair: its mode, base names, working directory and
    file ("source" when it sends, "target" when it receives, unless given);
    OPTIONS go to the harness's start."""

    def __init__(self, mode, directory, names, file_name=None, options=None):
        self.mode = mode
        self.directory = directory
        self.names = names
        self.file_name = file_name or ("source" if self.sends else "target")
        self.options = options or {}
        self.run = None

    @property
    def sends(self):
        return self.mode[2] == "s"

    @property
    def listens(self):
        return self.mode[0] == "s"

    def args(self, address, port):
        return [self.mode, self.names[0], self.names[1], address, port,
                self.file_name]

    def received(self):
        with open(os.path.join(self.directory, self.file_name), "rb") as f:
            return f.read()


class TwoSidesTest(harness.FerrycatTest):

    def make_directory(self, label, files):
        """A directory under the test's scratch space holding exactly FILES
        (name -> bytes; a name may hold directory parts)."""
        directory = self.path(label)
        os.makedirs(directory)
        for name, content in files.items():
            path = os.path.join(directory, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        return directory

    def side(self, label, mode, files, names=("server", "client")):
        """A side in directory LABEL with FILES, plus PAYLOAD as its source
        when it sends."""
        side = Side(mode, self.path(label), names)
        files = dict(files)
        if side.sends:
            files[side.file_name] = PAYLOAD
        self.make_directory(label, files)
        return side

    def start_side(self, side, port, address="127.0.0.1"):
        side.run = self.start(*side.args(address, port), cwd=side.directory,
                              **side.options)
        return side.run

    def start_listener(self, side, port):
        self.start_side(side, port)
        harness.wait_listening(port, side.run.process)

    def run_pair(self, first, second, port=None, timeout=harness.WAIT,
                 while_running=None):
        """Starts the listening side of the two, then, once it listens, the
        connecting one; calls WHILE_RUNNING(first, second), if given, and
        waits for both to end."""
        listener, connector = (first, second) if first.listens \
            else (second, first)
        port = port or harness.free_port()
        self.start_listener(listener, port)
        self.start_side(connector, port)
        if while_running is not None:
            while_running(first, second)
        connector.run.finish(timeout)
        listener.run.finish(timeout)

    def assertTransferred(self, *sides):
        """Both ends of a complete transfer of PAYLOAD, byte for byte."""
        for side in sides:
            if side.sends:
                self.assertRun(side.run, 0, sender_output(len(PAYLOAD)))
            else:
                self.assertRun(side.run, 0, receiver_output(len(PAYLOAD)))
                self.assertEqual(side.received(), PAYLOAD)

    def assertSenderCutOff(self, run, size, close_failures=CLOSE_FAILURES):
        """A ferrycat sender of SIZE bytes that got no confirmation never
        exits 0: its send met the end of the connection (SEND_FAILURES), or
        it sent everything and its close met CLOSE_FAILURES; exit 1 either
        way. Which of the two depends on when the other end went away; ()
        for CLOSE_FAILURES where the file is too large to be all sent."""
        self.assertEqual(run.err, b"")
        self.assertEqual(run.code, 1, run.out)
        failures = [harness.HANDSHAKEN
                    + b"gnutls_record_send_file(): %s\r\n" % name
                    for name in SEND_FAILURES]
        failures += [sender_output(size) + b"gnutls_bye(): %s\r\n" % name
                     for name in close_failures]
        self.assertIn(run.out, failures)

    def assertHandshakeFailed(self, side):
        """The side of a run whose peer gave up first: its handshake fails
        with a name that depends on how the peer's end reached it."""
        run = side.run
        self.assertEqual(run.code, 1, "ferrycat %s" % " ".join(run.args))
        self.assertRegex(run.out, re.escape(harness.CONNECTED)
                         + rb"handshake failed GNUTLS_E_[A-Z_]+\r\n\Z")
        self.assertEqual(run.err, b"")


class SharedKeysTest(TwoSidesTest):
    """Sides that share the identities "server" and "client" of KEYS (the
    test file makes them), named by absolute path; ferrycat's files are
    wherever the test puts them. The other side is another ferrycat or the
    OpenSSL peer.
    """

    def identity(self, name):
        return KEYS.base(name)

    def base_names(self, client_auth=True):
        return (self.identity("server"),
                self.identity("client") if client_auth else "-")

    def write_file(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_transfer(self, sender_mode, source, target, client_auth=True,
                     sender_kw=None, receiver_kw=None, timeout=harness.WAIT,
                     while_running=None):
        """ferrycat sending SOURCE in SENDER_MODE to its partner, which
        writes TARGET; the kw go to each one's start, WHILE_RUNNING to
        run_pair. Returns both finished runs, the sender's first."""
        names = self.base_names(client_auth)
        sender = Side(sender_mode, self.tmp, names, source, sender_kw)
        receiver = Side(harness.partner(sender_mode), self.tmp, names, target,
                        receiver_kw)
        self.run_pair(sender, receiver, timeout=timeout,
                      while_running=while_running)
        return sender.run, receiver.run

    def peer_context(self, tls_server, client_auth=True, **profile):
        """The peer's context in the given TLS role, with ferrycat's profile
        unless PROFILE says otherwise (see tls_peer.make_context)."""
        client = self.identity("client") if client_auth else None
        return tls_peer.peer_context(tls_server, self.identity("server"),
                                     client, **profile)

    def run_with_peer(self, mode, script, *, client_auth=True, context=None,
                      file_name=None, **options):
        """Runs ferrycat in MODE on FILE_NAME (by default "source" or
        "target" in the scratch directory; OPTIONS go to its start) against
        the peer in the opposite roles, which runs SCRIPT once the handshake
        is done. Returns the finished run and the peer, whose outcome is in
        peer.result or peer.error."""
        side = Side(mode, self.tmp, self.base_names(client_auth), file_name,
                    options)
        port = harness.free_port()
        peer_tcp_server, peer_tls_server = mode[0] == "c", mode[1] == "c"
        if context is None:
            context = self.peer_context(peer_tls_server, client_auth)
        peer = tls_peer.Peer(context, tls_server=peer_tls_server,
                             tcp_server=peer_tcp_server, port=port,
                             script=script, timeout=harness.WAIT)
        self.addCleanup(peer.stop)
        if peer_tcp_server:
            peer.start()
            self.start_side(side, port)
        else:
            self.start_listener(side, port)
            peer.start()
        peer.wait(harness.WAIT)
        side.run.finish()
        return side.run, peer
