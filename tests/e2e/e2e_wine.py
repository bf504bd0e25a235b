"""The Windows executables under Wine, each case in a namespace with a
wineserver of its own; the 32-bit one natively or, where the kernel runs no
32-bit code, under qemu-user in a Debian tree made once.
"""

import collections
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import FOUND, SOURCE, usage_text, WAITING
from namespaces import (console_text, LOOPBACK, Namespace, new_session,
                        read_for, VETH)
from debian_trees import (cached_debian_tree, debian_mirror, in_tree,
                          new_installation_sources, NoTree)


# A Wine: its loader, the WINEARCH of its prefixes, and whether it runs
# under qemu-user (the 32-bit one, where the kernel runs no 32-bit code).
Wine = collections.namedtuple("Wine", "loader arch emulated")


WINE64 = Wine("/usr/lib/wine/wine64", "win64", False)


WINESERVER = "/usr/lib/wine/wineserver"


WINE_HOSTNAME = "netabide-wine"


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

    def __init__(self, wine, program, prefix, etc, setup=""):
        self.wine = wine
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEARCH=wine.arch,
                        WINEDEBUG="-all",
                        # No Mono or Gecko: nothing to download, no dialogs.
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        stop_wineserver(self.env)
        super().__init__(setup, hostname=WINE_HOSTNAME, etc=etc,
                         program=program)

    def command(self, args):
        return [self.wine.loader, self.program, *args]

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


# {mirror}: the archive that bookworm-backports is taken from.
WINE32_SETUP = """dpkg --add-architecture i386
echo "deb {mirror} bookworm-backports main" \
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
            f.write(new_installation_sources())
        # Each namespace lays its own over it.
        with open(os.path.join(tree, "etc/hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
        with tempfile.TemporaryDirectory() as layers:
            run = in_tree(tree, WINE32_SETUP.format(mirror=debian_mirror()),
                          "/", layers, overlay=False)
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
# Ready only once the root is the tree: a command entered with nsenter -r
# before then would get the machine's own root.
exec chroot "$2" sh -c 'echo ready; exec sleep 600'"""


class EmulatedWineNamespace(Namespace):
    """The 32-bit Wine under qemu-user, in the tree made by
    make_wine32_tree, with a wineserver of its own that ends with it."""

    def __init__(self, wine, program, prefix, etc, setup=""):
        self.wine, self.program = wine, program
        self.env = dict(os.environ, WINEPREFIX="/mnt/prefix", WINEARCH="win32",
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                        HOME="/root")
        self.env.pop("DISPLAY", None)
        binfmt = I386_BINFMT.format(qemu=WINE32_TREE + QEMU_I386)
        self.hold(["unshare", "--user", "--map-root-user", "-m", "-n", "-u",
                   "sh", "-c", EMULATED_HOLDER, "sh", WINE_HOSTNAME,
                   WINE32_TREE, os.path.dirname(program), prefix,
                   os.path.join(etc, "hosts"), binfmt],
                  ["-U", "-m", "-n", "-u", "-r", "-w"], setup)

    def command(self, args):
        return [self.wine.loader, "/mnt/exe/" + os.path.basename(self.program),
                *args]

    def close(self):
        # The wineserver must write the prefix out before the mounts go.
        self.end_started()
        if self.holder.poll() is None:
            subprocess.run(self.enter([WINESERVER, "-k"]), env=self.env,
                           stderr=subprocess.DEVNULL)
            subprocess.run(self.enter([WINESERVER, "-w"]), env=self.env)
        super().close()


def wine_namespace(wine, program, prefix, etc, setup=""):
    """A namespace where wine runs program."""
    if wine.emulated:
        return EmulatedWineNamespace(wine, program, prefix, etc, setup)
    return WineNamespace(wine, program, prefix, etc, setup)


