"""What every Python check here shares: the facts of the tool and the
release it checks, how a check that this machine cannot make ends, how a
group of tests is run, and running commands and documents' blocks."""

import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

from release import description


# The source tree these tests belong to.
SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


# The version the usage text and the packages carry, as CMake hands it on.
VERSION = os.environ.get("NETABIDE_VERSION", "")


def file_sha256(path):
    """The SHA-256 of the file at path, in hex."""
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# What ships, as the release reads it: the publisher's facts, the machines.
publisher = description.publisher


publisher = description.publisher
MACHINES = description.machines()


MACHINES = description.machines()
# Each platform of a release's image: the ELF machine of its program.
PLATFORMS = {m["oci"]: m["elf"] for m in MACHINES}


# What the tool writes, the one copy of it for every Python check here.
WAITING = b"Waiting for matching ip address... "


WAITING = b"Waiting for matching ip address... "
FOUND = b"\nAddress found, continuing...\n"


def usage_text(exe):
    """The usage text of the executable named exe, as it writes it on
    Linux; its last line names the version the build was made from."""
    version = os.environb.get(b"NETABIDE_VERSION", b"(NETABIDE_VERSION unset)")
    return (
        b"Usage:  netabide [prefix]\n"
        b"        where [prefix] is the ip address or partial ip address that you\n"
        b"        are waiting to recieve.  For instance:  'netabide 192.168'  will\n"
        b"        pause and wait until the machine joins a network starting in 192.168.\n"
        b"\n"
        b"        This uses a string match.  '192.16' would match both '192.168.a.b' and \n"
        b"        '192.16.a.b'.  The program knows nothing of subnets and octets.\n"
        b"\n"
        b"(" + exe + b" " + version +
        b": updates are published with the project's releases)\n")


def run(cmd, **kw):
    """Runs cmd to its end and returns what it did, its output caught
    (bytes, unless text=True)."""
    return subprocess.run(cmd, capture_output=True, **kw)


def wait_for(check, seconds, interval=0.1):
    """Calls check until it returns something true, for up to seconds;
    returns its last answer, so that the caller says what did not come."""
    deadline = time.monotonic() + seconds
    while True:
        got = check()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(interval)


# The documents whose commands a user runs as written.
DOCUMENTS = ("README.md", "doc/*.md", "bench/README.md")


def readme_block(source, marker, lang="sh"):
    """The code block in lang (sh, json, ...) of the documents in source
    that holds marker, as written."""
    blocks = []
    for pattern in DOCUMENTS:
        for path in sorted(glob.glob(os.path.join(source, pattern))):
            with open(path) as f:
                blocks += re.findall(rf"^```{lang}\n(.*?)^```$", f.read(),
                                     re.S | re.M)
    found = [b for b in blocks if marker in b]
    if len(found) != 1:
        raise AssertionError(f"{len(found)} {lang} blocks hold {marker!r}")
    return found[0]


def in_own_namespaces(network=False):
    """Runs this script again, once, in mount and PID namespaces of its own,
    with a /run of its own (and, with network, a network namespace whose
    loopback is up): everything it starts dies with it, every mount goes."""
    if os.environ.get("NETABIDE_OWN_NAMESPACES") == "1":
        return
    setup = "mount -t tmpfs tmpfs /run"
    if network:
        setup = "ip link set lo up && " + setup
    os.execvpe("unshare", [
        "unshare", "-m", *(["-n"] if network else []), "-p", "-f",
        "--kill-child", "--mount-proc", "--propagation", "private", "sh",
        "-c", setup + ' && exec "$@"', "sh", sys.executable, *sys.argv],
        dict(os.environ, NETABIDE_OWN_NAMESPACES="1"))


def required():
    """Whether every check must run here, as CI says it must."""
    return bool(os.environ.get("NETABIDE_E2E_REQUIRED"))


def cannot_run(why):
    """Ends the check that this machine cannot make: skipped (77, as CTest
    reads it), or failed where NETABIDE_E2E_REQUIRED says it must run."""
    if required():
        sys.exit(f"FAIL: {why}, and NETABIDE_E2E_REQUIRED is set")
    print(f"SKIP: {why}")
    sys.exit(77)


def cannot_check(why):
    """Ends one test or row that this machine cannot make, as cannot_run
    ends a whole check: a skip with its reason, or a failure where
    NETABIDE_E2E_REQUIRED is set. A row that does not apply here at all
    (not for want of anything the machine could have) calls skipTest."""
    if required():
        raise AssertionError(f"{why}, and NETABIDE_E2E_REQUIRED is set")
    raise unittest.SkipTest(why)


def missing_tool(tools):
    """Why a check cannot run for want of one of tools, (program, Debian
    package) pairs; None when all are there."""
    for tool, package in tools:
        if not shutil.which(tool):
            return f"no {tool} (Debian package {package})"
    return None


def run_group(*cases, args=()):
    """Runs the tests of the TestCase classes and exits with their verdict,
    by one rule for every check here: any failure fails the group; a group
    whose every test was skipped is skipped (77); otherwise it passes, and
    each test or row that was skipped is named with its reason at the end,
    so that a reader of the log sees what was not proven. args are the
    check's inputs (the paths its command line names), which each test
    reads as self.args (cls.args in setUpClass)."""
    args = tuple(args)
    for case in cases:
        case.args = args
    suite = unittest.TestSuite(
        unittest.defaultTestLoader.loadTestsFromTestCase(case)
        for case in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    for test, why in result.skipped:
        print(f"SKIP: {test.id()}: {why}")
    if not result.wasSuccessful():
        sys.exit(1)
    # A row of a test (a subTest) has the test it belongs to.
    whole = {test.id() for test, _ in result.skipped
             if getattr(test, "test_case", None) is None}
    sys.exit(77 if result.testsRun and len(whole) == result.testsRun else 0)


def check_main(usage, count, *cases):
    """The main of a check whose command line is its count inputs: runs
    the cases with them, or says usage."""
    if len(sys.argv) != count + 1:
        sys.exit(usage)
    run_group(*cases, args=sys.argv[1:])
