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
  whatever session it leads (SIGTERM, then SIGKILL), then unmount what it
  recorded with will_mount() and remove every directory made with
  private_directory(); then the process ends by the same signal, so that
  its parent sees why. Its one line on standard error says whether all of
  it is gone. At a normal exit the same clean-up runs, and a stop that
  comes during it waits for it.
- Every directory is removed once, through descriptors taken when it was
  made: a name in a directory that others may write is never looked up
  again, and no link is followed.
- killed_with_this_process() is a preexec_fn for the children: they are
  killed when this process ends, even by SIGKILL.
"""
import atexit
import contextlib
import ctypes
import errno
import os
import signal
import stat
import sys
import tempfile
import time

STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
PR_SET_PDEATHSIG = 1
MNT_DETACH = 2
UMOUNT_NOFOLLOW = 8
GRACE = 3       # seconds for a process to end on SIGTERM before SIGKILL
REAP_WAIT = 10  # seconds for killed processes to be gone; a bound

libc = ctypes.CDLL(None, use_errno=True)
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
    atexit.register(report_at_exit)
    if os.getppid() != parent:
        stop(signal.SIGTERM, None)


def stop(signum, _frame):
    for other in STOPS:
        signal.signal(other, signal.SIG_IGN)    # one stop is enough
    left = clean_up()
    outcome = ("left behind: " + ", ".join(left) if left
               else "its processes and files are gone")
    print("%s: stopped by %s; %s" % (os.path.basename(sys.argv[0]),
                                     signal.Signals(signum).name, outcome),
          file=sys.stderr, flush=True)
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    os._exit(128 + signum)


def clean_up():
    """Ends every process below this one and removes every private
    directory. A stop that comes meanwhile waits until it is done, so that
    it finds the work finished rather than half done. Returns what could
    not be ended or removed, also what an earlier call left."""
    with stops_held():
        for pid in kill_descendants():
            left_behind.append("process %d" % pid)
        for path in list(directories):
            remove_directory(path)
        return list(left_behind)


def report_at_exit():
    left = clean_up()
    if left:
        print("%s: left behind: %s" % (os.path.basename(sys.argv[0]),
                                       ", ".join(left)),
              file=sys.stderr, flush=True)


@contextlib.contextmanager
def stops_held():
    """Holds back the stop signals; one that came meanwhile is taken at the
    end."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


# -------------------------------------------------------------- directories

class Directory:
    """A private directory, known by descriptors taken when it was made:
    its parent's and its own. It is emptied and removed through them, so
    that no name in a directory that others may write (/tmp, /dev/shm) is
    ever looked up again, and no link planted there is ever followed."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        self.parent = os.open(os.path.dirname(path), os.O_RDONLY
                              | os.O_DIRECTORY)
        self.fd = os.open(self.name, os.O_RDONLY | os.O_DIRECTORY
                          | os.O_NOFOLLOW, dir_fd=self.parent)
        status = os.fstat(self.fd)
        self.identity = (status.st_dev, status.st_ino)
        self.mounts = []    # names below it where this process mounts

    def below(self, relative):
        """RELATIVE, a name below this directory, reached through its
        descriptor rather than through its own name."""
        return "/proc/self/fd/%d/%s" % (self.fd, relative)


# Made by private_directory, by path; each is removed once, at a stop, when
# the process ends, or when its user is done with it.
directories = {}
left_behind = []    # what a removal or a kill could not get rid of


class UnsafeDirectory(Exception):
    """A directory that another user could change under this process."""


# Followed this many times at most, as the kernel does.
MOST_LINKS = 40


def refuse_unsafe(directory):
    """Raises UnsafeDirectory, with one line naming DIRECTORY and why, when
    another user could swap a name in it or above it: a private directory
    made there could then be taken over, and with it whatever this process
    writes or mounts there. Every directory on the way is looked at, also
    those that hold a link on the way and those the link leads through."""
    directory = os.path.abspath(directory)
    try:
        walk_to(directory)
    except OSError as error:
        raise UnsafeDirectory("refusing the temporary directory %s: %s"
                              % (directory, error.strerror)) from None


def walk_to(directory):
    """Resolves DIRECTORY as the kernel would, refusing on the way."""
    pending = directory.split("/")
    current, links = "/", 0
    refuse_if_shared(directory, current, os.lstat(current))
    while pending:
        name = pending.pop(0)
        if name in ("", "."):
            continue
        if name == "..":
            current = os.path.dirname(current)
            continue
        path = os.path.join(current, name)
        status = os.lstat(path)
        # A link is its owner's to change, wherever it lies.
        refuse_if_shared(directory, path, status)
        if not stat.S_ISLNK(status.st_mode):
            current = path
            continue
        links += 1
        if links > MOST_LINKS:
            raise OSError(errno.ELOOP, os.strerror(errno.ELOOP))
        target = os.readlink(path)
        pending = target.split("/") + pending
        if target.startswith("/"):
            current = "/"


def refuse_if_shared(directory, path, status):
    user = os.geteuid()
    where = path if path == directory else "%s, on the way to it," % path
    if status.st_uid not in (0, user):
        raise UnsafeDirectory(
            "refusing the temporary directory %s: %s is owned by user %d, "
            "neither root nor this user (%d)"
            % (directory, where, status.st_uid, user))
    if stat.S_ISDIR(status.st_mode) and status.st_mode & 0o022 \
            and not status.st_mode & stat.S_ISVTX:
        raise UnsafeDirectory(
            "refusing the temporary directory %s: %s is writable by group "
            "or others without the sticky bit" % (directory, where))


def private_directory(prefix, parent=None):
    """A new directory of this process's own (mode 0700, under a name that
    nobody else can have made first), removed with all it holds at a stop
    and when the process ends. Made with the stops held back, so that no
    stop comes between its making and its registration. Refused, before
    anything is made, in a directory that another user could change (see
    refuse_unsafe)."""
    refuse_unsafe(parent or tempfile.gettempdir())
    with stops_held():
        path = tempfile.mkdtemp(prefix=prefix, dir=parent)
        directories[path] = Directory(path)
    return path


def owner_of(path):
    """The private directory that PATH lies below, and PATH's name from it."""
    for directory in directories.values():
        if path.startswith(directory.path + "/"):
            return directory, path[len(directory.path) + 1:]
    raise ValueError("%s is not below a private directory" % path)


