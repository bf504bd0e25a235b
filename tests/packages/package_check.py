#!/usr/bin/env python3
"""Checks what users install: the files that `cmake --install` puts under the
prefix, the Debian package (installed with dpkg, used, removed again) and the
Windows zip.

usage: package_check.py install BUILD_DIR
       package_check.py deb PACKAGE_DIR
       package_check.py zip ZIP EXE

"deb" installs the package into this machine and removes it again, so it
needs root, and it never touches a netabide that is installed already: then
that case is skipped, with the reason; with NETABIDE_E2E_REQUIRED set, as CI
sets it, that is a failure instead. "zip" checks ZIP against EXE, the
executable the other tests checked.
"""

import fcntl
import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

from release import description
from harness import (cannot_check, FOUND, run, run_group, SOURCE, usage_text,
                     VERSION, WAITING)


# Every file an installation holds, under the prefix, with its mode.
INSTALLED = {
    "bin/netabide": 0o755,
    "share/man/man1/netabide.1.gz": 0o644,
    "share/doc/netabide/changelog.gz": 0o644,
    "share/doc/netabide/copyright": 0o644,
    "share/doc/netabide/README.md": 0o644,
    "share/doc/netabide/examples/boot-script.sh": 0o755,
    "share/doc/netabide/examples/deadline.sh": 0o755,
    "share/doc/netabide/examples/entrypoint.sh": 0o755,
    "share/doc/netabide/examples/init-container.yaml": 0o644,
    "share/doc/netabide/examples/office-shares.service": 0o644,
    "lib/systemd/system/netabide@.service": 0o644,
}
# What only a Debian package holds (NETABIDE_DEB), and what every other
# installation holds instead (a .deb carries the licence in copyright).
DEB_ONLY = {"share/lintian/overrides/netabide": 0o644}
NOT_DEB = {"share/doc/netabide/LICENSE": 0o644}
UNIT = "lib/systemd/system/netabide@.service"
LICENSE = os.path.join(SOURCE, "LICENSE")
EXAMPLE_UNIT = "share/doc/netabide/examples/office-shares.service"
MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXIT STATUS",
                "EXAMPLES", "SEE ALSO", "CAVEATS"]


def files_under(root):
    """{path relative to root: mode} of every file below root."""
    found = {}
    for top, _, names in os.walk(root):
        for name in names:
            path = os.path.join(top, name)
            found[os.path.relpath(path, root)] = os.stat(path).st_mode & 0o7777
    return found


class install_tree(unittest.TestCase):
    """cmake --install into a DESTDIR: the files land under the prefix the
    build was configured with, and the unit and the manual page name the
    places they went to."""

    def test_destdir(self):
        build = self.args[0]
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            cache = f.read()
        prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", cache,
                           re.MULTILINE).group(1)
        expected = dict(INSTALLED)
        if re.search(r"^NETABIDE_DEB:BOOL=ON$", cache, re.MULTILINE):
            expected.update(DEB_ONLY)
        else:
            expected.update(NOT_DEB)
        with tempfile.TemporaryDirectory() as destdir:
            done = run(["cmake", "--install", build],
                       env=dict(os.environ, DESTDIR=destdir))
            self.assertEqual(done.returncode, 0, done.stderr)
            root = destdir + prefix
            self.assertEqual(files_under(destdir),
                             {os.path.relpath(os.path.join(root, p), destdir):
                              m for p, m in expected.items()})
            check_unit_and_page(self, root, prefix)
            tool = run([os.path.join(root, "bin/netabide")])
            self.assertEqual((tool.stdout, tool.stderr, tool.returncode),
                             (usage_text(b"netabide"), b"", 1))
            for path in INSTALLED:
                if path.endswith(".sh"):
                    syntax = run(["sh", "-n", os.path.join(root, path)])
                    self.assertEqual(syntax.returncode, 0, syntax.stderr)


