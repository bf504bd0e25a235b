#!/usr/bin/env python3
"""Checks a release, as scripts/release writes it into build/artifacts/.

usage: release_check.py packages ARTIFACTS
       release_check.py lintian ARTIFACTS
       release_check.py tarballs ARTIFACTS
       release_check.py rpms SOURCE ARTIFACTS
       release_check.py reproducible SOURCE ARTIFACTS

"packages": the folder holds the artifacts and SHA256SUMS over them, and
each .deb and RPM is for its machine: its architecture, its program's, and
its dependencies (only the amd64 .deb's program is linked dynamically).
"lintian": Debian's checker, at its most pedantic, reports no tag on any
.deb. "tarballs": each static tarball holds its program and its files, and
the program passes the usage, first-poll and appearing-later end-to-end
groups, under qemu-user where it is for another machine. "rpms": rpmlint,
with SOURCE's dist/rpmlintrc, finds nothing, and the x86_64 RPM installs
into an all but empty root with rpm, works there, reloads systemd's units
after install and removal, and leaves no file once removed.
"reproducible": scripts/release run again from a copy of SOURCE in another
folder, signing with a throw-away key, gives the same SHA256SUMS and a
signature of it that gpg accepts.
"""

import glob
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import elf_facts, run, run_group  # noqa: E402

VERSION = os.environ.get("NETABIDE_VERSION", "")
ARGS = []

# Debian architecture: (ELF machine of its program, linked statically).
MACHINES = {"amd64": (0x3e, False), "arm64": (0xb7, True),
            "armhf": (0x28, True)}
# Machine as uname -m names it (armv7l as armv7): (RPM architecture, ELF
# machine); all these programs are static.
LINUX = {"x86_64": ("x86_64", 0x3e), "aarch64": ("aarch64", 0xb7),
         "armv7": ("armv7hl", 0x28)}
HERE = os.path.dirname(os.path.abspath(__file__))


def artifacts():
    return sorted([f"netabide_{VERSION}_{arch}.deb" for arch in MACHINES] +
                  [f"netabide-{VERSION}-1.{rpm}.rpm"
                   for rpm, _ in LINUX.values()] +
                  [f"netabide-{VERSION}-linux-{m}.tar.gz" for m in LINUX] +
                  [f"netabide-{VERSION}-win32.zip",
                   f"netabide-{VERSION}.oci.tar"])


def rpm_files(rpm, dest):
    """Unpacks the files of an RPM into dest."""
    payload = subprocess.run(["rpm2cpio", rpm], check=True,
                             capture_output=True).stdout
    subprocess.run(["cpio", "-idm", "--quiet"], input=payload, cwd=dest,
                   check=True)


