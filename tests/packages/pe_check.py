#!/usr/bin/env python3
"""A Windows executable of a release, as Windows loads it: a console
program for its machine (x86: PE32 for the 80386; x64: PE32+ for x86-64)
that needs no DLL beyond those every Windows has.

usage: pe_check.py OBJDUMP NETABIDE_EXE x86|x64
"""

import re
import subprocess
import sys
import unittest

from harness import run_group

# What objdump shows of each machine: its file format and optional header.
MACHINES = {"x86": ("pei-i386", "010b", "PE32 for Intel 80386"),
            "x64": ("pei-x86-64", "020b", "PE32+ for x86-64")}

# KERNEL32 and the system's C runtime, and Windows Sockets 1.1. A libgcc,
# libstdc++ or winpthread DLL here would stop the tool on a clean Windows.
ALLOWED_DLLS = {"kernel32.dll", "msvcrt.dll", "wsock32.dll"}


class pe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        objdump, cls.exe, machine = cls.args
        cls.file_format, cls.magic, cls.kind = MACHINES[machine]
        cls.headers = subprocess.run([objdump, "-f", "-p", cls.exe],
                                     check=True, capture_output=True,
                                     text=True).stdout

    def test_a_console_program_for_its_machine(self):
        for pattern, what in (
                (rf"file format {self.file_format}$",
                 f"a {self.file_format} file"),
                (rf"^Magic\s+{self.magic}\s", f"optional header {self.kind}"),
                (r"^Subsystem\s+00000003\s", "a console (CUI) program")):
            with self.subTest(what):
                self.assertIsNotNone(re.search(pattern, self.headers, re.M),
                                     f"{self.exe} is not {what}")

    def test_only_the_dlls_every_windows_has(self):
        dlls = set(re.findall(r"DLL Name: (\S+)", self.headers))
        self.assertEqual({d.lower() for d in dlls}, ALLOWED_DLLS)


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in MACHINES:
        sys.exit(__doc__)
    run_group(pe, args=sys.argv[1:])


if __name__ == "__main__":
    main()
