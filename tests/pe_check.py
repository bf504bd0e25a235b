#!/usr/bin/env python3
"""Checks that the executable we ship for Windows is a 32-bit console
program that needs no DLL beyond those every Windows has.

usage: pe_check.py OBJDUMP NETABIDE_EXE
"""

import re
import subprocess
import sys

# KERNEL32 and the system's C runtime, and Windows Sockets 1.1. A libgcc,
# libstdc++ or winpthread DLL here would stop the tool on a clean Windows.
ALLOWED_DLLS = {"kernel32.dll", "msvcrt.dll", "wsock32.dll"}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    objdump, exe = sys.argv[1:]
    headers = subprocess.run([objdump, "-f", "-p", exe], check=True,
                             capture_output=True, text=True).stdout
    failures = []

    def expect(pattern, what):
        if not re.search(pattern, headers, re.MULTILINE):
            failures.append(what)

    expect(r"file format pei-i386$", "not a PE file for Intel 80386")
    expect(r"^Magic\s+010b\s", "optional header is not PE32")
    expect(r"^Subsystem\s+00000003\s", "not a console (CUI) program")
    dlls = set(re.findall(r"DLL Name: (\S+)", headers))
    if {d.lower() for d in dlls} != ALLOWED_DLLS:
        failures.append(f"imports {sorted(dlls)}, "
                        f"want exactly {sorted(ALLOWED_DLLS)}")
    for f in failures:
        print(f"FAIL: {exe}: {f}")
    if not failures:
        print(f"ok: {exe}: PE32 console program for Intel 80386 "
              f"importing only {', '.join(sorted(dlls))}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
