"""The release's package repositories, as the machines that use them meet
them, over four releases and a change of key.

usage: CHECK.py SOURCE ARTIFACTS GROUP

GROUP next_releases makes releases N+1, N+2 and N+3 beside ARTIFACTS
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
time once more into another folder, which must give the same bytes. B
alone is then refused, as one release has brought it, not two. N+2 is
signed by A again; N+3 by B alone, after the steps that retire A. They
prove the keys and what the repositories carry, which the other machines'
builds do not change, so they are made for amd64 alone (dist/machines cut
to that line in the copy): a third of a release's time each. Every file
of the repositories named in a release's SHA256SUMS has that hash, every
index verifies (scripts/verify-repos), and N+1's packages carry the whole
history. They are served over http on 127.0.0.1, in a network namespace
of the test's own, to each client.

The checks of the repositories themselves are in repos_check.py, those of
each client in apt_check.py, dnf_check.py and pacman_check.py; each runs
as one group of a CTest entry (release.next, release.repos.GROUP), side
by side once next_releases has made what they read."""

import ctypes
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

from harness import cannot_run, missing_tool, run, run_group, VERSION, wait_for
from releases import (committed_copy, key_fingerprint, release_certificate,
                      release_epoch, RELEASE_KEY, release_keyring,
                      release_tool, short_folder, throw_away_key)
from debian_trees import TREE


PORT = 8080


BASE = f"http://127.0.0.1:{PORT}"


KEY = RELEASE_KEY


OTHER_KEY = "other-test@netabide.invalid"


# The key that N+1 brings and N+3 signs with.
NEXT_KEY = "next-test@netabide.invalid"


# What the NEWS.md sections of releases N+1 to N+3 say.
N1_NEWS = "A release made as the checklist makes one."


N2_NEWS = "A release that brings the next key again."


N3_NEWS = "A release signed by the next key alone."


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
         "repos_n1", "repos_both", "artifacts_n2", "repos_n2", "artifacts_n3",
         "repos_n3", "too_early", "clone")


class Repositories(unittest.TestCase):
    """Releases N+1 to N+3 and the repositories beside them, made once by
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
            cls.repos_n_again = cls.repos("n-again", cls.gnupg, cls.a)
            cls.repos_other = cls.repos("other", cls.other_gnupg,
                                        key_fingerprint(cls.other_gnupg,
                                                        OTHER_KEY))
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
              source=None, previous=""):
        """The release's repos module of the tree source (SOURCE unless
        given) over the release in artifacts (N's unless given), made at
        epoch, into name (under the check's own folder), signed by key
        (keys), with the repositories previous carried forward."""
        out = os.path.join(cls.tmp, name)
        made = run(release_tool(source or cls.source, "repos",
                                artifacts or cls.artifacts, out), text=True,
                   env=cls.env(gnupg, key, NETABIDE_PREVIOUS_REPOS=previous,
                               SOURCE_DATE_EPOCH=str(epoch or cls.epoch)))
        assert made.returncode == 0, made.stdout + made.stderr
        return out

    @classmethod
    def releases(cls):
        """N+1 to N+3, each as the checklist makes a release, in one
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
        # N+1 to N+3 prove the keys and what the repositories carry,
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
        # B may not sign yet: one release has brought it, not WINDOW.
        early = run([os.path.join(clone, "scripts", "release"),
                     "build/too-early"], text=True, cwd=clone, timeout=300,
                    env=cls.env(cls.gnupg, cls.b,
                                NETABIDE_PREVIOUS_REPOS="build/repos"))
        cls.too_early = [early.returncode, early.stderr]
        # N+2, signed by A, brings B again.
        cls.artifacts_n2, cls.repos_n2 = cls.release(
            bumped(bumped(VERSION)), N2_NEWS, None, "build/n2",
            "build/repos")
        # Then B alone signs and is trusted: A retires.
        cls.trust([cls.b])
        cls.commit("keys: B alone")
        cls.artifacts_n3, cls.repos_n3 = cls.release(
            bumped(bumped(bumped(VERSION))), N3_NEWS, cls.b, "build/n3",
            "build/n2.repos")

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
        # GnuPG home: hidden here, as many containers and CI runners lack it,
        # with the maintainer's keyring as deep as the tree.
        hidden = ["unshare", "-m", "sh", "-c", "[ ! -d /run/user ] || "
                  'mount -t tmpfs tmpfs /run/user && exec "$@"', "sh"]
        gnupg = os.path.join(cls.clone, "build", "gnupg")
        shutil.rmtree(gnupg, ignore_errors=True)
        shutil.copytree(cls.gnupg, gnupg, ignore=shutil.ignore_patterns("S.*"))
        made = run(hidden + release + ([out] if out else []),
                   text=True, cwd=cls.clone, timeout=1800,
                   env=cls.env(gnupg, key, NETABIDE_PREVIOUS_REPOS=previous))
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


def main(usage, *groups):
    """Runs the group of groups that the command line names (SOURCE
    ARTIFACTS GROUP), or says usage."""
    named = {group.__name__: group for group in groups}
    if len(sys.argv) != 4 or sys.argv[3] not in named:
        sys.exit(usage)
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
    run_group(named[sys.argv[3]],
              args=[os.path.abspath(a) for a in sys.argv[1:3]])
