"""The test tools themselves, as another user of a shared machine and a
person who stops a run would meet them: the port claims (scripts/listening.py),
what a stopped or finished test file or benchmark leaves behind
(scripts/stopping.py), and the steps of scripts/test and scripts/demo
(scripts/steps.bash).
"""
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import time
import uuid

import harness
import listening
import stopping

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                       "scripts")
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                       "stop_fixture.py")
BENCH = os.path.join(SCRIPTS, "..", "bench", "throughput")
# Any test file: it refuses an unsafe temporary directory as it starts.
TEST_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                         "test_wire.py")
STEPS_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                             "steps_fixture.bash")
# The name at which the claims were once kept in the temp directory.
OLD_CLAIMS_NAME = "ferrycat-port-claims"
# Two users of the machine besides root, by number: no account is needed.
NOBODY = 65534
SOMEONE_ELSE = 64999
# A stopped test file must be gone, with all it started, in this time.
STOP_BOUND = 20
# The status of a program run in a namespace of its own when the machine
# does not let it do what the test needs there: the test is skipped.
CANNOT = 3


def print_free_port(user=None):
    """A python3 -c program that chooses a port as the tests do; as USER
    (a user id) once the scripts are loaded, where USER is given."""
    become = ("os.setgroups([]); os.setgid(%d); os.setuid(%d); "
              % (user, user)) if user is not None else ""
    return ("import os, sys; sys.path.insert(0, %r); import listening; "
            "%sprint(listening.free_port())" % (SCRIPTS, become))


def snapshot(directory):
    """Each entry of DIRECTORY with its type, mode, owner and link target."""
    entries = {}
    for name in os.listdir(directory):
        path = os.path.join(directory, name)
        status = os.lstat(path)
        target = os.readlink(path) if stat.S_ISLNK(status.st_mode) else None
        entries[name] = (status.st_mode, status.st_uid, target)
    return entries


def read_line(stream, timeout=harness.WAIT):
    """One line from a pipe, or b"" when none comes within TIMEOUT."""
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline() if ready else b""


def skip_or_check(test, run, what):
    """RUN, a program run in a namespace of its own: skips TEST where the
    machine gives no such namespace (WHAT) or does not let the program do
    what it needs there; otherwise it must have ended well, silently."""
    if run.returncode == CANNOT or (run.returncode != 0
                                    and run.stderr.startswith(b"unshare:")):
        test.skipTest("no %s here: %s" % (what, run.stderr.decode().strip()))
    test.assertEqual((run.returncode, run.stderr), (0, b""))


