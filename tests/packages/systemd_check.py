#!/usr/bin/env python3
"""The systemd template unit under a real systemd: a Debian 12 container
booted with systemd-nspawn, with the .deb installed in it by dpkg.

usage: systemd_check.py PACKAGE_DIR

The container gets a private network (only its own loopback); the test puts
a veth pair with both ends inside it and documentation-range addresses on
it, so nothing of the machine's own network is touched. Its root is a
Debian tree made once by debootstrap and kept, outside the source tree, in
NETABIDE_ROOTFS_CACHE (default /var/tmp/netabide-rootfs-bookworm); every
boot lays a fresh overlay over it, so runs never see each other's changes.

Exits with 77, which CTest reports as skipped, when this machine cannot boot
a container (no root, no systemd-nspawn or debootstrap, no Debian archive);
with NETABIDE_E2E_REQUIRED set, as CI sets it, that is a failure instead.
"""

import glob
import os
import re
import subprocess
import sys
import time
import unittest

from harness import (cannot_run, FOUND, missing_tool, run_group, wait_for,
                     WAITING)
from debian_trees import cached_debian_tree, NoTree

# The journal holds the output's lines, one per record.
WAITING = WAITING.decode()
FOUND = FOUND.decode().strip()
ROOTFS = os.environ.get("NETABIDE_ROOTFS_CACHE",
                        "/var/tmp/netabide-rootfs-bookworm")
PACKAGES = "systemd,iproute2,dbus"
CGROUP_ROOTS = ("/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified")

WAIT = "netabide@203.0.113..service"
SHORT = "netabide@198.51.100..service"
# Units that need the wait: they may start only once it has succeeded.
DEPENDENT = """[Unit]
Requires={wait}
After={wait}
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/true
"""
TIMEOUT_DROPIN = "[Service]\nTimeoutStartSec=3s\n"


class Skip(Exception):
    pass


def make_rootfs():
    """The cached Debian tree, made by debootstrap when there is none."""
    try:
        cached_debian_tree(ROOTFS, [f"--include={PACKAGES}"])
    except NoTree as e:
        raise Skip(str(e))


