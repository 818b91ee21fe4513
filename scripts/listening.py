#!/usr/bin/env python3
"""Ports on 127.0.0.1 for ferrycat's tests, benchmark and demo: which one to
listen on, and when something listens there.

  python3 scripts/listening.py PORT [SECONDS]   waits until PORT listens
                                                (exit 1 if it never does)
  python3 scripts/listening.py --claim-port     prints a port to listen on,
                                                claimed until its reader
                                                closes the pipe or ends

Ports are chosen below the kernel's ephemeral range: a port inside it can
be taken by any outgoing connection on the machine (another test's, under
ctest -j) between the choice and the bind, and a connect to such a port
that nobody listens on can even end up connected to itself.

A port that is free now is still free for another test process to choose
until something listens on it, and some tests want a port that nobody
listens on at all: two processes with the same port would talk to each
other's ferrycat. So each port chosen is also claimed, by binding a UNIX
socket to the name "ferrycat-port-PORT" in the abstract namespace, held
until the process that chose it ends. That namespace has no files, so
there is nothing in a shared directory to plant a link at, to own first or
to leave behind; the kernel drops a name with its last holder; and it
belongs, as the ports do, to the network namespace. Any user may hold such
a name, just as any user may bind the port itself: either way the port is
taken, and another is chosen.

Whether something listens is read from /proc/net/tcp, never found out by
connecting: a listening ferrycat takes the first connection from its
peer's address as the peer, and a probe comes from that very address.
"""
import errno
import os
import random
import select
import signal
import socket
import stat
import sys
import time

import stopping

WAIT = 120      # seconds; a bound, not an expectation
LOWEST = 10000  # below it sit the ports that services commonly use
TRIES = 1000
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
    try:
        probe = socket.socket()
    except OSError as error:
        raise ClaimFailed("cannot probe port %d: %s"
                          % (port, error.strerror)) from None
    with probe:
        try:
            probe.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


class ClaimFailed(RuntimeError):
    """A port could not be claimed for a reason other than another holder."""


# The claims of this process: port -> the descriptor of the socket that
# holds its name until the process ends. Not inherited (close-on-exec), so
# a ferrycat started here holds no claim.
claimed = {}


def claim(port):
    """True when this process now holds the claim on PORT, which no other
    process takes until this one ends; False when another one holds it."""
    if port in claimed:
        return False    # handed out here before: a port serves one use
    holder = None
    try:
        holder = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        holder.bind(b"\0ferrycat-port-%d" % port)
    except OSError as error:
        if holder is not None:
            holder.close()
        if error.errno == errno.EADDRINUSE:
            return False
        raise ClaimFailed("cannot claim port %d: %s"
                          % (port, error.strerror)) from None
    claimed[port] = holder.detach()
    return True


def free_port():
    """A free port outside the ephemeral range that this process alone may
    use, picked at random so that processes side by side rarely meet over
    the same claim."""
    ports = candidate_ports()
    claimed_elsewhere = 0
    for _ in range(TRIES):
        port = random.choice(ports)
        if port in claimed:
            continue    # handed out here before
        if not claim(port):
            claimed_elsewhere += 1
        elif is_free(port):
            return port
    if claimed_elsewhere == TRIES:
        raise ClaimFailed(
            "no port to claim in %d-%d: all %d tried were claimed by other "
            "processes (abstract UNIX socket names \"ferrycat-port-PORT\")"
            % (ports[0], ports[-1], TRIES))
    raise ClaimFailed("no free port in %d-%d after %d tries (%d of them "
                      "claimed by other processes)"
                      % (ports[0], ports[-1], TRIES, claimed_elsewhere))


def group_members(group):
    """The process ids of every process in process group GROUP."""
    return [pid for pid, (_, process_group, _, _)
            in stopping.read_process_table().items()
            if process_group == group]


def socket_inodes(group):
    inodes = set()
    for pid in group_members(group):
        fd_directory = "/proc/%d/fd" % pid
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


def hold_until_reader_closes():
    """Returns once the pipe on standard output has no reader left: its
    reader closed it or ended. Writes nothing more, so it never blocks."""
    waiter = select.poll()
    waiter.register(sys.stdout.fileno(), 0)  # a reader gone shows as POLLERR
    waiter.poll()


def claim_port():
    """--claim-port: prints a port and holds its claim while the pipe on
    standard output has a reader. A stop (Ctrl-C) ends it quietly: the
    script that reads the port prints its own line."""
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
    if not stat.S_ISFIFO(os.fstat(sys.stdout.fileno()).st_mode):
        # Only a pipe tells when its reader is gone; with a file or a
        # terminal the claim would be held for ever.
        print("listening.py: --claim-port needs a pipe as its standard "
              "output", file=sys.stderr)
        return 2
    try:
        print(free_port(), flush=True)
    except BrokenPipeError:
        # The reader is gone, and with it the need for a port. Python's
        # last flush at exit must not meet the broken pipe either.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except (ClaimFailed, OSError) as error:
        print("listening.py: %s" % error, file=sys.stderr)
        return 1
    hold_until_reader_closes()
    return 0


def main(arguments):
    if arguments == ["--claim-port"]:
        return claim_port()
    try:
        port = int(arguments[0])
        seconds = float(arguments[1]) if len(arguments) > 1 else WAIT
        if len(arguments) > 2:
            raise ValueError
    except (IndexError, ValueError):
        print("usage: listening.py PORT [SECONDS] | listening.py --claim-port",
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
