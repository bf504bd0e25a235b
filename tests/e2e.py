#!/usr/bin/env python3
"""End-to-end tests of the netabide binary against real kernel addresses.

usage: e2e.py NETABIDE_BINARY GROUP

Every test makes its own private network namespace (it starts with only a
downed loopback) and puts documentation-range addresses on veth pairs, or
loopback addresses on lo, inside it; the machine's own interfaces are never
touched and nothing is sent.

The group "wine" takes a Windows executable instead, 32- or 64-bit, and
runs it under the Wine loader of its kind. Where the kernel runs no 32-bit
x86 code (or NETABIDE_WINE32=emulated asks for it), the 32-bit Wine runs
under qemu-user, in a Debian tree that the pseudo-group "wine32-tree" makes
once and keeps outside the source tree.

Exits with 77, which CTest reports as skipped, when this machine cannot make
network namespaces (no root, say) or, for "wine", has no Wine or no route
to run the 32-bit one. With NETABIDE_E2E_REQUIRED set, as CI sets it, that
is a failure instead.
"""

import glob
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SOURCES, NoTree, cached_debian_tree,  # noqa: E402
                     cannot_run, in_tree, run_group)

BIN = ""
WINE = "/usr/lib/wine/wine64"  # or wine, for a 32-bit executable
WINEARCH = "win64"
WINESERVER = "/usr/lib/wine/wineserver"
WINE_HOSTNAME = "netabide-wine"
EMULATED = False  # the 32-bit Wine runs under qemu-user (see main)
WAITING = b"Waiting for matching ip address... "
FOUND = b"\nAddress found, continuing...\n"


def usage_text(exe):
    """The usage text of the executable named exe, as it writes it on
    Linux; its last line names the version the build was made from."""
    version = os.environb.get(b"NETABIDE_VERSION", b"(NETABIDE_VERSION unset)")
    return (
        b"Usage:  netabide [prefix]\n"
        b"        where [prefix] is the ip address or partial ip address that you\n"
        b"        are waiting to recieve.  For instance:  'netabide 192.168'  will\n"
        b"        pause and wait until the machine joins a network starting in 192.168.\n"
        b"\n"
        b"        This uses a string match.  '192.16' would match both '192.168.a.b' and \n"
        b"        '192.16.a.b'.  The program knows nothing of subnets and octets.\n"
        b"\n"
        b"(" + exe + b" " + version +
        b": updates are published with the project's releases)\n")


LOOPBACK = "link set lo up"
# v0 holds the address; a veth end is running only while its peer is up.
VETH = "link add v0 type veth peer name v1\nlink set v1 up\nlink set v0 up"
VETH_V0_DOWN = "link add v0 type veth peer name v1\nlink set v1 up"
VETH_V1_DOWN = "link add v0 type veth peer name v1\nlink set v0 up"
# UP and LOWER_UP, but dormant (not RUNNING) until its supplicant says so.
VETH_DORMANT = ("link add v0 type veth peer name v1\nlink set v1 up\n"
                "link set v0 mode dormant\nlink set v0 up")
# A bridge has a carrier until its last port leaves; it has none after.
BRIDGE = "link add br0 type bridge\nlink set br0 up"
BRIDGE_EMPTIED = BRIDGE + ("\nlink add v0 type veth peer name v1\n"
                           "link set v1 up\nlink set v0 master br0\n"
                           "link set v0 up\nlink set v0 nomaster")


def default_signals():
    # The runner may have inherited SIGINT ignored (a background job) and
    # Python ignores SIGPIPE; the tool must meet what a shell gives it.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(sig, signal.SIG_DFL)


# Run by the holder of a namespace before it reports ready: $1 is the host
# name to set, $2 a directory whose files are laid over /etc ("" for none).
HOLDER = """set -e
[ -z "$1" ] || printf %s "$1" > /proc/sys/kernel/hostname
[ -z "$2" ] || mount -t overlay overlay -o "lowerdir=$2:/etc" /etc
echo ready
exec sleep 600"""


class Namespace:
    """A private network namespace that lives as long as its holder; with a
    host name, also a private host name (UTS namespace); with etc, a private
    view of /etc with etc's files laid over it (mount namespace)."""

    env = None  # the tool's environment: this process's own

    def __init__(self, setup="", hostname="", etc=""):
        self.started = []
        self.kinds = ["-n"] + (["-u"] if hostname else []) + \
            (["-m"] if etc else [])
        self.holder = subprocess.Popen(
            ["unshare", *self.kinds, "sh", "-c", HOLDER, "sh", hostname, etc],
            stdout=subprocess.PIPE)
        # Entering a mount namespace also moves to its root; -r -w keep the
        # holder's root and directory, which are ours (in a chroot, say).
        if etc:
            self.kinds += ["-r", "-w"]
        try:
            ready = self.holder.stdout.readline()
            own = os.stat("/proc/self/ns/net").st_ino
            # Never let ip loose on the machine's own interfaces.
            if ready != b"ready\n" or \
                    os.stat(f"/proc/{self.holder.pid}/ns/net").st_ino == own:
                raise RuntimeError("no private network namespace")
            if setup:
                self.ip(setup)
        except BaseException:
            self.close()
            raise

    def enter(self, argv):
        return ["nsenter", "-t", str(self.holder.pid), *self.kinds, "--",
                *argv]

    def ip(self, batch):
        subprocess.run(self.enter(["ip", "-batch", "-"]),
                       input=batch.encode(), check=True)

    def command(self, args):
        return [BIN, *args]

    def wait_for_state(self, link, state, timeout=5.0):
        """Waits until ip shows the link in state (UP, DOWN...)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            shown = subprocess.run(
                self.enter(["ip", "-o", "link", "show", "dev", link]),
                capture_output=True, check=True).stdout
            if f" state {state} ".encode() in shown:
                return
            time.sleep(0.05)
        raise RuntimeError(f"{link} never reached state {state}")

    def start(self, args, wrapper=(), **kw):
        """Starts the tool with args, under wrapper (valgrind, say)."""
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("env", self.env)
        return self.spawn([*wrapper, *self.command(args)],
                          preexec_fn=kw.pop("preexec", default_signals), **kw)

    def spawn(self, argv, **kw):
        """Starts argv in the namespace; close() ends it if it still runs."""
        proc = subprocess.Popen(self.enter(argv), **kw)
        self.started.append(proc)
        return proc

    def close(self):
        # A failed assertion must not leave a tool waiting forever, nor
        # what a wrapper that was killed leaves behind (strace lets its
        # tracee run on): everything in the namespace ends with it.
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        kill_all_in(self.holder.pid)
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()


def kill_all_in(holder):
    """Kills every process but holder in holder's network namespace."""
    try:
        net = os.stat(f"/proc/{holder}/ns/net").st_ino
    except OSError:
        return
    for ns in glob.glob("/proc/[0-9]*/ns/net"):
        pid = int(ns.split("/")[2])
        try:
            if pid != holder and os.stat(ns).st_ino == net:
                os.kill(pid, signal.SIGKILL)
        except OSError:
            pass  # gone already


