"""The end-to-end tests' own: the network set-ups, private network
namespaces and the helpers that watch processes and terminals."""

import glob
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

from harness import FOUND, WAITING, wait_for


LOOPBACK = "link set lo up"


# v0 holds the address; a veth end is running only while its peer is up.
VETH = "link add v0 type veth peer name v1\nlink set v1 up\nlink set v0 up"


VETH_V0_DOWN = "link add v0 type veth peer name v1\nlink set v1 up"


VETH_V1_DOWN = "link add v0 type veth peer name v1\nlink set v0 up"


# UP and LOWER_UP, but dormant (not RUNNING) until its supplicant says so.
VETH_DORMANT = ("link add v0 type veth peer name v1\nlink set v1 up\n"
                "link set v0 mode dormant\nlink set v0 up")


# d0 (index 10) holds a matching address but is down; v0 (index 20), listed
# after it, is live and holds one too.
DEAD_BEFORE_LIVE = ("link add d0 index 10 type veth peer name d1 index 11\n"
                    "link set d1 up\naddr add 203.0.113.5/24 dev d0\n"
                    "link add v0 index 20 type veth peer name v1 index 21\n"
                    "link set v1 up\nlink set v0 up\n"
                    "addr add 203.0.113.6/24 dev v0")


# As DEAD_BEFORE_LIVE, but d0 is up and not running (its peer is down).
NOT_RUNNING_BEFORE_LIVE = DEAD_BEFORE_LIVE.replace(
    "link set d1 up", "link set d0 up")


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

    def __init__(self, setup="", hostname="", etc="", program=None):
        self.program = program
        kinds = ["-n"] + (["-u"] if hostname else []) + \
            (["-m"] if etc else [])
        # Entering a mount namespace also moves to its root; -r -w keep the
        # holder's root and directory, which are ours (in a chroot, say).
        self.hold(["unshare", *kinds, "sh", "-c", HOLDER, "sh", hostname, etc],
                  kinds + (["-r", "-w"] if etc else []), setup)

    def hold(self, holder, kinds, setup):
        """Starts holder, which makes the namespaces and says "ready" in
        them, for nsenter to enter with the options kinds; then sets up
        the network with setup."""
        self.started, self.kinds = [], kinds
        self.holder = subprocess.Popen(holder, stdout=subprocess.PIPE)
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
        return [self.program, *args]

    def wait_for_link_state(self, link, state, timeout=5.0):
        """Waits until ip shows the link in state (UP, DOWN...)."""
        def shown():
            return f" state {state} ".encode() in subprocess.run(
                self.enter(["ip", "-o", "link", "show", "dev", link]),
                capture_output=True, check=True).stdout
        if not wait_for(shown, timeout, 0.05):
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

    def end_started(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def close(self):
        # A failed assertion must not leave a tool waiting forever, nor
        # what a wrapper that was killed leaves behind (strace lets its
        # tracee run on): everything in the namespace ends with it.
        self.end_started()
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
    """A group of end-to-end tests; its one input is the program under
    test."""

    @property
    def program(self):
        return self.args[0]

    def namespace(self, setup=""):
        ns = Namespace(setup, program=self.program)
        self.addCleanup(ns.close)
        return ns


# Whole outputs, as regexes. After a match: the waiting line, the marks, the
# final message, nothing else.
WELL_FORMED = re.escape(WAITING) + b"(Zz*)?" + re.escape(FOUND)


def only_child(pid, timeout=10.0):
    """The one child of process pid (unshare -f's), once it has been
    started. Not for strace, which forks probes of its own first
    (child_running)."""
    def children():
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return f.read().split()
    got = wait_for(children, timeout, 0.01)
    if len(got) != 1:
        raise RuntimeError(f"process {pid} has children {got}")
    return int(got[0])


def started(proc, timeout=10.0):
    """The moment (time.monotonic) at which proc, started by
    Namespace.start, runs the program it was started for, not Python's
    fork or nsenter: the tool's one-second grid starts then, however long
    the start-up took."""
    before = {os.path.realpath(sys.executable),
              os.path.realpath(shutil.which("nsenter"))}

    def running():
        try:
            return os.path.realpath(f"/proc/{proc.pid}/exe") not in before
        except OSError:
            return True  # gone already
    if not wait_for(running, timeout, 0.005):
        raise RuntimeError(f"process {proc.pid} never ran its program")
    return time.monotonic()


def child_running(pid, timeout=10.0):
    """The child of process pid that runs a program of its own (the tool,
    or the qemu-user that runs it), once it does: strace, say, also starts
    short-lived children of its own, forks that never run another program,
    to learn what the kernel can do."""
    def running():
        # Read each time, before and after the children: the process may
        # still be about to run strace, and a probe that strace forked
        # just after the first read would pass for the tool.
        parent = os.readlink(f"/proc/{pid}/exe")
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
        if os.readlink(f"/proc/{pid}/exe") != parent:
            return None
        for child in children:
            try:
                if os.readlink(f"/proc/{child}/exe") != parent:
                    return int(child)
            except OSError:
                pass  # gone already
        return None
    child = wait_for(running, timeout, 0.01)
    if child is None:
        raise RuntimeError(f"process {pid} started no other program")
    return child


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


def traced_env():
    """The environment for a run under strace: LeakSanitizer, in a
    sanitizer build, cannot work under ptrace and would fail the run."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def namespaces_work():
    try:
        return subprocess.run(["unshare", "-n", "true"],
                              stderr=subprocess.DEVNULL).returncode == 0
    except FileNotFoundError:
        return False
