"""ferrycat against a TLS peer of another make (OpenSSL, through tls_peer):
the records ferrycat puts on the wire, what it makes of records cut in other
ways, of more or fewer bytes than announced, of sessions that end early or
without close-notify, and of a peer outside its TLS profile."""
import os
import ssl
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import CONNECTED, HANDSHAKEN, KEYS, WAIT  # noqa: E402
from expected import (got_eof, receiver_announcement,  # noqa: E402
                      receiver_output, sender_output)
import tls_peer  # noqa: E402
from tls_peer import ConnectionEnded, in_records, size_word  # noqa: E402
from two_sides import SharedKeysTest  # noqa: E402

PIECE = 16383
PREMATURE_IN_SIZE_WORD = b"my_recv_waitall(): GNUTLS_E_PREMATURE_TERMINATION\r\n"
ORDERLY_END = ("end of stream", b"")


def setUpModule():
    KEYS.make("server", "client")


def tearDownModule():
    KEYS.remove()


def cut(data, lengths):
    assert sum(lengths) == len(data), (lengths, len(data))
    pieces, offset = [], 0
    for length in lengths:
        pieces.append(data[offset:offset + length])
        offset += length
    return pieces


# ---------------------------------------------------------------- peer scripts
# What the peer does once the handshake is done. Each returns a script for
# tls_peer.Peer; what the script returns is what the test checks.

def receive_then(ending):
    """Takes every record up to ferrycat's close-notify, then ends with
    "close-notify" (the proper exchange), "end" (the TCP connection ends
    without close-notify), "reset", or "data" (a record sent into
    ferrycat's close, as a peer that is sending too would, then the end).

    Returns the records and how ferrycat's side of the connection ended."""
    def script(connection):
        records = connection.receive_until_close_notify()
        if ending == "end":
            return records, None
        if ending == "reset":
            connection.reset()
            return records, None
        if ending == "data":
            connection.send_record(os.urandom(100))
            return records, None
        connection.send_close_notify()
        return records, connection.wait_for_connection_end()
    return script


def send_then(records, ending, truncated_record=None):
    """Sends RECORDS, each one TLS record, then ends with "close-notify"
    (and waits for ferrycat's), "close-notify only" (does not wait for
    ferrycat's), "end" (TCP ends without close-notify), "reset", or
    "end inside a record" (the first bytes of one more record, then the
    TCP end).

    Returns the records ferrycat sent before its close-notify (None where
    the peer did not wait for it) and how ferrycat's side ended."""
    def script(connection):
        for record in records:
            connection.send_record(record)
        if ending == "close-notify":
            answer = connection.close_notify_exchange()
            return answer, connection.wait_for_connection_end()
        if ending == "close-notify only":
            connection.send_close_notify()
            return None, connection.wait_for_connection_end()
        if ending == "reset":
            connection.reset()
        elif ending == "end inside a record":
            connection.send_truncated_record(truncated_record, 20)
        else:
            assert ending == "end", ending
        return None, None
    return script


# ---------------------------------------------------------------- fixture

class PeerTest(SharedKeysTest):
    """ferrycat in one mode against the peer in the opposite roles."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A DHE-only OpenSSL server needs DH parameters; a named group
        # takes none of the time that generating parameters would.
        cls.dh_params = os.path.join(KEYS.directory, "dh.pem")
        subprocess.run(["openssl", "genpkey", "-genparam", "-algorithm", "DH",
                        "-pkeyopt", "group:ffdhe2048", "-out", cls.dh_params],
                       check=True, capture_output=True, timeout=WAIT)

    def remove_target(self):
        """Subtests share the scratch directory; ferrycat never overwrites."""
        if os.path.exists(self.path("target")):
            os.remove(self.path("target"))

    def read_target(self):
        with open(self.path("target"), "rb") as f:
            return f.read()

    def transfer_with_peer(self, mode, script, **kw):
        """As run_with_peer, for a peer that must not fail; returns the run
        and what the peer's script returned."""
        run, peer = self.run_with_peer(mode, script, **kw)
        if peer.error is not None:
            self.fail("the peer failed: %r; ferrycat ended with %r after %r"
                      % (peer.error, run.code, run.out))
        return run, peer.result

    def assertTargetKeeps(self, length, received):
        """The target has LENGTH bytes and begins with RECEIVED."""
        target = self.read_target()
        self.assertEqual(len(target), length)
        self.assertEqual(target[:len(received)], received)