class NamespaceTest(unittest.TestCase):
    def namespace(self, setup=""):
        ns = Namespace(setup)
        self.addCleanup(ns.close)
        return ns


class usage(NamespaceTest):
    def test_no_socket_is_touched_without_a_prefix(self):
        ns = self.namespace(LOOPBACK)
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "trace")
            trace = ["strace", "-f", "-qq", "-e", "trace=%network", "-o", log]
            for args, expect_socket in (([], False), (["127"], True)):
                with self.subTest(args=args):
                    run = subprocess.run(ns.enter([*trace, BIN, *args]),
                                         capture_output=True,
                                         env=traced_env())
                    self.assertEqual(run.returncode, 0 if args else 1)
                    with open(log) as f:
                        calls = f.read()
                    # With a prefix the poll shows up, so the trace works.
                    self.assertEqual("socket(" in calls, expect_socket, calls)


class first_poll(NamespaceTest):
    """A prefix that matches at once: no pause, no mark."""

    cases = [
        ("loopback", LOOPBACK, ["127"]),
        ("empty prefix", LOOPBACK, [""]),
        ("extra arguments ignored", LOOPBACK, ["127", "203.0.113", "--help"]),
        ("whole address matches a longer one",
         VETH + "\naddr add 203.0.113.10/24 dev v0", ["203.0.113.1"]),
        ("string match across octets",
         VETH + "\naddr add 198.51.100.7/24 dev v0", ["198.51.10"]),
        ("bridge that never had a port (state UNKNOWN)",
         BRIDGE + "\naddr add 203.0.113.1/24 dev br0", ["203.0.113."]),
    ]

    def test_waiting_line_then_final_message(self):
        for name, setup, args in self.cases:
            with self.subTest(name):
                ns = self.namespace(setup)
                t0 = time.monotonic()
                proc = ns.start(args)
                out, err = proc.communicate(timeout=10)
                elapsed = time.monotonic() - t0
                self.assertEqual(out, WAITING + FOUND)
                self.assertEqual(err, b"")
                self.assertEqual(proc.returncode, 0)
                self.assertLess(elapsed, 0.9)


class keeps_waiting(NamespaceTest):
    """No address counts: the tool waits until interrupted, and what it has
    buffered for the pipe is lost with it."""

    cases = [
        ("no address matches", LOOPBACK, ["203.0.113"]),
        ("prefix longer than the address text", LOOPBACK, ["127.0.0.10"]),
        ("only the first argument counts", LOOPBACK, ["203.0.113", "127"]),
        ("prefix with letters", LOOPBACK, ["localhost"]),
        ("empty prefix without any address", "", [""]),
        ("address on an interface that is down",
         VETH_V0_DOWN + "\naddr add 203.0.113.5/24 dev v0", ["203.0.113.5"]),
        ("address on an interface that is up but not running",
         VETH_V1_DOWN + "\naddr add 203.0.113.5/24 dev v0", ["203.0.113.5"]),
        ("dormant interface, UP and LOWER_UP but not running",
         VETH_DORMANT + "\naddr add 203.0.113.5/24 dev v0", ["203.0.113.5"]),
        # The kernel marks a link no longer running up to a second after
        # it loses its carrier: the tool starts once it has.
        ("bridge whose last port has left",
         BRIDGE_EMPTIED + "\naddr add 203.0.113.1/24 dev br0", ["203.0.113."],
         ("br0", "DOWN")),
    ]

    def test_sigint_ends_it_without_output(self):
        for name, setup, args, *settled in self.cases:
            with self.subTest(name):
                ns = self.namespace(setup)
                for link, state in settled:
                    ns.wait_for_state(link, state)
                proc = ns.start(args)
                time.sleep(1.5)
                self.assertIsNone(proc.poll(), "ended without a match")
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, -signal.SIGINT)
                self.assertEqual(out, b"")
                self.assertEqual(err, b"")


class appears_later(NamespaceTest):
    """An address that starts counting 1.5 s into the wait, halfway between
    the polls at 1 s and 2 s: it is seen by the poll at 2 s, whose mark and
    pause still come before the final message."""

    cases = [
        ("address added", VETH, "addr add 203.0.113.20/24 dev v0"),
        ("interface comes up",
         VETH_V0_DOWN + "\naddr add 203.0.113.20/24 dev v0",
         "link set v0 up"),
        ("peer comes up, so the interface runs",
         VETH_V1_DOWN + "\naddr add 203.0.113.20/24 dev v0",
         "link set v1 up"),
        ("dormant interface set running by its supplicant",
         VETH_DORMANT + "\naddr add 203.0.113.20/24 dev v0",
         "link set v0 state up"),
    ]

    def test_found_at_the_next_poll(self):
        for name, setup, change in self.cases:
            with self.subTest(name):
                ns = self.namespace(setup)
                t0 = time.monotonic()
                proc = ns.start(["203.0.113.2"])
                time.sleep(1.5 - (time.monotonic() - t0))
                ns.ip(change)
                out, err = proc.communicate(timeout=10)
                elapsed = time.monotonic() - t0
                self.assertEqual(out, WAITING + b"Zzz" + FOUND)
                self.assertEqual(err, b"")
                self.assertEqual(proc.returncode, 0)
                self.assertGreater(elapsed, 2.5)
                self.assertLess(elapsed, 4.5)


