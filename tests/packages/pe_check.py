#!/usr/bin/env python3
"""Checks that a Windows executable of a release is a console program for
its machine (x86: PE32 for the 80386; x64: PE32+ for x86-64) that needs no
DLL beyond those every Windows has.

usage: pe_check.py OBJDUMP NETABIDE_EXE x86|x64
"""

import re
import subprocess
import sys

# What objdump shows of each machine: its file format and optional header.
MACHINES = {"x86": ("pei-i386", "010b", "PE32 for Intel 80386"),
            "x64": ("pei-x86-64", "020b", "PE32+ for x86-64")}

# KERNEL32 and the system's C runtime, and Windows Sockets 1.1. A libgcc,
# libstdc++ or winpthread DLL here would stop the tool on a clean Windows.
ALLOWED_DLLS = {"kernel32.dll", "msvcrt.dll", "wsock32.dll"}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in MACHINES:
        sys.exit(__doc__)
    objdump, exe, machine = sys.argv[1:]
    file_format, magic, kind = MACHINES[machine]
    headers = subprocess.run([objdump, "-f", "-p", exe], check=True,
                             capture_output=True, text=True).stdout
    failures = []

    def expect(pattern, what):
        if not re.search(pattern, headers, re.MULTILINE):
            failures.append(what)

    expect(rf"file format {file_format}$", f"not a {file_format} file")
    expect(rf"^Magic\s+{magic}\s", f"optional header is not {kind}")
    expect(r"^Subsystem\s+00000003\s", "not a console (CUI) program")
    dlls = set(re.findall(r"DLL Name: (\S+)", headers))
    if {d.lower() for d in dlls} != ALLOWED_DLLS:
        failures.append(f"imports {sorted(dlls)}, "
                        f"want exactly {sorted(ALLOWED_DLLS)}")
    for f in failures:
        print(f"FAIL: {exe}: {f}")
    if not failures:
        print(f"ok: {exe}: {kind} console program "
              f"importing only {', '.join(sorted(dlls))}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