# ---------------------------------------------------------------- sending side

class SendingSideOnTheWire(PeerTest):

    def test_size_word_alone_then_pieces_of_16383_bytes(self):
        # size, mode, the first record as it must be on the wire, the
        # lengths of the records that carry the file
        cases = [
            (0, "ccs", "0000000000000000", []),
            (1, "scs", "0000000000000001", [1]),
            (258, "css", "0000000000000102", [258]),
            (16383, "sss", "0000000000003fff", [16383]),
            (16384, "ccs", "0000000000004000", [16383, 1]),
            (40000, "scs", "0000000000009c40", [16383, 16383, 7234]),
        ]
        for size, mode, first, file_records in cases:
            with self.subTest(size=size, mode=mode):
                data = os.urandom(size)
                self.write_file("source", data)
                run, (records, end) = self.transfer_with_peer(
                    mode, receive_then("close-notify"))
                self.assertRun(run, 0, sender_output(size))
                self.assertEqual(records[0], bytes.fromhex(first))
                self.assertEqual([len(r) for r in records[1:]], file_records)
                self.assertEqual(b"".join(records[1:]), data)
                # After the exchange ferrycat sends nothing and ends the
                # connection in order.
                self.assertEqual(end, ORDERLY_END)

    def test_sender_fails_unless_the_receiver_confirms(self):
        """The whole file went out and the close-notify with it, but only
        the receiver's own close-notify says the file arrived: any other
        answer ends the sender with 1."""
        data = os.urandom(40000)
        self.write_file("source", data)
        cases = [("end", "ccs", b"GNUTLS_E_PREMATURE_TERMINATION"),
                 ("reset", "sss", b"GNUTLS_E_PULL_ERROR"),
                 ("data", "css", b"GNUTLS_E_UNEXPECTED_PACKET")]
        for ending, mode, name in cases:
            with self.subTest(ending=ending, mode=mode):
                run, (records, _) = self.transfer_with_peer(
                    mode, receive_then(ending))
                self.assertRun(run, 1, sender_output(40000)
                               + b"gnutls_bye(): %s\r\n" % name)
                self.assertEqual(b"".join(records), size_word(40000) + data)


# ---------------------------------------------------------------- receiving side

