"""What every Python check here shares: how a check that this machine
cannot make ends, how a group of tests is run, and the Debian trees that
some checks make once and keep outside the source tree."""

import glob
import hashlib
import io
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import warnings

from release import description
from release.formats import oci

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
MACHINES = description.machines()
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


def release_tool(source, module, *args):
    """The command that runs the module release.MODULE of the tree source
    (a part of the release a check runs on its own) with args."""
    return ["env", f"PYTHONPATH={source}", sys.executable, "-P", "-m",
            f"release.{module}", *args]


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


def throw_away_key(tmp, made=None, name=RELEASE_KEY, expires="never",
                   gnupg=None):
    """A GnuPG home in tmp with a new RSA signing key (every rpm in use
    takes RSA) without a passphrase, for name, made at the time made
    (seconds since the epoch; now unless given), expiring as gpg's
    --quick-gen-key reads expires ("30d", say); or that key added to the
    GnuPG home gnupg."""
    if gnupg is None:
        gnupg = os.path.join(tmp, "gnupg-" + name.split("@")[0])
        os.mkdir(gnupg, 0o700)
    when = [] if made is None else [f"--faked-system-time={made}!"]
    subprocess.run(["gpg", "--batch", "--passphrase", "", *when,
                    "--quick-gen-key", f"netabide test <{name}>", "rsa2048",
                    "sign", expires], env=dict(os.environ, GNUPGHOME=gnupg),
                   check=True, capture_output=True)
    return gnupg


def key_fingerprint(gnupg, key):
    """The fingerprint of key's primary key in the GnuPG home gnupg."""
    listed = subprocess.run(["gpg", "--batch", "--with-colons", "--list-keys",
                             key], env=dict(os.environ, GNUPGHOME=gnupg),
                            capture_output=True, text=True, check=True)
    return re.search(r"^fpr:+([0-9A-F]+):", listed.stdout, re.M)[1]


# How long release.keys' key is valid: long enough for a run, short enough
# that release.repos.* can move its clients' clock past it.
RELEASE_KEY_EXPIRES_DAYS = 30


# The fresh Debian 12 tree of the fresh.* tests, made once.
TREE = os.environ.get("NETABIDE_FRESH_CACHE",
                      "/var/tmp/netabide-fresh-bookworm")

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


# podman's settings for a folder of the test's, as the release's own.
podman_settings = oci.podman_settings


def documented_push(archive, ref):
    """doc/containers.md's push of a release's image: the shell command
    that pushes archive to ref (a registry's name:tag), told that a test
    registry on loopback has no TLS."""
    line = next(line for line in readme_block(
        SOURCE, "--preserve-digests").splitlines()
        if "--preserve-digests" in line)
    named = line.replace("netabide-VERSION.oci.tar", archive).replace(
        f"{publisher('image')}:VERSION", ref).replace(
        "skopeo copy", "skopeo copy --dest-tls-verify=false", 1)
    assert archive in named and ref in named, line
    return named


def short_folder(artifacts, name):
    """A folder for what the checks of the release in artifacts keep by
    name, at a short path of its own: where /run/user/UID is missing,
    GnuPG puts its sockets in each GnuPG home, whose path must stay short
    however deep the build folder lies."""
    digest = hashlib.sha256(os.path.abspath(artifacts).encode()).hexdigest()
    return f"/tmp/netabide-{name}.{digest[:12]}"


def release_keyring(artifacts):
    """The GnuPG home whose key (RELEASE_KEY) signs the release that
    release.build writes into artifacts (release.keys makes it)."""
    return short_folder(artifacts, "keys")


def release_certificate(artifacts):
    """The Authenticode certificate and its key (cert.pem, key.pem) made
    for the release in artifacts by release.keys, beside it."""
    folder = artifacts + ".authenticode"
    return os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")


