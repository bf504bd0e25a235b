#!/usr/bin/env python3
"""The release's package repositories, as the machines that use them meet
them, over three releases and two keys.

usage: repos_check.py SOURCE ARTIFACTS GROUP

GROUP next_releases makes releases N+1 and N+2 beside ARTIFACTS
(ARTIFACTS.next); the groups repos, apt, apt_more, dnf and pacman check
them, each on its own, side by side.

Release N is the one in ARTIFACTS, its repositories beside it, signed by
release.build's key A, which expires soon; the release's repos module
writes them again (the same bytes) and with another key. Release N+1 is
made as doc/releasing.md's checklist says, in a committed copy of SOURCE
more than 150 characters deep, after the steps of "The key" that extend A
and add the next key B to dist/keys/trusted.asc: the version bumped, its
NEWS.md section, a commit, a tag, and scripts/release, signed by A as
dist/release.toml's signing_key alone, with NETABIDE_PREVIOUS_REPOS=
build/repos, where N's repositories lie, and /run/user hidden; at the same
time once more into another folder, which must give the same bytes.
Release N+2 is signed by B alone, after the steps that retire A. Both
prove the keys and what the repositories carry, which the other machines'
builds do not change, so they are made for amd64 alone (dist/machines cut
to that line in the copy): a third of a release's time each. Every file
of the repositories named in a release's
SHA256SUMS has that hash, every index verifies (scripts/verify-repos), and
N+1's packages carry the whole history. They are served over http on
127.0.0.1, in a network namespace of the test's own, and:

- APT, in the fresh Debian 12 tree of the fresh.* tests, adds the
  repository with the README's commands at N, installs N, runs it, and
  reaches N+1 and then N+2 with apt-get update and upgrade alone, with N
  still there to pin; again with gpgv's clock past A's first expiry from
  N+1 on, which refuses even N+1 to a client set up with the key file
  alone; set up with the key file alone, without the keyring package, it
  fails at N+2, though it takes N+1's repositories signed by A and B at
  once; a tampered InRelease and a repository signed by another key are
  refused;
- dnf, into a root of its own, set up as the README's commands set it up,
  with gpgcheck and repo_gpgcheck, installs N and reaches N+2 with dnf
  upgrade alone, again past A's first expiry, and fails at N+2 with the
  key file alone, though it takes N+1's signed by A and B at once; a
  tampered repomd.xml and an unsigned package are refused;
- pacman, into a root with a keyring of its own, set up as the README's
  commands set it up, installs N and reaches N+2 with pacman -Syu alone,
  again past A's first expiry, and fails at N+2 without the keyring
  package, as it does on N+1's signed by A and B at once (it refuses a
  signature it cannot check beside a good one); a tampered database is
  refused. pacman runs a package's install
  script in the root it installs into, which has no shell here: the test
  runs the keyring package's script itself, as pacman would;
- and dpkg, rpm and pacman's vercmp each order N before N+1.

Then N+1 is published by scripts/publish over N, one step at a time, while
apt updates from the site after each step: no update fails.
"""

import ctypes
import functools
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import yaml

from release import description
from harness import (cannot_check, cannot_run, file_sha256, FOUND,
                     missing_tool, publisher, readme_block, run, run_group,
                     VERSION, wait_for, WAITING)
from releases import (committed_copy, key_fingerprint, release_certificate,
                      release_epoch, RELEASE_KEY, release_keyring,
                      release_tool, short_folder, throw_away_key)
from debian_trees import in_tree, TREE

PORT = 8080
BASE = f"http://127.0.0.1:{PORT}"
KEY = RELEASE_KEY
OTHER_KEY = "other-test@netabide.invalid"
# The key that takes over from KEY between N+1 and N+2.
NEXT_KEY = "next-test@netabide.invalid"
# What releases N+1's and N+2's NEWS.md sections say.
N1_NEWS = "A release made as the checklist makes one."
N2_NEWS = "A release signed by the next key alone."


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