def stop_wineserver(env, kill=True):
    """Ends the prefix's wineserver once it has written the prefix out;
    without kill, once every Wine program of the prefix has ended."""
    if kill:
        subprocess.run([WINESERVER, "-k"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run([WINESERVER, "-w"], env=env, check=True)


def new_prefix(wine, program, folder):
    """(prefix, etc): a new prefix of wine in folder, made in a namespace
    of its own like everything Wine runs here (one for program), and the
    folder of the hosts file its namespaces take."""
    prefix, etc = os.path.join(folder, "prefix"), os.path.join(folder, "etc")
    os.mkdir(etc)
    os.mkdir(prefix)
    with open(os.path.join(etc, "hosts"), "w") as f:
        f.write(f"127.0.0.1 localhost\n127.0.1.1 {WINE_HOSTNAME}\n")
    ns = wine_namespace(wine, program, prefix, etc)
    try:
        subprocess.run(ns.enter([wine.loader, "wineboot", "--init"]),
                       env=ns.env, check=True, capture_output=True)
    finally:
        ns.close()
    return prefix, etc


class wine(unittest.TestCase):
    """A Windows build under Wine: the same bytes as on Linux, with
    text-mode line ends, and the same exit statuses after a match and
    without a prefix."""

    @classmethod
    def setUpClass(cls):
        cls.program = cls.args[0]
        cls.wine = choose_wine(cls.program)[0]
        # One prefix for the run; making it takes several seconds, and it is
        # made in a namespace of its own like everything Wine runs here.
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix, cls.etc = new_prefix(cls.wine, cls.program, cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def namespace(self, setup=""):
        ns = wine_namespace(self.wine, self.program, self.prefix, self.etc,
                            setup)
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
        if self.wine.emulated:
            self.skipTest("under qemu-user Wine takes an unknown time to "
                          "start, so a pipe cannot show that the tool "
                          "waited; the console case below shows it")
        ns = self.namespace(LOOPBACK + "\n" + VETH)
        proc = ns.start(["203.0.113"])
        # A pipe shows nothing until the end, so the address is added once
        # Wine has surely started the tool: on a loaded machine (the full
        # run, three tests at a time) its start once took more than 4 s.
        time.sleep(8)
        self.assertIsNone(proc.poll(), "ended before the address was added")
        ns.ip("addr add 203.0.113.20/24 dev v0")
        out, err = proc.communicate(timeout=30)
        self.assertIsNotNone(re.fullmatch(
            re.escape(crlf(WAITING)) + b"Zz+" + re.escape(crlf(FOUND)), out),
            out)
        self.assertEqual(proc.returncode, 0)

    def test_address_added_while_waiting_on_the_console(self):
        # The address comes once the console shows the tool waiting, however
        # long Wine took to start.
        ns = self.namespace(LOOPBACK + "\n" + VETH)
        proc, master = self.start_on_console(ns, ["203.0.113"])
        chunks = read_for(master, 1.5, after_text=WAITING + b"Z")
        self.assertIsNone(proc.poll(), "ended before the address was added")
        ns.ip("addr add 203.0.113.20/24 dev v0")
        proc.wait(timeout=30)
        chunks += read_for(master, 1.0)
        text = console_text(b"".join(c for _, c in chunks))
        self.assertRegex(text, re.escape(WAITING) + b"Zz+")
        self.assertIn(FOUND.strip(), text)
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
    # cannot show; doc/windows.md says so. Standard input is not a terminal on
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
                    chunks = read_for(master, 2.5, after_text=WAITING + b"Z")
                else:
                    proc = ns.start(["203.0.113"], stdin=subprocess.DEVNULL)
                    time.sleep(5)
                self.assertIsNone(proc.poll(), "ended without a match")
                proc.send_signal(sig)
                out = proc.communicate(timeout=30)[0]
                # All it wrote is the waiting line and its marks (on a
                # pipe, what was buffered, or nothing): no final message,
                # not even the line end before it.
                if sink == "console":
                    chunks += read_for(master, 1.0)
                    out = console_text(b"".join(c for _, c in chunks))
                    self.assertRegex(out, b"\\A" + re.escape(WAITING) +
                                     b"Zz*\\Z")
                elif sig == signal.SIGTERM:
                    self.assertEqual(out, b"")
                else:
                    self.assertRegex(out, b"\\A(" + re.escape(WAITING) +
                                     b"Zz*)?\\Z")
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


class wine_route(wine):
    """The emulated route itself, where the kernel runs 32-bit code and
    takes it only so that it is proven on every machine: the usage text
    and a first poll's match on a pipe, an address that qemu-user's system
    calls show Wine while the tool waits on a console. The cases left out
    here (None) repeat on this machine, natively, what windows-x86.wine
    shows; where the kernel runs no 32-bit code, windows-x86.wine runs
    them all on this route."""

    test_console_shows_each_mark_as_it_is_written = None
    test_ended_from_outside_without_a_final_message = None


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def pe_machine(path):
    """The machine field of a Windows executable's PE header."""
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = int.from_bytes(head[0x3c:0x40], "little")
    if head[:2] != b"MZ" or head[pe:pe + 4] != b"PE\0\0":
        raise ValueError(f"{path} is not a Windows executable")
    return int.from_bytes(head[pe + 4:pe + 6], "little")


def runs_i386():
    probe = os.path.join(SOURCE, "scripts", "runs-i386")
    return subprocess.run([sys.executable, probe]).returncode == 0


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


def choose_wine(program):
    """(the Wine that runs the Windows executable program here, why none
    can, or None)."""
    wine = WINE64
    if pe_machine(program) == 0x14c:  # i386
        native = runs_i386()
        # NETABIDE_WINE32=emulated takes that route where both would do.
        emulated = os.environ.get("NETABIDE_WINE32") == "emulated"
        wine = Wine("/usr/lib/wine/wine", "win32", emulated or not native)
        if emulated and not native:
            # CMake adds this test only where the kernel runs 32-bit code.
            return wine, ("this kernel runs no 32-bit x86 code, so the "
                          "32-bit Wine tests take the emulated route "
                          "already; this build folder was configured on "
                          "another machine")
        if wine.emulated:
            return wine, emulated_route()
    if not os.access(wine.loader, os.X_OK):
        return wine, (f"no {wine.loader} (Debian packages wine and wine64, "
                      "or wine32:i386)")
    return wine, None
