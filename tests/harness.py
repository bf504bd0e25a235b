"""What every Python check here shares: how a check that this machine
cannot make ends, how a group of tests is run, and the Debian trees that
some checks make once and keep outside the source tree."""

import glob
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import warnings



# The version the usage text and the packages carry, as CMake hands it on.
VERSION = os.environ.get("NETABIDE_VERSION", "")


def file_sha256(path):
    """The SHA-256 of the file at path, in hex."""
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read_machines():
    """dist/machines: one dict per machine, by column (deb, triplet, uname,
    rpm, arch, oci, qemu, elf); the ELF machine as a number, arch None
    where the release makes no Arch package."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                        "dist", "machines")
    columns = "deb triplet uname rpm arch oci qemu elf".split()
    with open(path) as f:
        rows = [dict(zip(columns, line.split())) for line in f
                if line.strip() and not line.startswith("#")]
    for row in rows:
        row["elf"] = int(row["elf"], 16)
        row["arch"] = None if row["arch"] == "-" else row["arch"]
    return rows


MACHINES = read_machines()
# Each platform of a release's image: the ELF machine of its program.
PLATFORMS = {m["oci"]: m["elf"] for m in MACHINES}

# What the tool writes, the one copy of it for every Python check here.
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


# The Debian release of the trees the checks make (Debian 12).
RELEASE = "bookworm"


def machine_archives():
    """{suite: URI} of the Debian suites of RELEASE that this machine's own
    apt sources name (one-line and deb822 files alike): the trees take
    their packages from where this machine takes its own."""
    found = {}
    paths = ["/etc/apt/sources.list"] + sorted(
        glob.glob("/etc/apt/sources.list.d/*.list") +
        glob.glob("/etc/apt/sources.list.d/*.sources"))
    for path in paths:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                fields = dict(re.findall(r"^([\w-]+):\s*(.*)$", stanza, re.M))
                if "deb" in fields.get("Types", "").split() and \
                        fields.get("Enabled", "yes") != "no":
                    for suite in fields.get("Suites", "").split():
                        for uri in fields.get("URIs", "").split():
                            found.setdefault(suite, uri)
        else:
            for line in text.splitlines():
                m = re.match(r"deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(\S+)", line)
                if m:
                    found.setdefault(m.group(2), m.group(1))
    return {suite: uri.rstrip("/") for suite, uri in found.items()
            if suite == RELEASE or suite.startswith(RELEASE + "-")}


def debian_mirror():
    """The URI of this machine's archive of RELEASE; raises NoTree where its
    apt sources name none."""
    uri = machine_archives().get(RELEASE)
    if not uri:
        raise NoTree(f"this machine's apt sources name no {RELEASE} archive")
    return uri


def new_installation_sources():
    """The package sources of a new installation of RELEASE (its release,
    updates and security suites, main), from this machine's archives."""
    archives = machine_archives()
    return "".join(f"deb {archives[suite]} {suite} main\n"
                   for suite in (RELEASE, RELEASE + "-updates",
                                 RELEASE + "-security")
                   if suite in archives)

# Mounts a Debian tree's root and runs $4 in $3 there, as root's shell
# would: $1 is the tree, $2 a folder of the run's own for layers, $5
# "overlay" to lay the tree's changes in an overlay there (or "" to change
# the tree itself). The machine's apt cache of downloaded packages is a
# read-only layer under the tree's, so nothing is downloaded twice and the
# machine's cache is left as it was.
IN_TREE = r"""set -e
mount --make-rprivate /
root=$1
if [ "$5" = overlay ]; then
	mkdir -p "$2/upper" "$2/work" "$2/root"
	mount -t overlay overlay \
	    -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$2/root"
	root=$2/root
fi
mkdir -p "$2/apt-upper" "$2/apt-work"
mount -t overlay overlay -o "lowerdir=/var/cache/apt/archives" \
    -o "upperdir=$2/apt-upper,workdir=$2/apt-work" \
    "$root/var/cache/apt/archives"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cd "$root"
exec chroot . env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    sh -c 'cd "$1" && exec sh -ex -c "$2"' sh "$3" "$4"
"""