class terminal(NamespaceTest):
    def test_each_mark_shows_as_it_is_written(self):
        ns = self.namespace(LOOPBACK)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        t0 = time.monotonic()
        proc = ns.start(["203.0.113"], stdout=slave)
        os.close(slave)
        seen = b""
        marks = []  # (seconds since start, mark)
        while time.monotonic() - t0 < 2.6:
            if select.select([master], [], [], 0.05)[0]:
                chunk = os.read(master, 1024)
                now = time.monotonic() - t0
                marks += [(now, chr(b)) for b in chunk if b in b"Zz"]
                seen += chunk
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=10)
        self.assertEqual(seen, WAITING + b"Zzz")
        self.assertEqual("".join(m for _, m in marks), "Zzz")
        # Z straight after the waiting line, then one z a second.
        for (when, _), due in zip(marks, (0.0, 1.0, 2.0)):
            self.assertLess(abs(when - due), 0.45, marks)
        self.assertEqual(proc.returncode, -signal.SIGINT)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()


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


# Sends the tool's routing socket, as fast as it can, a forged answer that
# lists 203.0.113.77 on lo: a process that is not the kernel must not be
# able to make the tool see an address. Says "landed" once one is queued.
FORGER = """
import socket, struct, sys
pid = int(sys.argv[1])
addr = struct.pack("HH", 8, 2) + socket.inet_aton("203.0.113.77")
body = struct.pack("BBBBI", socket.AF_INET, 24, 0, 0, 1) + addr
msg = struct.pack("IHHII", 16 + len(body), 20, 2, 1, pid) + body
s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0)
landed = False
while True:
    try:
        s.sendto(msg, (pid, 0))
    except OSError:
        continue  # no socket bound to that port between two polls
    if not landed:
        print("landed", flush=True)
        landed = True
"""
# The first poll waits 2 s before it reads its socket, so forged answers
# queue up behind the kernel's in every run, not only when the forger
# happens to hit the microseconds a poll's socket exists.
HOLD_FIRST_READ = ("-e", "inject=recvmsg:delay_enter=2000000:when=1")


def forge(ns, pid):
    forger = ns.spawn([sys.executable, "-c", FORGER, str(pid)],
                      stdout=subprocess.PIPE)
    if forger.stdout.readline() != b"landed\n":
        raise RuntimeError("the forger never reached the tool's socket")
    forger.stdout.close()


def add_at(seconds, batch):
    def event(ns, pid):
        time.sleep(seconds)
        ns.ip(batch)
    return event


# The first link lookup (its name, by index) returns 2 s late; meanwhile
# a0, which holds the address and is down, is renamed, and b0, up and
# running, takes its name. The flags then read by name are b0's.
RENAMED = ("link add a0 type veth peer name a1\n"
           "link add b0 type veth peer name b1\n"
           "link set b1 up\nlink set b0 up\n"
           "addr add 203.0.113.9/24 dev a0")
HOLD_FIRST_LOOKUP = ("-e", "inject=ioctl:delay_exit=2000000:when=1")


def rename_during_lookup(ns, pid):
    wait_for_state(pid, lambda state: state == "t", steady=0.2)
    ns.ip("link set a0 name tmp0\nlink set b0 name a0")
    # Once the lookup has returned, a tool fooled by the swap ends at once.
    wait_for_state(pid, lambda state: state != "t")
    time.sleep(0.5)


def wait_for_state(pid, wanted, steady=0.0, timeout=10.0):
    """Waits until process pid's state letter (as /proc shows it) has been
    what wanted accepts for steady seconds, or until the process has gone
    (the test's own checks then say what it did)."""
    deadline = time.monotonic() + timeout
    since = None
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except FileNotFoundError:
            return
        now = time.monotonic()
        if not wanted(state):
            since = None
        elif since is None:
            since = now
        if since is not None and now - since >= steady:
            return
        time.sleep(0.02)
    raise RuntimeError(f"process {pid} never reached the state awaited")


def alternative_names(link, count):
    """count alternative names of 124 characters for link: with them, the
    kernel's record of the link takes about 41 KB, more than one datagram."""
    return "\n".join(f"link property add dev {link} altname {i:03d}" + "a" * 121
                      for i in range(count))


def dead_link_addresses(count):
    """count loopback-range addresses, 127.1.x.y, on v0, which is down."""
    return "\n".join([LOOPBACK, VETH_V0_DOWN] + [
        f"addr add 127.1.{i // 250}.{i % 250 + 1}/32 dev v0"
        for i in range(count)])


def one_link_lookup_per_poll(test, calls, out):
    """Each poll opens one socket, and asks about the one link that holds
    matching addresses (down until the last poll) at most once, whatever
    the number of its addresses."""
    polls = out.count(b"Z") + out.count(b"z") + 1
    sockets = len(re.findall(r"^\d+ +socket\(", calls, re.M))
    lookups = len(re.findall(r"^\d+ +ioctl\(\d+, SIOCGIFFLAGS", calls, re.M))
    test.assertGreaterEqual(polls, 3, out)
    test.assertLessEqual(sockets + lookups, 2 * polls, calls[-2000:])


HOSTNAME_64 = "h" * 20 + "-longest-host-name-linux-allows-" + "x" * 12
# Whole outputs, as regexes. After a match: the waiting line, the marks, the
# final message, nothing else.
WELL_FORMED = re.escape(WAITING) + b"(Zz*)?" + re.escape(FOUND)
# On a terminal, while waiting: the waiting line and the marks.
STILL_WAITING = re.escape(WAITING) + b"Zz+"
NOTHING = b""


