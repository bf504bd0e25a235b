"""The fault table: what a real machine can throw at the tool, one row per fault,
each with the fixture that shows it.
"""

import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import time

from harness import FOUND, SOURCE, wait_for, WAITING
from namespaces import (child_running, close_stdout, default_signals,
                        kill_all_in, LOOPBACK, Namespace, NamespaceTest,
                        open_sink, read_pty, traced_env, VETH, VETH_V0_DOWN,
                        WELL_FORMED)


def many_addresses():
    """100 veth pairs and 4,000 addresses: the 510 of 198.51.100.0/24 and
    203.0.113.0-253 spread over the veths, the rest loopback ones on lo."""
    lines = [LOOPBACK]
    for i in range(100):
        lines += [f"link add v{i} type veth peer name p{i}",
                  f"link set p{i} up", f"link set v{i} up"]
    doc = [f"198.51.100.{h}" for h in range(256)] + \
        [f"203.0.113.{h}" for h in range(254)]
    for i, addr in enumerate(doc):
        lines.append(f"addr add {addr}/32 dev v{i % 100}")
    for i in range(4000 - len(doc)):
        lines.append(f"addr add 127.1.{i // 256}.{i % 256}/32 dev lo")
    return "\n".join(lines)


def flap(ns, pid):
    """203.0.113.7 comes and goes every 100 ms until the namespace ends."""
    ns.spawn(["sh", "-c", "while :; do ip addr add 203.0.113.7/24 dev v0; "
              "sleep 0.1; ip addr del 203.0.113.7/24 dev v0; sleep 0.1; done"])


# Sends each of the tool's routing sockets (their ports read from
# /proc/net/netlink, by the inodes of the tool's descriptors), one every
# 20 ms (so that they queue up without filling a socket's buffer), a forged
# answer as one who has read the source would forge it: the tool's own
# sequence number (which the confirming socket's filter keeps), an
# RTM_NEWADDR that lists 203.0.113.77 on lo, and the NLMSG_DONE that ends a
# dump, in one datagram. A process that is not the kernel must not be able
# to make the tool see an address. Says "landed" once one is queued.
FORGER = """
import os, socket, struct, sys, time
pid, seq = int(sys.argv[1]), int(sys.argv[2], 16)
addr = struct.pack("HH", 8, 2) + socket.inet_aton("203.0.113.77")
body = struct.pack("BBBBI", socket.AF_INET, 24, 0, 0, 1) + addr
msg = struct.pack("IHHII", 16 + len(body), 20, 2, seq, pid) + body
msg += struct.pack("IHHIIi", 20, 3, 2, seq, pid, 0)
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
def ports():
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    with open("/proc/net/netlink") as f:
        rows = [line.split() for line in f][1:]
    return [int(r[2]) for r in rows if r[1] == "0" and r[9] in inodes]
landed = False
while True:
    try:
        found = ports()
    except OSError:
        break
    for port in found:
        try:
            s.sendto(msg, (port & 0xffffffff, 0))
        except OSError:
            continue  # gone between the reading and the sending
        if not landed:
            print("landed", flush=True)
            landed = True
    time.sleep(0.02 if found else 0.001)
"""


def tool_sequence_number():
    """The sequence number the tool's requests carry, as its source gives
    it."""
    with open(os.path.join(SOURCE, "src", "net",
                           "net-linux.cc")) as f:
        return re.search(r"\bSEQ = (0x[0-9a-f]+);", f.read())[1]


# The first poll waits 1 s before it reads its socket, so forged answers
# queue up behind the kernel's in every run, not only when the forger
# happens to hit the moment a dump is read; and a poll that
# took one for a match would wait 1 s before it asks to confirm it (the
# third request), so that forged answers queue there too.
HOLD_FORGED = ("-e", "inject=recvmsg:delay_enter=1000000:when=1",
               "-e", "inject=sendto:delay_enter=1000000:when=3")


def forge(ns, pid):
    forger = ns.spawn([sys.executable, "-c", FORGER, str(pid),
                       tool_sequence_number()],
                      stdout=subprocess.PIPE)
    if forger.stdout.readline() != b"landed\n":
        raise RuntimeError("the forger never reached the tool's socket")
    forger.stdout.close()


# Changes one link, the one with index argv[2], argv[3] times a second, or
# as fast as one process can (0), until the namespace ends: its address
# 198.51.100.9 comes and goes (argv[1] "address"), it goes down and up
# ("link"), or its MTU changes while it stays up ("mtu"). Says "running"
# once it has begun.
CHURN = """
import socket, struct, sys, time
mode, index, rate = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
def address(kind, flags):
    local = struct.pack("HH", 8, 2) + socket.inet_aton("198.51.100.9")
    body = struct.pack("BBBBI", socket.AF_INET, 24, 0, 0, index) + local
    return struct.pack("IHHII", 16 + len(body), kind, flags, 0, 0) + body
def link(up):
    body = struct.pack("BBHiII", 0, 0, 0, index, up, 1)
    return struct.pack("IHHII", 16 + len(body), 16, 1, 0, 0) + body
def mtu(value):
    body = struct.pack("BBHiII", 0, 0, 0, index, 0, 0)
    body += struct.pack("HHI", 8, 4, value)
    return struct.pack("IHHII", 16 + len(body), 16, 1, 0, 0) + body
changes = {"address": [address(20, 0x401), address(21, 1)],
           "link": [link(0), link(1)], "mtu": [mtu(1400), mtu(1500)]}[mode]
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
start, i = time.monotonic(), 0
print("running", flush=True)
while True:
    s.sendto(changes[i % 2], (0, 0))
    i += 1
    if rate:
        ahead = start + i / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
"""


