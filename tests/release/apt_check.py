#!/usr/bin/env python3
"""APT, in the fresh Debian 12 tree of the fresh.* tests, adds the
  repository with the README's commands at N, installs N, runs it, and
  follows the change of key to N+3 with apt-get update and upgrade alone,
  at every release and skipping N+2, with N still there to pin; after it,
  A is retired and what A signed is refused; a machine set up at N+3
  installs N+3 and the older N+1; again with gpgv's clock past A's first
  expiry from N+1 on, which refuses even N+1 to a client set up with the
  key file alone; set up with the key file alone, without the keyring
  package, it fails at N+3, though it takes N+1's repositories signed by A
  and B at once; a tampered InRelease and a repository signed by another
  key are refused;

usage: apt_check.py SOURCE ARTIFACTS apt|apt_more

repositories.py makes and serves what it reads."""

import glob
import json
import os
import re
import shutil

from release import description
from harness import (cannot_check, FOUND, publisher, readme_block, run,
                     VERSION, WAITING)
from debian_trees import in_tree, TREE
import repositories
from repositories import BASE, bumped, Repositories, tampered


class Apt(Repositories):
    """A machine that apt keeps, in the fresh Debian 12 tree."""


    def apt_machine(self, name, keyring_package=True, at=None):
        """A fresh Debian 12 that has installed N (or the repositories at)
        from the site with the README's commands (without the keyring
        package, the key file alone, unless keyring_package): a function
        that runs commands on it, its layers kept from one call to the
        next, as on one machine."""
        layers = os.path.join(self.tmp, name)
        os.mkdir(layers)

        def apt(commands):
            return in_tree(TREE, commands, "/root", layers, timeout=600)
        # The fingerprints are for the reader: the tree has no gpg.
        setup = re.sub(r"^gpg --show-keys .*\n", "",
                       readme_block(self.source, "apt-helper"), flags=re.M)
        if not keyring_package:
            setup = setup.replace(" netabide-archive-keyring\n", "\n")
        # The tree's own sources are out of reach in here.
        self.site.show(at or self.repos_n)
        done = apt("rm -f /etc/apt/sources.list\n"
                   f"BASE={BASE}\n{{\n" + setup +
                   "} >&2\nnetabide 127\n"
                   "dpkg-query -W -f '${Version}\\n' netabide\n")
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
        self.assertEqual(done.stdout, WAITING + FOUND + (
            bumped(bumped(bumped(VERSION))) if at else VERSION).encode() +
            b"\n")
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

    def apt_upgrades(self, apt, *releases, faked=None):
        """apt_upgrade from each of releases ((repositories, version)) in
        turn, each reached."""
        for tree, version in releases:
            done = self.apt_upgrade(apt, tree, faked)
            self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
            self.assertEqual(done.stdout.split()[-1:], [version.encode()],
                             done.stderr.decode()[-3000:])


N1, N2, N3 = (bumped(VERSION), bumped(bumped(VERSION)),
              bumped(bumped(bumped(VERSION))))


class apt(Apt):
    """apt as the README sets it up, at every release and skipping one,
    and with the key file alone."""

    def test_apt(self):
        """At every release, then A is retired: what it signed (N+2's
        indexes) is refused."""
        apt = self.apt_machine("apt-layers")
        self.apt_upgrades(apt, (self.repos_n1, N1))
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
        self.apt_upgrades(apt, (self.repos_n2, N2), (self.repos_n3, N3))
        done = apt("apt-cache madison netabide | wc -l\n"
                   "dpkg-query -W -f '${Version}\\n' "
                   "netabide-archive-keyring\n")
        self.assertEqual(done.stdout.split(), [b"4", N3.encode()])
        with self.subTest("A retired"):
            # Read afresh: the site would say an older index is unchanged.
            self.site.show(self.repos_n2)
            done = apt("rm -rf /var/lib/apt/lists/*\n"
                       "apt-get update --error-on=any\n")
            self.assertNotEqual(done.returncode, 0, done.stdout)
            self.assertIn(b"NO_PUBKEY", done.stderr)

    def test_apt_skipping_a_release(self):
        apt = self.apt_machine("apt-skipping-layers")
        self.apt_upgrades(apt, (self.repos_n1, N1), (self.repos_n3, N3))

    def test_apt_with_the_key_file_alone(self):
        """Set up as before the keyring package: N+1 still comes, N+3,
        signed by a key it never received, does not."""
        apt = self.apt_machine("apt-key-file-layers", keyring_package=False)
        self.apt_upgrades(apt, (self.repos_n1, N1))
        with self.subTest("signed by A, which it holds, and B"):
            self.site.show(self.repos_both)
            done = apt("apt-get update --error-on=any\n")
            self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
        done = self.apt_upgrade(apt, self.repos_n3)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn(b"NO_PUBKEY", done.stderr)


class apt_more(Apt):
    """A clock moved past key A's first expiry, a machine set up after the
    change of key, and publishing."""

    def test_apt_past_the_first_keys_expiry(self):
        apt = self.apt_machine("apt-expiry-layers")
        self.apt_upgrades(apt, (self.repos_n1, N1))
        self.apt_upgrades(apt, (self.repos_n2, N2), (self.repos_n3, N3),
                          faked=self.past_first_expiry())
        # Without the keyring package, A's first expiry is all such a
        # client knows: past it, even N+1, signed by A, is refused.
        apt = self.apt_machine("apt-expired-layers", keyring_package=False)
        done = self.apt_upgrade(apt, self.repos_n1, self.past_first_expiry())
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn(b"EXPKEYSIG", done.stderr)

    def test_apt_set_up_after_the_change_of_key(self):
        """Set up at N+3, which B alone signs: N+3, and then N+1."""
        apt = self.apt_machine("apt-late-layers", at=self.repos_n3)
        done = apt(f"apt-get install -y --allow-downgrades netabide={N1} >&2\n"
                   "dpkg-query -W -f '${Version}\\n' netabide\n")
        self.assertEqual(done.returncode, 0, done.stderr.decode()[-3000:])
        self.assertEqual(done.stdout.split()[-1:], [N1.encode()])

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


if __name__ == "__main__":
    repositories.main(__doc__, apt, apt_more)