class Fault:
    """One row of the fault table.

    sink: where standard output goes: "pipe", "pty", "file", "closed",
    "/dev/full", "/dev/null" or "reader gone". event: run while the tool
    waits, given the namespace and the tool's process id. end: a signal sent 2.5 s in, which must end the tool by default
    handling; or None, and then the tool must end by itself with 0. out: a
    regex that the whole of what a pipe, pty or file receives must match.
    limits: prlimit options the tool starts under. trace: a check of the
    tool's socket and ioctl calls, given the strace log and the output.
    strace: options for an strace that the tool runs under (to delay a
    call, say).
    """

    def __init__(self, name, prefix, out, setup=LOOPBACK, sink="pipe",
                 end=None, event=None, hostname="", limits=(), trace=None,
                 strace=()):
        self.name, self.prefix, self.out = name, prefix, out
        self.setup, self.sink, self.end = setup, sink, end
        self.event, self.hostname = event, hostname
        self.limits, self.trace = limits, trace
        self.strace = strace


FAULTS = [
    # Hostile prefixes: waited on quietly, never matched, never crashed.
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
    # The machine itself.
    Fault("no network at all, loopback down", b"127", STILL_WAITING,
          setup="", sink="pty", end=signal.SIGINT),
    Fault("address flapping every 100 ms", b"203.0.113.7", WELL_FORMED,
          setup=VETH, event=flap),
    Fault("100 veth pairs and 4,000 addresses", b"203.0.113.254",
          # Added 2.5 s in, seen by the poll at 3 s: still one a second.
          re.escape(WAITING + b"Zzzz" + FOUND),
          setup=many_addresses(),
          event=add_at(2.5, "addr add 203.0.113.254/32 dev v99")),
    Fault("host name of 64 bytes, the longest Linux allows", b"127",
          re.escape(WAITING + FOUND), hostname=HOSTNAME_64),
    Fault("forged answers from another process", b"203.0.113.77",
          NOTHING, end=signal.SIGINT, event=forge, strace=HOLD_FIRST_READ),
    Fault("link renamed and its name taken during a lookup", b"203.0.113.",
          NOTHING, setup=RENAMED, end=signal.SIGINT,
          event=rename_during_lookup, strace=HOLD_FIRST_LOOKUP),
    # Kernel answers and process limits at their edges.
    # The link is asked for its flags alone: its whole netlink record, at
    # 41 KB, would not fit a datagram, and a poll that needed it would
    # never match.
    Fault("address on a link with 300 alternative names (a 41 KB record)",
          b"203.0.113.", re.escape(WAITING + FOUND),
          setup=VETH + "\naddr add 203.0.113.20/24 dev v0\n" +
          alternative_names("v0", 300)),
    Fault("one free descriptor", b"127", re.escape(WAITING + FOUND),
          limits=("--nofile=4",)),
    Fault("64 KiB of stack", b"127", re.escape(WAITING + FOUND),
          limits=("--stack=65536",)),
    Fault("2,000 addresses that match on a link that is down", b"127.1.",
          WELL_FORMED, setup=dead_link_addresses(2000),
          event=add_at(2.5, "link set v0 up"), trace=one_link_lookup_per_poll),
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
]


class faults(NamespaceTest):
    """What a real machine can throw at the tool: it never crashes, never
    writes an error, and its exit status never lies."""

    def test_fault_table(self):
        for fault in FAULTS:
            with self.subTest(fault.name):
                self.run_fault(fault)
            # Each row's namespace ends with it, and all it started.
            self.doCleanups()

    def run_fault(self, fault):
        ns = Namespace(fault.setup, hostname=fault.hostname)
        self.addCleanup(ns.close)
        if fault.hostname:
            name = subprocess.run(
                ns.enter(["cat", "/proc/sys/kernel/hostname"]),
                capture_output=True, check=True).stdout
            self.assertEqual(name, fault.hostname.encode() + b"\n")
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
                        "-e", "trace=socket,ioctl,recvmsg", *fault.strace,
                        "-o", log]
        proc = ns.start([fault.prefix], stdout=fd, wrapper=wrapper, env=env,
                        preexec=(close_stdout if fd is None
                                 else default_signals))
        if fd is not None and fd != subprocess.PIPE:
            os.close(fd)
        t0 = time.monotonic()
        tool = child_running(proc.pid) if traced else proc.pid
        if fault.event:
            fault.event(ns, tool)
        if fault.end:
            time.sleep(max(0.0, 2.5 - (time.monotonic() - t0)))
            self.assertIsNone(proc.poll(), "ended without a match")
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
            self.assertIsNotNone(re.fullmatch(fault.out, out), out)


EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                        "examples")


class Init:
    """One row of the table of signals to the tool as the first process of
    a PID namespace (a container's init).

    sig: the signal sent 1.5 s into the wait. ends: whether it must end the
    tool, within a second, with 128 + sig; otherwise the tool must go on
    waiting, and the other signal in stop then ends it so. run: how the
    caller starts the tool, a shell command in which "$@" stands for the
    tool and its prefix ("exec "$@"" by default).
    """

    def __init__(self, sig, ends, run='exec "$@"', name=None):
        self.sig, self.ends, self.run = sig, ends, run
        self.name = name or signal_name(sig)
        self.stop = signal.SIGINT if sig == signal.SIGTERM else \
            signal.SIGTERM


def signal_name(sig):
    if sig == signal.SIGRTMAX:
        return "SIGRTMAX"
    if signal.SIGRTMIN < sig < signal.SIGRTMAX:
        return f"SIGRTMIN+{sig - signal.SIGRTMIN}"
    return signal.Signals(sig).name


# The signals whose default action ends a process, so that whatever stop
# signal a runtime is set to send ends the tool as it would elsewhere;
# without the handler the kernel drops them all.
ENDING = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1,
          signal.SIGUSR2, signal.SIGALRM, signal.SIGTERM, signal.SIGVTALRM,
          signal.SIGPROF, signal.SIGXCPU, signal.SIGXFSZ, signal.SIGSTKFLT,
          signal.SIGIO, signal.SIGPWR, signal.SIGRTMIN,
          signal.SIGRTMIN + 3, signal.SIGRTMAX]
ENTRYPOINT = os.path.join(EXAMPLES, "entrypoint.sh")