def check_unit_and_page(test, root, prefix):
    """The unit starts the installed program with the instance as its
    prefix; the manual page carries the version and the unit's place."""
    with open(os.path.join(root, UNIT)) as f:
        unit = f.read()
    test.assertIn(f"\nExecStart={prefix}/bin/netabide %i\n", unit)
    page = gunzip(test, os.path.join(root, "share/man/man1/netabide.1.gz"))
    test.assertIn(".TH NETABIDE 1 ", page)
    test.assertIn(f'"netabide {VERSION}"', page)
    test.assertIn(f"\n.I {prefix}/{UNIT}\n", page)
    # The licence, as Debian's machine-readable copyright file, and the
    # changelog of this version.
    with open(os.path.join(root, "share/doc/netabide/copyright")) as f:
        copyright = f.read()
    test.assertTrue(copyright.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/"
        "copyright-format/1.0/\n"), copyright)
    test.assertIn("\nCopyright: 2026 The netabide authors\nLicense: Expat\n",
                  copyright)
    with open(LICENSE) as f:
        licence = f.read().split("\n\n", 2)[2]
    test.assertIn("\n".join(" " + line if line else " ."
                            for line in licence.strip().split("\n")),
                  copyright)
    changelog = gunzip(test, os.path.join(root,
                                          "share/doc/netabide/changelog.gz"))
    test.assertTrue(changelog.startswith(f"netabide ({VERSION}) "), changelog)


def gunzip(test, path):
    """The text of a gzip file made for a reproducible build: best
    compression, and neither a file name nor a time in its header."""
    with open(path, "rb") as f:
        head = f.read(10)
    test.assertEqual(head[3] & 0x08, 0, f"{path} names its file")
    test.assertEqual(head[4:8], b"\0\0\0\0", f"{path} carries a time")
    test.assertEqual(head[8], 2, f"{path} is not compressed at level 9")
    with gzip.open(path, "rt") as f:
        return f.read()


def dpkg_status(package):
    query = run(["dpkg-query", "-W", "-f", "${Status} ${Version}", package],
                text=True)
    return query.stdout if query.returncode == 0 else ""


