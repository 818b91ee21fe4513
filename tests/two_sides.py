"""Two ferrycat sides for tests that need a real peer.

Identities are made once per test file and copied into the sides. Each side
runs in a directory of its own that holds only the files the test gives it,
so a side that opens a file it has no business reading fails visibly.
"""
import datetime
import os
import re
import shutil
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

import harness

PAYLOAD = b"one small file, moved once\n"


def sent_text(size):
    return harness.HANDSHAKEN + (
        b"Completed sending the file, sent all %d bytes\r\n" % size)


def received_text(size):
    return harness.HANDSHAKEN + (
        b"Expecting %d bytes...\r\n"
        b"Completed recieving the file, got all %d bytes\r\n" % (size, size))


# ---------------------------------------------------------------- identities

class Keyring:
    """Certificates and keys by name, made once and read back as bytes."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="ferrycat-keys-")
        self.identities = {}

    def make(self, name, *, signer=None, issuer=None, **options):
        """harness.make_identity. signer: the identity made here before
        whose key signs; issuer: the identity whose name goes in as the
        issuer, the signer's own unless given."""
        if signer is not None:
            issuer_cert = self.identities[issuer or signer][1]
            options["signer"] = (self.identities[signer][0], issuer_cert)
        self.identities[name] = harness.make_identity(
            self.directory, name, **options)

    def make_with_openssl(self, name):
        harness.make_identity_with_openssl(self.directory, name)

    def make_plain_end_entity(self, name):
        """Self-signed and marked as no authority in every way a certificate
        can say so: CA:FALSE and a key usage without certificate signing."""
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        now = datetime.datetime.now(datetime.timezone.utc)
        usage = x509.KeyUsage(
            digital_signature=True, key_encipherment=True,
            content_commitment=False, data_encipherment=False,
            key_agreement=False, key_cert_sign=False, crl_sign=False,
            encipher_only=False, decipher_only=False)
        cert = (x509.CertificateBuilder()
                .subject_name(subject)
                .issuer_name(subject)
                .public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=30))
                .add_extension(x509.BasicConstraints(ca=False,
                                                     path_length=None),
                               critical=True)
                .add_extension(usage, critical=True)
                .sign(key, hashes.SHA256()))
        harness.write_identity(self.directory, name, key, cert)
        self.identities[name] = (key, cert)

    def pem(self, name):
        return self._read(name + ".pem")

    def key(self, name):
        return self._read(name + ".key")

    def _read(self, file_name):
        with open(os.path.join(self.directory, file_name), "rb") as f:
            return f.read()

    def remove(self):
        shutil.rmtree(self.directory, ignore_errors=True)


def tls_files(keys, mode, server="server", client="client"):
    """The files that MODE's TLS role reads, named server.* and client.*.

    server, client: keyring names of the identities behind those files;
    client=None for a run without client authentication. The TLS server
    reads its key pair and, with client authentication, the client's
    certificate; the TLS client reads the server's certificate and, with
    client authentication, its own key pair."""
    if mode[1] == "s":
        files = {"server.pem": keys.pem(server),
                 "server.key": keys.key(server)}
        if client is not None:
            files["client.pem"] = keys.pem(client)
    else:
        files = {"server.pem": keys.pem(server)}
        if client is not None:
            files["client.pem"] = keys.pem(client)
            files["client.key"] = keys.key(client)
    return files


# ---------------------------------------------------------------- sides

class Side:
    """One ferrycat of a pair: its mode, base names and directory; the
    sending side sends "payload", the receiving side writes "received"."""

    def __init__(self, mode, directory, names):
        self.mode = mode
        self.directory = directory
        self.names = names
        self.run = None

    @property
    def sends(self):
        return self.mode[2] == "s"

    @property
    def listens(self):
        return self.mode[0] == "s"

    def args(self, address, port):
        file_name = "payload" if self.sends else "received"
        return [self.mode, self.names[0], self.names[1], address, port,
                file_name]

    def received(self):
        with open(os.path.join(self.directory, "received"), "rb") as f:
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
        """A side in directory LABEL with FILES, plus the payload when it
        sends."""
        files = dict(files)
        if mode[2] == "s":
            files["payload"] = PAYLOAD
        return Side(mode, self.make_directory(label, files), names)

    def start_side(self, side, port, address="127.0.0.1"):
        side.run = self.start(*side.args(address, port), cwd=side.directory)
        return side.run

    def run_pair(self, first, second, port=None):
        """Starts the listening side of the two, then, once it listens, the
        connecting one; waits for both to end."""
        listener, connector = (first, second) if first.listens \
            else (second, first)
        port = port or harness.free_port()
        self.start_side(listener, port)
        harness.wait_listening(port, listener.run.process)
        self.start_side(connector, port)
        connector.run.finish()
        listener.run.finish()

    def assertTransferred(self, *sides):
        """Both ends of a complete transfer of PAYLOAD, byte for byte."""
        for side in sides:
            if side.sends:
                self.assertRun(side.run, 0, sent_text(len(PAYLOAD)))
            else:
                self.assertRun(side.run, 0, received_text(len(PAYLOAD)))
                self.assertEqual(side.received(), PAYLOAD)

    def assertHandshakeFailed(self, side):
        """The side of a run whose peer gave up first: its handshake fails
        with a name that depends on how the peer's end reached it."""
        run = side.run
        self.assertEqual(run.code, 1, "ferrycat %s" % " ".join(run.args))
        self.assertRegex(run.out, re.escape(harness.CONNECTED)
                         + rb"handshake failed GNUTLS_E_[A-Z_]+\r\n\Z")
        self.assertEqual(run.err, b"")