class ReceivingSideOnTheWire(PeerTest):

    def test_any_record_layout_of_size_word_and_file(self):
        small, large = os.urandom(1000), os.urandom(40000)
        # name, mode, file, how the stream (size word + file) is cut
        cases = [
            ("size word over 3 and 5 bytes", "ssr", small, [3, 5, 1000]),
            ("size word and file in one record", "ccr", small, [1008]),
            ("size word's end shares a record", "scr", small, [3, 1005]),
            ("one size-word byte a record", "csr", small, [1] * 8 + [1000]),
            ("records of the largest size", "ssr", large,
             [8, 16384, 16384, 7232]),
        ]
        for name, mode, data, lengths in cases:
            self.remove_target()
            with self.subTest(name, mode=mode):
                records = cut(size_word(len(data)) + data, lengths)
                run, (answer, end) = self.transfer_with_peer(
                    mode, send_then(records, "close-notify"))
                self.assertRun(run, 0, receiver_output(len(data)))
                self.assertEqual(self.read_target(), data)
                self.assertEqual((answer, end), ([], ORDERLY_END))

    def test_bytes_past_the_announced_size_inside_a_record(self):
        # Announced 100; the total passes 100 without meeting it, so only
        # the close-notify ends the transfer, which then is not the file
        # that was announced.
        data = os.urandom(200)
        cases = [("passed by the second record", "ssr", [8, 60, 90, 50]),
                 ("passed by the first record", "ccr", [8, 150, 50]),
                 ("all in one record", "csr", [208])]
        for name, mode, lengths in cases:
            self.remove_target()
            with self.subTest(name, mode=mode):
                records = cut(size_word(100) + data, lengths)
                run, (answer, end) = self.transfer_with_peer(
                    mode, send_then(records, "close-notify"))
                self.assertRun(run, 1,
                               receiver_announcement(100) + got_eof(200))
                self.assertEqual(self.read_target(), data)
                self.assertEqual((answer, end), ([], ORDERLY_END))

    def test_records_after_the_announced_size_is_met(self):
        data = os.urandom(1000)
        more = [os.urandom(500), os.urandom(tls_peer.MAX_RECORD)]
        records = [size_word(1000)] + cut(data, [400, 600]) + more
        run, (answer, end) = self.transfer_with_peer(
            "scr", send_then(records, "close-notify"))
        self.assertRun(run, 0, receiver_output(1000))
        self.assertEqual(self.read_target(), data)
        self.assertEqual((answer, end), ([], ORDERLY_END))

    def test_close_notify_before_the_announced_size(self):
        data = os.urandom(1000)
        for received, mode in [(0, "ssr"), (300, "ccr"), (999, "csr")]:
            self.remove_target()
            with self.subTest(received=received, mode=mode):
                records = [size_word(1000)] + in_records(data[:received])
                run, (answer, end) = self.transfer_with_peer(
                    mode, send_then(records, "close-notify"))
                self.assertRun(run, 1, receiver_announcement(1000)
                               + got_eof(received))
                self.assertTargetKeeps(1000, data[:received])
                self.assertEqual((answer, end), ([], ORDERLY_END))

    def test_unknown_size_takes_everything_up_to_close_notify(self):
        data = os.urandom(16489)
        for lengths, mode in [([], "scr"), ([100, 16384, 5], "ssr")]:
            self.remove_target()
            with self.subTest(lengths=lengths, mode=mode):
                sent = data[:sum(lengths)]
                records = [size_word(0)] + cut(sent, lengths)
                run, (answer, end) = self.transfer_with_peer(
                    mode, send_then(records, "close-notify"))
                self.assertRun(run, 0, receiver_announcement(0)
                               + got_eof(len(sent)))
                self.assertEqual(self.read_target(), sent)
                self.assertEqual((answer, end), ([], ORDERLY_END))

    def test_close_notify_inside_the_size_word(self):
        for length, mode in [(0, "ccr"), (3, "ssr"), (7, "csr")]:
            self.remove_target()
            with self.subTest(bytes_of_size_word=length, mode=mode):
                records = in_records(size_word(1000)[:length])
                run, (_, end) = self.transfer_with_peer(
                    mode, send_then(records, "close-notify only"))
                self.assertRun(run, 1, HANDSHAKEN + PREMATURE_IN_SIZE_WORD)
                self.assertFalse(os.path.exists(self.path("target")))
                # ferrycat leaves without a close-notify of its own.
                self.assertEqual(end, ORDERLY_END)

    def test_connection_that_ends_without_close_notify(self):
        data = os.urandom(300)
        announced = [size_word(1000)] + in_records(data)
        # name, mode, records sent, how the connection ends, ferrycat's
        # last line, whether the target exists
        cases = [
            ("before the size word", "ssr", [], "end",
             PREMATURE_IN_SIZE_WORD, False),
            ("inside the size word", "ccr", [size_word(1000)[:3]], "end",
             PREMATURE_IN_SIZE_WORD, False),
            ("reset inside the size word", "scr", [size_word(1000)[:3]],
             "reset", b"my_recv_waitall(): GNUTLS_E_PULL_ERROR\r\n", False),
            ("between data records", "csr", announced, "end",
             b"gnutls_record_recv(): GNUTLS_E_PREMATURE_TERMINATION\r\n",
             True),
            ("reset between data records", "ssr", announced, "reset",
             b"gnutls_record_recv(): GNUTLS_E_PULL_ERROR\r\n", True),
            # GnuTLS answers a stream cut inside a record with
            # GNUTLS_E_AGAIN, which must not be retried: nothing more can
            # come, a retry would spin for ever.
            ("inside a data record", "ccr", announced, "end inside a record",
             b"gnutls_record_recv(): GNUTLS_E_AGAIN\r\n", True),
        ]
        for name, mode, records, ending, line, target_made in cases:
            self.remove_target()
            with self.subTest(name, mode=mode):
                run, _ = self.transfer_with_peer(
                    mode, send_then(records, ending, truncated_record=b"x"))
                if target_made:
                    self.assertRun(run, 1, receiver_announcement(1000) + line)
                    self.assertTargetKeeps(1000, data)
                else:
                    self.assertRun(run, 1, HANDSHAKEN + line)
                    self.assertFalse(os.path.exists(self.path("target")))


# ---------------------------------------------------------------- interworking

