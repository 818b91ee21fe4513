"""A TLS peer for ferrycat's tests, built on OpenSSL (Python's ssl module),
that follows ferrycat's protocol or breaks it on purpose.

The TLS engine runs over memory buffers and this module moves the raw bytes
between them and the TCP socket itself, one TLS record at a time. So every
record the peer sends is checked to leave as exactly one record, and every
record it receives is read on its own: the lengths it reports are the
lengths on the wire, not whatever a socket read happened to gather.
"""
import socket
import ssl
import struct
import threading
import time

MAX_RECORD = 16384            # largest TLS 1.2 record payload
RECORD_HEADER = 5             # type, version, length
APPLICATION_DATA = 23         # the record type of the data stream

PROFILE_CIPHER = "ECDHE-RSA-AES256-GCM-SHA384"
DHE_CIPHER = "DHE-RSA-AES256-GCM-SHA384"


class ConnectionEnded(Exception):
    """The TCP stream ended (or was reset) where a TLS record was due; its
    text is one of ENDS_WITHOUT_CLOSE_NOTIFY."""


ENDS_WITHOUT_CLOSE_NOTIFY = ("end of stream", "end of stream inside a record",
                             "reset")


def size_word(size):
    """The eight bytes that open ferrycat's stream: the file's size."""
    return size.to_bytes(8, "big")


def in_records(data):
    """DATA cut into pieces of the largest record payload."""
    return [data[i:i + MAX_RECORD] for i in range(0, len(data), MAX_RECORD)]


TLS_1_2_ONLY = (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2)


def make_context(tls_server, *, own=None, trust=None, cipher=PROFILE_CIPHER,
                 versions=TLS_1_2_ONLY, dh_params=None):
    """An OpenSSL context with ferrycat's profile unless told otherwise.

    own: base path of the peer's own NAME.pem / NAME.key, or None.
    trust: path of the one certificate the peer accepts from ferrycat, or
    None for a TLS server that asks for no client certificate.
    cipher: the TLS 1.2 suites offered (an OpenSSL cipher string);
    versions: the lowest and highest protocol version; dh_params: a DH
    parameter file, which a DHE server needs.
    """
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if tls_server
                             else ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version, context.maximum_version = versions
    context.set_ciphers(cipher)
    context.check_hostname = False
    if own is not None:
        context.load_cert_chain(own + ".pem", own + ".key")
    if trust is not None:
        context.load_verify_locations(trust)
        # ferrycat's certificates are self-signed leaves, not authorities:
        # the trusted certificate itself must be allowed to end the chain.
        context.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN
        context.verify_mode = ssl.CERT_REQUIRED
    else:
        context.verify_mode = ssl.CERT_NONE
    if dh_params is not None:
        context.load_dh_params(dh_params)
    return context


def peer_context(tls_server, server, client=None, **profile):
    """The context of a peer facing a ferrycat that runs with the base
    names SERVER and CLIENT (None: without client authentication). The peer
    takes the TLS server role when TLS_SERVER, holds that role's key pair
    and trusts the one certificate ferrycat shows. PROFILE: as make_context.
    """
    if tls_server:
        trust = client + ".pem" if client is not None else None
        return make_context(True, own=server, trust=trust, **profile)
    return make_context(False, own=client, trust=server + ".pem", **profile)


def split_records(raw):
    """Cuts raw TLS bytes into (type, whole record) pairs and the rest."""
    records = []
    while len(raw) >= RECORD_HEADER:
        kind, _version, length = struct.unpack("!BHH", raw[:RECORD_HEADER])
        end = RECORD_HEADER + length
        if len(raw) < end:
            break
        records.append((kind, bytes(raw[:end])))
        raw = raw[end:]
    return records, raw


