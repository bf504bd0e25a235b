#!/usr/bin/env python3
"""The release's package repositories, as the machines that use them meet
them.

usage: repos_check.py SOURCE ARTIFACTS

Release N is the one in ARTIFACTS, its repositories beside it, signed by
release.build's key; scripts/repos writes them again (the same bytes) and
with another key. Release N+1 is made as doc/releasing.md's checklist
says, in a committed copy of SOURCE: the version bumped, its NEWS.md
section, a commit, a tag, and scripts/release with
NETABIDE_PREVIOUS_REPOS=build/repos, where N's repositories lie. Every file
of the repositories named in a release's SHA256SUMS has that hash, and
N+1's packages carry the whole history. They are served over http on
127.0.0.1, in a network namespace of the test's own, first N's, then
N+1's, and:

- APT, in the fresh Debian 12 tree of the fresh.* tests, adds the
  repository with the README's commands, installs N, runs it, and upgrades
  to N+1, with N still there to pin; a tampered InRelease and a repository
  signed by another key are refused;
- dnf, into a root of its own, with gpgcheck and repo_gpgcheck, installs N
  and upgrades to N+1; a tampered repomd.xml and an unsigned package are
  refused;
- pacman, into a root with a keyring of its own, installs N and upgrades
  to N+1; a tampered database is refused;
- and dpkg, rpm and pacman's vercmp each order N before N+1.

Then N+1 is published by scripts/publish over N, one step at a time, while
apt updates from the site after each step: no update fails.
"""

import ctypes
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                ".."))
from harness import TREE, readme_block  # noqa: E402
from harness import VERSION  # noqa: E402
from harness import (FOUND, RELEASE_KEY, WAITING, cannot_check,  # noqa: E402
                     cannot_run,
                     committed_copy, file_sha256, in_tree, missing_tool,
                     release_epoch, release_keyring,
                     run, run_group, throw_away_key, wait_for)

PORT = 8080
BASE = f"http://127.0.0.1:{PORT}"
KEY = RELEASE_KEY
OTHER_KEY = "other-test@netabide.invalid"
# What release N+1's NEWS.md section says.
N1_NEWS = "A release made as the checklist makes one."


def bumped(version):
    """The next patch version: 0.1.0 gives 0.1.1."""
    major, minor, patch = version.split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


def released(news):
    """The number of released versions in a NEWS.md's text."""
    return len(re.findall(r"^## \S+ \(\S+\)$", news, re.M))


def yaml_value(text, key):
    return yaml.safe_load(text)[key]


