"""The Debian 12 trees that some checks make once and keep outside the
source tree, and running commands in them."""

import glob
import os
import re
import shutil
import subprocess
import tempfile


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


# The fresh Debian 12 tree of the fresh.* tests, made once.
TREE = os.environ.get("NETABIDE_FRESH_CACHE",
                      "/var/tmp/netabide-fresh-bookworm")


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
