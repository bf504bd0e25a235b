#!/usr/bin/env python3
"""dnf, into a root of its own, set up as the README's commands set it up,
  with gpgcheck and repo_gpgcheck, installs N and follows the change of key
  to N+3 with dnf upgrade -y alone, at every release, skipping N+2, and
  past A's first expiry; as dnf-automatic upgrades (no terminal, no -y)
  after doc/install.md's step for a new key, and not without it; after the
  install.md's step for a retired key, what A signed is refused; a root set up
  at N+3 installs N+3 and the older N+1; with the key file alone it fails
  at N+3, though it takes N+1's signed by A and B at once; a tampered
  repomd.xml and an unsigned package are refused;

usage: dnf_check.py SOURCE ARTIFACTS dnf

repositories.py makes and serves what it reads."""

import glob
import os
import re
import shutil
import subprocess


from harness import FOUND, readme_block, run, VERSION, WAITING
import repositories
from repositories import BASE, bumped, Repositories, tampered


# dnf-automatic's upgrade (dnf.automatic.main's steps, with its own check
# of each package's signature), into the root that argv[1] names.
AUTOMATIC = """
import sys
import dnf
from dnf.automatic.main import gpgsigcheck
root = sys.argv[1]
with dnf.Base() as base:
    base.conf.installroot = root
    base.conf.cachedir = root + "/var/cache/dnf"
    base.conf.reposdir = [root + "/etc/yum.repos.d"]
    base.conf.substitutions["releasever"] = "12"
    base.conf.skip_if_unavailable = False
    base.read_all_repos()
    # Run once the metadata has expired, as a daily timer is (what dnf's
    # --refresh does).
    for repo in base.repos.iter_enabled():
        repo._repo.expire()
    base.fill_sack()
    base.upgrade_all()
    base.resolve()
    base.download_packages(base.transaction.install_set)
    gpgsigcheck(base, base.transaction.install_set)
    base.do_transaction()
"""