def start_churn(ns, mode, index, rate=0):
    """Starts CHURN in the namespace; returns it once it runs."""
    churner = ns.spawn([sys.executable, "-c", CHURN, mode, str(index),
                        str(rate)], stdout=subprocess.PIPE)
    if churner.stdout.readline() != b"running\n":
        raise RuntimeError("the churner never started")
    churner.stdout.close()
    return churner


# v0 (index 10) is live and holds 192.0.2.1 the whole time; w0 (index 30),
# live, is the link that changes.
STEADY = ("link add v0 index 10 type veth peer name v1 index 11\n"
          "link set v1 up\nlink set v0 up\naddr add 192.0.2.1/24 dev v0\n"
          "link add w0 index 30 type veth peer name w1 index 31\n"
          "link set w1 up\nlink set w0 up")


def flood_while_held(index):
    """An event: link index (w0) goes down and up as fast as one process
    can."""
    def event(ns, pid):
        start_churn(ns, "link", index)
    return event


# As STEADY, but w0's index is v0's (10) byte-swapped: its notices, read in
# the other byte order, would name v0.
SWAPPED = 0x0a000000
STEADY_SWAPPED = STEADY.replace("index 30", f"index {SWAPPED}").replace(
    "index 31", f"index {SWAPPED + 1}")


def add_at(seconds, batch):
    def event(ns, pid):
        time.sleep(seconds)
        ns.ip(batch)
    return event


def add_during_flood(seconds, batch):
    """An event: w0 (index 30) changes as fast as one process can, from
    the start and until the end, which overruns the queue of the socket
    that hears the notices again and again; batch is run seconds in."""
    def event(ns, pid):
        start_churn(ns, "address", 30)
        add_at(seconds, batch)(ns, pid)
    return event


# The first link lookup (its name, by index) returns 2 s late; meanwhile
# a0, which holds the address and is down, is renamed, and b0, up and
# running, takes its name. The flags then read by name are b0's.
RENAMED = ("link add a0 type veth peer name a1\n"
           "link add b0 type veth peer name b1\n"
           "link set b1 up\nlink set b0 up\n"
           "addr add 203.0.113.9/24 dev a0")


HOLD_FIRST_LOOKUP = ("-e", "inject=ioctl:delay_exit=2000000:when=1")


# Calls that strace holds, told apart by one of the fields that /proc shows
# for a call in progress (its number, then its arguments): the ioctl
# requests of a link lookup, a read of a routing socket (with no flags),
# the 24-byte request that asks for every address, the 32-byte one that
# asks for a link, and the opening of a routing socket (AF_NETLINK).
SIOCGIFNAME, SIOCGIFFLAGS = (2, "0x8910"), (2, "0x8913")
READ, ASK_ADDRESSES, ASK_LINK = (3, "0x0"), (3, "0x18"), (3, "0x20")
OPEN_ROUTING_SOCKET = (1, "0x10")


def during_delays(*steps):
    """An event: for each (call, batch) of steps, waits until the tool is
    held in a call that strace delays, then changes the network with batch
    (ip -batch); call, when not None, tells the call by one of its fields,
    (position, text). Afterwards it gives a tool fooled by the changes half
    a second to end."""
    def event(ns, pid):
        for call, batch in steps:
            wait_for_call(pid, lambda state, args: state == "t" and (
                call is None or args[call[0]:call[0] + 1] == [call[1]]),
                steady=0.2)
            ns.ip(batch)
        wait_for_call(pid, lambda state, args: state != "t")
        time.sleep(0.5)
    return event


# br0 holds the address and is down; while the first read of the dump is
# held, the address goes and br0 comes up. No moment had both.
GONE_THEN_UP = ("link add br0 type bridge\n"
                "addr add 192.0.2.1/24 dev br0")


HOLD_FIRST_READ = ("-e", "inject=recvmsg:delay_exit=1500000:when=1")


# old0, index 50, holds the address and is down; while the dump is held it
# goes, and new0, live, takes its index.
INDEX_REUSED = ("link add old0 index 50 type bridge\n"
                "addr add 192.0.2.1/24 dev old0")


# a0 holds the address and is down, b0 is live. While the lookup of a0's
# name is held, b0 takes that name; while its flags are held, the names
# go back. Name, flags and name again all agree, yet no live link held
# the address.
NAME_BACK = ("link add a0 type veth peer name a1\n"
             "link add b0 type veth peer name b1\n"
             "link set b1 up\nlink set b0 up\n"
             "addr add 203.0.113.9/24 dev a0")


