"""Shared test harness: runs the built ferrycat, makes certificates, picks
ports on 127.0.0.1 and cleans up every process it started.

ferrycat runs in the idle scheduling class, so on a busy machine it gets the
processor last: every wait here is bounded, but generously.

Everything a test file makes goes in one directory of its own, TEMP; a stop
(Ctrl-C, SIGTERM, or the end of ctest) kills every process it started and
removes TEMP (see scripts/stopping.py).
"""
import datetime
import functools
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

# Ports and the wait for a listener: one helper for the tests, the
# benchmark and the demo.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "scripts"))
import listening  # noqa: E402
import stopping  # noqa: E402

stopping.install()
try:
    TEMP = stopping.private_directory("ferrycat-tests-")
except stopping.UnsafeDirectory as error:
    sys.exit("%s: %s" % (os.path.basename(sys.argv[0]), error))
tempfile.tempdir = TEMP  # every scratch directory, made anywhere, goes in it

free_port = listening.free_port
is_listening = listening.is_listening
wait_listening = listening.wait_listening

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

def make_identity(directory, name, *, signer=None, days_valid=(-1, 30),
                  extensions=()):
    """Writes NAME.pem and NAME.key into DIRECTORY; returns (key, cert).

    signer: (key, cert) whose key signs and whose subject is the issuer;
    self-signed when None.
    days_valid: validity window relative to now, in days.
    extensions: (extension, critical) pairs, added as they are.
    """
    # RSA: both cipher suites sign the key exchange with the server's RSA key.
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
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
    for extension, critical in extensions:
        builder = builder.add_extension(extension, critical=critical)
    cert = builder.sign(issuer_key, hashes.SHA256())
    with open(os.path.join(directory, name + ".key"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(os.path.join(directory, name + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return key, cert


class Keyring:
    """Certificates and keys by name, in one directory of their own, made
    when a test file starts and read back as bytes or named by base path.
    """

    def __init__(self):
        self._directory = None
        self.identities = {}

    @property
    def directory(self):
        if self._directory is None:
            self._directory = tempfile.mkdtemp(prefix="ferrycat-keys-")
        return self._directory

    def make(self, *names, signer=None, issuer=None, **options):
        """make_identity for each of NAMES. signer: the identity made here
        before whose key signs; issuer: the identity whose name goes in as
        the issuer, the signer's own unless given."""
        if signer is not None:
            issuer_cert = self.identities[issuer or signer][1]
            options["signer"] = (self.identities[signer][0], issuer_cert)
        for name in names:
            self.identities[name] = make_identity(self.directory, name,
                                                  **options)

    def make_with_openssl(self, *names):
        """The way users commonly make one: openssl req -x509 (RSA-SHA256)."""
        for name in names:
            subprocess.run(
                ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                 "-days", "30", "-subj", "/CN=" + name,
                 "-keyout", name + ".key", "-out", name + ".pem"],
                cwd=self.directory, check=True, capture_output=True,
                timeout=WAIT)

    def base(self, name):
        """NAME's base name by absolute path, as ferrycat takes it."""
        return os.path.join(self.directory, name)

    def pem(self, name):
        return self._read(name + ".pem")

    def key(self, name):
        return self._read(name + ".key")

    def _read(self, file_name):
        with open(os.path.join(self.directory, file_name), "rb") as f:
            return f.read()

    def remove(self):
        if self._directory is not None:
            shutil.rmtree(self._directory, ignore_errors=True)
        self._directory = None
        self.identities = {}


# The identities of the test file that runs: it makes those it needs in
# setUpModule (key generation is the slow part) and removes them in
# tearDownModule.
KEYS = Keyring()


# ---------------------------------------------------------------- processes

# Each socket send (system call) held back this long, as on a slow or busy
# host: strace injects the delay from outside, ferrycat runs as it is.
SEND_DELAY_MS = 20


@functools.lru_cache(maxsize=None)
def slowed_sends():
    """A wrapper for Run that slows every socket send of ferrycat; None where
    strace cannot trace here (found out once per test process). ferrycat is
    killed when strace ends, which a tracee otherwise outlives."""
    command = ["strace", "-f", "-qq", "-o", "/dev/null",
               "-e", "trace=sendmsg,sendto,writev",
               "-e", "inject=sendmsg,sendto,writev:delay_enter=%d"
               % (SEND_DELAY_MS * 1000),
               "setpriv", "--pdeathsig", "KILL", "--"]
    try:
        probe = subprocess.run(command + ["true"], capture_output=True,
                               timeout=WAIT)
    except OSError:
        return None
    return tuple(command) if probe.returncode == 0 and not probe.stderr \
        else None


class Run:
    """One ferrycat process; stdout and stderr are captured to files. It
    leads a process group of its own, so that whatever runs it (WRAPPER)
    ends with it, and it is killed when the test process ends.

    closed_descriptors: descriptors closed in the child just before ferrycat
    starts (after PREEXEC_FN), as a parent that left them closed would.
    wrapper: a command line that runs ferrycat, such as slowed_sends(); the
    exit code and output are still ferrycat's.
    """

    def __init__(self, test, args, cwd, closed_descriptors=(),
                 preexec_fn=None, wrapper=()):
        self.args = [str(a) for a in args]
        self.out_path = tempfile.mktemp(dir=test.tmp, prefix="out-")
        self.err_path = tempfile.mktemp(dir=test.tmp, prefix="err-")
        killed_with_test = stopping.killed_with_this_process()

        def prepare_child():
            killed_with_test()
            if preexec_fn:
                preexec_fn()
            for descriptor in closed_descriptors:
                os.close(descriptor)
        with open(self.out_path, "wb") as out, \
                open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(
                list(wrapper) + [FERRYCAT] + self.args, cwd=cwd,
                stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                preexec_fn=prepare_child, start_new_session=True)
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
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait(timeout=WAIT)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def start(self, *args, cwd=None, **kw):
        return Run(self, args, cwd or self.tmp, **kw)

    def run_ferrycat(self, *args, cwd=None, **kw):
        return self.start(*args, cwd=cwd, **kw).finish()

    def assertRun(self, run, code, out):
        """Exact exit code and standard output, and nothing on stderr."""
        self.assertEqual((run.code, run.out), (code, out),
                         "ferrycat %s" % " ".join(run.args))
        self.assertEqual(run.err, b"", "stderr of ferrycat %s"
                         % " ".join(run.args))


def main():
    unittest.main(verbosity=2)
