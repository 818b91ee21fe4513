"""TLS set-up between two ferrycat processes: the files each TLS role reads,
client authentication, the check of the peer's certificate, unusable
credentials, base names, and peers that never speak TLS."""
import os
import socket
import sys

from cryptography import x509

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import CONNECTED, KEYS, WAIT, partner  # noqa: E402
from two_sides import TwoSidesTest, tls_files  # noqa: E402

VERIFICATION_FAILED = CONNECTED + (
    b"handshake failed GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR\r\n")
NOT_TRUSTED = b"The certificate is NOT trusted. "
KEY_FILE_FAILED = b"gnutls_certificate_set_x509_key_file() failed\n"
TRUST_FILE_FAILED = b"gnutls_certificate_set_x509_trust_file() failed\n"

# A TCP server that is the TLS server, and one that is the TLS client.
TLS_SERVER_MODES = ["ssr", "css"]

# A certificate that says it is no authority in every way it can: CA:FALSE
# and a key usage without certificate signing.
NO_AUTHORITY = [
    (x509.BasicConstraints(ca=False, path_length=None), True),
    (x509.KeyUsage(digital_signature=True, key_encipherment=True,
                   content_commitment=False, data_encipherment=False,
                   key_agreement=False, key_cert_sign=False, crl_sign=False,
                   encipher_only=False, decipher_only=False), True),
]


def setUpModule():
    KEYS.make("server", "client", "stranger", "trusted")
    KEYS.make("issued", signer="trusted")
    KEYS.make("end-entity", extensions=NO_AUTHORITY)
    KEYS.make("issued-by-end-entity", signer="end-entity")
    KEYS.make("forged", signer="stranger", issuer="trusted")
    KEYS.make("expired", days_valid=(-10, -1))
    KEYS.make("not-yet-valid", days_valid=(1, 10))
    KEYS.make("unrelated.example")


def tearDownModule():
    KEYS.remove()


def files_under_names(server, client, mode):
    """The files MODE's TLS role reads under base names SERVER and CLIENT
    ("-": no client authentication), from the identities "server" and
    "client"."""
    return tls_files(mode, client=None if client == "-" else "client",
                     names=(server, client))


class TlsTest(TwoSidesTest):

    def tls_pair(self, label, server_mode, server_files, server_names,
                 client_files, client_names):
        """The TLS server in SERVER_MODE and its partner, the TLS client."""
        client_mode = partner(server_mode)
        server = self.side(label + "tls-server", server_mode, server_files,
                           server_names)
        client = self.side(label + "tls-client", client_mode, client_files,
                           client_names)
        self.run_pair(server, client)
        return server, client


class ClientAuthenticationTest(TlsTest):

    def test_dash_on_both_sides_goes_without_client_certificates(self):
        for mode in TLS_SERVER_MODES:
            with self.subTest(mode=mode):
                server, client = self.tls_pair(
                    mode, mode, tls_files(mode, client=None),
                    ("server", "-"),
                    tls_files(partner(mode), client=None),
                    ("server", "-"))
                self.assertTransferred(server, client)

    def test_dash_on_the_server_side_only_asks_for_no_certificate(self):
        # The client's key pair is a stranger's: had the server asked for
        # it, the handshake would fail.
        for mode in TLS_SERVER_MODES:
            with self.subTest(mode=mode):
                server, client = self.tls_pair(
                    mode, mode, tls_files(mode, client=None),
                    ("server", "-"),
                    tls_files(partner(mode), client="stranger"),
                    ("server", "client"))
                self.assertTransferred(server, client)

    def test_dash_on_the_client_side_only_fails_on_both_sides(self):
        for mode in TLS_SERVER_MODES:
            with self.subTest(mode=mode):
                server, client = self.tls_pair(
                    mode, mode, tls_files(mode), ("server", "client"),
                    tls_files(partner(mode), client=None),
                    ("server", "-"))
                self.assertRun(server.run, 1, CONNECTED + (
                    b"handshake failed GNUTLS_E_NO_CERTIFICATE_FOUND\r\n"))
                # The server ends with the client's last flight unread in
                # its socket, so the client's wait ends in a reset.
                self.assertRun(client.run, 1, CONNECTED + (
                    b"handshake failed GNUTLS_E_PULL_ERROR\r\n"))

    def test_each_role_reads_only_its_own_files(self):
        # (client base name, files in the TLS server's directory, files in
        # the TLS client's directory)
        cases = [
            ("-", {"server.pem", "server.key"}, {"server.pem"}),
            ("client", {"server.pem", "server.key", "client.pem"},
             {"server.pem", "client.pem", "client.key"}),
        ]
        for client_name, server_has, client_has in cases:
            for mode in TLS_SERVER_MODES:
                with self.subTest(client_name=client_name, mode=mode):
                    server_files = files_under_names(
                        "server", client_name, mode)
                    client_files = files_under_names(
                        "server", client_name, partner(mode))
                    self.assertEqual(set(server_files), server_has)
                    self.assertEqual(set(client_files), client_has)
                    names = ("server", client_name)
                    server, client = self.tls_pair(
                        client_name + mode, mode, server_files, names,
                        client_files, names)
                    self.assertTransferred(server, client)