class WithAnotherImplementation(PeerTest):
    """Whole transfers with OpenSSL on the other end, in every mode."""

    SIZE = 3 * 1024 * 1024 + 12345

    def exchange(self, mode, client_auth=True, context=None):
        """One whole transfer in MODE; returns the suite and version that
        the peer negotiated."""
        data = os.urandom(self.SIZE)
        if mode[2] == "s":
            self.write_file("source", data)
            run, (records, end) = self.transfer_with_peer(
                mode, receive_then("close-notify"), client_auth=client_auth,
                context=context)
            self.assertRun(run, 0, sender_output(self.SIZE))
            self.assertEqual(records[0], size_word(self.SIZE))
            self.assertEqual(b"".join(records[1:]), data)
            self.assertEqual({len(r) for r in records[1:-1]}, {PIECE})
        else:
            records = [size_word(self.SIZE)] + in_records(data)
            run, (answer, end) = self.transfer_with_peer(
                mode, send_then(records, "close-notify"),
                client_auth=client_auth, context=context)
            self.assertRun(run, 0, receiver_output(self.SIZE))
            self.assertEqual(self.read_target(), data)
            self.assertEqual(answer, [])
        self.assertEqual(end, ORDERLY_END)
        return self.negotiated

    def transfer_with_peer(self, mode, script, **kw):
        def noting_the_session(connection):
            self.negotiated = (connection.cipher(), connection.version())
            return script(connection)
        return super().transfer_with_peer(mode, noting_the_session, **kw)

    def test_every_mode_with_client_authentication(self):
        for mode in harness.MODES:
            self.remove_target()
            with self.subTest(mode=mode):
                self.assertEqual(self.exchange(mode),
                                 (tls_peer.PROFILE_CIPHER, "TLSv1.2"))

    def test_without_client_certificates(self):
        for mode in ["ssr", "ccs", "scs", "csr"]:
            self.remove_target()
            with self.subTest(mode=mode):
                self.assertEqual(self.exchange(mode, client_auth=False),
                                 (tls_peer.PROFILE_CIPHER, "TLSv1.2"))

    def test_finite_field_diffie_hellman_suite(self):
        server = self.peer_context(True, cipher=tls_peer.DHE_CIPHER,
                                   dh_params=self.dh_params)
        # ferrycat's TLS server has DH parameters only for the groups a
        # client names, and OpenSSL names its finite-field groups only
        # when TLS 1.3 is in its range; the only TLS 1.2 suite it offers
        # is still the DHE one.
        client = self.peer_context(
            False, cipher=tls_peer.DHE_CIPHER,
            versions=(ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3))
        for mode, context in [("ccs", server), ("ssr", client),
                              ("scr", server), ("css", client)]:
            self.remove_target()
            with self.subTest(mode=mode):
                self.assertEqual(self.exchange(mode, context=context),
                                 (tls_peer.DHE_CIPHER, "TLSv1.2"))


# ---------------------------------------------------------------- handshake

class PeerOutsideTheProfile(PeerTest):

    def test_handshake_fails_with_the_library_error_name(self):
        tls13 = {"versions": (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3)}
        aes128 = {"cipher": "ECDHE-RSA-AES128-GCM-SHA256"}
        # what the peer offers, ferrycat's mode (the peer takes the other
        # TLS role), the name in ferrycat's line
        cases = [
            ("TLS 1.3 only", tls13, "ccr", "GNUTLS_E_FATAL_ALERT_RECEIVED"),
            ("TLS 1.3 only", tls13, "ssr", "GNUTLS_E_NO_CIPHER_SUITES"),
            ("AES-128-GCM only", aes128, "scr",
             "GNUTLS_E_FATAL_ALERT_RECEIVED"),
            ("AES-128-GCM only", aes128, "csr", "GNUTLS_E_NO_CIPHER_SUITES"),
        ]
        for offer, profile, mode, name in cases:
            self.remove_target()
            with self.subTest(offer, mode=mode):
                peer_tls_server = mode[1] == "c"
                context = self.peer_context(peer_tls_server, **profile)
                run, peer = self.run_with_peer(
                    mode, send_then([], "close-notify"), context=context)
                self.assertRun(run, 1, CONNECTED + b"handshake failed "
                               + name.encode() + b"\r\n")
                self.assertFalse(os.path.exists(self.path("target")))
                if peer_tls_server:
                    # OpenSSL refused ferrycat's hello with an alert.
                    self.assertIsInstance(peer.error, ssl.SSLError)
                else:
                    # ferrycat refused and left without an alert.
                    self.assertIsInstance(peer.error, ConnectionEnded)


if __name__ == "__main__":
    harness.main()