def own_network_namespace():
    """Moves this process into a network namespace of its own, loopback
    up: what it and its children serve and fetch stays in there."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class Site:
    """An http server on 127.0.0.1 whose content is one of the trees given
    to show (a link it serves through)."""

    def __init__(self, tmp):
        self.top = os.path.join(tmp, "site")
        os.mkdir(self.top)
        self.link = os.path.join(self.top, "repos")
        self.server = subprocess.Popen(
            [sys.executable, "-m", "http.server", str(PORT), "--bind",
             "127.0.0.1", "--directory", self.link],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def show(self, tree):
        if os.path.lexists(self.link):
            os.remove(self.link)
        os.symlink(tree, self.link)
        up = wait_for(lambda: run(["python3", "-c", (
            "import urllib.request; urllib.request.urlopen("
            f"'{BASE}/netabide-archive-keyring.asc')")]).returncode == 0, 10)
        assert up, "the test's http server does not answer"

    def close(self):
        self.server.kill()
        self.server.wait()


def tampered(tree, path, change, tmp, name):
    """A copy of tree in tmp/name with the file at path (relative) changed
    by change(bytes)."""
    copy = os.path.join(tmp, name)
    shutil.copytree(tree, copy)
    with open(os.path.join(copy, path), "rb") as f:
        data = f.read()
    with open(os.path.join(copy, path), "wb") as f:
        f.write(change(data))
    return copy


class Repositories(unittest.TestCase):
    """Builds releases N and N+1 and their repositories once, then serves
    them for each package manager in turn."""

    @classmethod
    def setUpClass(cls):
        cls.source, cls.artifacts = cls.args
        cls.tmp = tempfile.mkdtemp(prefix="netabide-repos.")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.epoch = release_epoch(cls.artifacts)
        cls.gnupg = release_keyring(cls.artifacts)
        cls.other_gnupg = throw_away_key(cls.tmp, name=OTHER_KEY)
        cls.addClassCleanup(run, ["gpgconf", "--kill", "all"],
                            env=dict(os.environ, GNUPGHOME=cls.gnupg))
        cls.addClassCleanup(run, ["gpgconf", "--kill", "all"],
                            env=dict(os.environ, GNUPGHOME=cls.other_gnupg))
        cls.repos_n = cls.artifacts + ".repos"
        cls.repos_n_again = cls.repos("n-again", cls.gnupg, KEY)
        cls.repos_other = cls.repos("other", cls.other_gnupg, OTHER_KEY)
        cls.repos_n1, cls.artifacts_n1 = cls.release_n1()
        own_network_namespace()
        cls.site = Site(cls.tmp)
        cls.addClassCleanup(cls.site.close)

    @classmethod
    def env(cls, gnupg, key, **more):
        """Signing with key, with the publisher's addresses, as
        release.build signed N."""
        env = dict(os.environ, GNUPGHOME=gnupg, NETABIDE_SIGNING_KEY=key,
                   **more)
        env.pop("NETABIDE_REPO_URL", None)
        return env

    @classmethod
    def repos(cls, name, gnupg, key):
        out = os.path.join(cls.tmp, name)
        made = run([os.path.join(cls.source, "scripts", "repos"),
                    cls.artifacts, out], text=True,
                   env=cls.env(gnupg, key,
                               SOURCE_DATE_EPOCH=str(cls.epoch)))
        assert made.returncode == 0, made.stdout + made.stderr
        return out

    @classmethod
    def release_n1(cls):
        """Release N+1 as the checklist makes it: the version bumped, its
        section in NEWS.md, committed now (apt refuses a Release dated
        later than its clock) and tagged, released where N's repositories
        lie in build/repos, as the last run left them."""
        clone = os.path.join(cls.tmp, "n1", "netabide")
        git = committed_copy(cls.source, clone)
        n1 = bumped(VERSION)
        cmake = os.path.join(clone, "CMakeLists.txt")
        with open(cmake) as f:
            text = f.read()
        with open(cmake, "w") as f:
            f.write(text.replace(f"VERSION {VERSION} ", f"VERSION {n1} ", 1))
        news = os.path.join(clone, "NEWS.md")
        with open(news) as f:
            text = f.read()
        today = time.strftime("%Y-%m-%d", time.gmtime())
        # What waited under "Unreleased" is N+1's, as the checklist says.
        heading = f"## {n1} ({today})\n\n- {N1_NEWS}\n"
        with open(news, "w") as f:
            f.write(text.replace("## Unreleased\n\n", heading, 1)
                    if "## Unreleased\n" in text else
                    text.replace("\n## ", f"\n{heading}\n## ", 1))
        later = f"@{max(cls.epoch + 1, int(time.time()))} +0000"
        run(git + ["commit", "-q", "-a", "-m", f"netabide {n1}"], check=True,
            env=dict(os.environ, GIT_AUTHOR_DATE=later,
                     GIT_COMMITTER_DATE=later))
        run(git + ["tag", f"v{n1}"], check=True)
        shutil.copytree(cls.repos_n, os.path.join(clone, "build", "repos"))
        env = cls.env(cls.gnupg, KEY, NETABIDE_PREVIOUS_REPOS="build/repos")
        env.pop("NETABIDE_TRIAL", None)
        made = run([os.path.join(clone, "scripts", "release")], text=True,
                   env=env, cwd=clone, timeout=1800)
        assert made.returncode == 0, made.stdout[-3000:] + made.stderr[-3000:]
        return (os.path.join(clone, "build", "repos"),
                os.path.join(clone, "build", "artifacts"))


class repos(Repositories):
    def test_written_twice_the_same_bytes(self):
        differ = run(["diff", "-r", self.repos_n, self.repos_n_again],
                     text=True)
        self.assertEqual(differ.returncode, 0, differ.stdout[-2000:])

    def test_n1_carries_n_forward(self):
        n1 = bumped(VERSION)
        for path in (f"apt/pool/main/n/netabide/netabide_{VERSION}_amd64.deb",
                     f"apt/pool/main/n/netabide/netabide_{n1}_amd64.deb",
                     f"rpm/netabide-{VERSION}-1.x86_64.rpm",
                     f"rpm/netabide-{n1}-1.x86_64.rpm",
                     f"arch/x86_64/netabide-{VERSION}-1-x86_64.pkg.tar.zst",
                     f"arch/x86_64/netabide-{n1}-1-x86_64.pkg.tar.zst.sig"):
            with self.subTest(path):
                self.assertTrue(os.path.isfile(
                    os.path.join(self.repos_n1, path)))

    def assert_history(self, text, heading):
        """text carries N+1's entry and then every one of NEWS.md, each
        under its own date: heading is each entry's first line, with {day}
        {mon} {dd} {yyyy} {v} for the date's and version's parts."""
        with open(os.path.join(self.source, "NEWS.md")) as f:
            entries = [(bumped(VERSION), time.strftime("%Y-%m-%d",
                                                       time.gmtime()))]
            entries += re.findall(r"^## (\S+) \((\S+)\)$", f.read(), re.M)
        at = 0
        for version, date in entries:
            day = time.strptime(date, "%Y-%m-%d")
            line = heading.format(day=time.strftime("%a", day),
                                  mon=time.strftime("%b", day),
                                  dd=time.strftime("%d", day),
                                  yyyy=time.strftime("%Y", day),
                                  v=re.escape(version))
            found = re.compile(line, re.M).search(text, at)
            self.assertIsNotNone(found, f"{line!r} after {at} in:\n{text}")
            at = found.end()
        self.assertIn(N1_NEWS, text)

    def test_n1_carries_the_whole_history(self):
        n1 = bumped(VERSION)
        deb = os.path.join(self.artifacts_n1, f"netabide_{n1}_amd64.deb")
        with tempfile.TemporaryDirectory() as tmp:
            run(["dpkg-deb", "-x", deb, tmp], check=True)
            changelog = run(["zcat", os.path.join(
                tmp, "usr/share/doc/netabide/changelog.gz")], check=True,
                text=True).stdout
        self.assert_history(changelog, r"^netabide \({v}\) .*(?:\n.*)*?"
                            r"^ -- .*  {day}, {dd} {mon} {yyyy} ")
        with open(os.path.join(self.artifacts_n1, "manifests", "winget",
                               "Netabide.Netabide.locale.en-US.yaml")) as f:
            self.assertIn(N1_NEWS, yaml_value(f.read(), "ReleaseNotes"))
        with open(os.path.join(self.artifacts_n1, "SHA256SUMS")) as f:
            self.assertIn(f"  netabide-{n1}-notes.md\n", f.read())

    def test_repositories_serve_the_releases_bytes(self):
        """Each package of a release is in its repositories (N's in N+1's
        too), and every file there named in SHA256SUMS has that hash."""
        sums = {}
        for release in (self.artifacts, self.artifacts_n1):
            with open(os.path.join(release, "SHA256SUMS")) as f:
                for line in f:
                    digest, name = line.split()
                    sums[os.path.basename(name)] = digest
        packages = [n for n in sums
                    if n.endswith((".deb", ".rpm", ".pkg.tar.zst"))]
        for repos, versions in ((self.repos_n, [VERSION]),
                                (self.repos_n1, [VERSION, bumped(VERSION)])):
            served = [os.path.join(top, name)
                      for top, _, names in os.walk(repos) for name in names
                      if name in sums]
            self.assertEqual(sorted(os.path.basename(p) for p in served),
                             sorted(n for n in packages if any(
                                 f"netabide{sep}{v}" in n for v in versions
                                 for sep in "_-")))
            for path in served:
                with self.subTest(os.path.relpath(path, repos)):
                    self.assertEqual(file_sha256(path),
                                     sums[os.path.basename(path)])

    def test_versions_order(self):
        n, n1 = VERSION, bumped(VERSION)
        self.assertEqual(run(["dpkg", "--compare-versions", n, "lt",
                              n1]).returncode, 0)
        rpm = run(["rpm", "--eval", f"%{{lua: print(rpm.vercmp('{n}-1', "
                   f"'{n1}-1'))}}"], text=True).stdout.strip()
        self.assertEqual(rpm, "-1")
        self.assertEqual(run(["vercmp", f"{n}-1", f"{n1}-1"],
                             text=True).stdout.strip(), "-1")

    def apt_machine(self, name):
        """A fresh Debian 12 that has installed N from the site with the
        README's commands: a function that runs commands on it, its layers
        kept from one call to the next, as on one machine."""
        layers = os.path.join(self.tmp, name)
        os.mkdir(layers)

        def apt(commands):
            return in_tree(TREE, commands, "/root", layers, timeout=600)
        # The tree's own sources are out of reach in here.
        done = apt("rm -f /etc/apt/sources.list\n"
                   f"BASE={BASE}\n{{\n" + readme_block(self.source,
                                                       "apt-helper") +
                   "} >&2\nnetabide 127\n"
                   "dpkg-query -W -f '${Version}\\n' netabide\n")
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
        self.assertEqual(done.stdout, WAITING + FOUND +
                         VERSION.encode() + b"\n")
        return apt

    def test_apt(self):
        self.site.show(self.repos_n)
        apt = self.apt_machine("apt-layers")
        self.site.show(self.repos_n1)
        done = apt("apt-get update --error-on=any >&2\n"
                   "apt-get upgrade -y >&2\n"
                   "dpkg-query -W -f '${Version}\\n' netabide\n"
                   "apt-cache madison netabide | wc -l\n")
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
        self.assertEqual(done.stdout.split()[-2:],
                         [bumped(VERSION).encode(), b"2"])
        refused = {
            "a tampered InRelease": tampered(
                self.repos_n1, "apt/dists/stable/InRelease",
                lambda d: d.replace(b"Suite: stable", b"Suite: stabl3"),
                self.tmp, "tampered-apt"),
            "another key's repository": self.repos_other,
        }
        for what, tree in refused.items():
            with self.subTest(what):
                self.site.show(tree)
                done = apt("apt-get update --error-on=any\n")
                self.assertNotEqual(done.returncode, 0, done.stderr)

    def test_publishing_step_by_step(self):
        """N published, then N+1 over it one step at a time, a client
        reading every index afresh after each step."""
        if os.path.exists(os.path.join(self.artifacts,
                                       "TRIAL-NOT-A-RELEASE")):
            cannot_check("release N is a trial (its sources had changes "
                         "not committed), which scripts/publish refuses")
        dest = os.path.join(self.tmp, "published")
        publish = os.path.join(self.source, "scripts", "publish")
        done = run([publish, self.artifacts, dest], text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.isfile(os.path.join(
            dest, "download", VERSION, f"netabide-{VERSION}-notes.md")))
        self.site.show(os.path.join(dest, "repos"))
        apt = self.apt_machine("publish-layers")
        for step in ("files", "packages", "indexes"):
            with self.subTest(step):
                done = run([publish, self.artifacts_n1, dest, step],
                           text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                done = apt("rm -rf /var/lib/apt/lists/*\n"
                           "apt-get update --error-on=any >&2\n")
                self.assertEqual(done.returncode, 0,
                                 done.stderr.decode()[-3000:])
        done = apt("apt-get upgrade -y >&2\n"
                   "dpkg-query -W -f '${Version}\\n' netabide\n")
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
        self.assertEqual(done.stdout.split()[-1:], [bumped(VERSION).encode()])

    def dnf(self, root, *args):
        return run(["dnf", "--installroot", root, "--releasever", "12",
                    "--setopt=reposdir=" + os.path.join(root,
                                                        "etc/yum.repos.d"),
                    "--setopt=skip_if_unavailable=False", "--assumeyes",
                    *args], text=True)

    def dnf_root(self, name):
        """A root with the repository's .repo file and a shell that rpm
        installed (the packages' scriptlets need /bin/sh)."""
        root = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(root, "etc/yum.repos.d"))
        # The release's .repo file names the publisher's address; here the
        # test's site serves it.
        with open(os.path.join(self.repos_n, "rpm/netabide.repo")) as f:
            repo = re.sub(r"=\S*?/repos/", f"={BASE}/", f.read())
        with open(os.path.join(root, "etc/yum.repos.d/netabide.repo"),
                  "w") as f:
            f.write(repo)
        installed = run(["rpm", "--root", root, "-i", "--nodeps",
                         self.shell_rpm()], text=True)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        return root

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
        self.site.show(self.repos_n)
        done = self.dnf(root, "install", "netabide")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        ran = run(["chroot", root, "/usr/bin/netabide", "127"])
        self.assertEqual((ran.returncode, ran.stdout), (0, WAITING + FOUND))
        self.site.show(self.repos_n1)
        done = self.dnf(root, "upgrade", "--refresh")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(run(["rpm", "--root", root, "-q", "--qf",
                              "%{VERSION}", "netabide"], text=True).stdout,
                         bumped(VERSION))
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
        with self.subTest("an unsigned package"):
            unsigned = self.unsigned_repos()
            self.site.show(unsigned)
            fresh = self.dnf_root("dnf-unsigned-root")
            done = self.dnf(fresh, "install", "netabide")
            self.assertNotEqual(done.returncode, 0, done.stdout)
            self.assertNotEqual(run(["rpm", "--root", fresh, "-q",
                                     "netabide"]).returncode, 0)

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
        run(["gpg", "--batch", "--yes", "--local-user", KEY, "--armor",
             "--detach-sign", "-o", os.path.join(rpms, "repodata",
                                                 "repomd.xml.asc"),
             os.path.join(rpms, "repodata", "repomd.xml")],
            env=dict(os.environ, GNUPGHOME=self.gnupg), check=True)
        return tree

    def test_pacman(self):
        root = os.path.join(self.tmp, "pacman-root")
        gnupg = os.path.join(root, "etc/pacman.d/gnupg")
        cache = os.path.join(root, "var/cache/pacman/pkg")
        for folder in ("var/lib/pacman", "etc/pacman.d", cache):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        conf = os.path.join(root, "etc/pacman.conf")
        with open(conf, "w") as f:
            f.write("[options]\nArchitecture = x86_64\n"
                    "SigLevel = Required DatabaseOptional\n\n"
                    "[netabide]\nSigLevel = Required DatabaseRequired\n"
                    f"Server = {BASE}/arch/$arch\n")
        key = os.path.join(self.repos_n, "netabide-archive-keyring.asc")
        fingerprint = re.search(r"^fpr:+([0-9A-F]+):", run(
            ["gpg", "--show-keys", "--with-colons", key], text=True,
            env=dict(os.environ, GNUPGHOME=self.gnupg)).stdout, re.M)[1]
        for args in (["--init"], ["--add", key],
                     ["--lsign-key", fingerprint]):
            done = run(["pacman-key", "--gpgdir", gnupg, *args], text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        def pacman(*args):
            return run(["pacman", "--root", root, "--config", conf,
                        "--dbpath", os.path.join(root, "var/lib/pacman"),
                        "--gpgdir", gnupg, "--cachedir", cache,
                        "--noconfirm", *args], text=True)

        def installed():
            return pacman("-Q", "netabide").stdout.split()[-1:]
        self.site.show(self.repos_n)
        done = pacman("-Sy", "netabide")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(installed(), [f"{VERSION}-1"])
        ran = run(["chroot", root, "/usr/bin/netabide", "127"])
        self.assertEqual((ran.returncode, ran.stdout), (0, WAITING + FOUND))
        shutil.rmtree(cache)
        os.makedirs(cache)
        self.site.show(self.repos_n1)
        done = pacman("-Syu")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(installed(), [f"{bumped(VERSION)}-1"])
        with open(os.path.join(self.source, "NEWS.md")) as f:
            self.assertEqual(released(pacman("-Qc", "netabide").stdout),
                             released(f.read()) + 1)
        self.assertIn(N1_NEWS, pacman("-Qc", "netabide").stdout)
        with self.subTest("a tampered database"):
            shutil.rmtree(cache)
            os.makedirs(cache)
            self.site.show(tampered(
                self.repos_n1, "arch/x86_64/netabide.db",
                lambda d: d[:-1] + bytes([d[-1] ^ 1]), self.tmp,
                "tampered-arch"))
            done = pacman("-Syy")
            self.assertNotEqual(done.returncode, 0, done.stdout)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    why = missing_tool([("apt-ftparchive", "apt-utils"),
                        ("createrepo_c", "createrepo-c"), ("dnf", "dnf"),
                        ("rpmsign", "rpm"), ("repo-add",
                                             "pacman-package-manager")])
    if not why and not os.path.isdir(TREE):
        why = f"no fresh Debian tree in {TREE} (fresh.tree makes it)"
    if not why and os.geteuid() != 0:
        why = "needs root (network namespaces, chroot)"
    if why:
        cannot_run(f"{why}; the repositories were not checked")
    run_group(repos, args=[os.path.abspath(a) for a in sys.argv[1:3]])


if __name__ == "__main__":
    main()