class PortClaimTest(harness.FerrycatTest):

    def shared_temp_directory(self):
        """A directory anybody may write in, as /tmp is."""
        shared = self.path("shared-tmp")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        return shared

    def choose_port(self, temp_directory, user=None):
        """A port chosen, as the tests choose theirs, by another process
        with TEMP_DIRECTORY as its temp directory."""
        chooser = subprocess.run(
            [sys.executable, "-c", print_free_port(user)],
            env=dict(os.environ, TMPDIR=temp_directory), capture_output=True,
            timeout=harness.WAIT)
        self.assertEqual((chooser.returncode, chooser.stderr), (0, b""))
        self.assertRegex(chooser.stdout, rb"\A\d+\n\Z")

    def test_planted_link_is_left_alone(self):
        """Another user's link in the temp directory, at the name where the
        claims used to be kept, aimed at a file of the person testing: the
        file keeps its mode and content, the directory stays as it was."""
        shared = self.shared_temp_directory()
        victim = self.path("private")
        with open(victim, "wb") as f:
            f.write(b"mine alone\n")
        os.chmod(victim, 0o600)
        os.symlink(victim, os.path.join(shared, OLD_CLAIMS_NAME))
        before = snapshot(shared)
        self.choose_port(shared)
        self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"mine alone\n")
        self.assertEqual(snapshot(shared), before)

    def test_name_another_user_owns(self):
        """A third user chooses ports although another one owns a private
        file at that name; the file stays as it was."""
        if os.geteuid() != 0:
            self.skipTest("acting as two other users needs root")
        shared = self.shared_temp_directory()
        squatted = os.path.join(shared, OLD_CLAIMS_NAME)
        with open(squatted, "wb") as f:
            f.write(b"theirs\n")
        os.chown(squatted, SOMEONE_ELSE, SOMEONE_ELSE)
        os.chmod(squatted, 0o600)
        before = snapshot(shared)
        for directory in (harness.TEMP, self.tmp):
            os.chmod(directory, 0o711)  # ours: the third user passes through
        self.choose_port(shared, user=NOBODY)
        self.assertEqual(snapshot(shared), before)

    def test_claims_of_another_checkout_hold_until_it_ends(self):
        """Ports chosen by a process running another checkout's copy of the
        script cannot be claimed here until that process ends."""
        copy = self.path("other-checkout")
        shutil.copytree(SCRIPTS, copy)
        holder = subprocess.Popen(
            [sys.executable, "-c", "import sys, listening; "
             "print(*[listening.free_port() for _ in range(20)], flush=True);"
             " sys.stdin.read()"],
            cwd=copy, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.processes.append(holder)
        ports = [int(port) for port in read_line(holder.stdout).split()]
        self.assertEqual(len(set(ports)), 20)
        self.assertEqual([port for port in ports if listening.claim(port)],
                         [])
        holder.stdin.close()
        self.assertEqual(holder.wait(harness.WAIT), 0)
        holder.stdout.close()
        self.assertEqual([port for port in ports
                          if not listening.claim(port)], [])

    def test_claim_port_holds_until_its_reader_closes(self):
        """The shell's form: the claim outlives the line that names the
        port, until the shell closes the pipe."""
        holder = subprocess.Popen(
            [sys.executable, os.path.join(SCRIPTS, "listening.py"),
             "--claim-port"], stdout=subprocess.PIPE)
        self.processes.append(holder)
        port = int(read_line(holder.stdout))
        time.sleep(0.2)     # a claim given up on exit would be gone by now
        self.assertIsNone(holder.poll())
        self.assertFalse(listening.claim(port))
        holder.stdout.close()
        self.assertEqual(holder.wait(harness.WAIT), 0)
        self.assertTrue(listening.claim(port))

    def test_failure_to_claim_says_why_in_one_line(self):
        """No descriptor left to claim with: one line that says so, not a
        traceback, and not "no free port" after many tries."""
        program = (
            "import os, resource, sys; sys.path.insert(0, %r); "
            "import listening; "
            "free = os.open(os.devnull, os.O_RDONLY); os.close(free); "
            "resource.setrlimit(resource.RLIMIT_NOFILE, (free, free)); "
            "sys.exit(listening.main(['--claim-port']))" % SCRIPTS)
        chooser = subprocess.run([sys.executable, "-c", program],
                                 capture_output=True, timeout=harness.WAIT)
        self.assertEqual((chooser.returncode, chooser.stdout), (1, b""))
        self.assertRegex(chooser.stderr, rb"\Alistening.py: [^\n]*"
                         rb"Too many open files[^\n]*\n\Z")

    def test_claim_port_refuses_an_output_that_is_not_a_pipe(self):
        """With a file as its output no reader can ever leave: it ends at
        once, with one line, and claims nothing."""
        with open(self.path("port"), "wb") as output:
            chooser = subprocess.run(
                [sys.executable, os.path.join(SCRIPTS, "listening.py"),
                 "--claim-port"], stdout=output, stderr=subprocess.PIPE,
                timeout=harness.WAIT)
        self.assertEqual((chooser.returncode, chooser.stderr),
                         (2, b"listening.py: --claim-port needs a pipe as its"
                          b" standard output\n"))
        self.assertEqual(os.path.getsize(self.path("port")), 0)

    def test_claim_port_ends_quietly_at_ctrl_c(self):
        """Ctrl-C reaches it with the script that reads the port: it ends
        by the signal and prints nothing, the script's line is enough."""
        holder = subprocess.Popen(
            [sys.executable, os.path.join(SCRIPTS, "listening.py"),
             "--claim-port"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=default_stops)
        self.processes.append(holder)
        self.assertRegex(read_line(holder.stdout), rb"\A\d+\n\Z")
        holder.send_signal(signal.SIGINT)
        self.assertEqual(holder.wait(harness.WAIT), -signal.SIGINT)
        self.assertEqual(holder.stderr.read(), b"")
        holder.stdout.close()
        holder.stderr.close()

    def test_every_name_held_by_others(self):
        """Another user holds every claim name while the ports are free:
        the chooser says that the ports are claimed by other processes,
        and the benchmark fails with its one line. In a network namespace
        of its own, whose claim names no other test shares."""
        if os.geteuid() != 0:
            self.skipTest("a network namespace and the descriptors for "
                          "every name need root")
        run = subprocess.run(
            ["unshare", "-n", sys.executable, "-c", HOLD_EVERY_NAME, SCRIPTS,
             BENCH, harness.FERRYCAT, self.path("bench-build")],
            capture_output=True, timeout=harness.WAIT)
        skip_or_check(self, run, "network namespace")
        chooser, bench = run.stdout.decode().split("\n", 1)
        self.assertRegex(chooser, r"\A1 listening.py: no port to claim in "
                         r"\d+-\d+: all 1000 tried were claimed by other "
                         r"processes \(abstract UNIX socket names "
                         r"\"ferrycat-port-PORT\"\)\Z")
        self.assertRegex(bench, r"\A1 FAILED: no port to claim in ")


# Holds the claim names of ports FIRST to LAST until its input closes.
HOLD_NAMES = """
import socket, sys
held = []
for port in range(int(sys.argv[1]), int(sys.argv[2]) + 1):
    held.append(socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM))
    held[-1].bind(b"\\0ferrycat-port-%d" % port)
print("held", flush=True)
sys.stdin.read()
"""
# Holds every claim name that listening.py chooses from, as another user
# could, in as many processes as the limit on descriptors asks for; then
# prints the status and last line on stderr of a chooser and of the
# benchmark. Arguments: the scripts, the benchmark, its ferrycat and build
# directory.
HOLD_EVERY_NAME = """
import os, resource, subprocess, sys
scripts, bench, ferrycat, build = sys.argv[1:]
sys.path.insert(0, scripts)
import listening
ports = listening.candidate_ports()
share = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 100
holders = []
for first in range(0, len(ports), share):
    last = ports[min(first + share, len(ports)) - 1]
    holders.append(subprocess.Popen(
        [sys.executable, "-c", %r, str(ports[first]), str(last)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE))
    assert holders[-1].stdout.readline() == b"held\\n"
for command in ([sys.executable, os.path.join(scripts, "listening.py"),
                 "--claim-port"],
                [sys.executable, bench, "--quick", "--only", "ferrycat",
                 "--ferrycat", ferrycat, "--build-dir", build]):
    run = subprocess.run(command, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=600)
    print(run.returncode, run.stderr.decode().strip().split("\\n")[-1])
for holder in holders:
    holder.stdin.close()
    holder.wait()
""" % HOLD_NAMES

# Run in a mount namespace of its own: mounts a tmpfs at TARGET/mounted, then
# has a benchmark process make its work directory in SHARED, remove it, and
# end (ENDING: "exit" or "stop") once a link to TARGET sits at the removed
# directory's name, as another user could plant it. Prints the benchmark's
# status and whether the tmpfs is still mounted.
PLANTED_LINK_RUN = """
import os, subprocess, sys
CANNOT = %d
shared, target, ending, child = sys.argv[1:]
mounted = os.path.join(target, "mounted")
if subprocess.run(["mount", "-t", "tmpfs", "tmpfs", mounted]).returncode:
    sys.exit(CANNOT)
bench = subprocess.run([sys.executable, "-c", child, shared, target, ending],
                       stderr=subprocess.PIPE)
with open("/proc/self/mountinfo") as table:
    still = any(line.split()[4] == mounted for line in table)
print(bench.returncode, still, bench.stderr.decode().strip())
""" % CANNOT
BENCH_REMOVES_AND_ENDS = """
import importlib.machinery, importlib.util, os, signal, sys, time
shared, target, ending = sys.argv[1:]
loader = importlib.machinery.SourceFileLoader("throughput", %r)
bench = importlib.util.module_from_spec(
    importlib.util.spec_from_loader("throughput", loader))
loader.exec_module(bench)
bench.stopping.install()
work = bench.WorkArea(1 << 20, shared)
work.close()
os.symlink(target, work.path)
if ending == "stop":
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(10)
""" % BENCH

# A process that fills a private directory with many files, says so, and
# ends normally: its clean-up at exit takes a while.
MANY_FILES_THEN_EXIT = """
import os, sys
sys.path.insert(0, %r)
import stopping
stopping.install()
directory = stopping.private_directory("many-")
for number in range(20000):
    open(os.path.join(directory, str(number)), "w").close()
print("exiting", flush=True)
""" % SCRIPTS


class RemovalTest(harness.FerrycatTest):
    """What the tools made is removed by their own record, once."""

    def test_link_planted_at_a_removed_directory_is_not_followed(self):
        """The benchmark's work directory, once removed, is never looked up
        again: a link planted at its name, aimed at a directory with a
        mount below it, leaves that mount in place, whether the benchmark
        then ends normally or is stopped."""
        if os.geteuid() != 0:
            self.skipTest("mounting needs root")
        for ending in ("exit", "stop"):
            with self.subTest(ending=ending):
                shared = self.path("shared-" + ending)
                os.mkdir(shared)
                os.chmod(shared, 0o1777)
                target = self.path("target-" + ending)
                os.makedirs(os.path.join(target, "mounted"))
                run = subprocess.run(
                    ["unshare", "-m", "--propagation", "private",
                     sys.executable, "-c", PLANTED_LINK_RUN, shared, target,
                     ending, BENCH_REMOVES_AND_ENDS],
                    capture_output=True, timeout=harness.WAIT)
                skip_or_check(self, run, "mount namespace")
                status, still, said = run.stdout.decode().split(" ", 2)
                expected = ("0", "True", "") if ending == "exit" else (
                    str(-signal.SIGTERM), "True", "-c: stopped by SIGTERM; "
                    "its processes and files are gone")
                self.assertEqual((status, still, said.strip()), expected)
                self.assertEqual([name for name in os.listdir(shared)
                                  if not os.path.islink(
                                      os.path.join(shared, name))], [])

    def test_stop_during_the_clean_up_at_exit(self):
        """A stop that lands while the clean-up at a normal exit removes
        its directory lets it finish; the directory is gone, and a line
        that says so is true."""
        for delay_ms in (0, 2, 5, 10, 20, 40, 70, 100):
            with self.subTest(delay_ms=delay_ms):
                temp = self.path("tmp-%d" % delay_ms)
                os.mkdir(temp)
                process = subprocess.Popen(
                    [sys.executable, "-c", MANY_FILES_THEN_EXIT],
                    env=dict(os.environ, TMPDIR=temp),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    preexec_fn=default_stops)
                self.processes.append(process)
                self.assertEqual(read_line(process.stdout), b"exiting\n")
                time.sleep(delay_ms / 1000)
                process.send_signal(signal.SIGTERM)
                self.assertIn(process.wait(harness.WAIT),
                              (0, -signal.SIGTERM))
                said = process.stderr.read()
                process.stdout.close()
                process.stderr.close()
                self.assertIn(said, (b"", b"-c: stopped by SIGTERM; its "
                                     b"processes and files are gone\n"))
                self.assertEqual(os.listdir(temp), [])


def processes_with(marker):
    """The processes whose environment holds MARKER."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as environment:
                if marker in environment.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def processes_left_with(marker, timeout):
    """The processes whose environment holds MARKER once they are all gone
    or TIMEOUT seconds have passed: one that was killed may take a moment
    to end on a busy machine."""
    deadline = time.monotonic() + timeout
    while processes_with(marker) and time.monotonic() < deadline:
        time.sleep(0.05)
    return processes_with(marker)


def wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while os.path.exists("/proc/%d" % pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def default_stops():
    """In the child: the stops as a test file started by hand gets them,
    whatever this process was started to ignore."""
    for signum in stopping.STOPS:
        signal.signal(signum, signal.SIG_DFL)


class StopTest(harness.FerrycatTest):
    """A test file stopped while ferrycat runs, directly or through the end
    of what started it (ctest, killed, leaves its tests running): within
    moments no process it started remains and its files are gone."""

    def test_stopped_test_file_leaves_nothing(self):
        cases = [("test file", signal.SIGINT), ("test file", signal.SIGTERM),
                 ("test file", signal.SIGHUP), ("parent", signal.SIGTERM),
                 ("parent", signal.SIGKILL)]
        for whom, signum in cases:
            with self.subTest(stopped=whom, signal=signum.name):
                self.stop_fixture(whom, signum)

    def stop_fixture(self, whom, signum):
        temp = self.path("tmp-%s-%s" % (whom.replace(" ", "-"), signum.name))
        os.mkdir(temp)
        marker = "FERRYCAT_STOP_MARK=%s" % uuid.uuid4()
        name, value = marker.split("=")
        command = [sys.executable, FIXTURE]
        if whom == "parent":
            # A parent that waits for the test file, as ctest does.
            command = ["sh", "-c", '"$@"; exit $?', "sh"] + command
        process = subprocess.Popen(
            command, env=dict(os.environ, TMPDIR=temp, **{name: value}),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=default_stops, start_new_session=True)
        self.processes.append(process)
        ready = read_line(process.stdout)
        if not ready:
            os.killpg(process.pid, signal.SIGKILL)
            self.fail("the test file never got ready:\n"
                      + process.stderr.read().decode(errors="replace"))
        test_file = int(ready.split()[1])
        self.assertGreaterEqual(len(processes_with(marker.encode())), 5)
        os.kill(process.pid, signum)
        self.assertEqual(process.wait(STOP_BOUND), -signum)
        self.assertTrue(wait_gone(test_file, STOP_BOUND))
        self.assertEqual(processes_left_with(marker.encode(), STOP_BOUND),
                         [])
        self.assertEqual(os.listdir(temp), [])
        if whom == "test file":
            self.assertIn(b"stop_fixture.py: stopped by %s; its processes "
                          b"and files are gone\n" % signum.name.encode(),
                          process.stderr.read())
        process.stdout.close()
        process.stderr.close()


class TempDirectoryTest(harness.FerrycatTest):
    """A temporary directory that another user could change is refused at
    once, by a test file and by the benchmark, with one line that names it
    and says why, and nothing is made in it."""

    def test_directory_another_user_controls_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("giving a directory to another user needs root")
        theirs = self.directory("theirs", 0o755, NOBODY)
        cases = [
            ("owned by another user", theirs, theirs,
             "is owned by user %d, neither root nor this user (0)" % NOBODY),
            ("writable by group", self.directory("group", 0o770), None,
             "is writable by group or others without the sticky bit"),
            ("writable by others", self.directory("others", 0o777), None,
             "is writable by group or others without the sticky bit"),
            ("below another user's", self.directory("theirs/mine", 0o700),
             theirs, "is owned by user %d, neither root nor this user (0)"
             % NOBODY),
            ("through another user's link", self.link_of(NOBODY), None,
             "is owned by user %d, neither root nor this user (0)" % NOBODY),
        ]
        for case, directory, culprit, why in cases:
            culprit = culprit or directory
            where = culprit if culprit == directory \
                else culprit + ", on the way to it,"
            line = "refusing the temporary directory %s: %s %s" % (
                directory, where, why)
            for program, said in (
                    ([sys.executable, TEST_FILE], "test_wire.py: " + line),
                    ([BENCH, "--quick"], "FAILED: " + line)):
                with self.subTest(case=case, program=program[-1]):
                    before = snapshot(directory)
                    run = subprocess.run(
                        program, env=dict(os.environ, TMPDIR=directory),
                        capture_output=True, timeout=harness.WAIT)
                    self.assertEqual(
                        (run.returncode, run.stdout, run.stderr),
                        (1, b"", (said + "\n").encode()))
                    self.assertEqual(snapshot(directory), before)

    def directory(self, name, mode, owner=0):
        path = self.path(name)
        os.mkdir(path)
        os.chmod(path, mode)
        os.chown(path, owner, owner)
        return path

    def link_of(self, owner):
        """Another user's link in a directory anybody may write in, as
        /tmp is, aimed at a directory of this user's own."""
        shared = self.directory("shared", 0o1777)
        link = os.path.join(shared, "link")
        os.symlink(self.directory("mine", 0o700), link)
        os.lchown(link, owner, owner)
        return link

    def test_shared_directories_with_the_sticky_bit_pass(self):
        """/tmp and /dev/shm: a test file makes its directory there and
        removes it."""
        for directory in ("/tmp", "/dev/shm"):
            if not os.path.isdir(directory):
                continue
            with self.subTest(directory=directory):
                run = subprocess.run(
                    [sys.executable, "-c", "import harness; print(harness.TEMP)"],
                    cwd=os.path.dirname(TEST_FILE), capture_output=True,
                    env=dict(os.environ, TMPDIR=directory),
                    timeout=harness.WAIT)
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                made = run.stdout.decode().strip()
                self.assertEqual(os.path.dirname(made), directory)
                self.assertFalse(os.path.lexists(made))


# Runs a command as another user of the machine.
AS_NOBODY = ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY),
             "--clear-groups"]