class Container:
    """A booted systemd container. nspawn is started from cgroups of its
    own (made here and removed by close()), so it leaves nothing behind at
    the root of the machine's cgroup trees."""

    def __init__(self, pkgdir):
        self.name = f"netabide-test-{os.getpid()}"
        self.cgroups = [os.path.join(root, self.name)
                        for root in CGROUP_ROOTS if os.path.isdir(root)]
        for path in self.cgroups:
            os.mkdir(path)
        join = "".join(f'echo $$ > "{path}/cgroup.procs"\n'
                       for path in self.cgroups)
        self.nspawn = subprocess.Popen(
            ["sh", "-c", join + 'exec "$@"', "sh", "systemd-nspawn", "-q",
             "-D", ROOTFS, "-M", self.name, "--boot", "--register=no",
             "--keep-unit", "--private-network", "--volatile=overlay",
             "--console=read-only", f"--bind-ro={pkgdir}:/mnt/pkg"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        try:
            self.pid = self.find_init()
            # Until systemd listens, systemctl cannot ask it anything: it
            # says nothing, or "offline", very early in the boot.
            booted = wait_for(self.boot_state, 30) or "offline"
            if booted not in ("running", "degraded"):
                raise RuntimeError(f"container booted to {booted!r}: " +
                                   self.run(["systemctl", "--failed"],
                                            check=False).stdout)
        except BaseException:
            self.close()
            raise

    def boot_state(self):
        """The state systemd has booted to, or "" while it cannot say."""
        got = self.run(["systemctl", "is-system-running", "--wait"],
                       check=False, timeout=60).stdout.strip()
        return "" if got == "offline" else got

    def find_init(self):
        """The container's systemd: the process below nspawn called so."""
        def started():
            if self.nspawn.poll() is not None:
                raise RuntimeError("systemd-nspawn ended: " +
                                   self.nspawn.stdout.read().decode())
            for stat in glob.glob("/proc/[0-9]*/stat"):
                try:
                    with open(stat) as f:
                        fields = f.read()
                except OSError:
                    continue
                comm = fields[fields.index("(") + 1:fields.rindex(")")]
                ppid = int(fields[fields.rindex(")") + 2:].split()[1])
                if comm == "systemd" and self.below_nspawn(ppid):
                    return int(stat.split("/")[2])
            return None
        init = wait_for(started, 30, 0.05)
        if init is None:
            raise RuntimeError("the container's systemd did not start")
        return init

    def below_nspawn(self, pid):
        while pid > 1:
            if pid == self.nspawn.pid:
                return True
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read()
            except OSError:
                return False
            pid = int(fields[fields.rindex(")") + 2:].split()[1])
        return False

    def run(self, argv, check=True, timeout=30, input=None):
        done = subprocess.run(
            ["nsenter", "-t", str(self.pid), "-m", "-u", "-i", "-n", "-p",
             "-C", "--", *argv], capture_output=True, text=True,
            timeout=timeout, input=input)
        if check and done.returncode != 0:
            raise AssertionError(f"{argv} failed ({done.returncode}): "
                                 f"{done.stdout}{done.stderr}")
        return done

    def write(self, path, text):
        self.run(["sh", "-c", 'mkdir -p "$(dirname "$1")" && cat > "$1"',
                  "sh", path], input=text)

    def show(self, unit):
        """The unit's properties, as systemctl show gives them."""
        out = self.run(["systemctl", "show", unit]).stdout
        return dict(line.split("=", 1) for line in out.splitlines()
                    if "=" in line)

    def close(self):
        # SIGTERM makes nspawn power the container off cleanly.
        if self.nspawn.poll() is None:
            self.nspawn.terminate()
            try:
                self.nspawn.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.nspawn.kill()
                self.nspawn.wait()
        self.nspawn.stdout.close()
        for path in self.cgroups:
            remove_cgroup(path)


def remove_cgroup(path):
    """Removes an emptied cgroup and the ones below it, deepest first."""
    for top, dirs, _ in os.walk(path, topdown=False):
        for d in dirs:
            try:
                os.rmdir(os.path.join(top, d))
            except OSError:
                pass
    try:
        os.rmdir(path)
    except OSError:
        pass


class unit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Container(cls.args[0])
        try:
            debs = glob.glob(os.path.join(cls.args[0], "netabide_*_*.deb"))
            if len(debs) != 1:
                raise RuntimeError(f"want one .deb in {cls.args[0]}: {debs}")
            cls.box.run(["dpkg", "-i", "/mnt/pkg/" + os.path.basename(
                debs[0])], timeout=120)
            # A veth pair with both ends here and up: a link that runs.
            cls.box.run(["ip", "-batch", "-"], input=(
                "link add v0 type veth peer name v1\n"
                "link set v1 up\nlink set v0 up\n"))
        except BaseException:
            cls.box.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.box.close()

    def state(self, unit):
        props = self.box.show(unit)
        return props["ActiveState"], props["Result"]

    def add_dependent(self, name, wait):
        self.box.write(f"/etc/systemd/system/{name}",
                       DEPENDENT.format(wait=wait))

    def test_waits_then_lets_the_dependent_start(self):
        box = self.box
        self.add_dependent("needs-wait.service", WAIT)
        box.run(["systemctl", "daemon-reload"])
        box.run(["systemctl", "start", "--no-block", WAIT])
        box.run(["systemctl", "start", "--no-block", "needs-wait.service"])
        for _ in range(4):
            time.sleep(1)
            self.assertEqual(self.state(WAIT)[0], "activating")
            self.assertEqual(self.state("needs-wait.service")[0], "inactive")
        box.run(["ip", "addr", "add", "203.0.113.20/24", "dev", "v0"])
        added = time.monotonic()
        got = wait_for(lambda: self.state(WAIT) == ("active", "success"), 5)
        self.assertTrue(got, self.state(WAIT))
        self.assertLess(time.monotonic() - added, 5.5)
        self.assertTrue(wait_for(lambda: self.state("needs-wait.service") ==
                                 ("active", "success"), 5))
        wait = box.show(WAIT)
        dependent = box.show("needs-wait.service")
        self.assertGreaterEqual(
            int(dependent["ExecMainStartTimestampMonotonic"]),
            int(wait["ExecMainExitTimestampMonotonic"]))
        self.assertEqual(wait["ExecMainStatus"], "0")
        # Into the journal the output goes as one block at the end.
        log = box.run(["journalctl", "-u", WAIT, "-o", "cat",
                       "--no-pager"]).stdout
        self.assertRegex(log, "(?m)^" + re.escape(WAITING) + "Zz*$")
        self.assertRegex(log, "(?m)^" + re.escape(FOUND) + "$")

    def test_timeout_fails_the_wait_and_holds_the_dependent_back(self):
        box = self.box
        self.add_dependent("needs-short-wait.service", SHORT)
        box.write(f"/etc/systemd/system/{SHORT}.d/timeout.conf",
                  TIMEOUT_DROPIN)
        box.run(["systemctl", "daemon-reload"])
        box.run(["systemctl", "start", "--no-block",
                 "needs-short-wait.service"])
        got = wait_for(lambda: self.state(SHORT) == ("failed", "timeout"), 15)
        self.assertTrue(got, self.state(SHORT))
        time.sleep(1)
        dependent = box.show("needs-short-wait.service")
        self.assertEqual(dependent["ActiveState"], "inactive")
        self.assertEqual(dependent["ExecMainStartTimestampMonotonic"], "0")

    def test_security_rates_the_unit_safe(self):
        out = self.box.run(["systemd-analyze", "security", "--no-pager",
                            WAIT], check=False).stdout
        level = re.search(r"Overall exposure level for \S+: ([\d.]+) (\w+)",
                          out)
        self.assertIsNotNone(level, out)
        print(f"\n{level.group(0)}", file=sys.stderr)
        self.assertLessEqual(float(level.group(1)), 1.0, out)
        self.assertEqual(level.group(2), "SAFE", out)


def why_not():
    """Why this machine cannot boot the container, or None."""
    if os.geteuid() != 0:
        return "booting a container needs root"
    why = missing_tool([("systemd-nspawn", "systemd-container"),
                        ("nsenter", "util-linux")])
    if why:
        return why
    try:
        make_rootfs()
    except Skip as e:
        return str(e)
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    why = why_not()
    if why:
        cannot_run(f"{why}; the systemd tests did not run")
    run_group(unit, args=[os.path.abspath(sys.argv[1])])


if __name__ == "__main__":
    main()
