#!/usr/bin/env python3
"""The Arch Linux packages of a release, in ARTIFACTS.

usage: arch_check.py ARTIFACTS

Each installs into an empty root, unaltered, works and goes without a
trace."""

import os
import sys
import tempfile
import unittest

from release import description

from harness import check_main, run
from releases import ARCH_LINUX, E2E, files_in, FILES_UNIT, on_its_machine


class pacman(unittest.TestCase):
    """Each Arch Linux package installs with pacman into an empty root,
    every file as packed, its program works there (under qemu-user where
    it is for another machine), and removal leaves nothing but pacman's
    own database."""

    def test_installs_works_and_goes_without_a_trace(self):
        for machine in ARCH_LINUX:
            with self.subTest(machine):
                self.check(machine)

    def check(self, machine):
        package = os.path.join(
            self.args[0], description.file_name("arch", arch=machine))
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "var/lib/pacman"))
            pacman = ["pacman", "--root", root, "--arch", machine,
                      "--noconfirm"]
            done = run([*pacman, "-U", package], text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            checked = run([*pacman, "-Qkk", "netabide"], text=True)
            self.assertEqual(checked.returncode, 0,
                             checked.stdout + checked.stderr)
            self.assertIn(", 0 altered files", checked.stdout)
            with open(os.path.join(root, "usr", FILES_UNIT)) as f:
                self.assertIn("ExecStart=/usr/bin/netabide %i", f.read())
            self.assertTrue(os.path.isfile(os.path.join(
                root, "usr/share/licenses/netabide/LICENSE")))
            ran = run([*on_its_machine(machine), sys.executable,
                       E2E,
                       os.path.join(root, "usr/bin/netabide"), "first_poll"],
                      text=True)
            self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
            removed = run([*pacman, "-R", "netabide"], text=True)
            self.assertEqual(removed.returncode, 0, removed.stderr)
            self.assertEqual(files_in(root), set())


if __name__ == "__main__":
    check_main(__doc__, 1, pacman)