HOLD_TWO_LOOKUPS = ("-e", "inject=ioctl:delay_exit=1000000:when=1..2")


# br0 holds the address and is down, d0 is down; while the dump is held the
# address moves to d0 and br0 comes up. br0 is live, and an address
# matches, but never on br0 while it was live.
MOVED_TO_DEAD = ("link add br0 type bridge\n"
                 "link add d0 type bridge\n"
                 "addr add 192.0.2.1/24 dev br0")


# The first read of the dump is held, and so is the third request (the
# second that confirms a match, for the addresses).
HOLD_READ_AND_CONFIRMATION = (
    "-e", "inject=recvmsg:delay_exit=1000000:when=1",
    "-e", "inject=sendto:delay_enter=1000000:when=3")


# The third request (the second that confirms a match, for the addresses)
# is held.
HOLD_THIRD_REQUEST = ("-e", "inject=sendto:delay_enter=1000000:when=3")


# The sockets in the order the tool opens them: the one that hears the
# notices, the one that asks for the dumps (both kept), then one for each
# confirmation.
CONFIRMING_SOCKET = 3


# v0 is live and holds the address; while the socket that confirms the
# match is being opened, v0 goes.
HOLD_CONFIRMING_SOCKET = (
    "-e", f"inject=socket:delay_enter=1000000:when={CONFIRMING_SOCKET}")


# Every pause (glibc's nanosleep is clock_nanosleep) fails at once with
# EINTR, ten times, as if a handler had run.
INTERRUPTED_PAUSES = (
    "-e", "trace=clock_nanosleep,nanosleep",
    "-e", "inject=clock_nanosleep,nanosleep:error=EINTR:when=1..10")


# v0 is live and holds the address. While the confirming socket is being
# opened, v0 goes down; once it hears changes, and before it asks for v0's
# flags, a live bridge is made. The kernel's notice of the bridge comes
# first, and looks like the answer: an RTM_NEWLINK showing a live link.
HOLD_CONFIRMING_SOCKET_AND_LINK_REQUEST = (
    "-e", f"inject=socket:delay_enter=1000000:when={CONFIRMING_SOCKET}",
    "-e", "inject=sendto:delay_enter=1000000:when=2")


# v0 (index 10) and w0 (index 20) are live and hold a matching address
# each; while the socket that confirms v0's opens, v0 goes down.
TWO_LIVE = ("link add v0 index 10 type veth peer name v1 index 11\n"
            "link set v1 up\nlink set v0 up\naddr add 203.0.113.5/24 dev v0\n"
            "link add w0 index 20 type veth peer name w1 index 21\n"
            "link set w1 up\nlink set w0 up\naddr add 203.0.113.6/24 dev w0")


# The confirmation's request for its link (the second request) is held 2 s.
HOLD_LINK_REQUEST = ("-e", "inject=sendto:delay_enter=2000000:when=2")


# Every read of a routing socket from the third on finds nothing, as if the
# kernel's answer never came, while the socket shows it waiting.
NO_ANSWERS = ("-e", "inject=recvmsg:error=EAGAIN:when=3+")

# The second option of each confirmation (its narrowed dump) refused, as
# by Linux before 4.20: the confirmation reads every link's addresses.
NOT_NARROWED = ("-e", "trace=setsockopt",
                "-e", "inject=setsockopt:error=ENOPROTOOPT:when=2+2")


# Every pause fails with EPERM, as under a seccomp filter that refuses it.
REFUSED_PAUSES = (
    "-e", "trace=clock_nanosleep,nanosleep",
    "-e", "inject=clock_nanosleep,nanosleep:error=EPERM")


# Sandboxes that refuse two calls, or answer one without doing it: every
# read of a routing socket finds nothing and poll() is refused, so a poll
# cannot wait on its socket; every read answers at once with nothing at
# all; poll() answers at once that nothing came, and every read finds
# nothing; the pause and poll() are refused, so the pause
# must find another call that waits; the pause answers at once that it has
# slept (a seccomp rule that returns 0), so only the clock can tell.
NO_READ_NO_POLL = (
    "-e", "trace=recvmsg,poll,ppoll",
    "-e", "inject=recvmsg:error=EAGAIN",
    "-e", "inject=poll,ppoll:error=EPERM")
NOTHING_READ = (
    "-e", "trace=recvmsg",
    "-e", "inject=recvmsg:retval=0")
POLL_AT_ONCE = (
    "-e", "trace=recvmsg,poll,ppoll",
    "-e", "inject=recvmsg:error=EAGAIN",
    "-e", "inject=poll,ppoll:retval=0")
NO_PAUSE_NO_POLL = (
    "-e", "trace=clock_nanosleep,nanosleep,poll,ppoll",
    "-e", "inject=clock_nanosleep,nanosleep,poll,ppoll:error=EPERM")
PAUSE_AT_ONCE = (
    "-e", "trace=clock_nanosleep,nanosleep",
    "-e", "inject=clock_nanosleep,nanosleep:retval=0")