# (case, identity the checking side trusts, identity the peer presents,
#  status text of a failed check or None for a pass)
PEER_CHECKS = [
    ("its own certificate", "trusted", "trusted", None),
    ("signed with the trusted certificate's key", "trusted", "issued", None),
    ("signed with the key of a certificate that says it is no authority",
     "end-entity", "issued-by-end-entity", None),
    ("names unrelated to the address",
     "unrelated.example", "unrelated.example", None),
    ("a stranger's certificate", "trusted", "stranger",
     NOT_TRUSTED + b"The certificate issuer is unknown. \n"),
    ("the trusted name as issuer, signed by another key", "trusted", "forged",
     NOT_TRUSTED + b"The signature in the certificate is invalid. \n"),
    ("expired", "expired", "expired",
     NOT_TRUSTED + b"The certificate chain uses expired certificate. \n"),
    ("not yet valid", "not-yet-valid", "not-yet-valid",
     NOT_TRUSTED
     + b"The certificate chain uses not yet valid certificate. \n"),
]


class PeerCheckTest(TlsTest):

    def assertPeerCheck(self, checking, checked, status):
        if status is None:
            self.assertTransferred(checking, checked)
        else:
            self.assertRun(checking.run, 1, VERIFICATION_FAILED + status)
            self.assertHandshakeFailed(checked)

    def test_tls_client_checks_the_server(self):
        for number, check in enumerate(PEER_CHECKS):
            case, trusted, presented, status = check
            with self.subTest(case):
                server, client = self.tls_pair(
                    str(number), "ssr",
                    tls_files("ssr", server=presented, client=None),
                    ("server", "-"),
                    tls_files("ccs", server=trusted, client=None),
                    ("server", "-"))
                self.assertPeerCheck(client, server, status)

    def test_tls_server_checks_the_client(self):
        for number, check in enumerate(PEER_CHECKS):
            case, trusted, presented, status = check
            with self.subTest(case):
                server, client = self.tls_pair(
                    str(number), "css",
                    tls_files("css", client=trusted),
                    ("server", "client"),
                    tls_files("scr", client=presented),
                    ("server", "client"))
                self.assertPeerCheck(server, client, status)


class CredentialsTest(TlsTest):

    def credential_cases(self):
        """(case, the TLS role at fault, client base name, changes to its
        files: name -> new content or None to leave it out, expected line)"""
        chain = KEYS.pem("issued") + KEYS.pem("trusted")
        other_key = KEYS.key("stranger")
        return [
            ("trust file: certificate and its issuer", "client", "-",
             {"server.pem": chain}, TRUST_FILE_FAILED),
            ("trust file: the same certificate twice", "server", "client",
             {"client.pem": KEYS.pem("client") * 2}, TRUST_FILE_FAILED),
            ("trust file: empty", "client", "-",
             {"server.pem": b""}, TRUST_FILE_FAILED),
            ("trust file: a key, no certificate", "server", "client",
             {"client.pem": KEYS.key("client")}, TRUST_FILE_FAILED),
            ("trust file: no PEM at all", "client", "client",
             {"server.pem": b"not a certificate\n"}, TRUST_FILE_FAILED),
            ("trust file: missing", "client", "-",
             {"server.pem": None}, TRUST_FILE_FAILED),
            ("trust file: missing", "server", "client",
             {"client.pem": None}, TRUST_FILE_FAILED),
            ("key of another certificate", "server", "-",
             {"server.key": other_key}, KEY_FILE_FAILED),
            ("key of another certificate", "client", "client",
             {"client.key": other_key}, KEY_FILE_FAILED),
            ("key file missing", "server", "-",
             {"server.key": None}, KEY_FILE_FAILED),
            ("certificate file missing", "server", "client",
             {"server.pem": None}, KEY_FILE_FAILED),
            ("key file missing", "client", "client",
             {"client.key": None}, KEY_FILE_FAILED),
            # Both broken: the key pair is loaded first.
            ("wrong key and trust file with two", "server", "client",
             {"server.key": other_key, "client.pem": chain}, KEY_FILE_FAILED),
            ("wrong key and empty trust file", "client", "client",
             {"client.key": other_key, "server.pem": b""}, KEY_FILE_FAILED),
        ]

    def test_unusable_credentials_end_the_run_after_connecting(self):
        for number, (case, at_fault, client_name, changes, line) in enumerate(
                self.credential_cases()):
            with self.subTest(case, role=at_fault, client_name=client_name):
                identity = None if client_name == "-" else "client"
                files = {"server": tls_files("ssr", client=identity),
                         "client": tls_files("ccs", client=identity)}
                for name, content in changes.items():
                    if content is None:
                        del files[at_fault][name]
                    else:
                        files[at_fault][name] = content
                names = ("server", client_name)
                server, client = self.tls_pair(
                    str(number), "ssr", files["server"], names,
                    files["client"], names)
                broken, peer = (server, client) if at_fault == "server" \
                    else (client, server)
                self.assertRun(broken.run, 1, CONNECTED + line)
                self.assertHandshakeFailed(peer)


