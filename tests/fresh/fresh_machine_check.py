#!/usr/bin/env python3
"""The commands of the README and the documents in doc/ and bench/ on a fresh
Debian 12, run as a newcomer runs them.

usage: fresh_machine_check.py tree
       fresh_machine_check.py SOURCE_DIR RUN
       fresh_machine_check.py SOURCE_DIR release ARTIFACTS

"tree" makes the fresh machine once: a Debian 12 tree made by debootstrap
(minbase, with the package sources of a new installation) and kept,
outside the source tree, in NETABIDE_FRESH_CACHE (default
/var/tmp/netabide-fresh-bookworm). Each RUN lays a fresh overlay over it,
clones the last commit of SOURCE_DIR into it and runs there the code blocks
of the documents (README.md, doc/*.md, bench/README.md) that the group
names, as root, with nothing of this machine but its kernel, its network
and, as a read-only lower layer, its apt cache of downloaded packages (so that CI does not download them twice). Then it
checks what they made.

Exits with 77, which CTest reports as skipped, when this machine cannot do
that (no root, no debootstrap, no Debian archive); with
NETABIDE_E2E_REQUIRED set, as CI sets it, that is a failure instead.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from release import description
from harness import (cannot_run, FOUND, readme_block, run_group, VERSION,
                     WAITING)
from releases import (fresh_release, key_fingerprint, release_certificate,
                      RELEASE_KEY, release_keyring)
from debian_trees import (cached_debian_tree, in_tree,
                          new_installation_sources, NoTree, TREE)

def readme_artifacts(source):
    """The files of a release, from doc/install.md's table."""
    with open(os.path.join(source, "doc", "install.md")) as f:
        readme = f.read()
    names = re.findall(r"^\| `([^`]+)` \|", readme, re.M)
    return sorted(n.replace("VERSION", VERSION) for n in names)


def without_downloads(tree):
    """What a new installation has: its package sources, and none of the
    packages debootstrap downloaded."""
    for path in glob.glob(os.path.join(tree, "var/cache/apt/archives",
                                       "*.deb")):
        os.remove(path)
    with open(os.path.join(tree, "etc/apt/sources.list"), "w") as f:
        f.write(new_installation_sources())


class Machine:
    """One fresh machine: an overlay over the tree, with a fresh clone of
    the last commit in /root/netabide."""

    def __init__(self, source):
        self.tmp = tempfile.TemporaryDirectory(prefix="netabide-fresh.",
                                               dir="/var/tmp")
        self.dir = self.tmp.name
        self.upper = os.path.join(self.dir, "upper")
        os.makedirs(os.path.join(self.upper, "root"), mode=0o700)
        subprocess.run(["git", "clone", "-q", "--no-hardlinks", source,
                        os.path.join(self.upper, "root/netabide")],
                       check=True)

    def run(self, commands):
        """Runs commands in /root/netabide as root's shell would."""
        return in_tree(TREE, commands, "/root/netabide", self.dir)

    def path(self, *parts):
        """A file the commands made, as this machine sees it."""
        return os.path.join(self.upper, *parts)

    def clone(self, *parts):
        return self.path("root/netabide", *parts)

    def close(self):
        self.tmp.cleanup()


class FreshTest(unittest.TestCase):
    def machine(self):
        m = Machine(self.args[0])
        self.addCleanup(m.close)
        return m

    def run_block(self, machine, marker, line_only=False, before=""):
        """Runs the documents' sh block that holds marker (DOCUMENTS:
        the README, doc/ and bench/README.md), or with line_only the one
        line of it that does; before it, the commands before."""
        commands = readme_block(self.args[0], marker)
        if line_only:
            commands = next(line for line in commands.splitlines()
                            if marker in line)
        run = machine.run(before + commands)
        self.assertEqual(run.returncode, 0,
                         f"the documents' commands failed:\n{commands}\n" +
                         run.stdout[-3000:].decode(errors="replace") +
                         run.stderr[-3000:].decode(errors="replace"))
        return run


class quick_start(FreshTest):
    """The README's first command, then building from source and
    installing under /usr/local."""

    def test_builds_and_runs_then_installs(self):
        m = self.machine()
        # The block's other line is the test command, which CI runs itself.
        run = self.run_block(m, "build/release/netabide 127", line_only=True)
        self.assertTrue(run.stdout.endswith(WAITING + FOUND), run.stdout)
        self.run_block(m, "cmake --install build/release")
        installed = m.path("usr/local/bin/netabide")
        ran = subprocess.run([installed, "127"], capture_output=True)
        self.assertEqual((ran.returncode, ran.stdout), (0, WAITING + FOUND))


