"""Shared test harness: runs the built ferrycat, makes certificates, picks
ports on 127.0.0.1 and cleans up every process it started.

ferrycat runs in the idle scheduling class, so on a busy machine it gets the
processor last: every wait here is bounded, but generously.
"""
import datetime
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

FERRYCAT = os.path.abspath(os.environ.get("FERRYCAT") or os.path.join(
    os.path.dirname(__file__), "..", "build", "ferrycat"))
WAIT = 120  # seconds; a bound, not an expectation

USAGE_TEXT = (
    b"USAGE:\r\n"
    b"\tferrycat ABC SERVER_CERT_KEY CLIENT_CERT_KEY IPV4_PEER_ADDRESS PORT {FILE|-} [cmd [args [...]]]\r\n"
    b"\r\n"
    b"\tABC\r\n"
    b"\t\tA = tcp socket \"s\"erver or \"c\"lient\r\n"
    b"\t\tB = tls handshake  \"s\"erver or \"c\"lient\r\n"
    b"\t\tC = \"s\"end or \"r\"ecieve\r\n"
    b"\r\n"
    b"\tSERVER_CERT_KEY\r\n"
    b"\t\t the certificate/key file for the TLS server instance e.g potato = \"potato.key\" (private key) and \"potato.pem\" public certificate, only the TLS server needs private key\r\n"
    b"\r\n"
    b"\tCLIENT_CERT_KEY\r\n"
    b"\t\tthe certicate/key of the TLS client e.g. garlic = \"garlic.pem\", only the TLS client needs private key if you do not want client authentication this can be replaced with a dash \"-\" (no quotes) to not use client certificates for this transfer (dash must be given on both server and client)\r\n"
    b"\r\n"
    b"\tIf - is given as a file name, it will execute cmd and read it as a pipe IT WILL NOT READ FROM STDIN LIKE MANY OTHER PROGRAMS RUN WITH \"-\"!\r\n"
)
assert len(USAGE_TEXT) == 869

CONNECTING = b"Connecting socket..."
CONNECTED = b"Connecting socket... done!\r\nTLS handshake..."
HANDSHAKEN = CONNECTED + b" done!\r\n\r\n"

# The eight modes and their partners: every letter is the opposite one.
OPPOSITE = {"s": "c", "c": "s", "r": "s"}
MODES = [a + b + c for a in "sc" for b in "sc" for c in "sr"]


def partner(mode):
    return "".join([OPPOSITE[mode[0]], OPPOSITE[mode[1]],
                    "r" if mode[2] == "s" else "s"])


# ---------------------------------------------------------------- certificates

def _rsa_key():
    # RSA: both cipher suites sign the key exchange with the server's RSA key.
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def make_identity(directory, name, *, signer=None, days_valid=(-1, 30),
                  key=None, ca=False):
    """Writes NAME.pem and NAME.key into DIRECTORY; returns (key, cert).

    signer: (key, cert) that signs the certificate; self-signed when None.
    days_valid: validity window relative to now, in days.
    """
    key = key or _rsa_key()
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    issuer_key, issuer_name = key, subject
    if signer is not None:
        issuer_key, issuer_name = signer[0], signer[1].subject
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(subject)
               .issuer_name(issuer_name)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now + datetime.timedelta(days=days_valid[0]))
               .not_valid_after(now + datetime.timedelta(days=days_valid[1])))
    if ca:
        builder = builder.add_extension(
            x509.BasicConstraints(ca=True, path_length=None), critical=True)
    cert = builder.sign(issuer_key, hashes.SHA256())
    write_identity(directory, name, key, cert)
    return key, cert


def write_identity(directory, name, key, cert):
    with open(os.path.join(directory, name + ".key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(os.path.join(directory, name + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def make_identity_with_openssl(directory, name):
    """The way users commonly make one: openssl req -x509 (RSA-SHA256)."""
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
         "-days", "30", "-subj", "/CN=" + name,
         "-keyout", name + ".key", "-out", name + ".pem"],
        cwd=directory, check=True, capture_output=True, timeout=WAIT)


# ---------------------------------------------------------------- ports

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def is_listening(port):
    """True once some socket listens on PORT (any local IPv4 address).

    Read from /proc rather than by connecting: a probe connection from the
    peer's address would be taken as the peer."""
    needle = ":%04X 00000000:0000 0A" % port
    with open("/proc/net/tcp") as f:
        return any(needle in line for line in f)


def wait_listening(port, process=None, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not is_listening(port):
        if process is not None and process.poll() is not None:
            raise AssertionError("process ended before it listened")
        if time.monotonic() > deadline:
            raise AssertionError("nothing listens on port %d" % port)
        time.sleep(0.02)


# ---------------------------------------------------------------- processes

class Run:
    """One ferrycat process; stdout and stderr are captured to files."""

    def __init__(self, test, args, cwd, stdout_closed=False, preexec_fn=None):
        self.args = [str(a) for a in args]
        self.out_path = tempfile.mktemp(dir=test.tmp, prefix="out-")
        self.err_path = tempfile.mktemp(dir=test.tmp, prefix="err-")
        if stdout_closed:
            def close_stdout(previous=preexec_fn):
                if previous:
                    previous()
                os.close(1)
            preexec_fn = close_stdout
        with open(self.out_path, "wb") as out, \
                open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(
                [FERRYCAT] + self.args, cwd=cwd, stdin=subprocess.DEVNULL,
                stdout=out, stderr=err, preexec_fn=preexec_fn)
        test.processes.append(self.process)
        self.code = None

    def finish(self, timeout=WAIT):
        self.code = self.process.wait(timeout=timeout)
        with open(self.out_path, "rb") as f:
            self.out = f.read()
        with open(self.err_path, "rb") as f:
            self.err = f.read()
        return self

    def poll(self):
        return self.process.poll()


class FerrycatTest(unittest.TestCase):
    """Gives each test a scratch directory and ends every process it left."""

    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ferrycat-test-")
        self.processes = []
        self.addCleanup(self._clean)

    def _clean(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=WAIT)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def start(self, *args, cwd=None, **kw):
        return Run(self, args, cwd or self.tmp, **kw)

    def run_ferrycat(self, *args, cwd=None, **kw):
        return self.start(*args, cwd=cwd, **kw).finish()

    def start_pair(self, listener_args, connector_args, cwd=None,
                   listener_cwd=None, connector_cwd=None, port=None):
        """Starts the TCP server side, waits until it listens, then the
        TCP client side. The args are ferrycat arguments without the
        address and port, which are filled in (127.0.0.1, PORT) after
        the third argument."""
        port = port or free_port()

        def full(args):
            args = list(args)
            return args[:3] + ["127.0.0.1", port] + args[3:]
        listener = self.start(*full(listener_args),
                              cwd=listener_cwd or cwd or self.tmp)
        wait_listening(port, listener.process)
        connector = self.start(*full(connector_args),
                               cwd=connector_cwd or cwd or self.tmp)
        return listener, connector

    def assertRun(self, run, code, out):
        """Exact exit code and standard output, and nothing on stderr."""
        self.assertEqual((run.code, run.out), (code, out),
                         "ferrycat %s" % " ".join(run.args))
        self.assertEqual(run.err, b"", "stderr of ferrycat %s"
                         % " ".join(run.args))


def main():
    unittest.main(verbosity=2)