# A checkout with the test command and its steps, whose one step (in place
# of the installation) says so and waits to be stopped.
STUB_STEP = 'echo "== step runs"\nexec sleep %d\n' % harness.WAIT


class TestCommandLockTest(harness.FerrycatTest):
    """Two runs of scripts/test in one checkout wait for each other; no
    other user can make one wait."""

    def test_another_user_cannot_hold_the_lock(self):
        if os.geteuid() != 0:
            self.skipTest("acting as another user needs root")
        checkout = self.fake_checkout()
        for directory in (harness.TEMP, self.tmp):
            os.chmod(directory, 0o711)  # the other user passes through
        # Holds the lock the test command once took, until its input ends.
        holder = subprocess.Popen(
            AS_NOBODY + ["flock", "-n", checkout, "sh", "-c",
                         "echo held; exec cat"], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE)
        self.processes.append(holder)
        self.assertEqual(read_line(holder.stdout), b"held\n")
        first = self.start_test_command(checkout)
        self.assertEqual(read_line(first.stdout), b"== step runs\n")
        taken = subprocess.run(
            AS_NOBODY + ["flock", "-n",
                         os.path.join(checkout, "build-test-lock"), "true"],
            capture_output=True, timeout=harness.WAIT)
        self.assertNotEqual(taken.returncode, 0)
        self.assertIn(b"Permission denied", taken.stderr)
        self.stop(first)
        holder.stdin.close()
        self.assertEqual(holder.wait(harness.WAIT), 0)
        holder.stdout.close()

    def test_second_run_waits_for_the_first(self):
        checkout = self.fake_checkout()
        first = self.start_test_command(checkout)
        self.assertEqual(read_line(first.stdout), b"== step runs\n")
        second = self.start_test_command(checkout)
        self.assertEqual(read_line(second.stdout), b"== another scripts/"
                         b"test runs in this checkout; waiting for it\n")
        self.assertEqual(read_line(second.stdout, 0.5), b"")
        self.stop(first)
        self.assertEqual(read_line(second.stdout), b"== step runs\n")
        self.stop(second)

    def fake_checkout(self):
        checkout = self.path("checkout")
        os.makedirs(os.path.join(checkout, "scripts"))
        for name in ("test", "steps.bash"):
            shutil.copy(os.path.join(SCRIPTS, name),
                        os.path.join(checkout, "scripts", name))
        with open(os.path.join(checkout, "scripts", "install-deps"), "w") as f:
            f.write(STUB_STEP)
        return checkout

    def start_test_command(self, checkout):
        run = subprocess.Popen(
            ["bash", os.path.join(checkout, "scripts", "test")],
            stdout=subprocess.PIPE, preexec_fn=default_stops,
            start_new_session=True)
        self.processes.append(run)
        return run

    def stop(self, run):
        run.send_signal(signal.SIGTERM)
        self.assertEqual(run.wait(STOP_BOUND), -signal.SIGTERM)
        self.assertEqual(run.stdout.read(),
                         b"== stopped by SIGTERM: ending what runs\n")
        run.stdout.close()


