#!/usr/bin/env python3
"""End-to-end tests of the netabide binary against real kernel addresses.

usage: e2e.py NETABIDE_BINARY GROUP

Every test makes its own private network namespace (it starts with only a
downed loopback) and puts documentation-range addresses on veth pairs inside
it; the machine's own interfaces are never touched and nothing is sent.

The group "wine" takes the 64-bit Windows executable instead and runs it
under Wine.

Exits with 77, which CTest reports as skipped, when this machine cannot make
network namespaces (no root, say) or, for "wine", has no Wine. With
NETABIDE_E2E_REQUIRED set, as CI sets it, that is a failure instead.
"""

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

BIN = ""
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
WINE_HOSTNAME = "netabide-wine"
WAITING = b"Waiting for matching ip address... "
FOUND = b"\nAddress found, continuing...\n"
# The Windows build's usage text, as its own console would show it.
WINDOWS_USAGE = (
    b"Usage:  netabide [prefix]\r\n"
    b"        where [prefix] is the ip address or partial ip address that you\r\n"
    b"        are waiting to recieve.  For instance:  'netabide 192.168'  will\r\n"
    b"        pause and wait until the machine joins a network starting in 192.168.\r\n"
    b"\r\n"
    b"        This uses a string match.  '192.16' would match both '192.168.a.b' and \r\n"
    b"        '192.16.a.b'.  The program knows nothing of subnets and octets.\r\n"
    b"\r\n"
    b"(netabide.exe: updates are published with the project's releases)\r\n")

LOOPBACK = "link set lo up"
# v0 holds the address; a veth end is running only while its peer is up.
VETH = "link add v0 type veth peer name v1\nlink set v1 up\nlink set v0 up"
VETH_V0_DOWN = "link add v0 type veth peer name v1\nlink set v1 up"
VETH_V1_DOWN = "link add v0 type veth peer name v1\nlink set v0 up"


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

    def start(self, args, **kw):
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.Popen(self.enter(self.command(args)),
                                preexec_fn=kw.pop("preexec", default_signals),
                                env=self.env, **kw)
        self.started.append(proc)
        return proc

    def close(self):
        # A failed assertion must not leave a tool waiting forever.
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()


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
                                         capture_output=True)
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
    ]

    def test_sigint_ends_it_without_output(self):
        for name, setup, args in self.cases:
            with self.subTest(name):
                ns = self.namespace(setup)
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


class output_sinks(NamespaceTest):
    """Writes that fail are not reported: a match still ends with 0."""

    def test_exit_zero_after_a_match(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "out")
            for name in ("closed", "/dev/full", "reader gone", "/dev/null",
                         "file"):
                with self.subTest(name):
                    ns = self.namespace(LOOPBACK)
                    fd = open_sink(name, path)
                    proc = ns.start(["127"], stdout=fd, preexec=(
                        close_stdout if fd is None else default_signals))
                    if fd is not None:
                        os.close(fd)
                    err = proc.communicate(timeout=10)[1]
                    self.assertEqual(proc.returncode, 0)
                    self.assertEqual(err, b"")
            with open(path, "rb") as f:
                self.assertEqual(f.read(), WAITING + FOUND)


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
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        # No Mono or Gecko: nothing to download, no dialogs.
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        stop_wineserver(self.env)
        super().__init__(setup, hostname=WINE_HOSTNAME, etc=etc)

    def command(self, args):
        return [WINE, BIN, *args]

    def close(self):
        try:
            super().close()
        finally:
            stop_wineserver(self.env)


def stop_wineserver(env):
    subprocess.run([WINESERVER, "-k"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run([WINESERVER, "-w"], env=env, check=True)


class wine(unittest.TestCase):
    """The 64-bit Windows build under Wine: the same bytes as on Linux, with
    text-mode line ends, and the same exit statuses."""

    @classmethod
    def setUpClass(cls):
        # One prefix for the run; making it takes several seconds, and it is
        # made in a namespace of its own like everything Wine runs here.
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        cls.etc = os.path.join(cls.tmp.name, "etc")
        os.mkdir(cls.etc)
        with open(os.path.join(cls.etc, "hosts"), "w") as f:
            f.write(f"127.0.0.1 localhost\n127.0.1.1 {WINE_HOSTNAME}\n")
        ns = WineNamespace(cls.prefix, cls.etc)
        try:
            subprocess.run(ns.enter([WINE, "wineboot", "--init"]),
                           env=ns.env, check=True, capture_output=True)
        finally:
            ns.close()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def namespace(self, setup=""):
        ns = WineNamespace(self.prefix, self.etc, setup)
        self.addCleanup(ns.close)
        return ns

    def test_usage_text_and_status_1(self):
        out, status = self.run_tool(self.namespace(LOOPBACK), [])
        self.assertEqual(out, WINDOWS_USAGE)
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
        self.assertRegex(out, re.escape(crlf(WAITING)) + b"Zz+" +
                         re.escape(crlf(FOUND)) + b"\\Z")
        self.assertEqual(proc.returncode, 0)

    def run_tool(self, ns, args):
        proc = ns.start(args)
        out = proc.communicate(timeout=30)[0]
        return out, proc.returncode


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def open_sink(name, path):
    """The standard output for one case, or None for a closed one."""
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


def namespaces_work():
    try:
        return subprocess.run(["unshare", "-n", "true"],
                              stderr=subprocess.DEVNULL).returncode == 0
    except FileNotFoundError:
        return False


def main():
    global BIN
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    BIN, group = os.path.abspath(sys.argv[1]), sys.argv[2]
    why = None
    if not namespaces_work():
        why = "cannot make a network namespace (unshare -n needs root)"
    elif group == "wine" and not os.access(WINE, os.X_OK):
        why = f"no {WINE} (Debian packages wine and wine64)"
    if why:
        if os.environ.get("NETABIDE_E2E_REQUIRED"):
            sys.exit(f"FAIL: {why}, and NETABIDE_E2E_REQUIRED is set")
        print(f"SKIP: {why}; the end-to-end tests did not run")
        sys.exit(77)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
