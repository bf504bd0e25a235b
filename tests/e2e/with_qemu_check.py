#!/usr/bin/env python3
"""Checks what scripts/with-qemu, which runs the cross builds' tests, does on
a machine that cannot run their programs: it says why and skips (77), or
fails when NETABIDE_E2E_REQUIRED says the tests must run, so that CI never
passes without having run a program of every machine a release is for.

usage: with_qemu_check.py

Each lack is made in a mount namespace of the test's own, so it needs root;
without, it exits 77.
"""

import os
import subprocess
import tempfile
import unittest

from harness import cannot_run, run_group, SOURCE

WITH_QEMU = os.path.join(SOURCE, "scripts", "with-qemu")

# How each lack is made, as a shell command run before the script: $1 is a
# folder at the front of the PATH.
LACKS = [
    ("no qemu-user", "mount -t tmpfs tmpfs /usr/lib/binfmt.d",
     "no qemu-user for aarch64"),
    # One machine's emulator missing is enough.
    ("no qemu-user for s390x",
     'mkdir "$1/binfmt.d" && cp /usr/lib/binfmt.d/* "$1/binfmt.d" && '
     'rm "$1/binfmt.d/qemu-s390x.conf" && '
     'mount --bind "$1/binfmt.d" /usr/lib/binfmt.d',
     "no qemu-user for s390x"),
    # mount fails as it does on a kernel before 6.7.
    ("no binfmt_misc private to a user namespace",
     'printf "#!/bin/sh\\nexit 32\\n" > "$1/mount"; chmod +x "$1/mount"',
     "no binfmt_misc private to a user namespace"),
]


class lacks(unittest.TestCase):
    def test_skips_or_fails_with_the_reason(self):
        for name, make, reason in LACKS:
            for required in (False, True):
                with self.subTest(name, required=required):
                    self.check(make, reason, required)

    def check(self, make, reason, required):
        env = dict(os.environ)
        env.pop("NETABIDE_E2E_REQUIRED", None)
        if required:
            env["NETABIDE_E2E_REQUIRED"] = "1"
        with tempfile.TemporaryDirectory() as tmp:
            env["PATH"] = tmp + ":" + env["PATH"]
            run = subprocess.run(
                ["unshare", "-m", "sh", "-c",
                 make + '\nshift; exec "$@"', "sh", tmp,
                 WITH_QEMU, "sh", "-c", "echo ran"],
                env=env, capture_output=True)
        said = run.stdout + run.stderr
        self.assertNotIn(b"ran", run.stdout)
        self.assertIn(reason.encode(), said)
        if required:
            self.assertEqual(run.returncode, 1, said)
            self.assertIn(b"FAIL:", run.stderr)
        else:
            self.assertEqual(run.returncode, 77, said)
            self.assertIn(b"SKIP:", run.stdout)


def main():
    if subprocess.run(["unshare", "-m", "true"],
                      stderr=subprocess.DEVNULL).returncode != 0:
        cannot_run("cannot make a mount namespace (unshare -m needs root)")
    run_group(lacks)


if __name__ == "__main__":
    main()