# What release.next makes, kept for the groups that use it: the attributes
# of Repositories that name its keys and folders.
STATE = ("gnupg", "other_gnupg", "a", "b", "first_expiry", "epoch", "when",
         "repos_n", "repos_n_again", "repos_other", "artifacts_n1",
         "repos_n1", "repos_both", "artifacts_n2", "repos_n2", "clone")


class Repositories(unittest.TestCase):
    """Releases N+1 and N+2 and the repositories beside them, made once by
    release.next into ARTIFACTS.next; each group reads them from there and
    serves them, in a network namespace of its own, to its package manager,
    so that the groups run side by side."""

    @classmethod
    def setUpClass(cls):
        cls.source, cls.artifacts = cls.args
        with open(os.path.join(cls.artifacts + ".next", "state.json")) as f:
            for name, value in json.load(f).items():
                setattr(cls, name, value)
        cls.addClassCleanup(run, ["gpgconf", "--kill", "all"],
                            env=dict(os.environ, GNUPGHOME=cls.gnupg))
        cls.tmp = tempfile.mkdtemp(prefix="netabide-repos.")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        own_network_namespace()
        cls.site = Site(cls.tmp)
        cls.addClassCleanup(cls.site.close)

    @classmethod
    def make(cls):
        """release.next: everything the groups read, made afresh."""
        cls.source, cls.artifacts = cls.args
        cls.tmp = cls.artifacts + ".next"
        shutil.rmtree(cls.tmp, ignore_errors=True)
        os.makedirs(cls.tmp)
        cls.epoch = release_epoch(cls.artifacts)
        # Key A, as the maintainer's keyring holds it; a copy, which the
        # steps of "The key" change, with an agent of its own.
        keys = short_folder(cls.artifacts, "next-keys")
        shutil.rmtree(keys, ignore_errors=True)
        cls.gnupg = os.path.join(keys, "gnupg-maintainer")
        shutil.copytree(release_keyring(cls.artifacts), cls.gnupg,
                        ignore=shutil.ignore_patterns("S.*"))
        cls.other_gnupg = throw_away_key(keys, name=OTHER_KEY)
        try:
            cls.a = key_fingerprint(cls.gnupg, KEY)
            cls.first_expiry = key_expiry(cls.gnupg, cls.a)
            cls.repos_n = cls.artifacts + ".repos"
            cls.repos_n_again = cls.repos("n-again", cls.gnupg, KEY)
            cls.repos_other = cls.repos("other", cls.other_gnupg, OTHER_KEY)
            cls.releases()
        finally:
            for gnupg in (cls.gnupg, cls.other_gnupg):
                run(["gpgconf", "--kill", "all"],
                    env=dict(os.environ, GNUPGHOME=gnupg))
        with open(os.path.join(cls.tmp, "state.json"), "w") as f:
            json.dump({name: getattr(cls, name) for name in STATE}, f)

    @classmethod
    def env(cls, gnupg, key, **more):
        """Signing with key (the description's where None), with the
        publisher's addresses, as release.build signed N, and by
        Authenticode with its certificate."""
        cert, cert_key = release_certificate(cls.artifacts)
        env = dict(os.environ, GNUPGHOME=gnupg, NETABIDE_SIGNING_KEY=key or "",
                   NETABIDE_AUTHENTICODE_CERT=cert,
                   NETABIDE_AUTHENTICODE_KEY=cert_key, **more)
        if key is None:
            del env["NETABIDE_SIGNING_KEY"]
        env.pop("NETABIDE_REPO_URL", None)
        env.pop("NETABIDE_TRIAL", None)
        return env

    @classmethod
    def repos(cls, name, gnupg, key, artifacts=None, epoch=None,
              source=None):
        """scripts/repos of the tree source (SOURCE unless given) over the
        release in artifacts (N's unless given), made at epoch, into name,
        signed by key (keys)."""
        out = os.path.join(cls.tmp, name)
        made = run(release_tool(source or cls.source, "repos",
                                artifacts or cls.artifacts, out), text=True,
                   env=cls.env(gnupg, key,
                               SOURCE_DATE_EPOCH=str(epoch or cls.epoch)))
        assert made.returncode == 0, made.stdout + made.stderr
        return out

    @classmethod
    def releases(cls):
        """N+1 and N+2, each as the checklist makes a release, in one
        clone, N's repositories in build/repos as the last run left them."""
        # Deep enough that no GnuPG socket would fit under it, and a
        # release out of it (build/artifacts) deeper still.
        clone = os.path.join(cls.tmp, "n1", *["a-folder-deep-down"] * 8,
                             "netabide")
        assert len(clone) > 150, clone
        cls.git = committed_copy(cls.source, clone)
        cls.clone = clone
        cls.when = max(cls.epoch + 1, int(time.time()))
        shutil.copytree(cls.repos_n, os.path.join(clone, "build", "repos"))
        # "The key", extend and rotate: A lasts longer, B is made, and both
        # are trusted (a commit before the release), which A signs.
        cls.gpg("--quick-set-expire", cls.a, "2y")
        throw_away_key(cls.tmp, name=NEXT_KEY, gnupg=cls.gnupg)
        cls.b = key_fingerprint(cls.gnupg, NEXT_KEY)
        cls.trust([cls.a, cls.b])
        # A is the description's key, which N+1 signs with alone.
        path = os.path.join(clone, "dist", "release.toml")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace('\nsigning_key = ""\n',
                                 f'\nsigning_key = "{cls.a}"\n', 1))
        # N+1 and N+2 prove the keys and what the repositories carry,
        # which the other machines' builds do not change: for amd64 alone,
        # a third of a release's time.
        machines = os.path.join(clone, "dist", "machines")
        with open(machines) as f:
            lines = f.read().splitlines(True)
        with open(machines, "w") as f:
            f.writelines(line for line in lines
                         if line.startswith("#") or line.startswith("amd64 "))
        cls.commit("keys: A extended, B next; amd64 alone")
        cls.artifacts_n1, cls.repos_n1 = cls.release(
            bumped(VERSION), N1_NEWS, None, None, "build/repos", twin=True)
        # N+1's repositories again, signed by both keys at once, as while
        # a rotation overlaps.
        cls.repos_both = cls.repos("both", cls.gnupg, f"{cls.a} {cls.b}",
                                   cls.artifacts_n1, cls.when, cls.clone)
        # Then B alone signs and is trusted.
        cls.trust([cls.b])
        cls.commit("keys: B alone")
        cls.artifacts_n2, cls.repos_n2 = cls.release(
            bumped(bumped(VERSION)), N2_NEWS, cls.b, "build/n2",
            "build/repos")

    @classmethod
    def gpg(cls, *args):
        return run(["gpg", "--batch", *args], check=True, text=True,
                   env=dict(os.environ, GNUPGHOME=cls.gnupg)).stdout

    @classmethod
    def trust(cls, fingerprints):
        """dist/keys/trusted.asc in the clone: its prose, then the keys."""
        path = os.path.join(cls.clone, "dist", "keys", "trusted.asc")
        with open(path) as f:
            prose = f.read().split("-----BEGIN")[0]
        with open(path, "w") as f:
            f.write(prose + cls.gpg("--armor", "--export", *fingerprints))

    @classmethod
    def commit(cls, message):
        cls.when += 1
        at = f"@{cls.when} +0000"
        run(cls.git + ["commit", "-q", "-a", "-m", message], check=True,
            env=dict(os.environ, GIT_AUTHOR_DATE=at, GIT_COMMITTER_DATE=at))

    @classmethod
    def release(cls, version, news, key, out, previous, twin=False):
        """A release of version as the checklist makes one: the version
        bumped, what waits under "Unreleased" given it (or news), committed
        now (apt refuses a Release dated later than its clock) and tagged,
        released into out (build/artifacts, its repositories in
        build/repos, where None) with the previous repositories, signed by
        key (the description's where None), where /run/user is hidden; with
        twin, once more at the same time: the paths of its files and of its
        repositories."""
        cmake = os.path.join(cls.clone, "CMakeLists.txt")
        with open(cmake) as f:
            text = f.read()
        with open(cmake, "w") as f:
            f.write(re.sub(r"(project\(netabide VERSION )\S+ ",
                           rf"\g<1>{version} ", text, count=1))
        path = os.path.join(cls.clone, "NEWS.md")
        with open(path) as f:
            text = f.read()
        today = time.strftime("%Y-%m-%d", time.gmtime())
        heading = f"## {version} ({today})\n\n- {news}\n"
        with open(path, "w") as f:
            f.write(text.replace("## Unreleased\n\n", heading, 1)
                    if "## Unreleased\n" in text else
                    text.replace("\n## ", f"\n{heading}\n## ", 1))
        cls.commit(f"netabide {version}")
        run(cls.git + ["tag", f"v{version}"], check=True)
        release = [os.path.join(cls.clone, "scripts", "release")]
        if twin:
            assert out is None
            # The same release at the same time into another folder, from
            # a copy of the last repositories: both pass, with the same
            # bytes.
            shutil.copytree(os.path.join(cls.clone, previous),
                            os.path.join(cls.clone, "build", "twin-previous"))
            twin = subprocess.Popen(
                release + ["build/twin"], cwd=cls.clone, text=True,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                env=cls.env(cls.gnupg, key, NETABIDE_PREVIOUS_REPOS=os.path
                            .join("build", "twin-previous")))
        # Where /run/user/UID is missing, GnuPG puts its sockets in each
        # GnuPG home: hidden here, as many containers and CI runners lack it.
        hidden = ["unshare", "-m", "sh", "-c", "[ ! -d /run/user ] || "
                  'mount -t tmpfs tmpfs /run/user && exec "$@"', "sh"]
        made = run(hidden + release + ([out] if out else []),
                   text=True, cwd=cls.clone, timeout=1800,
                   env=cls.env(cls.gnupg, key,
                               NETABIDE_PREVIOUS_REPOS=previous))
        assert made.returncode == 0, made.stdout[-3000:] + made.stderr[-3000:]
        if twin:
            said = twin.communicate(timeout=1800)[0]
            assert twin.returncode == 0, said[-3000:]
            made_in = os.path.join(cls.clone, "build")
            same = run([sys.executable, os.path.join(
                cls.source, "tests", "release", "compare_releases.py"),
                *(os.path.join(made_in, name) for name in (
                    "artifacts", "twin", "repos", "twin.repos"))], text=True)
            assert same.returncode == 0, same.stdout[-3000:]
        if out is None:
            return (os.path.join(cls.clone, "build", "artifacts"),
                    os.path.join(cls.clone, "build", "repos"))
        return (os.path.join(cls.clone, out),
                os.path.join(cls.clone, out + ".repos"))

    def past_first_expiry(self):
        """A moment a day after key A's first expiry, for faketime."""
        return time.strftime("@%Y-%m-%d %H:%M:%S",
                             time.gmtime(self.first_expiry + 86400))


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