class dnf(Repositories):

    def dnf(self, root, *args, faked=None):
        clock = ["faketime", "-f", faked] if faked else []
        return run([*clock, "dnf", "--installroot", root, "--releasever",
                    "12", "--setopt=reposdir=" + os.path.join(
                        root, "etc/yum.repos.d"),
                    "--setopt=skip_if_unavailable=False", "--assumeyes",
                    *args], text=True)

    def dnf_root(self, name, keyring_package=True, at=None):
        """A root with a shell that rpm installed (the packages' scriptlets
        need /bin/sh), set up at N (or the repositories at) as the README's
        commands set it up: the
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
        at = at or self.repos_n
        self.site.show(at)
        key = os.path.join(at, "netabide-archive-keyring.asc")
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
            shutil.copy(os.path.join(at, "rpm/netabide.repo"), repo)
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
        return done, self.installed(root)

    def installed(self, root):
        return run(["rpm", "--root", root, "-q", "--qf", "%{VERSION}",
                    "netabide"], text=True).stdout

    def dnf_upgrades(self, root, *releases, faked=None):
        """dnf upgrade from each of releases ((repositories, version)) in
        turn, each reached."""
        for tree, version in releases:
            done, installed = self.dnf_upgrade(root, tree, faked)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(installed, version)

    def unattended(self, root, tree):
        """An upgrade from tree as dnf-automatic makes one: no terminal, no
        answer, and each package's signature checked as it checks it (its
        own gpgsigcheck)."""
        self.site.show(tree)
        return run(["/usr/bin/python3", "-c", AUTOMATIC, root], text=True,
                    stdin=subprocess.DEVNULL)

    def readme_step(self, root, marker, **values):
        """doc/install.md's step for dnf's machines that holds marker, run on
        root, with values for its variables."""
        step = readme_block(self.source, marker)
        for name, value in values.items():
            step = f"{name}={value}\n" + step
        step = step.replace(" /", f" {root}/").replace(
            "rpmkeys ", f"rpmkeys --root {root} ").replace(
            "rpm -e", f"rpm --root {root} -e")
        done = run(["sh", "-e", "-c", step], text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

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
        """At every release, then doc/install.md's step for a retired key: what
        A signed (N+2's packages) is refused."""
        root = self.dnf_root("dnf-root")
        ran = run(["chroot", root, "/usr/bin/netabide", "127"])
        self.assertEqual((ran.returncode, ran.stdout), (0, WAITING + FOUND))
        self.dnf_upgrades(root, (self.repos_n1, bumped(VERSION)))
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
        n2, n3 = bumped(bumped(VERSION)), bumped(bumped(bumped(VERSION)))
        self.dnf_upgrades(root, (self.repos_n2, n2), (self.repos_n3, n3))
        with self.subTest("A retired"):
            signed_by_a = os.path.join(self.artifacts_n2,
                                       f"netabide-{n2}-1.x86_64.rpm")
            self.readme_step(root, "gpg-pubkey-", KEY=self.a)
            checked = run(["rpmkeys", "--root", root, "--checksig",
                           signed_by_a], text=True)
            self.assertNotEqual(checked.returncode, 0, checked.stdout)
            self.site.show(self.repos_n2)
            done = self.dnf(root, "makecache", "--refresh")
            self.assertNotEqual(done.returncode, 0, done.stdout)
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

    def test_dnf_skipping_a_release(self):
        root = self.dnf_root("dnf-skipping-root")
        self.dnf_upgrades(root, (self.repos_n1, bumped(VERSION)),
                          (self.repos_n3, bumped(bumped(bumped(VERSION)))))

    def test_dnf_unattended(self):
        """As dnf-automatic upgrades: through the change of key after the
        doc/install.md's step for a new key, once N+1 brought it; not without."""
        n1, n3 = bumped(VERSION), bumped(bumped(bumped(VERSION)))
        for step in (True, False):
            with self.subTest(step=step):
                root = self.dnf_root(f"dnf-unattended-{step}-root")
                done = self.unattended(root, self.repos_n1)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.installed(root), n1, done.stderr)
                if step:
                    self.readme_step(root, "rpmkeys --import")
                done = self.unattended(root, self.repos_n3)
                if step:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(self.installed(root), n3)
                else:
                    self.assertIn("GPG check FAILED", done.stderr)
                    self.assertEqual(self.installed(root), n1)

    def test_dnf_past_the_first_keys_expiry(self):
        """dnf checks the index with A as it first imported it: the
        doc/install.md's step brings the extension that N+1 brought."""
        root = self.dnf_root("dnf-expiry-root")
        self.dnf_upgrades(root, (self.repos_n1, bumped(VERSION)))
        self.readme_step(root, "rpmkeys --import")
        self.dnf_upgrades(root, (self.repos_n2, bumped(bumped(VERSION))),
                          (self.repos_n3, bumped(bumped(bumped(VERSION)))),
                          faked=self.past_first_expiry())

    def test_dnf_set_up_after_the_change_of_key(self):
        """Set up at N+3, which B alone signs: N+3, and then N+1."""
        root = self.dnf_root("dnf-late-root", at=self.repos_n3)
        self.assertEqual(self.installed(root), bumped(bumped(bumped(VERSION))))
        done = self.dnf(root, "downgrade", f"netabide-{bumped(VERSION)}")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.installed(root), bumped(VERSION))

    def test_dnf_with_the_key_file_alone(self):
        root = self.dnf_root("dnf-key-file-root", keyring_package=False)
        self.dnf_upgrades(root, (self.repos_n1, bumped(VERSION)))
        with self.subTest("signed by A, which it holds, and B"):
            self.site.show(self.repos_both)
            done = self.dnf(root, "makecache", "--refresh")
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        done, installed = self.dnf_upgrade(root, self.repos_n3)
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