def wait_for_call(pid, wanted, steady=0.0, timeout=10.0):
    """Waits until what wanted accepts of process pid, given its state
    letter and the fields of its current call (as /proc shows them), has
    held for steady seconds, or until the process has gone (the test's own
    checks then say what it did)."""
    since = None

    def held():
        nonlocal since
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{pid}/syscall") as f:
                args = f.read().split()
        except (FileNotFoundError, ProcessLookupError):
            return True
        now = time.monotonic()
        if not wanted(state, args):
            since = None
        elif since is None:
            since = now
        return since is not None and now - since >= steady
    if not wait_for(held, timeout, 0.02):
        raise RuntimeError(f"process {pid} never reached the state awaited")


def alternative_names(link, count):
    """count alternative names of 124 characters for link: with them, the
    kernel's record of the link takes about 41 KB, more than one datagram."""
    return "\n".join(f"link property add dev {link} altname {i:03d}" + "a" * 121
                      for i in range(count))


def loopback_range(count, link):
    """ip commands that put count loopback-range addresses, 127.1.x.y, on
    link."""
    return [f"addr add 127.1.{i // 250}.{i % 250 + 1}/32 dev {link}"
            for i in range(count)]


def dead_link_addresses(count):
    """count loopback-range addresses on v0, which is down."""
    return "\n".join([LOOPBACK, VETH_V0_DOWN, *loopback_range(count, "v0")])


def one_link_lookup_per_poll(test, calls, out):
    """The tool keeps its two sockets, and asks about the one link that
    holds matching addresses (down until the last poll) at most once a
    poll, whatever the number of its addresses; the poll that matches
    opens one more socket, to confirm it."""
    polls = out.count(b"Z") + out.count(b"z") + 1
    sockets = len(re.findall(r"^\d+ +socket\(", calls, re.M))
    lookups = len(re.findall(r"^\d+ +ioctl\(\d+, SIOCGIFFLAGS", calls, re.M))
    test.assertGreaterEqual(polls, 3, out)
    test.assertEqual(sockets, CONFIRMING_SOCKET, calls[-2000:])
    test.assertLessEqual(lookups, polls, calls[-2000:])


def confirmation_reads_its_link_alone(test, calls, out):
    """The socket that confirms a match reads its link's answer and that
    link's addresses: a few kilobytes, where the dump of every address
    would be hundreds."""
    confirming = re.split(r"^\d+ +socket\(", calls,
                          flags=re.M)[CONFIRMING_SOCKET]
    read = sum(int(size) for size in re.findall(
        r"^\d+ +recvmsg\(.*\) = (\d+)$", confirming, re.M))
    test.assertLess(read, 16384, confirming[-2000:])


# Found by the first, second or third poll.
WITHIN_THREE_POLLS = re.escape(WAITING) + b"(Zz?)?" + re.escape(FOUND)

# On a terminal, while waiting: the waiting line and the marks.
STILL_WAITING = re.escape(WAITING) + b"Zz+"


NOTHING = b""


# A mark a second for ten seconds, give or take a loaded machine's delays.
TEN_SECONDS_OF_MARKS = re.escape(WAITING) + b"Zz{6,9}"


class Fault:
    """One row of the fault table.

    sink: where standard output goes: "pipe", "pty", "file", "closed",
    "/dev/full", "/dev/null" or "reader gone". event: run while the tool
    waits, given the namespace and the tool's process id. end: a signal
    sent end_at seconds in (or once event is over), which must end the tool
    by default handling; or None, and then the tool must end by itself
    with 0. out: a
    regex that the whole of what a pipe, pty or file receives must match.
    limits: prlimit options the tool starts under. trace: a check of the
    tool's socket and ioctl calls, given the strace log and the output.
    strace: options for an strace that the tool runs under (to delay a
    call, say). cpu: the most processor seconds the tool may have used by
    end_at.
    """

    def __init__(self, name, prefix, out, setup=LOOPBACK, sink="pipe",
                 end=None, event=None, limits=(), trace=None,
                 strace=(), end_at=2.5, cpu=None):
        self.name, self.prefix, self.out = name, prefix, out
        self.cpu = cpu
        self.end_at = end_at
        self.setup, self.sink, self.end = setup, sink, end
        self.event = event
        self.limits, self.trace = limits, trace
        self.strace = strace


def race(name, prefix, setup, strace, *steps):
    """A row for changes made while strace holds the tool in a call (see
    during_delays) such that no live link ever held a matching address:
    the tool must go on waiting, silent, until SIGINT ends it."""
    return Fault(name, prefix, NOTHING, setup=setup, end=signal.SIGINT,
                 event=during_delays(*steps), strace=strace)


def raced_both_ways(name, prefix, setup, strace, *steps):
    """The race row, and again where the confirmation's dump is not
    narrowed to its link: there only the index of each address tells the
    candidate's from another link's. (strace's last trace= wins: the calls
    the row holds are traced again.)"""
    return [race(name, prefix, setup, strace, *steps),
            race(name + ", dump not narrowed", prefix, setup,
                 strace + NOT_NARROWED +
                 ("-e", "trace=socket,bind,sendto,ioctl,recvmsg,setsockopt"),
                 *steps)]


