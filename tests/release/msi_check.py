#!/usr/bin/env python3
"""The release's MSI packages installed, upgraded and removed under Wine, as
an administrator's silent deployment does it.

usage: msi_check.py SOURCE ARTIFACTS

Both MSIs go into one 64-bit Wine prefix, in a network namespace with a
wineserver of its own (e2e_wine's), each test starting from a fresh copy of
the prefix. x64: installed with msiexec /i /qn, its files are in Program
Files\\netabide, the system PATH in the registry holds that folder once, and
a new cmd finds netabide by name, which prints the found line and exits 0;
a higher version (built by release/formats/msi.py from the same files) installs over
it as the one product with the folder once on PATH; the older one does not
install over that; msiexec /x leaves no file, no PATH entry and no product.
x86: the same install, PATH and removal, into Program Files (x86) of
that 64-bit prefix; then, under the 32-bit Wine (natively, or under
qemu-user where the kernel runs no 32-bit code), installed, found by name
by a new cmd, and removed again.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

from harness import (cannot_check, cannot_run, FOUND, missing_tool, run,
                     run_group, VERSION, WAITING)
from namespaces import LOOPBACK, namespaces_work
from releases import release_tool
# The MSIs are installed under the Wine set-up of the end-to-end tests.
from e2e import e2e_wine
from release import description

HIGHER = "99.0.0"
ENVIRONMENT = (r"HKLM\System\CurrentControlSet\Control"
               r"\Session Manager\Environment")
# Where Add/Remove Programs finds 64- and 32-bit packages.
UNINSTALL = [r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall",
             r"HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion"
             r"\Uninstall"]
# Machine: (its folder, as Windows names it under C:\).
FOLDERS = {"x64": r"C:\Program Files\netabide",
           "x86": r"C:\Program Files (x86)\netabide"}


def codes(source, machine, version):
    """(UpgradeCode, ProductCode) of the MSI for machine and version, as
    the description's Windows target and release/formats/msi.py make
    them."""
    upgrade, = [w["upgrade_code"] for w in description.windows()
                if w["msi"] == machine]
    product = uuid.uuid5(uuid.UUID(upgrade), f"product {version}")
    return f"{{{upgrade}}}", f"{{{str(product).upper()}}}"


def short_copy(package, folder):
    """A copy of package in folder: msiexec under Wine refuses (error 5) a
    package whose path is as long as a deep build folder makes it."""
    copy = os.path.join(folder, os.path.basename(package))
    if not os.path.exists(copy):
        shutil.copy(package, copy)
    return copy


class msi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix, cls.etc = e2e_wine.new_prefix(e2e_wine.WINE64, None,
                                                  cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        # A fresh copy of the new prefix: no test sees another's install.
        work = tempfile.mkdtemp(dir=self.tmp.name)
        self.addCleanup(shutil.rmtree, work)
        prefix = os.path.join(work, "prefix")
        shutil.copytree(self.prefix, prefix, symlinks=True)
        self.ns = e2e_wine.WineNamespace(e2e_wine.WINE64, None, prefix,
                                         self.etc, LOOPBACK)
        self.addCleanup(self.ns.close)
        self.drive_c = os.path.join(prefix, "drive_c")

    def wine(self, *args, timeout=120):
        return subprocess.run(self.ns.enter([e2e_wine.WINE64.loader, *args]),
                              env=self.ns.env, capture_output=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def msiexec(self, *args):
        done = self.wine("msiexec", *args, "/qn").returncode
        # Wine's installer service may still be writing the registry when
        # msiexec returns: wait until every Wine process of the prefix has
        # ended, as its server does.
        e2e_wine.stop_wineserver(self.ns.env, kill=False)
        return done

    def path_entries(self, folder):
        shown = self.wine("reg", "query", ENVIRONMENT, "/v", "PATH")
        self.assertEqual(shown.returncode, 0, shown.stdout + shown.stderr)
        value = shown.stdout.decode().split("REG_EXPAND_SZ", 1)[1].strip()
        return [entry for entry in value.split(";")
                if entry.rstrip("\\").lower() == folder.lower()]

    def products(self):
        """The DisplayVersion of each installed netabide."""
        shown = "".join(self.wine("reg", "query", key, "/s").stdout.decode()
                        for key in UNINSTALL)
        entries = re.split(r"\r?\n(?=HKEY_)", shown)
        return sorted(re.search(r"DisplayVersion\s+REG_SZ\s+(\S+)", e).group(1)
                      for e in entries if re.search(
                          r"DisplayName\s+REG_SZ\s+netabide\s*$", e, re.M))

    def installed_files(self, machine):
        folder = FOLDERS[machine][3:].replace("\\", "/")
        path = os.path.join(self.drive_c, folder)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def package(self, machine):
        return short_copy(os.path.join(
            self.args[1], description.file_name("msi", msi=machine)),
            self.tmp.name)

    def higher(self, machine):
        """The same files as a package of a higher version."""
        files = os.path.join(self.tmp.name, f"files-{machine}")
        if not os.path.isdir(files):
            os.mkdir(files)
            run(["msiextract", "-C", files, self.package(machine)],
                check=True)
            found = {name: os.path.join(top, name)
                     for top, _, names in os.walk(files) for name in names}
            for name in ("netabide.exe", "README.txt", "LICENSE.txt"):
                shutil.move(found[name], os.path.join(files, name))
        out = os.path.join(self.tmp.name, f"higher-{machine}.msi")
        if not os.path.exists(out):
            made = run(release_tool(self.args[0], "formats.msi", HIGHER,
                                    machine, files, out), text=True,
                       env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
            self.assertEqual(made.returncode, 0, made.stderr)
        return out

    def test_x64_installs_upgrades_and_goes_without_a_trace(self):
        folder = FOLDERS["x64"]
        self.assertEqual(self.msiexec("/i", self.package("x64")), 0)
        self.assertEqual(self.installed_files("x64"),
                         ["LICENSE.txt", "README.txt", "netabide.exe"])
        self.assertEqual(len(self.path_entries(folder)), 1)
        self.assertEqual(self.products(), [VERSION])
        # A new cmd finds it by name, through the system PATH.
        found = self.wine("cmd", "/c", "netabide 127", timeout=60)
        self.assertEqual((found.stdout, found.returncode),
                         (e2e_wine.crlf(WAITING + FOUND), 0))
        # A higher version replaces it in place; an older one does not
        # replace that.
        self.assertEqual(self.msiexec("/i", self.higher("x64")), 0)
        self.assertEqual(self.products(), [HIGHER])
        self.assertEqual(len(self.path_entries(folder)), 1)
        self.assertNotEqual(self.msiexec("/i", self.package("x64")), 0)
        self.assertEqual(self.products(), [HIGHER])
        # Removed, by its ProductCode as an administrator's script would.
        product = codes(self.args[0], "x64", HIGHER)[1]
        self.assertEqual(self.msiexec("/x", product), 0)
        self.assert_gone("x64")

    def test_x86_installs_and_goes_without_a_trace(self):
        self.assertEqual(self.msiexec("/i", self.package("x86")), 0)
        self.assertEqual(self.installed_files("x86"),
                         ["LICENSE.txt", "README.txt", "netabide.exe"])
        self.assertEqual(len(self.path_entries(FOLDERS["x86"])), 1)
        self.assertEqual(self.products(), [VERSION])
        self.assertEqual(self.msiexec("/x", self.package("x86")), 0)
        self.assert_gone("x86")

    def assert_gone(self, machine):
        self.assertEqual(self.installed_files(machine), [])
        self.assertEqual(self.path_entries(FOLDERS[machine]), [])
        self.assertEqual(self.products(), [])


class msi_32_bit_wine(unittest.TestCase):
    """The x86 MSI under the 32-bit Wine, as windows-x86.wine runs the
    32-bit program: natively where the kernel runs 32-bit code, else under
    qemu-user in the Debian tree that windows-x86.wine32-tree makes. It
    installs, a new cmd finds its program by name, and removal leaves no
    file and no PATH entry."""

    @classmethod
    def setUpClass(cls):
        # The same choice as for the 32-bit program, made for the package:
        # in the emulated namespace, the package's folder is /mnt/exe.
        cls.msi = os.path.join(cls.args[1],
                               description.file_name("msi", msi="x86"))
        cls.wine = e2e_wine.Wine("/usr/lib/wine/wine", "win32",
                                 not e2e_wine.runs_i386())
        cls.why = e2e_wine.emulated_route() if cls.wine.emulated else \
            missing_tool([(cls.wine.loader, "wine32:i386")])
        if cls.why:
            return
        cls.tmp = tempfile.TemporaryDirectory()
        cls.msi = short_copy(cls.msi, cls.tmp.name)
        cls.prefix, cls.etc = e2e_wine.new_prefix(cls.wine, cls.msi,
                                                  cls.tmp.name)
        cls.package = ("/mnt/exe/" + os.path.basename(cls.msi)
                       if cls.wine.emulated else cls.msi)

    @classmethod
    def tearDownClass(cls):
        if not cls.why:
            cls.tmp.cleanup()

    def test_installs_is_found_by_name_and_goes(self):
        if self.why:
            cannot_check(self.why)
        ns = e2e_wine.wine_namespace(self.wine, self.msi, self.prefix,
                                     self.etc, LOOPBACK)
        self.addCleanup(ns.close)

        def wine(*args):
            return subprocess.run(ns.enter([self.wine.loader, *args]),
                                  env=ns.env, capture_output=True,
                                  timeout=300, stdin=subprocess.DEVNULL)
        folder = os.path.join(self.prefix, "drive_c/Program Files/netabide")
        self.assertEqual(wine("msiexec", "/i", self.package, "/qn")
                         .returncode, 0)
        self.assertEqual(sorted(os.listdir(folder)),
                         ["LICENSE.txt", "README.txt", "netabide.exe"])
        found = wine("cmd", "/c", "netabide 127")
        self.assertEqual((found.stdout, found.returncode),
                         (e2e_wine.crlf(WAITING + FOUND), 0))
        self.assertEqual(wine("msiexec", "/x", self.package, "/qn")
                         .returncode, 0)
        self.assertFalse(os.path.exists(folder))
        path = wine("reg", "query", ENVIRONMENT, "/v", "PATH").stdout
        self.assertNotIn(b"netabide", path)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    why = missing_tool([(e2e_wine.WINE64.loader, "wine64"),
                        ("msiextract", "msitools"),
                        ("wixl", "wixl"), ("faketime", "faketime")])
    if why or not namespaces_work():
        cannot_run(why or "cannot make network namespaces (needs root)")
    run_group(msi, msi_32_bit_wine, args=sys.argv[1:])


if __name__ == "__main__":
    main()