def throw_away_certificate(folder, epoch):
    """A code-signing certificate and its key in folder, made for the test
    (RSA, whose signatures are the same every time), valid from a day
    before epoch."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    run(["faketime", f"@{epoch - 86400}", "openssl", "req", "-x509",
         "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "3650", "-subj", "/CN=netabide release test",
         "-addext", "extendedKeyUsage=codeSigning"], check=True)
    return cert, key


def fresh_release(artifacts):
    """Where fresh.release leaves the release it made on the fresh machine
    with release.keys' keys, the same commit as the one in artifacts: its
    files, and its repositories beside them (.repos)."""
    return artifacts + ".fresh"


def release_env(artifacts, **more):
    """The environment scripts/release signs in with release.keys' key
    and Authenticode certificate for the release in artifacts; a trial
    where the sources have changes not committed, which a release refuses
    (a developer's tree; CI's clone is clean)."""
    cert, key = release_certificate(artifacts)
    # The test's repositories hold this release alone, however many
    # releases NEWS.md holds.
    env = dict(os.environ, GNUPGHOME=release_keyring(artifacts),
               NETABIDE_SIGNING_KEY=RELEASE_KEY, NETABIDE_START_ANEW="1",
               NETABIDE_AUTHENTICODE_CERT=cert, NETABIDE_AUTHENTICODE_KEY=key,
               **more)
    source = SOURCE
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
    tarball = os.path.join(artifacts, description.file_name("source"))
    with tarfile.open(tarball) as tar:
        return tar.next().mtime


def committed_copy(source, dest):
    """A clone of the sources in dest, with the changes not committed in
    source's working tree (new files among them) committed there: what a
    maintainer releases from, made of the tree under test. A clone, so that
    nothing done in it reaches source's repository (a worktree's .git
    would). Returns the git command for it."""
    subprocess.run(["git", "clone", "-q", source, dest], check=True)
    git = ["git", "-C", dest, "-c", "user.name=test", "-c",
           "user.email=test@netabide.invalid"]

    def listed(*which):
        return subprocess.run(
            ["git", "-C", source, "ls-files", "-z", *which],
            capture_output=True, check=True).stdout.decode().split("\0")[:-1]
    for name in listed("--deleted"):
        os.remove(os.path.join(dest, name))
    for name in listed("--modified", "--others", "--exclude-standard"):
        if os.path.lexists(os.path.join(source, name)):
            os.makedirs(os.path.dirname(os.path.join(dest, name)),
                        exist_ok=True)
            shutil.copy2(os.path.join(source, name), os.path.join(dest, name),
                         follow_symlinks=False)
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


# The end-to-end tests' own: the network set-ups, private network
# namespaces and the helpers that watch processes and terminals.

LOOPBACK = "link set lo up"


# v0 holds the address; a veth end is running only while its peer is up.
VETH = "link add v0 type veth peer name v1\nlink set v1 up\nlink set v0 up"


VETH_V0_DOWN = "link add v0 type veth peer name v1\nlink set v1 up"


VETH_V1_DOWN = "link add v0 type veth peer name v1\nlink set v0 up"


# UP and LOWER_UP, but dormant (not RUNNING) until its supplicant says so.
VETH_DORMANT = ("link add v0 type veth peer name v1\nlink set v1 up\n"
                "link set v0 mode dormant\nlink set v0 up")


# d0 (index 10) holds a matching address but is down; v0 (index 20), listed
# after it, is live and holds one too.
DEAD_BEFORE_LIVE = ("link add d0 index 10 type veth peer name d1 index 11\n"
                    "link set d1 up\naddr add 203.0.113.5/24 dev d0\n"
                    "link add v0 index 20 type veth peer name v1 index 21\n"
                    "link set v1 up\nlink set v0 up\n"
                    "addr add 203.0.113.6/24 dev v0")


# As DEAD_BEFORE_LIVE, but d0 is up and not running (its peer is down).
NOT_RUNNING_BEFORE_LIVE = DEAD_BEFORE_LIVE.replace(
    "link set d1 up", "link set d0 up")


# A bridge has a carrier until its last port leaves; it has none after.
BRIDGE = "link add br0 type bridge\nlink set br0 up"


BRIDGE_EMPTIED = BRIDGE + ("\nlink add v0 type veth peer name v1\n"
                           "link set v1 up\nlink set v0 master br0\n"
                           "link set v0 up\nlink set v0 nomaster")


def default_signals():
    # The runner may have inherited SIGINT ignored (a background job) and
    # Python ignores SIGPIPE; the tool must meet what a shell gives it.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(sig, signal.SIG_DFL)


# Run by the holder of a namespace before it reports ready: $1 is the host
# name to set, $2 a directory whose files are laid over /etc ("" for none).
HOLDER = """set -e
[ -z "$1" ] || printf %s "$1" > /proc/sys/kernel/hostname
[ -z "$2" ] || mount -t overlay overlay -o "lowerdir=$2:/etc" /etc
echo ready
exec sleep 600"""


class Namespace:
    """A private network namespace that lives as long as its holder; with a
    host name, also a private host name (UTS namespace); with etc, a private
    view of /etc with etc's files laid over it (mount namespace)."""

    env = None  # the tool's environment: this process's own

    def __init__(self, setup="", hostname="", etc="", program=None):
        self.program = program
        kinds = ["-n"] + (["-u"] if hostname else []) + \
            (["-m"] if etc else [])
        # Entering a mount namespace also moves to its root; -r -w keep the
        # holder's root and directory, which are ours (in a chroot, say).
        self.hold(["unshare", *kinds, "sh", "-c", HOLDER, "sh", hostname, etc],
                  kinds + (["-r", "-w"] if etc else []), setup)

    def hold(self, holder, kinds, setup):
        """Starts holder, which makes the namespaces and says "ready" in
        them, for nsenter to enter with the options kinds; then sets up
        the network with setup."""
        self.started, self.kinds = [], kinds
        self.holder = subprocess.Popen(holder, stdout=subprocess.PIPE)
        try:
            ready = self.holder.stdout.readline()
            own = os.stat("/proc/self/ns/net").st_ino
            # Never let ip loose on the machine's own interfaces.
            if ready != b"ready\n" or \
                    os.stat(f"/proc/{self.holder.pid}/ns/net").st_ino == own:
                raise RuntimeError("no private network namespace")
            if setup:
                self.ip(setup)
        except BaseException:
            self.close()
            raise

    def enter(self, argv):
        return ["nsenter", "-t", str(self.holder.pid), *self.kinds, "--",
                *argv]

    def ip(self, batch):
        subprocess.run(self.enter(["ip", "-batch", "-"]),
                       input=batch.encode(), check=True)

    def command(self, args):
        return [self.program, *args]

    def wait_for_link_state(self, link, state, timeout=5.0):
        """Waits until ip shows the link in state (UP, DOWN...)."""
        def shown():
            return f" state {state} ".encode() in subprocess.run(
                self.enter(["ip", "-o", "link", "show", "dev", link]),
                capture_output=True, check=True).stdout
        if not wait_for(shown, timeout, 0.05):
            raise RuntimeError(f"{link} never reached state {state}")

    def start(self, args, wrapper=(), **kw):
        """Starts the tool with args, under wrapper (valgrind, say)."""
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        kw.setdefault("env", self.env)
        return self.spawn([*wrapper, *self.command(args)],
                          preexec_fn=kw.pop("preexec", default_signals), **kw)

    def spawn(self, argv, **kw):
        """Starts argv in the namespace; close() ends it if it still runs."""
        proc = subprocess.Popen(self.enter(argv), **kw)
        self.started.append(proc)
        return proc

    def end_started(self):
        for proc in self.started:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def close(self):
        # A failed assertion must not leave a tool waiting forever, nor
        # what a wrapper that was killed leaves behind (strace lets its
        # tracee run on): everything in the namespace ends with it.
        self.end_started()
        kill_all_in(self.holder.pid)
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()