def in_tree(tree, commands, cwd, layers, overlay=True, timeout=2400):
    """Runs the shell commands in cwd inside tree, as root, in namespaces
    of their own (mount and PID: nothing they start outlives them), with
    layers, a folder, for what they write: with overlay, all of it; without,
    only downloads, and the tree itself changes."""
    return subprocess.run(
        ["unshare", "-m", "-p", "-f", "--kill-child", "sh", "-c", IN_TREE,
         "sh", tree, layers, cwd, commands, "overlay" if overlay else ""],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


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


def msi_table(msi, table):
    """The rows of an MSI's table, as msiinfo exports them."""
    rows = run(["msiinfo", "export", msi, table], text=True,
               check=True).stdout.splitlines()[3:]
    return [row.split("\t") for row in rows]


def elf_facts(data):
    """(machine, whether it asks for a program interpreter) of the ELF
    executable whose bytes are data, of either byte order."""
    assert data[:4] == b"\x7fELF", "not an ELF file"
    is64 = data[4] == 2
    order = "big" if data[5] == 2 else "little"

    def field(at64, at32, size):
        at = at64 if is64 else at32
        return int.from_bytes(data[at:at + size], order)
    machine = field(18, 18, 2)
    phoff = field(32, 28, 8 if is64 else 4)
    phentsize = field(54, 42, 2)
    phnum = field(56, 44, 2)
    types = [int.from_bytes(data[phoff + i * phentsize:
                                 phoff + i * phentsize + 4], order)
             for i in range(phnum)]
    return machine, 3 in types  # PT_INTERP


def image_files(content, index, platform):
    """The files of the image for platform ("linux/arm/v7", say), name to
    bytes, from the OCI image index (a dict) and content(digest), which
    gives the bytes of a blob: from an OCI archive or a content store."""
    os_, arch, *variant = platform.split("/")
    manifest = next(
        m for m in index["manifests"]
        if (m["platform"]["os"], m["platform"]["architecture"],
            m["platform"].get("variant")) ==
        (os_, arch, variant[0] if variant else None))
    files = {}
    for layer in json.loads(content(manifest["digest"]))["layers"]:
        # Compressed or not, as the registry or the archive holds it.
        with tarfile.open(fileobj=io.BytesIO(content(layer["digest"]))) as tar:
            for member in tar.getmembers():
                if member.isfile():
                    files[member.name] = tar.extractfile(member).read()
    return files


RELEASE_KEY = "release-test@netabide.invalid"


def throw_away_key(tmp, made=None, name=RELEASE_KEY):
    """A GnuPG home in tmp with a new RSA signing key (every rpm in use
    takes RSA) without a passphrase, for name, made at the time made
    (seconds since the epoch; now unless given)."""
    gnupg = os.path.join(tmp, "gnupg-" + name.split("@")[0])
    os.mkdir(gnupg, 0o700)
    when = [] if made is None else [f"--faked-system-time={made}!"]
    subprocess.run(["gpg", "--batch", "--passphrase", "", *when,
                    "--quick-gen-key", f"netabide test <{name}>", "rsa2048",
                    "sign", "never"], env=dict(os.environ, GNUPGHOME=gnupg),
                   check=True, capture_output=True)
    return gnupg


def release_keyring(artifacts):
    """The GnuPG home whose key (RELEASE_KEY) signs the release that
    release.build writes into artifacts, beside it."""
    return artifacts + ".gnupg"


def release_env(gnupg, **more):
    """The environment scripts/release signs in with gnupg's RELEASE_KEY;
    a trial where the sources have changes not committed, which a
    release refuses (a developer's tree; CI's clone is clean)."""
    env = dict(os.environ, GNUPGHOME=gnupg, NETABIDE_SIGNING_KEY=RELEASE_KEY,
               **more)
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    dirty = subprocess.run(["git", "-C", source, "status", "--porcelain"],
                           capture_output=True, text=True).stdout
    if dirty and "NETABIDE_TRIAL" not in more:
        print("NOTE: the sources have changes not committed: a trial")
        env["NETABIDE_TRIAL"] = "1"
    return env


def schema_errors(schema, data, store=None):
    """What the JSON schema (a dict; the schemas it refers to by name in
    store) finds wrong with data, one "path: message" each."""
    import jsonschema
    with warnings.catch_warnings():
        # Newer jsonschema would rather have a referencing.Registry, which
        # Debian 12's does not know.
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver.from_schema(schema,
                                                      store=store or {})
    validator = jsonschema.Draft7Validator(
        schema, resolver=resolver, format_checker=jsonschema.FormatChecker())
    return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}"
            for e in validator.iter_errors(data)]


def release_epoch(artifacts):
    """The SOURCE_DATE_EPOCH a release was made at: its source tarball's
    times."""
    tarball = os.path.join(artifacts, f"netabide-{VERSION}.tar.gz")
    with tarfile.open(tarball) as tar:
        return tar.next().mtime


def committed_copy(source, dest):
    """A copy of the sources in dest, build/ left out, whose changes not
    committed in source are committed there: what a maintainer releases
    from, made of the working tree under test."""
    shutil.copytree(source, dest, symlinks=True, ignore=lambda top, names:
                    ["build"] if os.path.samefile(top, source) else [])
    git = ["git", "-C", dest, "-c", "user.name=test", "-c",
           "user.email=test@netabide.invalid"]
    if subprocess.run(git + ["status", "--porcelain"], capture_output=True,
                      text=True, check=True).stdout:
        subprocess.run(git + ["add", "-A"], check=True)
        subprocess.run(git + ["commit", "-q", "-m", "The tree under test"],
                       check=True)
    return git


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
            ["debootstrap", "--variant=minbase", *options, RELEASE, work,
             debian_mirror()], capture_output=True, text=True)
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
