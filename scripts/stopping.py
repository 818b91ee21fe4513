"""A stop for the tests and the benchmark: Ctrl-C, SIGTERM or SIGHUP to a
test or benchmark process, or the end of whatever started it, ends that
process within moments and leaves nothing of it behind.

ferrycat sides run in sessions of their own (so that a wrapper such as
strace goes with them), where the terminal's Ctrl-C never reaches them, and
ferrycat has no time-outs: a listener whose test was stopped would wait for
ever. ctest, stopped, leaves its tests running. So each process that uses
this module takes care of its own:

- install() makes a stop, and the end of the parent (it arrives as SIGTERM,
  the parent-death signal), end every process started below this one,
  whatever session it leads (SIGTERM, then SIGKILL), then unmount and
  remove every directory made with private_directory(); then the process
  ends by the same signal, so that its parent sees why.
- killed_with_this_process() is a preexec_fn for the children: they are
  killed when this process ends, even by SIGKILL.
"""
import atexit
import ctypes
import os
import shutil
import signal
import sys
import tempfile
import time

STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
PR_SET_PDEATHSIG = 1
MNT_DETACH = 2
GRACE = 3       # seconds for a process to end on SIGTERM before SIGKILL
REAP_WAIT = 10  # seconds for killed processes to be gone; a bound

libc = ctypes.CDLL(None, use_errno=True)
directories = []  # made by private_directory, removed at a stop or the end
installed = False


def set_parent_death_signal(signum):
    if libc.prctl(PR_SET_PDEATHSIG, signum, 0, 0, 0) != 0:
        error = ctypes.get_errno()
        raise OSError(error, "prctl(PR_SET_PDEATHSIG): " + os.strerror(error))


def killed_with_this_process():
    """A preexec_fn that has the child killed when this process ends. The
    parent is named before the fork: a child whose parent ended before the
    prctl took hold ends at once."""
    parent = os.getpid()

    def arrange():
        set_parent_death_signal(signal.SIGKILL)
        if os.getppid() != parent:
            os.kill(os.getpid(), signal.SIGKILL)
    return arrange


def install():
    """A stop, or the end of the parent, ends this process as the module
    says. A signal that the process was started to ignore (SIGINT in a
    background job) stays ignored."""
    global installed
    if installed:
        return
    installed = True
    for signum in STOPS:
        if signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, stop)
    parent = os.getppid()
    set_parent_death_signal(signal.SIGTERM)
    atexit.register(clean_up)
    if os.getppid() != parent:
        stop(signal.SIGTERM, None)


def stop(signum, _frame):
    for other in STOPS:
        signal.signal(other, signal.SIG_IGN)    # one stop is enough
    clean_up()
    print("%s: stopped by %s; its processes and files are gone"
          % (os.path.basename(sys.argv[0]), signal.Signals(signum).name),
          file=sys.stderr, flush=True)
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)


def clean_up():
    kill_descendants()
    while directories:
        remove_directory(directories.pop())


def private_directory(prefix, parent=None):
    """A new directory of this process's own (mode 0700, under a name that
    nobody else can have made first), removed with all it holds at a stop
    and when the process ends. Made with the stops held back, so that no
    stop comes between its making and its registration."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    try:
        path = tempfile.mkdtemp(prefix=prefix, dir=parent)
        directories.append(path)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
    return path


def remove_directory(path):
    """Unmounts whatever is mounted at or below PATH, deepest first, and
    removes PATH: removing through a mount point would empty a file system
    that stays mounted."""
    for point in sorted(mount_points_under(path), reverse=True):
        libc.umount2(point.encode(), MNT_DETACH)
    shutil.rmtree(path, ignore_errors=True)


def mount_points_under(path):
    prefix = os.path.realpath(path)
    points = []
    with open("/proc/self/mountinfo") as table:
        for line in table:
            point = unescape(line.split()[4])
            if point == prefix or point.startswith(prefix + "/"):
                points.append(point)
    return points


def unescape(field):
    """A mountinfo field, whose blanks and backslashes are octal escapes."""
    return field.encode().decode("unicode_escape").encode("latin-1").decode()


# ---------------------------------------------------------------- processes

def read_process_table():
    """pid -> (parent, process group, state, start time) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = read_stat(entry)
            if fields:
                table[int(entry)] = fields
    return table


def read_stat(pid):
    try:
        with open("/proc/%s/stat" % pid) as stat:
            # The fields after the command name, which may hold blanks.
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[1]), int(fields[2]), fields[0], int(fields[19])


def descendants():
    """pid -> start time of every process below this one."""
    table = read_process_table()
    children = {}
    for pid, (parent, _, _, _) in table.items():
        children.setdefault(parent, []).append(pid)
    found, parents = {}, [os.getpid()]
    while parents:
        for pid in children.get(parents.pop(), []):
            found[pid] = table[pid][3]
            parents.append(pid)
    return found


def running(pid, started):
    """PID is still the process that started at STARTED, and not a zombie."""
    fields = read_stat(pid)
    return fields is not None and fields[3] == started and fields[2] != "Z"


def send(pid, signum):
    try:
        os.kill(pid, signum)
    except OSError:
        pass    # gone already


def kill_descendants():
    """Ends every process below this one. All are stopped first, until no
    new one turns up, so that none forks, or leaves the tree when its
    parent dies, while the tree is read. Then each gets SIGTERM, to remove
    its own files (a compiler's temporary files, say), and whatever still
    runs after GRACE seconds is killed."""
    frozen = {}
    while True:
        found = {pid: started for pid, started in descendants().items()
                 if pid not in frozen}
        if not found:
            break
        for pid in found:
            send(pid, signal.SIGSTOP)
        frozen.update(found)
    for pid in frozen:
        send(pid, signal.SIGTERM)
        send(pid, signal.SIGCONT)
    deadline = time.monotonic() + GRACE
    while time.monotonic() < deadline and any(
            running(pid, started) for pid, started in frozen.items()):
        reap_finished_children()
        time.sleep(0.02)
    for pid, started in frozen.items():
        if running(pid, started):
            send(pid, signal.SIGKILL)
    reap_children()


def reap_finished_children():
    """Reaps the children that have ended; False once none is left."""
    try:
        while os.waitpid(-1, os.WNOHANG)[0] != 0:
            pass
    except ChildProcessError:
        return False
    return True


def reap_children():
    deadline = time.monotonic() + REAP_WAIT
    while reap_finished_children() and time.monotonic() < deadline:
        time.sleep(0.01)