def kill_all_in(holder):
    """Kills every process but holder in holder's network namespace."""
    try:
        net = os.stat(f"/proc/{holder}/ns/net").st_ino
    except OSError:
        return
    for ns in glob.glob("/proc/[0-9]*/ns/net"):
        pid = int(ns.split("/")[2])
        try:
            if pid != holder and os.stat(ns).st_ino == net:
                os.kill(pid, signal.SIGKILL)
        except OSError:
            pass  # gone already


class NamespaceTest(unittest.TestCase):
    """A group of end-to-end tests; its one input is the program under
    test."""

    @property
    def program(self):
        return self.args[0]

    def namespace(self, setup=""):
        ns = Namespace(setup, program=self.program)
        self.addCleanup(ns.close)
        return ns


# Whole outputs, as regexes. After a match: the waiting line, the marks, the
# final message, nothing else.
WELL_FORMED = re.escape(WAITING) + b"(Zz*)?" + re.escape(FOUND)


def only_child(pid, timeout=10.0):
    """The one child of process pid (unshare -f's), once it has been
    started. Not for strace, which forks probes of its own first
    (child_running)."""
    def children():
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return f.read().split()
    got = wait_for(children, timeout, 0.01)
    if len(got) != 1:
        raise RuntimeError(f"process {pid} has children {got}")
    return int(got[0])


