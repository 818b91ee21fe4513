#!/usr/bin/env python3
"""Ports on 127.0.0.1 for ferrycat's tests, benchmark and demo: which one to
listen on, and when something listens there.

  python3 scripts/listening.py PORT [SECONDS]   waits until PORT listens
                                                (exit 1 if it never does)
  python3 scripts/listening.py --free-port      prints a port to listen on

Ports are chosen below the kernel's ephemeral range: a port inside it can
be taken by any outgoing connection on the machine (another test's, under
ctest -j) between the choice and the bind, and a connect to such a port
that nobody listens on can even end up connected to itself.

A port that is free now is still free for another test process to choose
until something listens on it, and some tests want a port that nobody
listens on at all: two processes with the same port would talk to each
other's ferrycat. So each port chosen is also claimed: a lock on the byte
at the port's offset in one file that every checkout shares, held until
the process that chose it ends.

Whether something listens is read from /proc/net/tcp, never found out by
connecting: a listening ferrycat takes the first connection from its
peer's address as the peer, and a probe comes from that very address.
"""
import fcntl
import os
import random
import socket
import sys
import tempfile
import time

WAIT = 120      # seconds; a bound, not an expectation
LOWEST = 10000  # below it sit the ports that services commonly use
TRIES = 1000
CLAIMS = os.path.join(tempfile.gettempdir(), "ferrycat-port-claims")
LISTEN = "0A"   # the state column of /proc/net/tcp


class NotListening(AssertionError):
    """The wait ran out, or the process ended before it listened."""


def ephemeral_range():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first, last = (int(field) for field in f.read().split())
    return first, last


def candidate_ports():
    """From LOWEST up to the ephemeral range; where that range starts too
    low for it, whichever side of the range is wider."""
    first, last = ephemeral_range()
    if first - LOWEST >= 1000:
        return range(LOWEST, first)
    return max(range(1024, first), range(last + 1, 65536), key=len)


def is_free(port):
    """Nothing is bound to PORT, on any address. Bound without address
    reuse, so a port that a closed connection still holds counts as taken:
    ferrycat listens on every address, and the test peer on 127.0.0.1."""
    with socket.socket() as probe:
        try:
            probe.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


# The ports claimed by this process, and the one descriptor of the claims
# file that holds them: closing any descriptor of that file would give up
# every claim of the process, so it is opened once and stays open.
claimed = set()
claims_file = None


def open_claims_file():
    descriptor = os.open(CLAIMS, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                         0o666)
    try:
        os.fchmod(descriptor, 0o666)    # for every user's tests
    except PermissionError:
        pass                            # another user's file: already so
    return descriptor


def claim(port):
    """True when this process now holds the claim on PORT, which no other
    process takes until this one ends; False when another one holds it."""
    global claims_file
    if port in claimed:
        return False    # handed out here before: a port serves one use
    if claims_file is None:
        claims_file = open_claims_file()
    try:
        fcntl.lockf(claims_file, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
    except OSError:
        return False
    claimed.add(port)
    return True


def free_port():
    """A free port outside the ephemeral range that this process alone may
    use, picked at random so that processes side by side rarely meet over
    the same claim."""
    ports = candidate_ports()
    for _ in range(TRIES):
        port = random.choice(ports)
        if claim(port) and is_free(port):
            return port
    raise RuntimeError("no free port in %d-%d after %d tries"
                       % (ports[0], ports[-1], TRIES))


def group_members(group):
    """The process ids, as text, of every process in process group GROUP."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                # The fields after the command name, which may hold spaces.
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group:
            members.append(entry)
    return members


def socket_inodes(group):
    inodes = set()
    for pid in group_members(group):
        fd_directory = "/proc/%s/fd" % pid
        try:
            for fd in os.listdir(fd_directory):
                target = os.readlink(os.path.join(fd_directory, fd))
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            pass
    return inodes


def is_listening(port, group=None):
    """True once a socket listens on PORT, on any local IPv4 address; with
    GROUP, only a socket that a process of that process group holds."""
    owners = None if group is None else socket_inodes(group)
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if (int(fields[1].split(":")[1], 16) == port
                    and fields[3] == LISTEN
                    and (owners is None or fields[9] in owners)):
                return True
    return False


def wait_listening(port, process=None, timeout=WAIT, group=None):
    """Returns once something listens on PORT (see is_listening for GROUP).
    NotListening when TIMEOUT seconds pass first, or when PROCESS (a
    subprocess.Popen), which was to listen, ends first."""
    deadline = time.monotonic() + timeout
    while not is_listening(port, group):
        if process is not None and process.poll() is not None:
            raise NotListening("the process ended before it listened on "
                               "port %d" % port)
        if time.monotonic() > deadline:
            raise NotListening("nothing listens on port %d after %ss"
                               % (port, timeout))
        time.sleep(0.02)


def main(arguments):
    if arguments == ["--free-port"]:
        print(free_port())
        return 0
    try:
        port = int(arguments[0])
        seconds = float(arguments[1]) if len(arguments) > 1 else WAIT
        if len(arguments) > 2:
            raise ValueError
    except (IndexError, ValueError):
        print("usage: listening.py PORT [SECONDS] | listening.py --free-port",
              file=sys.stderr)
        return 2
    try:
        wait_listening(port, timeout=seconds)
    except NotListening as error:
        print("listening.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
