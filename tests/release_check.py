#!/usr/bin/env python3
"""Checks a release, as scripts/release writes it into build/artifacts/.

usage: release_check.py packages ARTIFACTS
       release_check.py lintian ARTIFACTS
       release_check.py reproducible SOURCE ARTIFACTS

"packages": the folder holds the five artifacts and SHA256SUMS over them,
and each .deb is for its machine: its architecture, its program's, and its
dependencies (the ARM programs are static and need none). "lintian":
Debian's checker, at its most pedantic, reports no tag on any .deb.
"reproducible": scripts/release run again from a copy of SOURCE in another
folder gives the same SHA256SUMS.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

VERSION = os.environ.get("NETABIDE_VERSION", "")
ARGS = []

# Debian architecture: (ELF machine of its program, linked statically).
MACHINES = {"amd64": (0x3e, False), "arm64": (0xb7, True),
            "armhf": (0x28, True)}


def artifacts():
    return sorted([f"netabide_{VERSION}_{arch}.deb" for arch in MACHINES] +
                  [f"netabide-{VERSION}-win32.zip",
                   f"netabide-{VERSION}.oci.tar"])


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def elf_facts(data):
    """(machine, whether it asks for a program interpreter) of an ELF
    executable."""
    assert data[:4] == b"\x7fELF", "not an ELF file"
    is64 = data[4] == 2
    machine = int.from_bytes(data[18:20], "little")
    phoff = int.from_bytes(data[32:40] if is64 else data[28:32], "little")
    phentsize = int.from_bytes(data[54:56] if is64 else data[42:44], "little")
    phnum = int.from_bytes(data[56:58] if is64 else data[44:46], "little")
    types = [int.from_bytes(data[phoff + i * phentsize:
                                 phoff + i * phentsize + 4], "little")
             for i in range(phnum)]
    return machine, 3 in types  # PT_INTERP


class packages(unittest.TestCase):
    def test_folder_holds_the_artifacts_and_their_sums(self):
        out = ARGS[0]
        self.assertEqual(sorted(os.listdir(out)),
                         sorted(artifacts() + ["SHA256SUMS"]))
        with open(os.path.join(out, "SHA256SUMS")) as f:
            listed = sorted(line.split()[1] for line in f)
        self.assertEqual(listed, artifacts())
        check = run(["sha256sum", "--check", "--strict", "SHA256SUMS"],
                    cwd=out)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_each_deb_is_for_its_machine(self):
        for arch, (machine, static) in MACHINES.items():
            with self.subTest(arch):
                deb = os.path.join(ARGS[0], f"netabide_{VERSION}_{arch}.deb")
                field = run(["dpkg-deb", "-f", deb, "Architecture",
                             "Depends"], check=True).stdout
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
        for arch in MACHINES:
            with self.subTest(arch):
                deb = os.path.join(ARGS[0], f"netabide_{VERSION}_{arch}.deb")
                said = run(["lintian", "-EviIL", "+pedantic", deb])
                print(said.stdout, file=sys.stderr)
                tags = [line for line in said.stdout.splitlines()
                        if line[:2] in ("E:", "W:", "I:", "P:", "X:", "O:")]
                self.assertEqual(tags, [])
                self.assertEqual(said.returncode, 0, said.stderr)


class reproducible(unittest.TestCase):
    def test_a_second_release_elsewhere_gives_the_same_bytes(self):
        source, out = ARGS
        epoch = run(["git", "-C", source, "log", "-1", "--format=%ct"],
                    check=True).stdout.strip()
        with tempfile.TemporaryDirectory(prefix="netabide-release.") as tmp:
            copy = os.path.join(tmp, "elsewhere", "netabide")
            shutil.copytree(source, copy, symlinks=True, ignore=lambda
                            top, names: ["build"] if top == source else [])
            made = run([os.path.join(copy, "scripts", "release")],
                       env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
            self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
            with open(os.path.join(copy, "build/artifacts/SHA256SUMS")) as f:
                again = f.read()
        with open(os.path.join(out, "SHA256SUMS")) as f:
            first = f.read()
        self.assertEqual(again, first)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ARGS[:] = sys.argv[2:]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(
        globals()[sys.argv[1]])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
