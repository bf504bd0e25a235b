#!/usr/bin/env python3
"""The RPMs of a release, as scripts/release writes them into ARTIFACTS.

usage: rpm_check.py SOURCE ARTIFACTS

Each is signed by the release key and for its machine; rpmlint, with
SOURCE's dist/rpmlintrc, finds nothing; the x86_64 RPM installs into an
all but empty root with rpm, works there, reloads systemd's units after
install and removal, and leaves no file once removed."""

import glob
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from release import description

from harness import check_main, FOUND, run, WAITING
from releases import elf_facts, RELEASE_KEY, release_keyring
from releases import files_in, LINUX, rpm_files


# Stands in for systemctl in the root the RPM is installed into: notes how
# it was called.
SYSTEMCTL = "#!/bin/sh\necho \"$*\" >> /systemctl.log\n"


def rpm_keyring(out, tmp):
    """An rpm database in tmp that holds the release's public key, as a
    machine that installs from its repository has it: the path of a HOME
    whose .rpmmacros names it."""
    env = dict(os.environ, GNUPGHOME=release_keyring(out))
    key = os.path.join(tmp, "key.asc")
    with open(key, "w") as f:
        f.write(run(["gpg", "--armor", "--export", RELEASE_KEY], env=env,
                    check=True, text=True).stdout)
    db = os.path.join(tmp, "rpmdb")
    run(["rpmkeys", "--dbpath", db, "--import", key], check=True)
    with open(os.path.join(tmp, ".rpmmacros"), "w") as f:
        f.write(f"%_dbpath {db}\n")
    return tmp


class rpms(unittest.TestCase):
    def test_each_rpm_signed_by_the_release_key(self):
        out = self.args[1]
        with tempfile.TemporaryDirectory() as tmp:
            db = os.path.join(rpm_keyring(out, tmp), "rpmdb")
            for rpm in glob.glob(os.path.join(out, "*.rpm")):
                with self.subTest(os.path.basename(rpm)):
                    checked = run(["rpmkeys", "--dbpath", db, "--checksig",
                                   "-v", rpm], text=True)
                    self.assertEqual(checked.returncode, 0, checked.stdout)
                    self.assertIn("Header V4 RSA/",
                                  checked.stdout)
                    self.assertNotIn("NOKEY", checked.stdout)

    def test_each_rpm_is_for_its_machine(self):
        for rpm_arch, machine in LINUX.values():
            with self.subTest(rpm_arch):
                rpm = os.path.join(self.args[1],
                                   description.file_name("rpm", rpm=rpm_arch))
                arch = run(["rpm", "-qp", "--qf", "%{ARCH}", rpm],
                           check=True, text=True).stdout
                self.assertEqual(arch, rpm_arch)
                needs = run(["rpm", "-qpR", rpm], check=True, text=True).stdout
                self.assertEqual([n for n in needs.splitlines()
                                  if not n.startswith(("rpmlib(", "/bin/sh"))],
                                 [])
                with tempfile.TemporaryDirectory() as tmp:
                    rpm_files(rpm, tmp)
                    with open(os.path.join(tmp, "usr/bin/netabide"),
                              "rb") as f:
                        self.assertEqual(elf_facts(f.read()),
                                         (machine, False))

    def test_rpmlint_finds_nothing(self):
        source, out = self.args
        home = rpm_keyring(out, tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, home)
        said = run(["rpmlint", "-r", os.path.join(source, "dist/rpmlintrc"),
                    *sorted(glob.glob(os.path.join(out, "*.rpm")))], text=True,
                   env=dict(os.environ, HOME=home))
        print(said.stdout, file=sys.stderr)
        self.assertIn(" 0 errors, 0 warnings", said.stdout)
        self.assertEqual(said.returncode, 0, said.stderr)

    def test_installs_works_and_goes_without_a_trace(self):
        rpm = os.path.join(self.args[1], description.file_name("rpm", rpm="x86_64"))
        with tempfile.TemporaryDirectory() as root:
            # A shell for the scriptlets (busybox, static), /dev/null, a
            # systemd that runs, and nothing else.
            for folder in ("bin", "dev", "usr/bin", "run/systemd/system"):
                os.makedirs(os.path.join(root, folder))
            os.mknod(os.path.join(root, "dev/null"), 0o666 | stat.S_IFCHR,
                     os.makedev(1, 3))
            shutil.copy("/bin/busybox", os.path.join(root, "bin/sh"))
            with open(os.path.join(root, "usr/bin/systemctl"), "w") as f:
                f.write(SYSTEMCTL)
            os.chmod(os.path.join(root, "usr/bin/systemctl"), 0o755)
            before = files_in(root)
            # No package there provides the /bin/sh the scriptlets need.
            installed = run(["rpm", "--root", root, "-i", "--nodeps", rpm],
                            text=True)
            self.assertEqual(installed.returncode, 0, installed.stderr)
            self.assertNotIn("scriptlet failed", installed.stderr)
            ran = subprocess.run(["chroot", root, "/usr/bin/netabide", "127"],
                                 capture_output=True)
            self.assertEqual((ran.returncode, ran.stdout),
                             (0, WAITING + FOUND))
            removed = run(["rpm", "--root", root, "-e", "--nodeps",
                           "netabide"], text=True)
            self.assertEqual(removed.returncode, 0, removed.stderr)
            with open(os.path.join(root, "systemctl.log")) as f:
                self.assertEqual(f.read(), "daemon-reload\ndaemon-reload\n")
            os.remove(os.path.join(root, "systemctl.log"))
            self.assertEqual(files_in(root), before)


if __name__ == "__main__":
    check_main(__doc__, 2, rpms)