class next_releases(unittest.TestCase):
    """release.next: releases N+1 and N+2, as the module's docstring says,
    and the repositories the groups serve."""

    def test_releases_made(self):
        class made(Repositories):
            args = self.args
        made.make()
        for tree in (made.repos_n1, made.repos_n2, made.repos_both):
            self.assertTrue(os.path.isfile(os.path.join(
                tree, "apt/dists/stable/InRelease")), tree)


class repos(Repositories):
    def test_written_twice_the_same_bytes(self):
        differ = run(["diff", "-r", self.repos_n, self.repos_n_again],
                     text=True)
        self.assertEqual(differ.returncode, 0, differ.stdout[-2000:])

    def test_every_index_verifies_and_names_its_files(self):
        for repos in (self.repos_n, self.repos_n1, self.repos_n2):
            with self.subTest(repos):
                done = run([os.path.join(self.source, "scripts",
                                         "verify-repos"), repos], text=True)
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_each_release_carries_the_last_ones_forward(self):
        n, n1, n2 = VERSION, bumped(VERSION), bumped(bumped(VERSION))
        pool = "apt/pool/main/n/netabide"
        for repos, versions in ((self.repos_n1, (n, n1)),
                                (self.repos_n2, (n, n1, n2))):
            for v in versions:
                name = functools.partial(description.file_name, version=v)
                keyrings = description.keyring_packages(v)
                for path in (f"{pool}/{name('deb', deb='amd64')}",
                             f"{pool}/{keyrings['apt']}",
                             f"rpm/{name('rpm', rpm='x86_64')}",
                             f"rpm/{keyrings['dnf']}",
                             f"arch/x86_64/{name('arch', arch='x86_64')}",
                             f"arch/x86_64/{name('arch', arch='x86_64')}.sig",
                             f"arch/x86_64/{keyrings['pacman']}"):
                    with self.subTest(path):
                        self.assertTrue(os.path.isfile(
                            os.path.join(repos, path)))

    def test_keyrings_hold_the_keys_of_their_time(self):
        """N's keyring holds A; N+1's A, extended, and B; N+2's B alone.
        Each of the keyring packages installs that keyring."""
        for repos, keys in ((self.repos_n, {self.a}),
                            (self.repos_n1, {self.a, self.b}),
                            (self.repos_n2, {self.b})):
            with self.subTest(repos):
                self.assertEqual(keyring_fingerprints(os.path.join(
                    repos, "netabide-archive-keyring.gpg")), keys)
        self.assertGreater(key_expiry_in(os.path.join(
            self.repos_n1, "netabide-archive-keyring.gpg"), self.a),
            self.first_expiry)
        with tempfile.TemporaryDirectory() as tmp:
            n2 = bumped(bumped(VERSION))
            run(["dpkg-deb", "-x", os.path.join(
                self.repos_n2, "apt/pool/main/n/netabide",
                description.keyring_packages(n2)["apt"]), tmp], check=True)
            self.assertEqual(keyring_fingerprints(os.path.join(
                tmp, "usr/share/keyrings/netabide-archive-keyring.gpg")),
                {self.b})

    def test_keyring_packages_lint_clean(self):
        n1 = bumped(VERSION)
        deb = os.path.join(self.repos_n1, "apt/pool/main/n/netabide",
                           description.keyring_packages(n1)["apt"])
        said = run(["lintian", "--pedantic", "--fail-on", "error,warning,"
                    "info,pedantic", deb], text=True)
        self.assertEqual((said.returncode, said.stdout), (0, ""),
                         said.stderr)
        with tempfile.TemporaryDirectory() as home:
            run(["rpmkeys", "--dbpath", os.path.join(home, "db"), "--import",
                 os.path.join(self.repos_n1, "netabide-archive-keyring.asc")],
                check=True)
            with open(os.path.join(home, ".rpmmacros"), "w") as f:
                f.write(f"%_dbpath {home}/db\n")
            said = run(["rpmlint", "-r", os.path.join(
                self.source, "dist/keyring/rpmlintrc"), os.path.join(
                self.repos_n1, "rpm/" + description.keyring_packages(n1)["dnf"])],
                text=True, env=dict(os.environ, HOME=home))
        self.assertIn(" 0 errors, 0 warnings", said.stdout)

    def test_n1_carries_the_whole_history(self):
        n1 = bumped(VERSION)
        deb = os.path.join(self.artifacts_n1, description.file_name("deb", version=n1, deb="amd64"))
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
        too, but for the pacman repositories of machines that N+1 is not
        made for), and every file there named in SHA256SUMS has that
        hash."""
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
            arch = os.listdir(os.path.join(repos, "arch"))
            self.assertEqual(sorted(os.path.basename(p) for p in served),
                             sorted(n for n in packages if any(
                                 f"netabide{sep}{v}" in n for v in versions
                                 for sep in "_-") and (
                                 not n.endswith(".pkg.tar.zst") or any(
                                     n.endswith(f"-{m}.pkg.tar.zst")
                                     for m in arch))))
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


class Apt(Repositories):
    """A machine that apt keeps, in the fresh Debian 12 tree."""


    def apt_machine(self, name, keyring_package=True):
        """A fresh Debian 12 that has installed N from the site with the
        README's commands (without the keyring package, the key file alone,
        unless keyring_package): a function that runs commands on it, its
        layers kept from one call to the next, as on one machine."""
        layers = os.path.join(self.tmp, name)
        os.mkdir(layers)

        def apt(commands):
            return in_tree(TREE, commands, "/root", layers, timeout=600)
        setup = readme_block(self.source, "apt-helper")
        if not keyring_package:
            setup = setup.replace(" netabide-archive-keyring\n", "\n")
        # The tree's own sources are out of reach in here.
        self.site.show(self.repos_n)
        done = apt("rm -f /etc/apt/sources.list\n"
                   f"BASE={BASE}\n{{\n" + setup +
                   "} >&2\nnetabide 127\n"
                   "dpkg-query -W -f '${Version}\\n' netabide\n")
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
        self.assertEqual(done.stdout, WAITING + FOUND +
                         VERSION.encode() + b"\n")
        # libfaketime, for a clock moved on.
        lib = glob.glob("/usr/lib/*/faketime/libfaketime.so.1")[0]
        os.makedirs(os.path.join(layers, "upper", "opt"), exist_ok=True)
        shutil.copy(lib, os.path.join(layers, "upper", "opt"))
        return apt

    def apt_upgrade(self, apt, tree, faked=None):
        """apt-get update and upgrade from tree, its signatures checked at
        the time faked (a FAKETIME setting) if given: the version installed
        after it. Only gpgv's clock is moved (apt's own, which it also
        sends the site, stays)."""
        self.site.show(tree)
        clock = ""
        if faked:
            clock = ("cat >/opt/gpgv-at <<'EOF'\n#!/bin/sh\n"
                     f"FAKETIME='{faked}' LD_PRELOAD=/opt/libfaketime.so.1 "
                     'exec gpgv "$@"\nEOF\nchmod +x /opt/gpgv-at\n')
        option = "-o Apt::Key::gpgvcommand=/opt/gpgv-at " if faked else ""
        return apt(f"{clock}apt-get {option}update --error-on=any >&2\n"
                   "apt-get upgrade -y >&2\n"
                   "dpkg-query -W -f '${Version}\\n' netabide\n")


class apt(Apt):
    """apt as the README sets it up, and with the key file alone."""

    def test_apt(self):
        apt = self.apt_machine("apt-layers")
        done = self.apt_upgrade(apt, self.repos_n1)
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
        self.assertEqual(done.stdout.split()[-1:], [bumped(VERSION).encode()])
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
        done = self.apt_upgrade(apt, self.repos_n2)
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
        self.assertEqual(done.stdout.split()[-1:],
                         [bumped(bumped(VERSION)).encode()])
        done = apt("apt-cache madison netabide | wc -l\n"
                   "dpkg-query -W -f '${Version}\\n' "
                   "netabide-archive-keyring\n")
        self.assertEqual(done.stdout.split(), [b"3", bumped(bumped(
            VERSION)).encode()])

    def test_apt_with_the_key_file_alone(self):
        """Set up as before the keyring package: N+1 still comes, N+2,
        signed by a key it never received, does not."""
        apt = self.apt_machine("apt-key-file-layers", keyring_package=False)
        done = self.apt_upgrade(apt, self.repos_n1)
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
        with self.subTest("signed by A, which it holds, and B"):
            self.site.show(self.repos_both)
            done = apt("apt-get update --error-on=any\n")
            self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
        done = self.apt_upgrade(apt, self.repos_n2)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn(b"NO_PUBKEY", done.stderr)


class apt_more(Apt):
    """A clock moved past key A's first expiry, and publishing."""

    def test_apt_past_the_first_keys_expiry(self):
        apt = self.apt_machine("apt-expiry-layers")
        done = self.apt_upgrade(apt, self.repos_n1)
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
        done = self.apt_upgrade(apt, self.repos_n2, self.past_first_expiry())
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
        self.assertEqual(done.stdout.split()[-1:],
                         [bumped(bumped(VERSION)).encode()],
                         done.stderr.decode()[-3000:])
        # Without the keyring package, A's first expiry is all such a
        # client knows: past it, even N+1, signed by A, is refused.
        apt = self.apt_machine("apt-expired-layers", keyring_package=False)
        done = self.apt_upgrade(apt, self.repos_n1, self.past_first_expiry())
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn(b"EXPKEYSIG", done.stderr)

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
            dest, "download", VERSION, description.file_name("notes"))))
        # What the Windows manifests point at beside the files.
        with open(os.path.join(dest, "LICENSE")) as f, \
                open(os.path.join(self.source, "LICENSE")) as g:
            self.assertEqual(f.read(), g.read())
        with open(os.path.join(self.artifacts, "manifests", "scoop",
                               "netabide.json")) as f:
            checkver = json.load(f)["checkver"]
        with open(os.path.join(dest, "download", "latest")) as f:
            self.assertEqual(re.search(checkver["regex"], f.read())[1],
                             VERSION)
        self.assertEqual(checkver["url"], publisher("homepage") +
                         "download/latest")
        self.site.show(os.path.join(dest, "repos"))
        apt = self.apt_machine("publish-layers")
        self.site.show(os.path.join(dest, "repos"))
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
        # The checklist's check of what users see, at the site's address.
        checked = run([os.path.join(self.source, "scripts", "verify-repos"),
                       BASE], text=True)
        self.assertEqual(checked.returncode, 0, checked.stderr)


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


