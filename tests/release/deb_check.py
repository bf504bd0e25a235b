#!/usr/bin/env python3
"""The .debs of a release, as scripts/release writes them into ARTIFACTS.

usage: deb_check.py ARTIFACTS

Each is for its machine (its architecture, its program's, its
dependencies), and lintian, at its most pedantic, reports no tag on any."""

import os
import subprocess
import sys
import tempfile
import unittest

from release import description

from harness import check_main, run
from releases import elf_facts
from releases import DEBS


class debs(unittest.TestCase):
    """Each .deb is for its machine: its architecture, its program's, and
    its dependencies (only the amd64 .deb's program is linked
    dynamically)."""

    def test_each_deb_is_for_its_machine(self):
        for arch, (machine, static) in DEBS.items():
            with self.subTest(arch):
                deb = os.path.join(self.args[0],
                                   description.file_name("deb", deb=arch))
                field = run(["dpkg-deb", "-f", deb, "Architecture",
                             "Depends"], check=True, text=True).stdout
                self.assertIn(f"Architecture: {arch}\n", field)
                self.assertEqual("Depends:" in field, not static, field)
                program = subprocess.run(
                    ["dpkg-deb", "--fsys-tarfile", deb], check=True,
                    capture_output=True).stdout
                with tempfile.TemporaryDirectory() as tmp:
                    subprocess.run(["tar", "-x", "-C", tmp,
                                    "./usr/bin/netabide"], input=program,
                                   check=True)
                    with open(os.path.join(tmp, "usr/bin/netabide"),
                              "rb") as f:
                        facts = elf_facts(f.read())
                self.assertEqual(facts, (machine, not static))


class lintian(unittest.TestCase):
    def test_no_tag_on_any_deb(self):
        for arch in DEBS:
            with self.subTest(arch):
                deb = os.path.join(self.args[0],
                                   description.file_name("deb", deb=arch))
                said = run(["lintian", "-EviIL", "+pedantic", deb], text=True)
                print(said.stdout, file=sys.stderr)
                tags = [line for line in said.stdout.splitlines()
                        if line[:2] in ("E:", "W:", "I:", "P:", "X:", "O:")]
                self.assertEqual(tags, [])
                self.assertEqual(said.returncode, 0, said.stderr)


if __name__ == "__main__":
    check_main(__doc__, 1, debs, lintian)
