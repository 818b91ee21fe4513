"""A TLS 1.2 peer built on OpenSSL (python's ssl module) that talks to a
ferrycat process in ways ferrycat itself never does: it announces sizes a
ferrycat sender would not, and it can act on the files between records.

The peer is always the TCP client and the TLS client; the ferrycat under test
listens with mode "ss?" and the same SERVER/CLIENT base names.
"""
import os
import socket
import ssl
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

# The one suite both ends have in common; ferrycat's server signs its key
# exchange with RSA-SHA512 only, which OpenSSL accepts.
CIPHER = "ECDHE-RSA-AES256-GCM-SHA384"


def client_context(server_base, client_base=None):
    """Trusts only SERVER_BASE.pem; presents CLIENT_BASE's pair when given."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers(CIPHER)
    context.check_hostname = False
    # Python sets this by default: an end without close-notify would then
    # read like a close-notify.
    context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    context.load_verify_locations(server_base + ".pem")
    if client_base is not None:
        context.load_cert_chain(client_base + ".pem", client_base + ".key")
    return context


def size_word(size):
    return struct.pack(">Q", size)


class Peer(threading.Thread):
    """Connects to 127.0.0.1:PORT, completes the handshake and runs
    SCRIPT(tls_socket) on its own thread. Afterwards .result holds what the
    script returned, .error the exception it raised (or None).

    Every socket wait is bounded by harness.WAIT, and close() ends a wait
    at once, so the thread cannot outlive its test."""

    def __init__(self, port, context, script):
        super().__init__(daemon=True)
        self.port = port
        self.context = context
        self.script = script
        self.result = None
        self.error = None
        self._lock = threading.Lock()
        self._closed = False
        self._socket = None

    def run(self):
        try:
            raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            with self._lock:
                if self._closed:
                    raw.close()
                    return
                self._socket = raw
            raw.settimeout(harness.WAIT)
            raw.connect(("127.0.0.1", self.port))
            # A ragged end must raise, so that it can be told from a
            # close-notify (which reads as b"").
            tls = self.context.wrap_socket(raw, suppress_ragged_eofs=False,
                                           do_handshake_on_connect=False)
            with self._lock:
                self._socket = tls
            tls.do_handshake()
            self.result = self.script(tls)
        except Exception as error:  # reported to the test, not lost
            self.error = error
        finally:
            with self._lock:
                if self._socket is not None:
                    self._socket.close()
                    self._socket = None

    def close(self):
        """Wakes the thread from any socket wait: a shutdown reaches the
        connection through a duplicate of its descriptor, and leaves the
        TLS object to the thread that uses it."""
        with self._lock:
            self._closed = True
            if self._socket is None or self._socket.fileno() == -1:
                return
            with socket.socket(fileno=os.dup(self._socket.fileno())) as dup:
                try:
                    dup.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def finish(self, timeout=harness.WAIT):
        self.join(timeout)
        if self.is_alive():
            self.close()
            self.join(timeout)
            raise AssertionError("the OpenSSL peer did not finish")
        return self


def start_peer(test, port, context, script):
    """Starts a Peer once ferrycat listens on PORT; the test's clean-up
    closes it."""
    harness.wait_listening(port)
    peer = Peer(port, context, script)
    test.addCleanup(peer.join, harness.WAIT)
    test.addCleanup(peer.close)
    peer.start()
    return peer


def send_all_tolerant(tls, data):
    """Sends DATA; returns the number of bytes the connection took before it
    failed, or len(DATA) when it took everything."""
    view = memoryview(data)
    sent = 0
    try:
        while sent < len(view):
            sent += tls.send(view[sent:sent + 16384])
    except (OSError, ssl.SSLError):
        pass
    return sent


def read_to_end(tls, keep=False):
    """Reads until the stream ends; returns (what was read, how it ended).
    What was read is the bytes when KEEP, else their count. How it ended is
    "close-notify" for a proper TLS end, else how the end without one was
    reported (see ending_of)."""
    chunks = []
    received = 0
    while True:
        try:
            chunk = tls.recv(1 << 20)
        except (OSError, ssl.SSLError) as error:
            ending = ending_of(error)
            break
        if not chunk:
            ending = "close-notify"
            break
        received += len(chunk)
        if keep:
            chunks.append(chunk)
    return (b"".join(chunks) if keep else received), ending


def read_exactly(tls, length):
    data = b""
    while len(data) < length:
        chunk = tls.recv(length - len(data))
        if not chunk:
            raise AssertionError("stream ended after %d bytes" % len(data))
        data += chunk
    return data


# What OpenSSL reports when the stream ends without close-notify: the TCP
# stream ended ("UNEXPECTED_EOF_WHILE_READING"), or it was reset.
RAGGED_ENDS = {"UNEXPECTED_EOF_WHILE_READING", "SSLEOFError",
               "ConnectionResetError"}


def ending_of(error):
    """The reason OpenSSL gives for a failed read, or the exception's
    class name when it gives none."""
    return getattr(error, "reason", None) or type(error).__name__