# The fault tables, each a group of its own so that CTest runs them side by
# side: hostile prefixes (e2e.prefixes); the machine and the kernel's
# answers (e2e.faults); records whose byte order matters (e2e.byte_order);
# the pause, the signals and the output (e2e.endings); changes made while
# strace holds the tool in a call (e2e.races).

# Hostile prefixes: waited on quietly, never matched, never crashed.
PREFIXES = [
    Fault("prefix of 100,000 bytes starting with an address",
          b"127.0.0.1" + b"9" * 99991, STILL_WAITING, sink="pty",
          end=signal.SIGINT),
    Fault("format directives", b"%s%n%x%s%n%x%p", STILL_WAITING, sink="pty",
          end=signal.SIGINT),
    Fault("bytes that are not UTF-8", b"\xff\xfe\xc0\xaf127", STILL_WAITING,
          sink="pty", end=signal.SIGINT),
    Fault("embedded line feed", b"127\n0.0.1", STILL_WAITING, sink="pty",
          end=signal.SIGINT),
    Fault("leading blank", b" 127", STILL_WAITING, sink="pty",
          end=signal.SIGINT),
]

FAULTS = [
    # The machine itself.
    Fault("no network at all, loopback down", b"127", STILL_WAITING,
          setup="", sink="pty", end=signal.SIGINT),
    Fault("address flapping every 100 ms", b"203.0.113.7", WELL_FORMED,
          setup=VETH, event=flap),
    Fault("100 veth pairs and 4,000 addresses", b"203.0.113.254",
          # Added 2.5 s in, seen by the poll at 3 s: still one per second.
          re.escape(WAITING + b"Zzzz" + FOUND),
          setup=many_addresses(),
          event=add_at(2.5, "addr add 203.0.113.254/32 dev v99")),
    Fault("forged answers from another process", b"203.0.113.77",
          NOTHING, end=signal.SIGINT, event=forge, strace=HOLD_FORGED,
          end_at=3.5),
    # Heard at the next poll: the notice of an address added among 10,000
    # others brings a dump.
    Fault("an address added among 10,000 others", b"203.0.113.254",
          re.escape(WAITING + b"Zzzz" + FOUND),
          setup="\n".join([LOOPBACK, *loopback_range(10000, "lo")]),
          event=add_at(2.5, "addr add 203.0.113.254/32 dev lo")),
    # The queue of the socket that hears the notices overruns again and
    # again: each overrun counts as a change, so the address added during
    # the flood is found within three polls.
    Fault("an address added while the notices overrun their socket",
          b"203.0.113.9", re.escape(WAITING) + b"Zz{2,4}" + re.escape(FOUND),
          setup=LOOPBACK + "\nlink add w0 index 30 type veth peer name w1 "
          "index 31\nlink set w1 up\nlink set w0 up",
          event=add_during_flood(2.5, "addr add 203.0.113.9/24 dev lo")),
    # A bind() that only says it joined the notice groups: the kernel does
    # not show the sockets hearing, so every poll dumps and the
    # confirmation asks for the link again after the dump; no match until
    # the address comes, then one within three polls.
    Fault("bind() faked to succeed", b"203.0.113.9",
          re.escape(WAITING) + b"Zz{2,4}" + re.escape(FOUND),
          strace=("-e", "trace=bind", "-e", "inject=bind:retval=0"),
          event=add_at(2.5, "addr add 203.0.113.9/24 dev lo")),
    # Each poll gives up on the kernel after 2 s, and the marks go on; a
    # read refused while the answer waits is tried again after a pause,
    # not in a busy loop.
    Fault("answers that never come", b"127", re.escape(WAITING) + b"Zz*",
          sink="pty", end=signal.SIGINT, end_at=5.5, strace=NO_ANSWERS,
          cpu=1.0),
]

