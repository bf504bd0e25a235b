"""What every Python check here shares: how a check that this machine
cannot make ends, how a group of tests is run, and the Debian trees that
some checks make once and keep outside the source tree."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest


def cannot_run(why):
    """Ends the check that this machine cannot make: skipped (77, as CTest
    reads it), or failed where NETABIDE_E2E_REQUIRED says it must run."""
    if os.environ.get("NETABIDE_E2E_REQUIRED"):
        sys.exit(f"FAIL: {why}, and NETABIDE_E2E_REQUIRED is set")
    print(f"SKIP: {why}")
    sys.exit(77)


def run_group(case):
    """Runs the tests of one TestCase class and exits with their verdict."""
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


class NoTree(Exception):
    """debootstrap is missing or could not make the tree."""


def cached_debian_tree(path, options=(), finish=None):
    """Makes the Debian 12 tree at path with debootstrap (minbase, with
    options) unless it is there, and returns path. The tree is made beside
    its place and renamed there once whole, finish(tree) having run on it,
    so an interrupted run never leaves a tree that looks whole."""
    if os.path.isdir(path):
        return path
    if not shutil.which("debootstrap"):
        raise NoTree("no debootstrap (Debian package debootstrap)")
    parent = os.path.dirname(path)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=os.path.basename(path) + ".", dir=parent)
    try:
        made = subprocess.run(
            ["debootstrap", "--variant=minbase", *options, "bookworm", work,
             "http://deb.debian.org/debian"], capture_output=True, text=True)
        if made.returncode != 0:
            raise NoTree("debootstrap could not make a Debian tree: " +
                         made.stdout[-500:] + made.stderr[-500:])
        if finish:
            finish(work)
        os.rename(work, path)
    finally:
        if os.path.exists(work):
            shutil.rmtree(work, ignore_errors=True)
    return path
