#!/usr/bin/env python3
"""pacman, into a root with a keyring of its own, set up as the README's
  commands set it up, installs N and reaches N+2 with pacman -Syu alone,
  again past A's first expiry, and fails at N+2 without the keyring
  package, as it does on N+1's signed by A and B at once (it refuses a
  signature it cannot check beside a good one); a tampered database is
  refused. pacman runs a package's install
  script in the root it installs into, which has no shell here: the test
  runs the keyring package's script itself, as pacman would;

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


if __name__ == "__main__":
    repositories.main(__doc__, pacman)