RACES = [
    # Changes while a poll looks: a match only from a moment at which a
    # live link held the address.
    race("link renamed and its name taken during a lookup", b"203.0.113.",
         RENAMED, HOLD_FIRST_LOOKUP,
         (None, "link set a0 name tmp0\nlink set b0 name a0")),
    *raced_both_ways("address gone before its link came up", b"192.0.2",
                     GONE_THEN_UP, HOLD_FIRST_READ,
                     (None, "addr del 192.0.2.1/24 dev br0\n"
                            "link set br0 up")),
    *raced_both_ways("index passed to a new live link", b"192.0.2",
                     INDEX_REUSED, HOLD_FIRST_READ,
                     (None, "link del old0\n"
                            "link add new0 index 50 type bridge\n"
                            "link set new0 up")),
    race("name taken by a live link and given back during a lookup",
         b"203.0.113.", NAME_BACK, HOLD_TWO_LOOKUPS,
         (SIOCGIFNAME, "link set a0 name tmp0\nlink set b0 name a0"),
         (SIOCGIFFLAGS, "link set a0 name b0\nlink set tmp0 name a0")),
    *raced_both_ways("address moved to a dead link as its own came up",
                     b"192.0.2", MOVED_TO_DEAD, HOLD_FIRST_READ,
                     (None, "addr del 192.0.2.1/24 dev br0\n"
                            "addr add 192.0.2.1/24 dev d0\n"
                            "link set br0 up")),
    # br0 as when the address goes before it comes up; then, once it has
    # answered the confirmation that it is live, it goes down and takes
    # the address back: it was live without the address, then held it down.
    race("link down and the address back while a match is confirmed",
         b"192.0.2", GONE_THEN_UP, HOLD_READ_AND_CONFIRMATION,
         (READ, "addr del 192.0.2.1/24 dev br0\nlink set br0 up"),
         (ASK_ADDRESSES, "link set br0 down\naddr add 192.0.2.1/24 dev br0")),
    race("another link's notice before the answer about a dead one",
         b"203.0.113.", VETH + "\naddr add 203.0.113.9/24 dev v0",
         HOLD_CONFIRMING_SOCKET_AND_LINK_REQUEST,
         (OPEN_ROUTING_SOCKET, "link set v0 down"),
         (ASK_LINK, "link add x0 up type bridge")),
    # Seen live with the address by the poll, gone before it is confirmed:
    # no match, and the poll goes on (on a terminal, the marks show it).
    Fault("link gone before its match is confirmed", b"203.0.113.",
          STILL_WAITING, setup=VETH + "\naddr add 203.0.113.9/24 dev v0",
          sink="pty", end=signal.SIGINT,
          event=during_delays((None, "link del v0")),
          strace=HOLD_CONFIRMING_SOCKET),
    # A link that cannot be confirmed does not hide a live one after it:
    # found by the same poll.
    Fault("a first match that cannot be confirmed, a live one after it",
          b"203.0.113.", re.escape(WAITING + FOUND), setup=TWO_LIVE,
          event=during_delays((OPEN_ROUTING_SOCKET, "link set v0 down")),
          strace=HOLD_CONFIRMING_SOCKET),
    # A change that leaves the match's own link live (its MTU) while the
    # match is confirmed does not refuse it: found by the first poll.
    Fault("the match's own link's MTU changed while it is confirmed",
          b"192.0.2.", re.escape(WAITING + FOUND), setup=STEADY,
          event=during_delays((ASK_ADDRESSES, "link set v0 mtu 1400")),
          strace=HOLD_THIRD_REQUEST),
    # Notices about other links never reach the confirming socket's queue,
    # so a flood of them cannot overrun it and refuse the match.
    Fault("a flood of notices about another link while a match is confirmed",
          b"192.0.2.", re.escape(WAITING + FOUND), setup=STEADY,
          event=flood_while_held(30), strace=HOLD_LINK_REQUEST),
]

FAULTS += [
    # Kernel answers and process limits at their edges.
    Fault("a match confirmed beside 4,000 other addresses", b"198.51.100.5",
          re.escape(WAITING + FOUND), setup=many_addresses(),
          trace=confirmation_reads_its_link_alone),
    Fault("one free descriptor", b"127", re.escape(WAITING + FOUND),
          limits=("--nofile=4",)),
    # Less than the 32 KiB datagram buffer: it is static, not on the
    # stack; on a file and on a terminal, which each write reaches at once.
    Fault("24 KiB of stack", b"127", re.escape(WAITING + FOUND),
          limits=("--stack=24576",)),
    Fault("24 KiB of stack on a terminal", b"127",
          re.escape(WAITING + FOUND.replace(b"\n", b"\r\n")), sink="pty",
          limits=("--stack=24576",)),
    Fault("2,000 addresses that match on a link that is down", b"127.1.",
          WELL_FORMED, setup=dead_link_addresses(2000),
          event=add_at(2.5, "link set v0 up"), trace=one_link_lookup_per_poll),
]

# Where the order of a record's bytes matters: the kernel writes in its
# own, and qemu-user byte-swaps a netlink message for a program of the
# other order (s390x on an x86 machine) only when the whole of it fits the
# bytes received. Run by every cross build, s390x the big-endian one.
BYTE_ORDER = [
    # The link is asked for its flags alone: its whole netlink record, at
    # 41 KB, would not fit a datagram, and a poll that needed it would
    # never match. Under qemu-user for the other order the answer's header
    # comes unswapped, and is read in the order its type shows.
    Fault("address on a link with 300 alternative names (a 41 KB record)",
          b"203.0.113.", WITHIN_THREE_POLLS,
          setup=VETH + "\naddr add 203.0.113.20/24 dev v0\n" +
          alternative_names("v0", 300)),
    # Its notice is cut short, being longer than a datagram, but its header
    # says which link it is about: in either byte order.
    race("a link with a 41 KB record down while its match is confirmed",
         b"203.0.113.", VETH + "\naddr add 203.0.113.9/24 dev v0\n" +
         alternative_names("v0", 300), HOLD_THIRD_REQUEST,
         (ASK_ADDRESSES, "link set v0 down")),
    # Notices about the link whose index is the match's byte-swapped never
    # reach the confirming socket's queue either (the socket filter reads
    # the index in the order the type shows).
    Fault("a flood of notices about link 0x0a000000 while link 10's match "
          "is confirmed", b"192.0.2.", re.escape(WAITING + FOUND),
          setup=STEADY_SWAPPED, event=flood_while_held(SWAPPED),
          strace=HOLD_LINK_REQUEST),
]

