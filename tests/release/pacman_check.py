#!/usr/bin/env python3
"""pacman, into a root with a keyring of its own, set up as the README's
  commands set it up, installs N and follows the change of key to N+3 with
  pacman -Syu alone, at every release, skipping N+2, and past A's first
  expiry; after it, A is retired and what A signed is refused; a root set
  up at N+3 installs N+3 and the older N+1; without the keyring package it
  fails at N+3, as it does on N+1's signed by A and B at once (it refuses a
  signature it cannot check beside a good one); a tampered database is
  refused. pacman runs a package's install script in the root it installs
  into, which has no shell here: the test runs the keyring package's
  script itself, as pacman would;

usage: pacman_check.py SOURCE ARTIFACTS pacman

repositories.py makes and serves what it reads."""

import glob
import os
import shutil
import tempfile


from harness import FOUND, run, VERSION, WAITING
import repositories
from repositories import (BASE, bumped, keyring_fingerprints, N1_NEWS,
                          released, Repositories, tampered)


class pacman(Repositories):

    def pacman_root(self, name, keyring_package=True, at=None):
        """A root set up at N (or the repositories at) as the README's
        commands set it up: the keys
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
        at = at or self.repos_n
        key = os.path.join(at, "netabide-archive-keyring.asc")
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
        self.site.show(at)
        done = pacman("-Sy", "netabide", *(["netabide-keyring"]
                                           if keyring_package else []))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return pacman, root

    def pacman_upgrades(self, pacman, root, *releases, faked=None):
        """pacman -Syu from each of releases ((repositories, version)) in
        turn, each reached."""
        for tree, version in releases:
            self.site.show(tree)
            done = pacman("-Syu", faked=faked)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(pacman_installed(root, "netabide"),
                             f"{version}-1")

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
        """At every release, then A is retired: what it signed (N+2's
        database) is refused."""
        pacman, root = self.pacman_root("pacman-root")
        self.assertEqual(pacman_installed(root, "netabide"), f"{VERSION}-1")
        ran = run(["chroot", root, "/usr/bin/netabide", "127"])
        self.assertEqual((ran.returncode, ran.stdout), (0, WAITING + FOUND))
        self.pacman_upgrades(pacman, root, (self.repos_n1, bumped(VERSION)))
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
        n2, n3 = bumped(bumped(VERSION)), bumped(bumped(bumped(VERSION)))
        self.pacman_upgrades(pacman, root, (self.repos_n2, n2),
                             (self.repos_n3, n3))
        with self.subTest("A retired"):
            self.site.show(self.repos_n2)
            done = pacman("-Syy")
            self.assertNotEqual(done.returncode, 0, done.stdout)

    def test_pacman_skipping_a_release(self):
        pacman, root = self.pacman_root("pacman-skipping-root")
        self.pacman_upgrades(pacman, root, (self.repos_n1, bumped(VERSION)),
                             (self.repos_n3, bumped(bumped(bumped(VERSION)))))

    def test_pacman_past_the_first_keys_expiry(self):
        pacman, root = self.pacman_root("pacman-expiry-root")
        self.pacman_upgrades(pacman, root, (self.repos_n1, bumped(VERSION)))
        self.pacman_upgrades(pacman, root,
                             (self.repos_n2, bumped(bumped(VERSION))),
                             (self.repos_n3, bumped(bumped(bumped(VERSION)))),
                             faked=self.past_first_expiry())

    def test_pacman_set_up_after_the_change_of_key(self):
        """Set up at N+3, which B alone signs: N+3, and N+1 by hand."""
        pacman, root = self.pacman_root("pacman-late-root", at=self.repos_n3)
        n1, n3 = bumped(VERSION), bumped(bumped(bumped(VERSION)))
        self.assertEqual(pacman_installed(root, "netabide"), f"{n3}-1")
        done = pacman("-U", f"{BASE}/arch/x86_64/netabide-{n1}-1-x86_64"
                      ".pkg.tar.zst")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(pacman_installed(root, "netabide"), f"{n1}-1")

    def test_pacman_with_the_key_file_alone(self):
        pacman, root = self.pacman_root("pacman-key-file-root",
                                        keyring_package=False)
        self.pacman_upgrades(pacman, root, (self.repos_n1, bumped(VERSION)),
                             (self.repos_n2, bumped(bumped(VERSION))))
        # Unlike apt and dnf, pacman refuses a signature it cannot check
        # beside one it can: every key that signs must be one users hold.
        with self.subTest("signed by A, which it holds, and B"):
            self.site.show(self.repos_both)
            done = pacman("-Syy")
            self.assertNotEqual(done.returncode, 0, done.stdout)
            self.assertIn("is unknown", done.stderr)
        self.site.show(self.repos_n3)
        done = pacman("-Syu")
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertEqual(pacman_installed(root, "netabide"),
                         f"{bumped(bumped(VERSION))}-1")


def pacman_installed(root, package):
    """The version of package installed in root, or None."""
    found = glob.glob(os.path.join(root, "var/lib/pacman/local",
                                   f"{package}-[0-9]*"))
    return found[0].rsplit("/", 1)[1][len(package) + 1:] if found else None


if __name__ == "__main__":
    repositories.main(__doc__, pacman)