class pacman(Repositories):

    def pacman_root(self, name, keyring_package=True):
        """A root set up at N as the README's commands set it up: the keys
        added to its own keyring and signed locally, the repository in its
        pacman.conf, netabide and (unless not keyring_package) the keyring
        package installed: a function that runs pacman on it, at the time
        faked if given, and the root."""
        root = os.path.join(self.tmp, name)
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
        steps = [["--init"], ["--add", key]]
        steps += [["--lsign-key", fpr] for fpr in keyring_fingerprints(key)]
        for args in steps:
            done = run(["pacman-key", "--gpgdir", gnupg, *args], text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        def pacman(*args, faked=None):
            clock = ["faketime", "-f", faked] if faked else []
            # Each package is fetched and checked anew.
            shutil.rmtree(cache)
            os.makedirs(cache)
            keyring = pacman_installed(root, "netabide-keyring")
            done = run([*clock, "pacman", "--root", root, "--config", conf,
                        "--dbpath", os.path.join(root, "var/lib/pacman"),
                        "--gpgdir", gnupg, "--cachedir", cache,
                        "--noconfirm", *args], text=True)
            if pacman_installed(root, "netabide-keyring") != keyring:
                self.run_install_script(root, gnupg, "post_upgrade"
                                        if keyring else "post_install")
            return done
        self.site.show(self.repos_n)
        done = pacman("-Sy", "netabide", *(["netabide-keyring"]
                                           if keyring_package else []))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(pacman_installed(root, "netabide"), f"{VERSION}-1")
        return pacman, root

    def run_install_script(self, root, gnupg, function):
        """The keyring package's install script's function, which pacman
        runs in the root it installs into, where it finds the root's own
        pacman-key; this root has none, nor a shell: the machine's runs it
        in a folder where usr/bin/pacman-key is the machine's, pointed at
        the root's keyring and at the keys the package put in the root
        (Debian's pacman-key reads them from /usr/share/keyrings, Arch's
        from /usr/share/pacman/keyrings)."""
        script = glob.glob(os.path.join(
            root, "var/lib/pacman/local/netabide-keyring-*/install"))[0]
        here = tempfile.mkdtemp(dir=self.tmp)
        os.makedirs(os.path.join(here, "usr/bin"))
        wrapper = os.path.join(here, "usr/bin/pacman-key")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec unshare -m sh -c 'mount --bind \"$0\" "
                    "/usr/share/keyrings && exec pacman-key --gpgdir \"$@\"' "
                    f"{root}/usr/share/pacman/keyrings {gnupg} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        done = run(["sh", "-e", "-c", f'. "$1"; {function}', "sh", script],
                   cwd=here, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_pacman(self):
        pacman, root = self.pacman_root("pacman-root")
        ran = run(["chroot", root, "/usr/bin/netabide", "127"])
        self.assertEqual((ran.returncode, ran.stdout), (0, WAITING + FOUND))
        self.site.show(self.repos_n1)
        done = pacman("-Syu")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(pacman_installed(root, "netabide"),
                         f"{bumped(VERSION)}-1")
        with open(os.path.join(self.source, "NEWS.md")) as f:
            self.assertEqual(released(pacman("-Qc", "netabide").stdout),
                             released(f.read()) + 1)
        self.assertIn(N1_NEWS, pacman("-Qc", "netabide").stdout)
        with self.subTest("a tampered database"):
            self.site.show(tampered(
                self.repos_n1, "arch/x86_64/netabide.db",
                lambda d: d[:-1] + bytes([d[-1] ^ 1]), self.tmp,
                "tampered-arch"))
            done = pacman("-Syy")
            self.assertNotEqual(done.returncode, 0, done.stdout)
        self.site.show(self.repos_n2)
        done = pacman("-Syu")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(pacman_installed(root, "netabide"),
                         f"{bumped(bumped(VERSION))}-1")

    def test_pacman_past_the_first_keys_expiry(self):
        pacman, root = self.pacman_root("pacman-expiry-root")
        self.site.show(self.repos_n1)
        done = pacman("-Syu")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.site.show(self.repos_n2)
        done = pacman("-Syu", faked=self.past_first_expiry())
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(pacman_installed(root, "netabide"),
                         f"{bumped(bumped(VERSION))}-1")

    def test_pacman_with_the_key_file_alone(self):
        pacman, root = self.pacman_root("pacman-key-file-root",
                                        keyring_package=False)
        self.site.show(self.repos_n1)
        done = pacman("-Syu")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # Unlike apt and dnf, pacman refuses a signature it cannot check
        # beside one it can: every key that signs must be one users hold.
        with self.subTest("signed by A, which it holds, and B"):
            self.site.show(self.repos_both)
            done = pacman("-Syy")
            self.assertNotEqual(done.returncode, 0, done.stdout)
            self.assertIn("is unknown", done.stderr)
        self.site.show(self.repos_n2)
        done = pacman("-Syu")
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertEqual(pacman_installed(root, "netabide"),
                         f"{bumped(VERSION)}-1")


def pacman_installed(root, package):
    """The version of package installed in root, or None."""
    found = glob.glob(os.path.join(root, "var/lib/pacman/local",
                                   f"{package}-[0-9]*"))
    return found[0].rsplit("/", 1)[1][len(package) + 1:] if found else None


def keyring_fingerprints(path):
    """The primary keys' fingerprints in the keyring file at path."""
    shown = run(["gpg", "--batch", "--with-colons", "--show-keys", path],
                check=True, text=True).stdout
    return set(re.findall(r"^pub:(?:.*\n)+?fpr:+([0-9A-F]+):", shown, re.M))


def key_expiry_in(path, fingerprint):
    """When the key with fingerprint expires, as the keyring file at path
    holds it (seconds since the epoch)."""
    shown = run(["gpg", "--batch", "--with-colons", "--show-keys", path],
                check=True, text=True).stdout
    expires = None
    for fields in (line.split(":") for line in shown.splitlines()):
        if fields[0] == "pub":
            expires = fields[6]
        elif fields[0] == "fpr" and fields[9] == fingerprint and expires:
            return int(expires)
    raise AssertionError(f"{fingerprint} is not in {path}, or never expires")


def key_expiry(gnupg, fingerprint):
    """When the key with fingerprint expires in the GnuPG home gnupg."""
    listed = run(["gpg", "--batch", "--with-colons", "--list-keys",
                  fingerprint], check=True, text=True,
                 env=dict(os.environ, GNUPGHOME=gnupg)).stdout
    return int(re.search(r"^pub:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:(\d+):",
                         listed, re.M)[1])


# The groups, each a CTest entry (release.next, release.repos.GROUP), that
# run side by side once next_releases has made what they read.
GROUPS = {group.__name__: group for group in (next_releases, repos, apt,
                                                apt_more, dnf, pacman)}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in GROUPS:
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
    run_group(GROUPS[sys.argv[3]],
              args=[os.path.abspath(a) for a in sys.argv[1:3]])


if __name__ == "__main__":
    main()