class deb_package(unittest.TestCase):
    """The .deb as a Debian user meets it."""

    @classmethod
    def setUpClass(cls):
        arch = run(["dpkg", "--print-architecture"], text=True,
                   check=True).stdout.strip()
        cls.deb = os.path.join(cls.args[0], description.file_name("deb", deb=arch))
        cls.arch = arch
        cls.tmp = tempfile.TemporaryDirectory()
        cls.tree = os.path.join(cls.tmp.name, "tree")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.tree], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_contents(self):
        listing = run(["dpkg-deb", "-c", self.deb], text=True, check=True)
        print(listing.stdout, file=sys.stderr)
        self.assertEqual(files_under(self.tree),
                         {"usr/" + p: m for p, m in
                          {**INSTALLED, **DEB_ONLY}.items()})
        for line in listing.stdout.splitlines():
            self.assertEqual(line.split()[1], "root/root", line)
        check_unit_and_page(self, os.path.join(self.tree, "usr"), "/usr")

    def test_control(self):
        control = run(["dpkg-deb", "-f", self.deb], text=True,
                      check=True).stdout
        print(control, file=sys.stderr)
        fields = dict(re.findall(r"^(\S+): (.*)$", control, re.MULTILINE))
        self.assertEqual(fields["Package"], "netabide")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], self.arch)
        # Depends names exactly the packages that hold the shared libraries
        # the program loads, each with a least version.
        depends = {}
        for item in filter(None, fields.get("Depends", "").split(", ")):
            m = re.fullmatch(r"(\S+) \(>= \S+\)", item)
            self.assertIsNotNone(m, f"no least version: {item}")
            depends[m.group(1)] = item
        self.assertEqual(set(depends), library_packages(
            os.path.join(self.tree, "usr/bin/netabide")))

    def test_install_use_remove(self):
        # Test runs at the same time, from other build folders, take turns:
        # each installs the package into this machine and removes it.
        with open(os.path.join(tempfile.gettempdir(),
                               "netabide-deb-test.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.install_use_remove()

    def install_use_remove(self):
        if dpkg_status("netabide").startswith("install ok installed") or \
                os.path.exists("/usr/bin/netabide"):
            cannot_check("netabide is installed on this machine already; "
                         "not touching it")
        if os.geteuid() != 0:
            cannot_check("installing a package needs root")
        example = os.path.join(self.tree, "usr", EXAMPLE_UNIT)
        systemd = os.access("/usr/bin/systemd-analyze", os.X_OK)
        if systemd:
            # Control: before the package is in, the example's wait unit
            # cannot be found, so the check below can see a missing unit.
            verify = run(["systemd-analyze", "verify", example], text=True)
            self.assertNotEqual(verify.returncode, 0)
            self.assertIn("netabide@10.8..service not found", verify.stderr)
        try:
            done = run(["dpkg", "-i", self.deb], text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(dpkg_status("netabide"),
                             f"install ok installed {VERSION}")
            self.check_installed(systemd)
        finally:
            done = run(["dpkg", "-r", "netabide"], text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(dpkg_status("netabide"), "")
        for path in [*INSTALLED, *DEB_ONLY, "share/doc/netabide"]:
            self.assertFalse(os.path.exists("/usr/" + path), path)
        if not systemd:
            cannot_check("no systemd-analyze (Debian package systemd); the "
                         "units were not verified")

    def check_installed(self, systemd):
        tool = run(["/usr/bin/netabide"])
        self.assertEqual((tool.stdout, tool.stderr, tool.returncode),
                         (usage_text(b"netabide"), b"", 1))
        # And it does its job: loopback, brought up in a network namespace
        # of its own, matches at once.
        tool = run(["unshare", "-n", "sh", "-c",
                    "ip link set lo up && exec /usr/bin/netabide 127"],
                   timeout=30)
        self.assertEqual((tool.stdout, tool.stderr, tool.returncode),
                         (WAITING + FOUND, b"", 0))
        page = "/usr/share/man/man1/netabide.1.gz"
        self.assertTrue(os.path.exists(page),
                        "no manual page: does /etc/dpkg/dpkg.cfg.d exclude "
                        "/usr/share/man?")
        env = dict(os.environ, MANWIDTH="80", LANG="C.UTF-8",
                   MANPAGER="cat", PAGER="cat")
        shown = run(["man", "--warnings", "-l", page], text=True, env=env)
        print(shown.stdout, file=sys.stderr)
        self.assertEqual((shown.stderr, shown.returncode), ("", 0))
        self.assertIn("NETABIDE(1)", shown.stdout)
        self.assertIn(f"netabide {VERSION}", shown.stdout)
        self.assertEqual(re.findall(r"^([A-Z][A-Z ]+)$", shown.stdout,
                                    re.MULTILINE), MAN_SECTIONS)
        where = run(["man", "-w", "netabide"], text=True, env=env)
        self.assertEqual(where.stdout.strip(), page)
        if not systemd:
            return
        # An instance of the template, its Documentation= page included,
        # and a unit that requires one by name.
        for unit in ("/usr/lib/systemd/system/netabide@10.8..service",
                     "/usr/" + EXAMPLE_UNIT):
            verify = run(["systemd-analyze", "verify", unit], text=True)
            self.assertEqual((verify.stdout + verify.stderr,
                              verify.returncode), ("", 0), unit)


def library_packages(binary):
    """The Debian packages that hold the shared libraries binary loads."""
    loads = run(["ldd", binary], text=True).stdout
    packages = set()
    for path in re.findall(r"=> (/\S+)", loads):
        found = run(["dpkg", "-S", path], text=True)
        if found.returncode != 0:
            # Merged /usr: dpkg knows the file by its other name.
            other = path[4:] if path.startswith("/usr/") else "/usr" + path
            found = run(["dpkg", "-S", other], text=True, check=True)
        packages.add(found.stdout.split(":")[0])
    return packages


class windows_zip(unittest.TestCase):
    """The Windows zip: one folder with the tested executable, a README and
    the licence, both with the line ends Windows shows."""

    def test_contents(self):
        folder, exe = self.args
        name = description.file_name("zip", msi="x86")
        path, top = os.path.join(folder, name), name[:-len(".zip")] + "/"
        with zipfile.ZipFile(path) as z:
            print("\n".join(z.namelist()), file=sys.stderr)
            self.assertEqual(sorted(z.namelist()),
                             [top + "LICENSE.txt", top + "README.txt",
                              top + "netabide.exe"])
            with open(exe, "rb") as f:
                self.assertEqual(z.read(top + "netabide.exe"), f.read())
            readme = z.read(top + "README.txt")
            licence = z.read(top + "LICENSE.txt")
        for text in (readme, licence):
            self.assertTrue(text.endswith(b"\r\n"))
            self.assertNotRegex(text, rb"[^\r]\n")
        self.assertIn(f"netabide {VERSION} for Windows".encode(), readme)
        with open(LICENSE, "rb") as f:
            self.assertEqual(licence, f.read().replace(b"\n", b"\r\n"))


GROUPS = {"install": install_tree, "deb": deb_package, "zip": windows_zip}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in GROUPS:
        sys.exit(__doc__)
    if not VERSION:
        sys.exit("NETABIDE_VERSION is not set")
    run_group(GROUPS[sys.argv[1]], args=sys.argv[2:])


if __name__ == "__main__":
    main()