class TlsConnection:
    """One TLS session over a connected TCP socket, driven record by record."""

    def __init__(self, sock, context, tls_server):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing,
                                    server_side=tls_server)
        self.unparsed = b""       # raw bytes read but not yet a whole record
        self.close_notify_received = False

    # -- raw side

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def _next_raw_record(self):
        """The next whole TLS record from the socket; ConnectionEnded when
        the stream ends (or is reset) before one is complete.

        The end of the stream is never handed to OpenSSL, so an end without
        close-notify cannot pass for one (whatever OP_IGNORE_UNEXPECTED_EOF
        says): only a close-notify record makes OpenSSL report the end."""
        while True:
            records, _ = split_records(self.unparsed)
            if records:
                kind, record = records[0]
                self.unparsed = self.unparsed[len(record):]
                return kind, record
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError as error:
                raise ConnectionEnded("reset") from error
            if not data:
                raise ConnectionEnded(
                    "end of stream" + (" inside a record" if self.unparsed
                                       else ""))
            self.unparsed += data

    # -- TLS side

    def handshake(self):
        """Runs the handshake; an OpenSSL failure is raised after the alert
        it produced has gone out."""
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                # Feed one record at a time: records that follow the last
                # handshake message stay unread for receive_record.
                self.incoming.write(self._next_raw_record()[1])
            except ssl.SSLError:
                try:
                    self._flush()   # the alert, if OpenSSL made one
                except OSError:
                    pass
                raise
        self._flush()

    def cipher(self):
        return self.tls.cipher()[0]

    def version(self):
        return self.tls.version()

    def send_record(self, data):
        """Sends DATA (at most 16,384 bytes) as one application-data record."""
        assert 0 < len(data) <= MAX_RECORD, len(data)
        self.tls.write(data)
        raw = self.outgoing.read()
        records, rest = split_records(raw)
        kinds = [kind for kind, _ in records]
        assert kinds == [APPLICATION_DATA] and not rest, (
            "one write did not make one record: %r" % kinds)
        self.sock.sendall(raw)

    def send_while_taken(self, data):
        """Sends DATA in records of the largest size for as long as the
        other end takes them: one that goes away midway is no failure."""
        try:
            for piece in in_records(data):
                self.send_record(piece)
        except ConnectionError:
            pass

    def send_truncated_record(self, data, length):
        """Sends only the first LENGTH raw bytes of the record carrying DATA."""
        self.tls.write(data)
        raw = self.outgoing.read()
        assert length < len(raw), (length, len(raw))
        self.sock.sendall(raw[:length])

    def receive_record(self):
        """The payload of the next application-data record, or None once the
        peer's close-notify has arrived. ConnectionEnded when the TCP stream
        ends without one."""
        if self.close_notify_received:
            return None
        while True:
            kind, record = self._next_raw_record()
            self.incoming.write(record)
            payload = b""
            try:
                while True:
                    chunk = self.tls.read(MAX_RECORD)
                    if not chunk:
                        # Python reports a received close-notify as an
                        # empty read rather than SSLZeroReturnError.
                        self.close_notify_received = True
                        return None
                    payload += chunk
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLZeroReturnError:
                self.close_notify_received = True
                return None
            finally:
                self._flush()
            if kind == APPLICATION_DATA:
                return payload

    def receive_until_end(self):
        """Every application-data record's payload until the connection
        ends, and how it ended: "close-notify", or without one, one of
        ENDS_WITHOUT_CLOSE_NOTIFY."""
        records = []
        try:
            while True:
                payload = self.receive_record()
                if payload is None:
                    return records, "close-notify"
                records.append(payload)
        except ConnectionEnded as end:
            return records, str(end)

    def receive_until_close_notify(self):
        """Every application-data record's payload up to the close-notify;
        ConnectionEnded when the connection ends without one."""
        records, ending = self.receive_until_end()
        if ending != "close-notify":
            raise ConnectionEnded(ending)
        return records

    def send_close_notify(self):
        """Sends this side's close-notify and returns at once."""
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass    # sent; the peer's has not come yet
        self._flush()

    def close_notify_exchange(self):
        """Sends close-notify and waits for the peer's; returns the payloads
        of any records that came before it."""
        self.send_close_notify()
        return self.receive_until_close_notify()

    def wait_for_connection_end(self):
        """Reads raw bytes until the TCP stream ends; returns how it ended
        and the bytes that came first, as read_until_closed."""
        data, self.unparsed = self.unparsed, b""
        return read_until_closed(self.sock, data)

    def wait_until_taken(self):
        """Waits until the other end has read every byte sent to it.

        A reset makes the kernel drop what the other end has not read yet;
        waiting first makes a reset land after the data, not in its place.
        """
        deadline = time.monotonic() + self.sock.gettimeout()
        while unread_bytes(self.sock) != 0:
            if time.monotonic() > deadline:
                raise AssertionError("the other end stopped reading")
            time.sleep(0.01)

    def reset(self):
        """Ends the TCP connection with a reset instead of an orderly end,
        once the other end has read what was sent."""
        self.wait_until_taken()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                             struct.pack("ii", 1, 0))
        self.sock.close()