INITS = [
    *[Init(sig, True) for sig in ENDING],
    # Signals that end nothing elsewhere end nothing here.
    Init(signal.SIGPIPE, False),
    Init(signal.SIGWINCH, False),
    Init(signal.SIGCHLD, False),
    # What the caller set to be ignored stays ignored, as anywhere else.
    Init(signal.SIGHUP, False, 'exec nohup "$@"', name="SIGHUP under nohup"),
    *[Init(sig, False, f"trap '' {sig.name[3:]}; exec \"$@\"",
           name=f"{sig.name} ignored by the caller")
      for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGUSR1)],
    # The example entrypoint, a shell that waits for the tool and is the
    # namespace's first process itself: a runtime's stop ends it at once.
    *[Init(sig, True, f'exec sh {ENTRYPOINT} "$@"',
           name=f"{sig.name} to examples/entrypoint.sh")
      for sig in (signal.SIGTERM, signal.SIGINT)],
]


class init(NamespaceTest):
    """The tool as a container's first process, where the kernel drops
    every signal that the process leaves at its default action. All rows
    run side by side, each in a PID namespace of its own."""

    def test_signal_table(self):
        ns = self.namespace(LOOPBACK)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        # The example entrypoint finds the tool on the PATH.
        os.symlink(BIN, os.path.join(tmp.name, "netabide"))
        env = dict(os.environ, PATH=tmp.name + ":" + os.environ["PATH"])
        # qemu-user keeps the first real-time signals for itself and
        # passes each other one on as another number.
        emulated = os.environ.get("NETABIDE_WITH_QEMU") == "1"
        rows = []
        for row in INITS:
            if emulated and row.sig >= signal.SIGRTMIN:
                with self.subTest(row.name):
                    self.skipTest("qemu-user renumbers real-time signals")
            else:
                rows.append(row)
        t0 = time.monotonic()
        runs = []
        for row in rows:
            proc = ns.spawn(["unshare", "-p", "-f", "--kill-child", "sh",
                             "-c", row.run, "sh", BIN, "198.51.100."],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env,
                            preexec_fn=default_signals)
            runs.append((row, proc, only_child(proc.pid)))
        time.sleep(max(0.0, 1.5 - (time.monotonic() - t0)))
        for row, proc, first in runs:
            self.assertIsNone(proc.poll(), f"{row.name}: ended by itself")
            os.kill(first, row.sig)
        time.sleep(1.0)
        ended = [proc.poll() is not None for _, proc, _ in runs]
        for (row, proc, first), gone in zip(runs, ended):
            with self.subTest(row.name):
                if row.ends:
                    self.assertTrue(gone, "it did not end within 1 s")
                    self.assert_ended(proc, 128 + row.sig)
                else:
                    self.assertFalse(gone, "it ended")
                    os.kill(first, row.stop)
                    self.assert_ended(proc, 128 + row.stop)

    def assert_ended(self, proc, status):
        out, err = proc.communicate(timeout=5)
        self.assertEqual(proc.returncode, status)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"")


class memcheck(NamespaceTest):
    """The real binary under valgrind, waiting through polls until an
    address appears: no error, no leak, and the heap in use at exit does not
    grow with the number of polls (a few bytes a poll are megabytes a week).
    """

    def test_no_errors_and_no_growth_with_polls(self):
        # Both waits run side by side; the long one takes about 30 s.
        runs = [self.start_run(seconds) for seconds in (1.5, 28.5)]
        in_use = []
        for ns, proc, log, seconds in runs:
            time.sleep(max(0.0, seconds - (time.monotonic() - ns.t0)))
            ns.ip("addr add 203.0.113.20/24 dev v0")
            out, err = proc.communicate(timeout=120)
            with open(log) as f:
                report = f.read()
            self.assertEqual(proc.returncode, 0, report)
            self.assertIsNotNone(re.fullmatch(WELL_FORMED, out), out)
            polls = out.count(b"z") + out.count(b"Z") + 1
            self.assertRegex(report, r"ERROR SUMMARY: 0 errors")
            for kind in ("definitely", "indirectly"):
                self.assertNotRegex(report, kind + r" lost: [1-9]")
            heap = re.search(r"in use at exit: ([\d,]+) bytes in ([\d,]+) "
                             r"blocks", report)
            self.assertIsNotNone(heap, report)
            in_use.append((polls, heap.group(1, 2)))
        (few, at_few), (many, at_many) = in_use
        self.assertLessEqual(few, 5)
        self.assertGreaterEqual(many, 25)
        self.assertEqual(at_few, at_many, in_use)

    def start_run(self, seconds):
        ns = self.namespace(VETH)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        log = os.path.join(tmp.name, "valgrind.log")
        ns.t0 = time.monotonic()
        proc = ns.start(["203.0.113.2"], wrapper=[
            "valgrind", "--leak-check=full", "--show-leak-kinds=all",
            "--errors-for-leak-kinds=definite,indirect",
            "--error-exitcode=99", f"--log-file={log}"])
        return ns, proc, log, seconds


class syscalls(NamespaceTest):
    """Once started, the tool reads no file and asks no name service: its
    only socket is the kernel's routing socket."""

    def test_no_file_and_only_the_routing_socket(self):
        ns = self.namespace(VETH)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        log = os.path.join(tmp.name, "trace")
        t0 = time.monotonic()
        proc = ns.start(["203.0.113.2"], env=traced_env(), wrapper=[
            "strace", "-f", "-qq", "-o", log,
            "-e", "trace=%file,%network,%desc"])
        time.sleep(1.5 - (time.monotonic() - t0))
        ns.ip("addr add 203.0.113.20/24 dev v0")
        out = proc.communicate(timeout=30)[0]
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out, WAITING + b"Zzz" + FOUND)
        with open(log) as f:
            calls = [line.split(None, 1)[1] for line in f]
        first_poll = next(i for i, c in enumerate(calls)
                          if c.startswith("socket("))
        sockets = [c for c in calls if c.startswith("socket(")]
        # Four polls, each with one routing socket and nothing else.
        self.assertGreaterEqual(len(sockets), 4, sockets)
        for call in sockets:
            self.assertRegex(call, r"^socket\(AF_NETLINK, [^,]*, "
                             r"NETLINK_ROUTE\)")
        opened = [c for c in calls[first_poll:]
                  if re.match(r"(open|openat|stat|newfstatat|access|"
                              r"readlink|execve)\(.*\"", c)
                  and not re.match(r"newfstatat\(\d+, \"\"", c)]
        self.assertEqual(opened, [])
        for name in ("/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf",
                     "/etc/host.conf", "/etc/gai.conf"):
            self.assertNotIn(name, "".join(calls))
        self.assertFalse([c for c in calls if c.startswith("connect(")])


