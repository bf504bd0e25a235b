#!/usr/bin/env python3
"""The package repositories of a release and of the next three, as
release.next makes them: written twice the same bytes, every index
verifies, each release carries the last ones forward, a key signs only
once two releases brought it and leaves nothing signed behind it, and
SHA256SUMS vouches for the keyring files; and dpkg, rpm and pacman's
vercmp each order N before N+1.

Then N+1 is published by scripts/publish over N, one step at a time, while
apt updates from the site after each step: no update fails.

usage: repos_check.py SOURCE ARTIFACTS next_releases|repos

repositories.py makes and serves what it reads."""

import email.utils
import functools
import os
import re
import tempfile
import unittest

from release import description
from harness import file_sha256, run, VERSION
import repositories
from releases import committed_copy
from repositories import (bumped, key_expiry_in, keyring_fingerprints,
                          N1_NEWS, OTHER_KEY, Repositories, yaml_value)


class next_releases(unittest.TestCase):
    """release.next: releases N+1 to N+3, as the module's docstring says,
    and the repositories the groups serve."""

    def test_releases_made(self):
        class made(Repositories):
            args = self.args
        made.make()
        for tree in (made.repos_n1, made.repos_n2, made.repos_n3,
                     made.repos_both):
            self.assertTrue(os.path.isfile(os.path.join(
                tree, "apt/dists/stable/InRelease")), tree)