# What the tool does with its time and its output.
ENDINGS = [
    # A pause that a signal's handler cuts short (EINTR, here injected into
    # its first ten calls) is taken up again: still a mark a second, not
    # ten at once.
    Fault("pause interrupted by a signal", b"203.0.113",
          re.escape(WAITING) + b"Zz{0,5}", sink="pty", end=signal.SIGINT,
          end_at=3.5, strace=INTERRUPTED_PAUSES),
    # A pause refused outright is waited out on the clock: still a mark a
    # second, and asleep, not spinning.
    Fault("pause refused (EPERM)", b"203.0.113", re.escape(WAITING) + b"Zz{0,3}",
          sink="pty", end=signal.SIGINT, end_at=3.5, strace=REFUSED_PAUSES,
          cpu=1.0),
    # Two calls refused, or one that says it slept at once: still at most
    # a mark a second, and asleep, for ten seconds.
    Fault("every read finds nothing and poll() is refused", b"203.0.113",
          TEN_SECONDS_OF_MARKS, sink="pty", end=signal.SIGINT,
          end_at=10, strace=NO_READ_NO_POLL, cpu=0.2),
    Fault("every read brings nothing at all", b"203.0.113",
          TEN_SECONDS_OF_MARKS, sink="pty", end=signal.SIGINT,
          end_at=10, strace=NOTHING_READ, cpu=0.2),
    Fault("poll() says at once that nothing came, and nothing did",
          b"203.0.113", TEN_SECONDS_OF_MARKS, sink="pty",
          end=signal.SIGINT, end_at=10, strace=POLL_AT_ONCE, cpu=0.2),
    Fault("forged answers from another process, all along",
          b"203.0.113.77", TEN_SECONDS_OF_MARKS, sink="pty",
          end=signal.SIGINT, end_at=10, event=forge, cpu=0.2),
    # A write that writes nothing (stdio would try it again forever) is
    # dropped: the wait goes on, asleep, and a match still ends with 0.
    Fault("every write writes nothing, on a terminal", b"203.0.113",
          NOTHING, sink="pty", end=signal.SIGINT, end_at=5,
          strace=("-e", "trace=write", "-e", "inject=write:retval=0"),
          cpu=0.2),
    Fault("every write writes nothing, a match", b"127", NOTHING,
          strace=("-e", "trace=write", "-e", "inject=write:retval=0")),
    Fault("the pause and poll() refused", b"203.0.113",
          re.escape(WAITING) + b"Zz{0,9}", sink="pty", end=signal.SIGINT,
          end_at=10, strace=NO_PAUSE_NO_POLL, cpu=0.2),
    Fault("the pause answered at once without sleeping", b"203.0.113",
          re.escape(WAITING) + b"Zz{0,9}", sink="pty", end=signal.SIGINT,
          end_at=10, strace=PAUSE_AT_ONCE, cpu=0.2),
    # Signals while waiting: default handling, the buffer is lost with it.
    Fault("SIGTERM while waiting", b"203.0.113", NOTHING, end=signal.SIGTERM),
    Fault("SIGHUP while waiting", b"203.0.113", NOTHING, end=signal.SIGHUP),
    # Writes that fail are not reported: a match still ends with 0.
    Fault("standard output closed", b"127", None, sink="closed"),
    Fault("standard output on /dev/full", b"127", None, sink="/dev/full"),
    Fault("pipe whose reader has gone", b"127", None, sink="reader gone"),
    Fault("standard output on /dev/null", b"127", None, sink="/dev/null"),
    Fault("standard output on a file", b"127",
          re.escape(WAITING + FOUND), sink="file"),
    Fault("standard output on a file that may not grow", b"127", NOTHING,
          sink="file", limits=("--fsize=0",)),
]