def only_child(pid, timeout=10.0):
    """The one child of process pid (unshare's or strace's, the tool), once
    it has been started."""
    deadline = time.monotonic() + timeout
    while True:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
        if len(children) > 1 or time.monotonic() > deadline:
            raise RuntimeError(f"process {pid} has children {children}")
        if children:
            return int(children[0])
        time.sleep(0.01)


def child_running(pid, timeout=10.0):
    """The child of process pid that runs a program of its own (the tool,
    or the qemu-user that runs it), once it does: strace, say, also starts
    short-lived children of its own, forks that never run another program,
    to learn what the kernel can do."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        # Read each time: the process may still be about to run strace.
        parent = os.readlink(f"/proc/{pid}/exe")
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
        for child in children:
            try:
                if os.readlink(f"/proc/{child}/exe") != parent:
                    return int(child)
            except OSError:
                pass  # gone already
        time.sleep(0.01)
    raise RuntimeError(f"process {pid} started no other program")


def read_pty(master):
    """What a terminal has been given, once its writer has gone."""
    return b"".join(chunk for _, chunk in read_for(master, 5.0))


def open_sink(name, path):
    """The standard output for one case, or None for a closed one."""
    if name == "pipe":
        return subprocess.PIPE
    if name == "closed":
        return None
    if name == "reader gone":
        r, w = os.pipe()
        os.close(r)
        return w
    return os.open(path if name == "file" else name,
                   os.O_WRONLY | os.O_CREAT | os.O_TRUNC)


def close_stdout():
    default_signals()
    os.close(1)


class WineNamespace(Namespace):
    """Runs the Windows build under Wine with a wineserver of its own.

    Wine answers address queries from helper processes that live as long as
    the prefix's wineserver, in the namespace the server started in. So the
    first Wine program started here starts a server here, and close() ends
    it: the next namespace's programs must not ask this one's helpers.

    Wine lists the addresses of the network adapters for the host name but
    leaves loopback out; with no other address it asks the Unix resolver,
    that is /etc/hosts, where Windows would answer 127.0.0.1 itself. So each
    namespace has its own host name and a hosts file like a stock Debian
    machine's, and the answer does not depend on the machine's own.
    """

    def __init__(self, prefix, etc, setup=""):
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEARCH=WINEARCH,
                        WINEDEBUG="-all",
                        # No Mono or Gecko: nothing to download, no dialogs.
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        stop_wineserver(self.env)
        super().__init__(setup, hostname=WINE_HOSTNAME, etc=etc)

    def command(self, args):
        return [WINE, BIN, *args]

    def close(self):
        # The wineserver must write the prefix out before the namespace
        # ends (and kills it).
        try:
            stop_wineserver(self.env)
        finally:
            super().close()


# Where the kernel runs no 32-bit x86 code, the 32-bit executable runs
# under Debian's 32-bit Wine, itself run by qemu-user: in a Debian tree made
# once and kept outside the source tree, that holds wine, wine32:i386,
# wine64 and iproute2, and a qemu-user from bookworm-backports (bookworm's
# 7.2 cannot start Wine), unpacked in /opt/qemu-user.
WINE32_TREE = os.environ.get("NETABIDE_WINE32_CACHE",
                             "/var/tmp/netabide-wine32-bookworm")
QEMU_I386 = "/opt/qemu-user/usr/bin/qemu-i386"
WINE32_SETUP = """dpkg --add-architecture i386
echo 'deb http://deb.debian.org/debian bookworm-backports main' \
    > /etc/apt/sources.list.d/backports.list
apt-get update -q
apt-get install -y -q --no-install-recommends wine wine32:i386 wine64 \
    iproute2