class repos(Repositories):
    def test_written_twice_the_same_bytes(self):
        differ = run(["diff", "-r", self.repos_n, self.repos_n_again],
                     text=True)
        self.assertEqual(differ.returncode, 0, differ.stdout[-2000:])

    def test_every_index_verifies_and_names_its_files(self):
        for repos in (self.repos_n, self.repos_n1, self.repos_n2,
                      self.repos_n3):
            with self.subTest(repos):
                done = run([os.path.join(self.source, "scripts",
                                         "verify-repos"), repos], text=True)
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_each_release_carries_the_last_ones_forward(self):
        n, n1, n2 = VERSION, bumped(VERSION), bumped(bumped(VERSION))
        pool = "apt/pool/main/n/netabide"
        for repos, versions in ((self.repos_n1, (n, n1)),
                                (self.repos_n2, (n, n1, n2)),
                                (self.repos_n3, (n, n1, n2, bumped(n2)))):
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
        """N's keyring holds A; N+1's and N+2's A, extended, and B; N+3's B
        alone. Each of the keyring packages installs that keyring, and
        pacman's lists A as retired once it is gone."""
        n3 = bumped(bumped(bumped(VERSION)))
        for repos, keys in ((self.repos_n, {self.a}),
                            (self.repos_n1, {self.a, self.b}),
                            (self.repos_n2, {self.a, self.b}),
                            (self.repos_n3, {self.b})):
            with self.subTest(repos):
                self.assertEqual(keyring_fingerprints(os.path.join(
                    repos, "netabide-archive-keyring.gpg")), keys)
        self.assertGreater(key_expiry_in(os.path.join(
            self.repos_n1, "netabide-archive-keyring.gpg"), self.a),
            self.first_expiry)
        packages = description.keyring_packages(n3)
        with tempfile.TemporaryDirectory() as tmp:
            run(["dpkg-deb", "-x", os.path.join(
                self.repos_n3, "apt/pool/main/n/netabide", packages["apt"]),
                tmp], check=True)
            self.assertEqual(keyring_fingerprints(os.path.join(
                tmp, "usr/share/keyrings/netabide-archive-keyring.gpg")),
                {self.b})
        for repos, version, retired in (
                (self.repos_n2, bumped(bumped(VERSION)), ""),
                (self.repos_n3, n3, f"{self.a}\n")):
            listed = run(["tar", "-x", "-O", "-f", os.path.join(
                repos, "arch/x86_64", description.keyring_packages(version)[
                    "pacman"]), "usr/share/pacman/keyrings/netabide-revoked"],
                check=True, text=True).stdout
            self.assertEqual(listed, retired)

    def test_a_revoked_key_is_left_out_and_listed_as_revoked(self):
        """N's repositories written again from a tree that lists the other
        key in dist/keys/revoked.asc, as well as in trusted.asc: the
        keyring leaves it out, and pacman's keyring package lists it."""
        tree = os.path.join(self.tmp, "revoked-tree")
        committed_copy(self.source, tree)
        other = run(["gpg", "--batch", "--armor", "--export", OTHER_KEY],
                    env=dict(os.environ, GNUPGHOME=self.other_gnupg),
                    check=True, text=True).stdout
        for name in ("trusted.asc", "revoked.asc"):
            with open(os.path.join(tree, "dist", "keys", name), "a") as f:
                f.write(other)
        fpr = keyring_fingerprints(os.path.join(self.repos_other,
                                                "netabide-archive-keyring.gpg"))
        repos = self.repos("revoked", self.gnupg, self.a, source=tree)
        self.assertEqual(keyring_fingerprints(os.path.join(
            repos, "netabide-archive-keyring.gpg")), {self.a})
        listed = run(["tar", "-x", "-O", "-f", os.path.join(
            repos, "arch/x86_64", description.keyring_packages(VERSION)[
                "pacman"]), "usr/share/pacman/keyrings/netabide-revoked"],
            check=True, text=True).stdout
        self.assertEqual(set(listed.split()), fpr)

    def test_a_key_signs_only_once_two_releases_brought_it(self):
        """B, which N+1 alone had brought, was refused for N+2."""
        returncode, said = self.too_early
        self.assertNotEqual(returncode, 0)
        self.assertRegex(said, rf"the key {self.b} is not in the keyring "
                         rf"that {re.escape(VERSION)}'s users hold.*each of "
                         "the last 2 releases")

    def test_a_key_that_signs_no_more_leaves_nothing_signed(self):
        """In N+3's repositories, every RPM and every image signature,
        N's to N+2's among them, is B's alone."""
        with tempfile.TemporaryDirectory() as home:
            listed = run(["gpg", "--homedir", home, "--batch",
                          "--with-colons", "--show-keys", os.path.join(
                              self.repos_n3, "netabide-archive-keyring.gpg")],
                         check=True, text=True).stdout
        b = set(re.findall(r"^(?:pub|sub):[^:]*:[^:]*:[^:]*:(\w+):", listed,
                           re.M))
        signed = [os.path.join(top, name) for top, _, names in
                  os.walk(self.repos_n3) for name in names
                  if name.endswith(".rpm") or name == "signature-1"]
        self.assertGreater(len([p for p in signed if "/netabide-0" in p]), 3)
        for path in signed:
            with self.subTest(os.path.relpath(path, self.repos_n3)):
                if path.endswith(".rpm"):
                    shown = run(["rpm", "-qp", "--qf", "%{RSAHEADER:pgpsig}",
                                 path], text=True).stdout
                    ids = {k.upper() for k in re.findall(r"Key ID (\w+)",
                                                         shown)}
                else:
                    with tempfile.TemporaryDirectory() as home:
                        shown = run(["gpg", "--homedir", home, "--batch",
                                     "--list-packets", path], text=True).stdout
                    ids = set(re.findall(r"^:signature packet: .*keyid (\w+)",
                                         shown, re.M))
                self.assertTrue(ids and ids <= b, (ids, b))

    def test_sums_vouch_for_the_keyring_files(self):
        """What users fetch by hand to set up, in N+3's SHA256SUMS with the
        hashes the repositories serve."""
        n3 = bumped(bumped(bumped(VERSION)))
        with open(os.path.join(self.artifacts_n3, "SHA256SUMS")) as f:
            sums = dict(reversed(line.split()) for line in f)
        packages = description.keyring_packages(n3)
        for served in ("netabide-archive-keyring.gpg",
                       "netabide-archive-keyring.asc",
                       "netabide-release.noarch.rpm",
                       f"apt/pool/main/n/netabide/{packages['apt']}",
                       f"rpm/{packages['dnf']}",
                       f"arch/x86_64/{packages['pacman']}"):
            with self.subTest(served):
                self.assertEqual(sums.get("keyring/" + os.path.basename(
                    served)), file_sha256(os.path.join(self.repos_n3,
                                                       served)))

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
        too, but for the machines that N+1 is not made for, whose packages
        no index of N+1 would name), and every file there named in
        SHA256SUMS has that hash."""
        sums = {}
        for release in (self.artifacts, self.artifacts_n1):
            with open(os.path.join(release, "SHA256SUMS")) as f:
                for line in f:
                    digest, name = line.split()
                    # The keyring files: test_sums_vouch_for_the_keyring_files
                    if not name.startswith("keyring/"):
                        sums[os.path.basename(name)] = digest
        packages = [n for n in sums
                    if n.endswith((".deb", ".rpm", ".pkg.tar.zst"))]
        for repos, versions in ((self.repos_n, [VERSION]),
                                (self.repos_n1, [VERSION, bumped(VERSION)])):
            served = [os.path.join(top, name)
                      for top, _, names in os.walk(repos) for name in names
                      if name in sums]
            arch = os.listdir(os.path.join(repos, "arch"))
            debs = [d[len("binary-"):] for d in os.listdir(os.path.join(
                repos, "apt", "dists", "stable", "main"))]
            self.assertEqual(sorted(os.path.basename(p) for p in served),
                             sorted(n for n in packages if any(
                                 f"netabide{sep}{v}" in n for v in versions
                                 for sep in "_-") and (
                                 not n.endswith(".pkg.tar.zst") or any(
                                     n.endswith(f"-{m}.pkg.tar.zst")
                                     for m in arch)) and (
                                 not n.endswith(".deb") or any(
                                     n.endswith(f"_{d}.deb") for d in debs))))
            for path in served:
                with self.subTest(os.path.relpath(path, repos)):
                    self.assertEqual(file_sha256(path),
                                     sums[os.path.basename(path)])

    def test_dates_only_go_forward(self):
        """N's repositories written again from a commit a day older than
        N's, over N's: every index is dated after N's."""
        older = self.repos("older", self.gnupg, self.a,
                           epoch=self.epoch - 86400,
                           previous=self.repos_n)

        def dates(repos):
            with open(f"{repos}/apt/dists/stable/Release") as f:
                release = re.search(r"^Date: (.*)$", f.read(), re.M)[1]
            with open(f"{repos}/rpm/repodata/repomd.xml") as f:
                revision = re.search(r"<revision>(\d+)<", f.read())[1]
            return (email.utils.parsedate_to_datetime(release).timestamp(),
                    int(revision))
        for then, now in zip(dates(self.repos_n), dates(older)):
            self.assertGreater(now, then)

    def test_versions_order(self):
        n, n1 = VERSION, bumped(VERSION)
        self.assertEqual(run(["dpkg", "--compare-versions", n, "lt",
                              n1]).returncode, 0)
        rpm = run(["rpm", "--eval", f"%{{lua: print(rpm.vercmp('{n}-1', "
                   f"'{n1}-1'))}}"], text=True).stdout.strip()
        self.assertEqual(rpm, "-1")
        self.assertEqual(run(["vercmp", f"{n}-1", f"{n1}-1"],
                             text=True).stdout.strip(), "-1")


if __name__ == "__main__":
    repositories.main(__doc__, next_releases, repos)
