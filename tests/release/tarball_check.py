#!/usr/bin/env python3
"""The static tarballs of a release, in ARTIFACTS.

usage: tarball_check.py ARTIFACTS

Each holds its program and its files, and the program passes the usage,
first-poll and appearing-later end-to-end groups, under qemu-user where it
is for another machine."""

import os
import subprocess
import sys
import tempfile
import unittest

from release import description

from harness import check_main, run
from releases import elf_facts
from releases import E2E, FILES_UNIT, LINUX, on_its_machine


class tarballs(unittest.TestCase):
    """Each static tarball: its files under one folder, as an installation
    under /usr/local lays them out, and a program for its machine that
    works there."""

    FILES = ["bin/netabide", "lib/systemd/system/netabide@.service",
             "share/man/man1/netabide.1.gz",
             "share/doc/netabide/README.md", "share/doc/netabide/LICENSE"]
    GROUPS = ["usage", "first_poll", "appears_later"]

    def test_each_tarball_works_on_its_machine(self):
        for name, (_, machine) in LINUX.items():
            with self.subTest(name):
                self.check(name, machine)

    def check(self, name, machine):
        top = description.file_name("tarball", uname=name)[:-len(".tar.gz")]
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["tar", "-x", "-z", "-f",
                            os.path.join(self.args[0], top + ".tar.gz"),
                            "-C", tmp], check=True)
            self.assertEqual(os.listdir(tmp), [top])
            for path in self.FILES:
                self.assertTrue(os.path.isfile(os.path.join(tmp, top, path)),
                                path)
            program = os.path.join(tmp, top, "bin/netabide")
            with open(program, "rb") as f:
                self.assertEqual(elf_facts(f.read()), (machine, False))
            with open(os.path.join(tmp, top, FILES_UNIT)) as f:
                self.assertIn("ExecStart=/usr/local/bin/netabide %i", f.read())
            # Programs for another machine run under qemu-user.
            for group in self.GROUPS:
                ran = run([*on_its_machine(name), sys.executable,
                           E2E, program, group],
                          text=True)
                self.assertEqual(ran.returncode, 0,
                                 f"{group}: {ran.stdout}{ran.stderr}")


if __name__ == "__main__":
    check_main(__doc__, 1, tarballs)
