#!/usr/bin/env python3
"""dnf, into a root of its own, set up as the README's commands set it up,
  with gpgcheck and repo_gpgcheck, installs N and reaches N+2 with dnf
  upgrade alone, again past A's first expiry, and fails at N+2 with the
  key file alone, though it takes N+1's signed by A and B at once; a
  tampered repomd.xml and an unsigned package are refused;

usage: dnf_check.py SOURCE ARTIFACTS dnf

repositories.py makes and serves what it reads."""

import glob
import os
import re
import shutil


from harness import FOUND, run, VERSION, WAITING
import repositories
from repositories import BASE, bumped, Repositories, tampered


class dnf(Repositories):

    def dnf(self, root, *args, faked=None):
        clock = ["faketime", "-f", faked] if faked else []
        return run([*clock, "dnf", "--installroot", root, "--releasever",
                    "12", "--setopt=reposdir=" + os.path.join(
                        root, "etc/yum.repos.d"),
                    "--setopt=skip_if_unavailable=False", "--assumeyes",
                    *args], text=True)

    def dnf_root(self, name, keyring_package=True):
        """A root with a shell that rpm installed (the packages' scriptlets
        need /bin/sh), set up at N as the README's commands set it up: the
        keys into rpm's database, the release package, checked with them,
        and its .repo file changed as a mirror's user changes it, to the
        test's site and to the keys in the root (under --installroot, dnf
        reads a file:// address on the machine), a change that rpm keeps
        through upgrades; or, without keyring_package, a .repo file that
        names the key file fetched once."""
        root = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(root, "etc/yum.repos.d"))
        installed = run(["rpm", "--root", root, "-i", "--nodeps",
                         self.shell_rpm()], text=True)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.site.show(self.repos_n)
        key = os.path.join(self.repos_n, "netabide-archive-keyring.asc")
        run(["rpm", "--root", root, "--import", key], check=True)
        repo = os.path.join(root, "etc/yum.repos.d/netabide.repo")
        keys = os.path.join(root, "etc/pki/rpm-gpg/RPM-GPG-KEY-netabide")
        if keyring_package:
            done = self.dnf(root, "install", "--setopt=localpkg_gpgcheck=1",
                            f"{BASE}/netabide-release.noarch.rpm")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        else:
            os.makedirs(os.path.dirname(keys))
            shutil.copy(key, keys)
            shutil.copy(os.path.join(self.repos_n, "rpm/netabide.repo"), repo)
        with open(repo) as f:
            text = f.read()
        with open(repo, "w") as f:
            f.write(re.sub(r"^gpgkey=file://", f"gpgkey=file://{root}",
                           re.sub(r"=\S*?/repos/", f"={BASE}/", text),
                           flags=re.M))
        done = self.dnf(root, "install", "netabide")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return root

    def dnf_upgrade(self, root, tree, faked=None):
        self.site.show(tree)
        done = self.dnf(root, "upgrade", "--refresh", faked=faked)
        installed = run(["rpm", "--root", root, "-q", "--qf", "%{VERSION}",
                         "netabide"], text=True).stdout
        return done, installed

    def shell_rpm(self):
        """A package that holds busybox as /bin/sh, made once."""
        made = os.path.join(self.tmp, "shell", "RPMS", "x86_64",
                            "test-shell-1-1.x86_64.rpm")
        if os.path.exists(made):
            return made
        top = os.path.join(self.tmp, "shell")
        os.makedirs(os.path.join(top, "SPECS"))
        spec = os.path.join(top, "SPECS", "shell.spec")
        with open(spec, "w") as f:
            f.write("Name: test-shell\nVersion: 1\nRelease: 1\n"
                    "Summary: /bin/sh for a test root\nLicense: GPL-2.0\n"
                    "%description\nbusybox as /bin/sh\n"
                    "%install\nmkdir -p %{buildroot}/bin\n"
                    "cp /bin/busybox %{buildroot}/bin/sh\n"
                    "%files\n/bin/sh\n")
        built = run(["rpmbuild", "-bb", "--define", f"_topdir {top}",
                     "--define", "__os_install_post %{nil}",
                     "--define", "debug_package %{nil}", spec], text=True)
        self.assertEqual(built.returncode, 0, built.stderr[-2000:])
        return made

    def test_dnf(self):
        root = self.dnf_root("dnf-root")
        ran = run(["chroot", root, "/usr/bin/netabide", "127"])
        self.assertEqual((ran.returncode, ran.stdout), (0, WAITING + FOUND))
        done, installed = self.dnf_upgrade(root, self.repos_n1)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(installed, bumped(VERSION))
        self.assert_history(run(["rpm", "--root", root, "-q", "--changelog",
                                 "netabide"], text=True).stdout,
                            r"^\* {day} {mon} {dd} {yyyy} .* - {v}-1$")
        with self.subTest("a tampered repomd.xml"):
            self.site.show(tampered(
                self.repos_n1, "rpm/repodata/repomd.xml",
                lambda d: d.replace(b"<revision>", b"<revision>1"),
                self.tmp, "tampered-rpm"))
            done = self.dnf(root, "makecache", "--refresh")
            self.assertNotEqual(done.returncode, 0, done.stdout)
        done, installed = self.dnf_upgrade(root, self.repos_n2)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(installed, bumped(bumped(VERSION)))
        with self.subTest("an unsigned package"):
            unsigned = self.unsigned_repos()
            self.site.show(unsigned)
            fresh = os.path.join(self.tmp, "dnf-unsigned-root")
            shutil.copytree(os.path.join(root, "etc"),
                            os.path.join(fresh, "etc"))
            run(["rpm", "--root", fresh, "-i", "--nodeps", self.shell_rpm()],
                check=True)
            run(["rpm", "--root", fresh, "--import", os.path.join(
                self.repos_n1, "netabide-archive-keyring.asc")], check=True)
            done = self.dnf(fresh, "install", "netabide")
            self.assertNotEqual(done.returncode, 0, done.stdout)
            self.assertNotEqual(run(["rpm", "--root", fresh, "-q",
                                     "netabide"]).returncode, 0)

    def test_dnf_past_the_first_keys_expiry(self):
        root = self.dnf_root("dnf-expiry-root")
        done, _ = self.dnf_upgrade(root, self.repos_n1)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        done, installed = self.dnf_upgrade(root, self.repos_n2,
                                           self.past_first_expiry())
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(installed, bumped(bumped(VERSION)))

    def test_dnf_with_the_key_file_alone(self):
        root = self.dnf_root("dnf-key-file-root", keyring_package=False)
        done, installed = self.dnf_upgrade(root, self.repos_n1)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with self.subTest("signed by A, which it holds, and B"):
            self.site.show(self.repos_both)
            done = self.dnf(root, "makecache", "--refresh")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        done, installed = self.dnf_upgrade(root, self.repos_n2)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertEqual(installed, bumped(VERSION))

    def unsigned_repos(self):
        """N+1's repositories but for an RPM repository of the release's
        RPMs with their signatures taken off, its index signed as the
        release signs it."""
        tree = os.path.join(self.tmp, "unsigned")
        shutil.copytree(self.repos_n1, tree)
        rpms = os.path.join(tree, "rpm")
        for old in glob.glob(os.path.join(rpms, "*.rpm")):
            os.remove(old)
        shutil.rmtree(os.path.join(rpms, "repodata"))
        for rpm in glob.glob(os.path.join(self.artifacts_n1, "*.rpm")):
            shutil.copy(rpm, rpms)
        run(["rpmsign", "--delsign", *glob.glob(os.path.join(rpms, "*.rpm"))],
            check=True)
        run(["createrepo_c", "--quiet", rpms], check=True)
        self.gpg("--yes", "--local-user", self.a, "--armor", "--detach-sign",
                 "-o", os.path.join(rpms, "repodata", "repomd.xml.asc"),
                 os.path.join(rpms, "repodata", "repomd.xml"))
        return tree


if __name__ == "__main__":
    repositories.main(__doc__, dnf)