def long_base_name(prefix, length):
    """A base name of LENGTH characters; its directory part keeps every
    file name component within the system's limit."""
    directory = prefix * 150
    return directory + "/" + prefix * (length - len(directory) - 1)


class BaseNameTest(TlsTest):

    def test_base_names_are_used_as_given(self):
        # (case, server base name, client base name)
        cases = [
            ("server name '-'", "-", "-"),
            ("server name '-' with client authentication", "-", "client"),
            ("client name starting with '-'", "server", "--"),
            ("client name '-x'", "server", "-x"),
            ("empty client name", "server", ""),
            ("255 characters", long_base_name("s", 255),
             long_base_name("c", 255)),
            ("300 characters", long_base_name("s", 300),
             long_base_name("c", 300)),
        ]
        for number, (case, server_name, client_name) in enumerate(cases):
            with self.subTest(case):
                names = (server_name, client_name)
                server, client = self.tls_pair(
                    str(number), "ssr", files_under_names(*names, "ssr"),
                    names, files_under_names(*names, "ccs"), names)
                self.assertTransferred(server, client)

    def test_client_name_other_than_dash_asks_for_a_certificate(self):
        # "--" and "" are names like any other: the server asks for that
        # certificate, and a client without one fails.
        for client_name in ["--", ""]:
            with self.subTest(client_name=client_name):
                server, client = self.tls_pair(
                    "x" + client_name, "ssr",
                    files_under_names("server", client_name, "ssr"),
                    ("server", client_name),
                    files_under_names("server", "-", "ccs"), ("server", "-"))
                self.assertRun(server.run, 1, CONNECTED + (
                    b"handshake failed GNUTLS_E_NO_CERTIFICATE_FOUND\r\n"))
                self.assertHandshakeFailed(client)


def close_at_once(sock):
    sock.close()


def read_the_hello_then_close(sock):
    # All of it: a close with bytes left unread would reset the connection.
    sock.recv(65536)
    sock.close()


def answer_in_plain_text(sock):
    sock.sendall(b"HTTP/1.0 200 OK\r\n\r\nhello\n")


class NoTlsPeerTest(TlsTest):

    def test_peer_that_never_speaks_tls(self):
        # (ferrycat's mode, what the peer does, name in the failure line)
        cases = [
            ("ssr", close_at_once, b"GNUTLS_E_PREMATURE_TERMINATION"),
            ("scr", read_the_hello_then_close,
             b"GNUTLS_E_PREMATURE_TERMINATION"),
            ("ssr", answer_in_plain_text, b"GNUTLS_E_UNEXPECTED_PACKET"),
            ("scr", answer_in_plain_text, b"GNUTLS_E_UNEXPECTED_PACKET"),
        ]
        for mode, behave, name in cases:
            with self.subTest(mode=mode, peer=behave.__name__):
                side = self.side(mode + behave.__name__, mode,
                                 tls_files(mode, client=None),
                                 ("server", "-"))
                port = harness.free_port()
                self.start_listener(side, port)
                with socket.create_connection(("127.0.0.1", port),
                                              WAIT) as sock:
                    behave(sock)
                    side.run.finish()
                self.assertRun(side.run, 1, CONNECTED + b"handshake failed "
                               + name + b"\r\n")


if __name__ == "__main__":
    harness.main()