cd /tmp
apt-get download -q qemu-user/bookworm-backports
dpkg-deb -x qemu-user_*.deb /opt/qemu-user
apt-get clean
"""


def make_wine32_tree():
    """The cached tree for the emulated route; raises NoTree where it
    cannot be made."""
    def finish(tree):
        with open(os.path.join(tree, "etc/apt/sources.list"), "w") as f:
            f.write(SOURCES)
        # Each namespace lays its own over it.
        with open(os.path.join(tree, "etc/hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
        with tempfile.TemporaryDirectory() as layers:
            run = in_tree(tree, WINE32_SETUP, "/", layers, overlay=False)
        if run.returncode != 0:
            raise NoTree("could not install Wine and qemu-user in the "
                         "tree: " + run.stderr[-800:].decode(errors="replace"))
    return cached_debian_tree(WINE32_TREE, finish=finish)


# i386 programs, as qemu's own binfmt_misc set-up names them; F: qemu is
# opened once, here, so that it runs inside the tree too.
I386_BINFMT = (
    ":netabide-i386:M::"
    "\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
    "\\x02\\x00\\x03\\x00:"
    "\\xff\\xff\\xff\\xff\\xff\\xfe\\xfe\\x00\\xff\\xff\\xff\\xff\\xff\\xff"
    "\\xff\\xff\\xfe\\xff\\xff\\xff:{qemu}:F")

# The holder of an emulated Wine's namespaces: a user namespace whose
# binfmt_misc (Linux 6.7 or later) sends i386 programs to qemu, and a mount
# namespace whose root is the tree, with the executable's folder in
# /mnt/exe, the Wine prefix in /mnt/prefix and $5 as /etc/hosts. $1: host
# name, $2: the tree, $3: the executable's folder, $4: the prefix.
EMULATED_HOLDER = r"""set -e
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
printf '%s' "$6" > /proc/sys/fs/binfmt_misc/register
printf %s "$1" > /proc/sys/kernel/hostname
mount --rbind /proc "$2/proc"
mount --rbind /dev "$2/dev"
mount -t tmpfs tmpfs "$2/tmp"
mount -t tmpfs tmpfs "$2/mnt"
mkdir "$2/mnt/exe" "$2/mnt/prefix"
mount --bind "$3" "$2/mnt/exe"
mount --bind "$4" "$2/mnt/prefix"
mount --bind "$5" "$2/etc/hosts"
echo ready
exec chroot "$2" sleep 600"""


class EmulatedWineNamespace(Namespace):
    """The 32-bit Wine under qemu-user, in the tree made by
    make_wine32_tree, with a wineserver of its own that ends with it."""

    def __init__(self, prefix, etc, setup=""):
        self.env = dict(os.environ, WINEPREFIX="/mnt/prefix", WINEARCH="win32",
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                        HOME="/root")
        self.env.pop("DISPLAY", None)
        self.started = []
        self.kinds = ["-U", "-m", "-n", "-u", "-r", "-w"]
        binfmt = I386_BINFMT.format(qemu=WINE32_TREE + QEMU_I386)
        self.holder = subprocess.Popen(
            ["unshare", "--user", "--map-root-user", "-m", "-n", "-u",
             "sh", "-c", EMULATED_HOLDER, "sh", WINE_HOSTNAME, WINE32_TREE,
             os.path.dirname(BIN), prefix, os.path.join(etc, "hosts"),
             binfmt], stdout=subprocess.PIPE)
        try:
            if self.holder.stdout.readline() != b"ready\n":
                raise RuntimeError("the emulated Wine's namespaces failed")
            if setup:
                self.ip(setup)
        except BaseException:
            self.close()
            raise

    def command(self, args):
        return [WINE, "/mnt/exe/" + os.path.basename(BIN), *args]

    def close(self):
        # The wineserver must write the prefix out before the mounts go.
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if self.holder.poll() is None:
            subprocess.run(self.enter([WINESERVER, "-k"]), env=self.env,
                           stderr=subprocess.DEVNULL)
            subprocess.run(self.enter([WINESERVER, "-w"]), env=self.env)
        super().close()


def wine_namespace(prefix, etc, setup=""):
    if EMULATED:
        return EmulatedWineNamespace(prefix, etc, setup)
    return WineNamespace(prefix, etc, setup)


def stop_wineserver(env):
    subprocess.run([WINESERVER, "-k"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run([WINESERVER, "-w"], env=env, check=True)


class wine(unittest.TestCase):
    """A Windows build under Wine: the same bytes as on Linux, with
    text-mode line ends, and the same exit statuses."""

    @classmethod
    def setUpClass(cls):
        # One prefix for the run; making it takes several seconds, and it is
        # made in a namespace of its own like everything Wine runs here.
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        cls.etc = os.path.join(cls.tmp.name, "etc")
        os.mkdir(cls.etc)
        os.mkdir(cls.prefix)
        with open(os.path.join(cls.etc, "hosts"), "w") as f:
            f.write(f"127.0.0.1 localhost\n127.0.1.1 {WINE_HOSTNAME}\n")
        ns = wine_namespace(cls.prefix, cls.etc)
        try:
            subprocess.run(ns.enter([WINE, "wineboot", "--init"]),
                           env=ns.env, check=True, capture_output=True)
        finally:
            ns.close()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def namespace(self, setup=""):
        ns = wine_namespace(self.prefix, self.etc, setup)
        self.addCleanup(ns.close)
        return ns

    def test_usage_text_and_status_1(self):
        out, status = self.run_tool(self.namespace(LOOPBACK), [])
        self.assertEqual(out, crlf(usage_text(b"netabide.exe")))
        self.assertEqual(status, 1)

    def test_first_poll_matches(self):
        for name, args in (("loopback", ["127"]), ("empty prefix", [""])):
            with self.subTest(name):
                out, status = self.run_tool(self.namespace(LOOPBACK), args)
                self.assertEqual(out, crlf(WAITING + FOUND))
                self.assertEqual(status, 0)

    def test_address_added_while_waiting(self):
        ns = self.namespace(LOOPBACK + "\n" + VETH)
        proc = ns.start(["203.0.113"])
        time.sleep(4)
        self.assertIsNone(proc.poll(), "ended before the address was added")
        ns.ip("addr add 203.0.113.20/24 dev v0")
        out, err = proc.communicate(timeout=30)
        self.assertIsNotNone(re.fullmatch(
            re.escape(crlf(WAITING)) + b"Zz+" + re.escape(crlf(FOUND)), out),
            out)
        self.assertEqual(proc.returncode, 0)

    def test_console_shows_each_mark_as_it_is_written(self):
        ns = self.namespace(LOOPBACK)
        proc, master = self.start_on_console(ns, ["203.0.113"])
        chunks = read_for(master, 4.5, after_text=WAITING)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)
        chunks += read_for(master, 1.0)
        text = console_text(b"".join(c for _, c in chunks))
        self.assertRegex(text, re.escape(WAITING) + b"Zz+$")
        # Each mark arrives in a read of its own (Z may share one with the
        # end of the waiting line, written just before it), a second after
        # the last.
        marks = []
        for when, chunk in chunks:
            found = re.findall(rb"[Zz]", console_text(chunk))
            self.assertLessEqual(len(found), 1, chunks)
            marks += [(when, m) for m in found]
        self.assertEqual(b"".join(m for _, m in marks),
                         b"Z" + b"z" * (len(marks) - 1), chunks)
        self.assertGreaterEqual(len(marks), 3, chunks)
        for (before, _), (after, _) in zip(marks, marks[1:]):
            self.assertAlmostEqual(after - before, 1.0, delta=0.4, msg=marks)
        self.assertEqual(proc.returncode, -signal.SIGTERM)

    # How Wine ends the program from outside. A signal that kills it on
    # Linux kills it under Wine too, with nothing more written, but SIGINT
    # (Ctrl+C): Wine makes it a Ctrl+C event, and Wine's default handling of
    # that ends the program as if it had returned 0, writing out what was
    # buffered. Windows documents STATUS_CONTROL_C_EXIT instead, which Wine
    # cannot show; the README says so. Standard input is not a terminal on
    # a pipe, as for a scheduled task.
    ENDINGS = [
        ("pipe", signal.SIGTERM, -signal.SIGTERM),
        ("console", signal.SIGTERM, -signal.SIGTERM),
        ("pipe", signal.SIGINT, 0),
        ("console", signal.SIGINT, 0),
    ]

    def test_ended_from_outside_without_a_final_message(self):
        for sink, sig, status in self.ENDINGS:
            with self.subTest(sink=sink, signal=sig.name):
                ns = self.namespace(LOOPBACK)
                if sink == "console":
                    proc, master = self.start_on_console(ns, ["203.0.113"])
                    read_for(master, 2.5, after_text=WAITING + b"Z")
                else:
                    proc = ns.start(["203.0.113"], stdin=subprocess.DEVNULL)
                    time.sleep(5)
                self.assertIsNone(proc.poll(), "ended without a match")
                proc.send_signal(sig)
                out = proc.communicate(timeout=30)[0]
                if sink == "console":
                    out = console_text(b"".join(
                        c for _, c in read_for(master, 1.0)))
                self.assertNotIn(b"Address found", out)
                if sig == signal.SIGTERM and sink == "pipe":
                    self.assertEqual(out, b"")
                self.assertEqual(proc.returncode, status)

    def start_on_console(self, ns, args):
        """Starts the tool with a new terminal as its standard streams,
        which Wine makes a Windows console; returns it and the terminal."""
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc = ns.start(args, stdin=slave, stdout=slave, stderr=slave,
                        preexec=new_session)
        os.close(slave)
        return proc, master

    def run_tool(self, ns, args):
        proc = ns.start(args)
        out = proc.communicate(timeout=30)[0]
        return out, proc.returncode


def new_session():
    default_signals()
    os.setsid()


def read_for(master, seconds, after_text=None):
    """What a terminal receives for seconds, as (time, bytes) reads; with
    after_text, for seconds after the text (as the console shows it) has
    arrived, or until the writer has gone."""
    chunks, seen = [], b""
    deadline = time.monotonic() + (30 if after_text else seconds)
    while time.monotonic() < deadline:
        if not select.select([master], [], [], 0.05)[0]:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the other end is closed and drained
            break
        if not chunk:
            break
        chunks.append((time.monotonic(), chunk))
        seen += chunk
        if after_text and console_text(seen).startswith(after_text):
            deadline = time.monotonic() + seconds
            after_text = None
    return chunks


def console_text(raw):
    """What the program wrote, from what Wine's console sends a terminal:
    Wine hides the cursor around each character it draws (ESC [?25l ...
    ESC [?25h), draws a blank by clearing and moving right (ESC [K ESC [1C)
    and sends other control sequences of its own."""
    raw = re.sub(rb"\x1b\[(\d*)C",
                 lambda m: b" " * int(m.group(1) or b"1"), raw)
    raw = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", b"", raw)
    return raw


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def traced_env():
    """The environment for a run under strace: LeakSanitizer, in a
    sanitizer build, cannot work under ptrace and would fail the run."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def pe_machine(path):
    """The machine field of a Windows executable's PE header."""
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = int.from_bytes(head[0x3c:0x40], "little")
    if head[:2] != b"MZ" or head[pe:pe + 4] != b"PE\0\0":
        raise ValueError(f"{path} is not a Windows executable")
    return int.from_bytes(head[pe + 4:pe + 6], "little")


def runs_i386():
    probe = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                         "..", "scripts", "runs-i386")
    return subprocess.run([sys.executable, probe]).returncode == 0


def namespaces_work():
    try:
        return subprocess.run(["unshare", "-n", "true"],
                              stderr=subprocess.DEVNULL).returncode == 0
    except FileNotFoundError:
        return False


def emulated_route():
    """Why the 32-bit Wine cannot run under qemu-user here, or None once
    its tree is there."""
    if subprocess.run(["unshare", "--user", "--map-root-user", "--mount",
                       "mount", "-t", "binfmt_misc", "binfmt_misc",
                       "/proc/sys/fs/binfmt_misc"],
                      stderr=subprocess.DEVNULL).returncode != 0:
        return (f"this kernel ({os.uname().release}) runs no 32-bit x86 "
                "code and has no binfmt_misc private to a user namespace "
                "(6.7 or later) for qemu-user to run it")
    try:
        make_wine32_tree()
    except NoTree as e:
        return f"this kernel runs no 32-bit x86 code, and {e}"
    return None


def main():
    global BIN, WINE, WINEARCH, EMULATED
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    BIN, group = os.path.abspath(sys.argv[1]), sys.argv[2]
    why = None
    if not namespaces_work():
        why = "cannot make a network namespace (unshare -n needs root)"
    elif group == "wine32-tree":
        # Made ahead of the Wine tests that need it, so they never race.
        why = emulated_route()
        if not why:
            sys.exit(0)
    elif group == "wine" and pe_machine(BIN) == 0x14c:  # i386
        WINE, WINEARCH = "/usr/lib/wine/wine", "win32"
        native = runs_i386()
        if os.environ.get("NETABIDE_WINE32") == "emulated" and not native:
            print("SKIP: this kernel runs no 32-bit x86 code, so the "
                  "32-bit Wine tests take the emulated route already")
            sys.exit(77)
        # NETABIDE_WINE32=emulated takes that route where both would do.
        if os.environ.get("NETABIDE_WINE32") == "emulated" or not native:
            EMULATED = True
            why = emulated_route()
    if not why and group == "wine" and not EMULATED and \
            not os.access(WINE, os.X_OK):
        why = f"no {WINE} (Debian packages wine and wine64, or wine32:i386)"
    if why:
        cannot_run(f"{why}; the end-to-end tests did not run")
    run_group(globals()[group])


if __name__ == "__main__":
    main()