def read_until_closed(sock, data=b""):
    """Reads SOCK until the other end closes it; returns how it ended:
    "end of stream" or "reset", and DATA followed by the bytes read."""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return "reset", data
        if not chunk:
            return "end of stream", data
        data += chunk


def tcp_table_address(address):
    """127.0.0.1:port as /proc/net/tcp writes it (little-endian hex)."""
    host, port = address
    return "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(host))[0],
                          port)


def unread_bytes(sock):
    """Bytes sent on SOCK that the other end has not read: still queued
    here or waiting in the other end's receive queue (both on this host)."""
    here = tcp_table_address(sock.getsockname())
    there = tcp_table_address(sock.getpeername())
    queued = 0
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            tx_queue, rx_queue = (int(n, 16) for n in fields[4].split(":"))
            if (fields[1], fields[2]) == (here, there):
                queued += tx_queue
            elif (fields[1], fields[2]) == (there, here):
                queued += rx_queue
    return queued


class Peer:
    """Plays one side against ferrycat in a thread of its own.

    The peer opens the TCP connection (listening on 127.0.0.1:PORT when
    TCP_SERVER, else connecting to it), makes the TLS handshake in the given
    TLS role and then calls SCRIPT(connection); the script's return value is
    kept. When the script returns, the TCP socket is closed without a
    close-notify (scripts send one where they want one). Every socket
    operation is bounded by TIMEOUT.
    """

    def __init__(self, context, *, tls_server, tcp_server, port, script,
                 timeout):
        self.context = context
        self.tls_server = tls_server
        self.tcp_server = tcp_server
        self.port = port
        self.script = script
        self.timeout = timeout
        self.result = None
        self.error = None
        self.connection = None
        self.sockets = []
        self.listener = None
        if tcp_server:
            # Listen before ferrycat starts, so that its connect finds us.
            self.listener = self._new_socket()
            self.listener.bind(("127.0.0.1", port))
            self.listener.listen(1)
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _new_socket(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        self.sockets.append(sock)
        return sock

    def _connect(self):
        if self.tcp_server:
            sock, _ = self.listener.accept()
            self.sockets.append(sock)
            self.listener.close()
        else:
            sock = self._new_socket()
            sock.connect(("127.0.0.1", self.port))
        sock.settimeout(self.timeout)
        return sock

    def _run(self):
        try:
            sock = self._connect()
            self.connection = TlsConnection(sock, self.context,
                                            self.tls_server)
            self.connection.handshake()
            self.result = self.script(self.connection)
        except BaseException as error:   # left for the test to judge
            self.error = error
        finally:
            self.close_sockets()

    def start(self):
        self.thread.start()
        return self

    def wait(self, timeout):
        """Waits for the script to end; its outcome is in result or error."""
        self.thread.join(timeout)
        if self.thread.is_alive():
            self.stop()
            raise AssertionError("the peer did not finish in %ss" % timeout)

    def close_sockets(self):
        for sock in self.sockets:
            sock.close()

    def stop(self):
        """Wakes and ends the thread wherever it waits."""
        for sock in self.sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.close_sockets()
        if self.thread.is_alive() and self.thread.ident is not None:
            self.thread.join(self.timeout)