# In a process-id namespace of its own: the steps fixture starts a step that
# ends at once; once its number is free, another process of a session of
# its own is made to take that number (ns_last_pid); then the fixture is
# stopped. Prints the two numbers, the fixture's status and output, and
# whether the other process still runs.
NUMBER_TAKEN_RUN = """
import os, signal, subprocess, sys, time
CANNOT = %d
fixture, scripts = sys.argv[1:]
script = subprocess.Popen(["bash", fixture, scripts, "ended"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
ended = int(script.stdout.readline())
deadline = time.monotonic() + 60
while os.path.exists("/proc/" + str(ended)) and time.monotonic() < deadline:
    time.sleep(0.01)
try:
    with open("/proc/sys/kernel/ns_last_pid", "w") as last:
        last.write(str(ended - 1))
except OSError as error:
    print(error, file=sys.stderr)
    script.kill()
    sys.exit(CANNOT)
other = subprocess.Popen(["sleep", "100"], start_new_session=True)
script.send_signal(signal.SIGTERM)
code = script.wait(60)
alive = other.poll() is None
other.kill()
other.wait()
print(ended == other.pid, code, alive, script.stdout.read())
""" % CANNOT


class StepsTest(harness.FerrycatTest):
    """scripts/steps.bash, which scripts/test and scripts/demo run their
    steps with: a stop at any moment ends every step that has started, and
    signals no process group but their own."""

    def test_stop_at_any_moment_ends_every_step(self):
        """Stopped 0 to 40 ms after it starts, while steps start and end
        one after another, by SIGTERM to the script or Ctrl-C (SIGINT to
        its group): it ends by the signal and no step runs on."""
        for delay_ms in range(0, 42, 2):
            for signum in (signal.SIGTERM, signal.SIGINT):
                with self.subTest(delay_ms=delay_ms, signal=signum.name):
                    self.stop_steps_fixture(delay_ms, signum)

    def stop_steps_fixture(self, delay_ms, signum):
        marker = "FERRYCAT_STOP_MARK=%s" % uuid.uuid4()
        name, value = marker.split("=")
        script = subprocess.Popen(
            ["bash", STEPS_FIXTURE, SCRIPTS, "boundaries"],
            env=dict(os.environ, **{name: value}), stdout=subprocess.PIPE,
            preexec_fn=default_stops, start_new_session=True)
        self.processes.append(script)
        time.sleep(delay_ms / 1000)
        if signum == signal.SIGINT:
            os.killpg(script.pid, signum)
        else:
            script.send_signal(signum)
        self.assertEqual(script.wait(STOP_BOUND), -signum)
        # First: a step left running would hold the output open.
        self.assertEqual(processes_left_with(marker.encode(), STOP_BOUND),
                         [])
        said = script.stdout.read()
        script.stdout.close()
        self.assertIn(said, (b"", b"== stopped by %s: ending what runs\n"
                             % signum.name.encode()))

    def test_number_of_an_ended_step_taken_by_another(self):
        """A step that has ended frees its number; a stop then leaves alone
        the process group that another process made with it."""
        if os.geteuid() != 0:
            self.skipTest("a process-id namespace needs root")
        run = subprocess.run(
            ["unshare", "-pf", "--mount-proc", sys.executable, "-c",
             NUMBER_TAKEN_RUN, STEPS_FIXTURE, SCRIPTS],
            capture_output=True, timeout=harness.WAIT)
        skip_or_check(self, run, "process-id namespace")
        self.assertEqual(run.stdout, b"True %d True b'== stopped by SIGTERM:"
                         b" ending what runs\\n'\n" % -signal.SIGTERM)


if __name__ == "__main__":
    harness.main()