class packages(unittest.TestCase):
    def test_folder_holds_the_artifacts_and_their_sums(self):
        out = ARGS[0]
        self.assertEqual(sorted(os.listdir(out)),
                         sorted(artifacts() + ["SHA256SUMS"]))
        with open(os.path.join(out, "SHA256SUMS")) as f:
            listed = sorted(line.split()[1] for line in f)
        self.assertEqual(listed, artifacts())
        check = run(["sha256sum", "--check", "--strict", "SHA256SUMS"],
                    cwd=out, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_each_deb_is_for_its_machine(self):
        for arch, (machine, static) in MACHINES.items():
            with self.subTest(arch):
                deb = os.path.join(ARGS[0], f"netabide_{VERSION}_{arch}.deb")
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


    def test_each_rpm_is_for_its_machine(self):
        for rpm_arch, machine in LINUX.values():
            with self.subTest(rpm_arch):
                rpm = os.path.join(ARGS[0],
                                   f"netabide-{VERSION}-1.{rpm_arch}.rpm")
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
        top = f"netabide-{VERSION}-linux-{name}"
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["tar", "-x", "-z", "-f",
                            os.path.join(ARGS[0], top + ".tar.gz"),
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
            wrapper = [] if name == os.uname().machine else \
                [os.path.join(HERE, "..", "scripts", "with-qemu")]
            for group in self.GROUPS:
                ran = run([*wrapper, sys.executable,
                           os.path.join(HERE, "e2e.py"), program, group],
                          text=True)
                self.assertEqual(ran.returncode, 0,
                                 f"{group}: {ran.stdout}{ran.stderr}")


FILES_UNIT = "lib/systemd/system/netabide@.service"

# Stands in for systemctl in the root the RPM is installed into: notes how
# it was called.
SYSTEMCTL = "#!/bin/sh\necho \"$*\" >> /systemctl.log\n"


class rpms(unittest.TestCase):
    def test_rpmlint_finds_nothing(self):
        source, out = ARGS
        said = run(["rpmlint", "-r", os.path.join(source, "dist/rpmlintrc"),
                    *sorted(glob.glob(os.path.join(out, "*.rpm")))], text=True)
        print(said.stdout, file=sys.stderr)
        self.assertIn(" 0 errors, 0 warnings", said.stdout)
        self.assertEqual(said.returncode, 0, said.stderr)

    def test_installs_works_and_goes_without_a_trace(self):
        rpm = os.path.join(ARGS[1], f"netabide-{VERSION}-1.x86_64.rpm")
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
                             (0, b"Waiting for matching ip address... \n"
                                 b"Address found, continuing...\n"))
            removed = run(["rpm", "--root", root, "-e", "--nodeps",
                           "netabide"], text=True)
            self.assertEqual(removed.returncode, 0, removed.stderr)
            with open(os.path.join(root, "systemctl.log")) as f:
                self.assertEqual(f.read(), "daemon-reload\ndaemon-reload\n")
            os.remove(os.path.join(root, "systemctl.log"))
            self.assertEqual(files_in(root), before)


def files_in(root):
    """The files under root, but for rpm's own database."""
    found = set()
    for top, _, names in os.walk(root):
        for name in names:
            path = os.path.relpath(os.path.join(top, name), root)
            if not re.match(r"(var/lib/rpm|root/\.rpmdb)/", path):
                found.add(path)
    return found


class lintian(unittest.TestCase):
    def test_no_tag_on_any_deb(self):
        for arch in MACHINES:
            with self.subTest(arch):
                deb = os.path.join(ARGS[0], f"netabide_{VERSION}_{arch}.deb")
                said = run(["lintian", "-EviIL", "+pedantic", deb], text=True)
                print(said.stdout, file=sys.stderr)
                tags = [line for line in said.stdout.splitlines()
                        if line[:2] in ("E:", "W:", "I:", "P:", "X:", "O:")]
                self.assertEqual(tags, [])
                self.assertEqual(said.returncode, 0, said.stderr)


class reproducible(unittest.TestCase):
    def test_a_second_signed_release_elsewhere_gives_the_same_bytes(self):
        source, out = ARGS
        epoch = run(["git", "-C", source, "log", "-1", "--format=%ct"],
                    check=True, text=True).stdout.strip()
        with tempfile.TemporaryDirectory(prefix="netabide-release.") as tmp:
            gnupg = throw_away_key(tmp)
            env = dict(os.environ, SOURCE_DATE_EPOCH=epoch, GNUPGHOME=gnupg,
                       NETABIDE_SIGNING_KEY="release-test@netabide.invalid")
            copy = os.path.join(tmp, "elsewhere", "netabide")
            shutil.copytree(source, copy, symlinks=True, ignore=lambda
                            top, names: ["build"] if top == source else [])
            try:
                made = run([os.path.join(copy, "scripts", "release")],
                           env=env, text=True)
                self.assertEqual(made.returncode, 0,
                                 made.stdout + made.stderr)
                made_out = os.path.join(copy, "build/artifacts")
                with open(os.path.join(made_out, "SHA256SUMS")) as f:
                    again = f.read()
                verified = run(["gpg", "--verify", "SHA256SUMS.asc",
                                "SHA256SUMS"], cwd=made_out, env=env,
                               text=True)
            finally:
                run(["gpgconf", "--kill", "all"], env=env, text=True)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn("Good signature", verified.stderr)
        with open(os.path.join(out, "SHA256SUMS")) as f:
            first = f.read()
        self.assertEqual(again, first)


def throw_away_key(tmp):
    """A GnuPG home in tmp with a new signing key and no passphrase."""
    gnupg = os.path.join(tmp, "gnupg")
    os.mkdir(gnupg, 0o700)
    run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key",
         "netabide release test <release-test@netabide.invalid>", "ed25519",
         "sign", "never"], env=dict(os.environ, GNUPGHOME=gnupg), check=True,
        text=True)
    return gnupg


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ARGS[:] = sys.argv[2:]
    run_group(globals()[sys.argv[1]])


if __name__ == "__main__":
    main()