def started(proc, timeout=10.0):
    """The moment (time.monotonic) at which proc, started by
    Namespace.start, runs the program it was started for, not Python's
    fork or nsenter: the tool's one-second grid starts then, however long
    the start-up took."""
    before = {os.path.realpath(sys.executable),
              os.path.realpath(shutil.which("nsenter"))}

    def running():
        try:
            return os.path.realpath(f"/proc/{proc.pid}/exe") not in before
        except OSError:
            return True  # gone already
    if not wait_for(running, timeout, 0.005):
        raise RuntimeError(f"process {proc.pid} never ran its program")
    return time.monotonic()


def child_running(pid, timeout=10.0):
    """The child of process pid that runs a program of its own (the tool,
    or the qemu-user that runs it), once it does: strace, say, also starts
    short-lived children of its own, forks that never run another program,
    to learn what the kernel can do."""
    def running():
        # Read each time, before and after the children: the process may
        # still be about to run strace, and a probe that strace forked
        # just after the first read would pass for the tool.
        parent = os.readlink(f"/proc/{pid}/exe")
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
        if os.readlink(f"/proc/{pid}/exe") != parent:
            return None
        for child in children:
            try:
                if os.readlink(f"/proc/{child}/exe") != parent:
                    return int(child)
            except OSError:
                pass  # gone already
        return None
    child = wait_for(running, timeout, 0.01)
    if child is None:
        raise RuntimeError(f"process {pid} started no other program")
    return child


def read_pty(master):
    """What a terminal has been given, once its writer has gone."""
    return b"".join(chunk for _, chunk in read_for(master, 5.0))


def open_sink(name, path):
    """The standard output for one case, or None for a closed one."""
    if name == "pipe":
        return subprocess.PIPE
    if name == "closed":
        return None
    if name == "reader gone":
        r, w = os.pipe()
        os.close(r)
        return w
    return os.open(path if name == "file" else name,
                   os.O_WRONLY | os.O_CREAT | os.O_TRUNC)


def close_stdout():
    default_signals()
    os.close(1)


def new_session():
    default_signals()
    os.setsid()


def read_for(master, seconds, after_text=None):
    """What a terminal receives for seconds, as (time, bytes) reads; with
    after_text, for seconds after the text (as the console shows it) has
    arrived, or until the writer has gone."""
    chunks, seen = [], b""
    deadline = time.monotonic() + (30 if after_text else seconds)
    while time.monotonic() < deadline:
        if not select.select([master], [], [], 0.05)[0]:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the other end is closed and drained
            break
        if not chunk:
            break
        chunks.append((time.monotonic(), chunk))
        seen += chunk
        if after_text and console_text(seen).startswith(after_text):
            deadline = time.monotonic() + seconds
            after_text = None
    return chunks


def console_text(raw):
    """What the program wrote, from what Wine's console sends a terminal:
    Wine hides the cursor around each character it draws (ESC [?25l ...
    ESC [?25h), draws a blank by clearing and moving right (ESC [K ESC [1C)
    and sends other control sequences of its own."""
    raw = re.sub(rb"\x1b\[(\d*)C",
                 lambda m: b" " * int(m.group(1) or b"1"), raw)
    raw = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", b"", raw)
    return raw


def traced_env():
    """The environment for a run under strace: LeakSanitizer, in a
    sanitizer build, cannot work under ptrace and would fail the run."""
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return env


def namespaces_work():
    try:
        return subprocess.run(["unshare", "-n", "true"],
                              stderr=subprocess.DEVNULL).returncode == 0
    except FileNotFoundError:
        return False