class release(FreshTest):
    """A trial of scripts/release, signed with release.keys' keys and by
    Authenticode, left beside release.build's release for
    release.reproducible to compare; then one package at a time."""

    def test_release_then_each_package(self):
        m = self.machine()
        artifacts = self.args[1]
        keys = m.path("root/keys")
        shutil.copytree(release_keyring(artifacts), keys + "/gnupg",
                        ignore=shutil.ignore_patterns("S.*"))
        for path in release_certificate(artifacts):
            shutil.copy(path, keys)
        signing = ("export GNUPGHOME=/root/keys/gnupg"
                   " NETABIDE_SIGNING_KEY="
                   f"{key_fingerprint(release_keyring(artifacts), RELEASE_KEY)}"
                   " NETABIDE_AUTHENTICODE_CERT=/root/keys/cert.pem"
                   " NETABIDE_AUTHENTICODE_KEY=/root/keys/key.pem\n")
        self.run_block(m, "NETABIDE_TRIAL=1 scripts/release", before=signing)
        made = sorted(os.listdir(m.clone("build/artifacts")))
        # A trial, which says so.
        listed = [n.rstrip("/") for n in readme_artifacts(self.args[0])]
        self.assertEqual(made, sorted(["TRIAL-NOT-A-RELEASE"] + listed))
        fresh = fresh_release(artifacts)
        for made, kept in (("build/artifacts", fresh),
                           ("build/repos", fresh + ".repos")):
            shutil.rmtree(kept, ignore_errors=True)
            shutil.copytree(m.clone(made), kept, symlinks=True)
        # The source release, unpacked elsewhere, builds with the README's
        # first command and its program matches loopback.
        marker = "build/release/netabide 127"
        source = description.file_name("source")
        first = next(line for line in readme_block(
            self.args[0], marker).splitlines() if marker in line)
        run = m.run(f"mkdir /root/src && cd /root/src && tar -xzf "
                    f"/root/netabide/build/artifacts/{source}"
                    f" && cd {source[:-len('.tar.gz')]} && {first}")
        self.assertEqual(run.returncode, 0, run.stderr[-3000:])
        self.assertTrue(run.stdout.endswith(WAITING + FOUND), run.stdout)
        self.run_block(m, "--preset linux-arm64")
        machine_arch = subprocess.run(
            ["dpkg", "--print-architecture"], capture_output=True,
            text=True, check=True).stdout.strip()
        for pattern in ("package/" + description.file_name("deb", deb=machine_arch),
                        "linux-arm64/" + description.file_name("deb", deb="arm64"),
                        "linux-armhf/" + description.file_name("deb", deb="armhf"),
                        "linux-riscv64/" + description.file_name("deb", deb="riscv64"),
                        "windows-x86/" + description.file_name("zip", msi="x86")):
            with self.subTest(pattern):
                self.assertTrue(os.path.isfile(m.clone("build", pattern)))


class windows(FreshTest):
    def test_both_executables(self):
        m = self.machine()
        self.run_block(m, "install-deps --windows")
        for preset in ("windows-x86", "windows-x64"):
            with self.subTest(preset):
                with open(m.clone("build", preset, "netabide.exe"),
                          "rb") as f:
                    self.assertEqual(f.read(2), b"MZ")


class bench(FreshTest):
    def test_set_up(self):
        m = self.machine()
        self.run_block(m, "bench/run --build-only", line_only=True)
        self.assertTrue(os.access(m.clone("build/bench/bench/poll_bench"),
                                  os.X_OK))


def why_not():
    if os.geteuid() != 0:
        return "needs root (debootstrap, mounts and chroot)"
    if not shutil.which("git"):
        return "no git to clone the sources with"
    return None


def main():
    if len(sys.argv) not in (2, 3, 4):
        sys.exit(__doc__)
    why = why_not()
    if not why and sys.argv[1] == "tree":
        try:
            cached_debian_tree(TREE, finish=without_downloads)
            sys.exit(0)
        except NoTree as e:
            why = str(e)
    elif not why and not os.path.isdir(TREE):
        why = f"no fresh Debian tree in {TREE}"
    if why:
        cannot_run(why)
    run_group(globals()[sys.argv[2]], args=[os.path.abspath(sys.argv[1]),
                                             *sys.argv[3:]])


if __name__ == "__main__":
    main()