def cpu_seconds(pid):
    """The processor time that process pid has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class faults(NamespaceTest):
    """What a real machine can throw at the tool: it never crashes, never
    writes an error, and its exit status never lies."""

    TABLE = FAULTS

    def test_fault_table(self):
        for fault in self.TABLE:
            with self.subTest(fault.name):
                self.run_fault(fault)
            # Each row's namespace ends with it, and all it started.
            self.doCleanups()

    def run_fault(self, fault):
        if os.environ.get("NETABIDE_WITH_QEMU") == "1" and any(
                limit.startswith("--stack=") for limit in fault.limits):
            # The limit would bind qemu-user's own stack (about 24 KiB for
            # aarch64's), not the program's, which qemu sizes itself.
            self.skipTest("qemu-user gives the program a stack of its own, "
                          "whatever the limit")
        ns = Namespace(fault.setup, program=self.program)
        self.addCleanup(ns.close)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        path = os.path.join(tmp.name, "out")
        master = None
        if fault.sink == "pty":
            master, fd = pty.openpty()
            self.addCleanup(os.close, master)
        else:
            fd = open_sink(fault.sink, path)
        wrapper, env = [], None
        if fault.limits:
            wrapper += ["prlimit", *fault.limits, "--"]
        log = os.path.join(tmp.name, "trace")
        traced = fault.trace or fault.strace
        if traced:
            env = traced_env()
            wrapper += ["strace", "-f", "-qq", "--seccomp-bpf",
                        "-e", "trace=socket,bind,sendto,ioctl,recvmsg", *fault.strace,
                        "-o", log]
        proc = ns.start([fault.prefix], stdout=fd, wrapper=wrapper, env=env,
                        preexec=(close_stdout if fd is None
                                 else default_signals))
        if fd is not None and fd != subprocess.PIPE:
            os.close(fd)
        t0 = time.monotonic()
        # strace's tracee, where a row acts on it while it runs (a row
        # that only traces may have ended before it could be named).
        tool = proc.pid
        if traced and (fault.event or fault.end):
            tool = child_running(proc.pid)
        if fault.event:
            fault.event(ns, tool)
        if fault.end:
            time.sleep(max(0.0, fault.end_at - (time.monotonic() - t0)))
            self.assertIsNone(proc.poll(), "ended without a match")
            if fault.cpu is not None:
                self.assertLessEqual(cpu_seconds(tool), fault.cpu)
            # strace passes the death on as its own.
            os.kill(tool, fault.end)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, -fault.end if fault.end else 0)
        self.assertEqual(err, b"")
        if fault.trace:
            with open(log) as f:
                fault.trace(self, f.read(), out)
        if fault.sink == "pty":
            out = read_pty(master)
        elif fault.sink == "file":
            with open(path, "rb") as f:
                out = f.read()
        if fault.out is not None:
            self.assertIsNotNone(re.fullmatch(fault.out, out),
                                 f"{len(out)} bytes: {out[:300]}")


class prefixes(faults):
    """The same, for prefixes no address can match."""

    TABLE = PREFIXES


class endings(faults):
    """The same, for the pause, the signals that end the tool and the
    output it writes to."""

    TABLE = ENDINGS


class byte_order(faults):
    """The same, for records the kernel writes in its own byte order, which
    qemu-user swaps for a program of the other order only when whole."""

    TABLE = BYTE_ORDER


class races(faults):
    """The same, for the network changed while a poll looks or confirms a
    match: a match only from a moment at which a live link held it."""

    TABLE = RACES


REFUSED_OPTIONS = ("-e", "trace=setsockopt",
                   "-e", "inject=setsockopt:error=EPERM")


# Another link changing, one row per way: (name, CHURN's mode, its rate, the
# options of an strace that the tool runs under, or None).
CHURNS = [
    ("another link's address, 1,000 times a second", "address", 1000, None,
     30),
    ("another link's address, as fast as one process can", "address", 0,
     None, 30),
    ("another link down and up, as fast as one process can", "link", 0, None,
     30),
    # Notices that show the match's own link still live do not make its
    # confirmation doubt it.
    ("the match's own link's MTU, as fast as one process can", "mtu", 0,
     None, 10),
    # Where the socket options are refused (a seccomp filter), every
    # notice and the whole dump are read, and sorted here.
    ("another link's address, 1,000 times a second, socket options refused",
     "address", 1000, REFUSED_OPTIONS, 30),
    ("another link down and up, 1,000 times a second, socket options refused",
     "link", 1000, REFUSED_OPTIONS, 30),
    # Linux before 4.20 dumps every address even where the notices are
    # filtered (the second option of each confirmation refused).
    ("another link's address, 1,000 times a second, dump not narrowed",
     "address", 1000, NOT_NARROWED, 30),
]


class churn(NamespaceTest):
    """A match that a live link holds the whole time is found within the
    first three polls, however fast other links change beside 20,000
    unrelated addresses, or its own link's MTU: in each of 20 runs in a
    row."""

    RUNS = 20

    def test_steady_match_while_another_link_changes(self):
        ns = self.namespace("\n".join([LOOPBACK, STEADY,
                                        *loopback_range(20000, "lo")]))
        for name, mode, rate, strace, index in CHURNS:
            with self.subTest(name):
                churner = start_churn(ns, mode, index, rate)
                try:
                    for run in range(self.RUNS):
                        self.run_once(ns, strace, f"run {run + 1}")
                finally:
                    churner.kill()
                    churner.wait()

    def run_once(self, ns, strace, run):
        wrapper = (["strace", "-f", "-qq", "-o", "/dev/null", "--seccomp-bpf",
                    *strace] if strace else [])
        proc = ns.start([b"192.0.2."], wrapper=wrapper, env=traced_env())
        try:
            out, err = proc.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            # strace, killed, would leave the tool running: end it all.
            kill_all_in(ns.holder.pid)
            out, err = proc.communicate()
        self.assertEqual((proc.returncode, err), (0, b""), f"{run}: {out}")
        self.assertIsNotNone(re.fullmatch(WITHIN_THREE_POLLS, out),
                             f"{run}: {out}")