def will_mount(path):
    """Records PATH, below a private directory, as a place where this
    process mounts a file system: the removal of that directory unmounts it
    first. Recorded before the mount, so that a stop during the mount still
    finds it."""
    with stops_held():
        directory, relative = owner_of(path)
        directory.mounts.append(relative)


def unmount(path):
    """Detaches what this process mounted at PATH (see will_mount) and
    forgets it; False if nothing was mounted there."""
    with stops_held():
        directory, relative = owner_of(path)
        directory.mounts.remove(relative)
        return detach(directory, relative)


def detach(directory, relative):
    """Lazily, so that it goes even while something holds it open; never
    through a link at its own name."""
    return libc.umount2(directory.below(relative).encode(),
                        MNT_DETACH | UMOUNT_NOFOLLOW) == 0


def remove_directory(path):
    """Unmounts what this process mounted below PATH, deepest first, then
    empties and removes PATH, all through its descriptors: removing through
    a mount point would empty a file system that stays mounted. Once only:
    PATH is forgotten at once, and a second call does nothing."""
    with stops_held():
        directory = directories.pop(path, None)
        if directory is None:
            return
        for relative in sorted(directory.mounts, reverse=True):
            detach(directory, relative)
        removed = empty(directory.fd, directory.identity[0])
        os.close(directory.fd)
        removed = remove_if_same(directory) and removed
        os.close(directory.parent)
        if not removed:
            left_behind.append(path)


def empty(fd, device):
    """Removes everything in the directory open at FD, never following a
    link and never crossing into another file system; False if something
    stayed."""
    emptied = True
    try:
        entries = list(os.scandir(fd))
    except OSError:
        return False
    for entry in entries:
        try:
            status = entry.stat(follow_symlinks=False)
            if stat.S_ISDIR(status.st_mode) and status.st_dev == device:
                inner = os.open(entry.name, os.O_RDONLY | os.O_DIRECTORY
                                | os.O_NOFOLLOW, dir_fd=fd)
                try:
                    emptied = empty(inner, device) and emptied
                finally:
                    os.close(inner)
                os.rmdir(entry.name, dir_fd=fd)
            else:
                os.unlink(entry.name, dir_fd=fd)
        except FileNotFoundError:
            pass
        except OSError:
            emptied = False
    return emptied


def remove_if_same(directory):
    """Removes the directory's name from its parent if it still names the
    directory that was made there."""
    try:
        status = os.stat(directory.name, dir_fd=directory.parent,
                         follow_symlinks=False)
        if (status.st_dev, status.st_ino) != directory.identity:
            return True     # gone already; the name is someone else's now
        os.rmdir(directory.name, dir_fd=directory.parent)
    except FileNotFoundError:
        pass
    except OSError:
        return False
    return True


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
    runs after GRACE seconds is killed. Returns those that still run even
    then."""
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
    return [pid for pid, started in frozen.items() if running(pid, started)]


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
