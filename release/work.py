"""Running the tools: each step logged and timed, scratch in a short folder.

A step's output goes to its log; on failure the step is named and the end
of its log shown. Scratch (GnuPG homes, podman's state) lives in one short
folder of its own under /tmp, never under OUT: where /run/user/UID is
missing, GnuPG puts its sockets inside each home, and a socket's path must
stay under 107 bytes however deep the tree or OUT lies."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

def sha256(path, algorithm="SHA256"):
    """The SHA-256 (or another algorithm's digest) of the file at path, in
    hex."""
    h = hashlib.new(algorithm.lower())
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()

class Refused(Exception):
    """A reason not to go on, in a user's words."""

def fail(why):
    raise Refused(why)

def scratch():
    """A new short folder of the release's own, removed at exit."""
    folder = tempfile.mkdtemp(prefix="nr.", dir="/tmp")
    import atexit
    atexit.register(shutil.rmtree, folder, True)
    return folder

def run(cmd, log=None, cwd=None, env=None, input=None, capture=False):
    """Runs cmd; its output goes to log (a path), or is returned."""
    if capture or log is None:
        done = subprocess.run(cmd, cwd=cwd, env=env, input=input,
                              capture_output=True)
        if done.returncode != 0 and not capture:
            sys.stderr.buffer.write(done.stdout + done.stderr)
            fail(f"{cmd[0]} failed")
        return done
    with open(log, "ab") as f:
        done = subprocess.run(cmd, cwd=cwd, env=env, input=input, stdout=f,
                              stderr=subprocess.STDOUT)
    if done.returncode != 0:
        with open(log, "rb") as f:
            tail = f.read().decode(errors="replace").splitlines()[-30:]
        fail(f"{os.path.basename(log)}: {cmd[0]} failed; the end of "
             f"{log}:\n" + "\n".join(tail))
    return done

def step(r, name, log, cmd, **kw):
    """run(cmd) (or cmd(), where it is a function), named and timed in the
    build folder's steps.tsv."""
    started = time.time()
    try:
        cmd() if callable(cmd) else run(cmd, log, **kw)
    except Refused as e:
        fail(f"{name} failed: {e}")
    with open(os.path.join(r.work, "steps.tsv"), "a") as f:
        f.write(f"{int(time.time() - started)}\t{name}\n")

# The commands the release runs, by the Debian package that has them.
TOOLS = {
    "cmake": "cmake", "git": "git", "podman": "podman", "runc": "runc",
    "rpmbuild": "rpm", "rpmsign": "rpm", "gpg": "gpg", "gpgv": "gpgv",
    "gpg-agent": "gpg-agent", "makepkg": "makepkg",
    "repo-add": "pacman-package-manager", "bsdtar": "libarchive-tools",
    "fakeroot": "fakeroot", "zstd": "zstd", "wixl": "wixl",
    "msibuild": "msitools", "msiinfo": "msitools", "faketime": "faketime",
    "osslsigncode": "osslsigncode", "openssl": "openssl",
    "apt-ftparchive": "apt-utils",
    "createrepo_c": "createrepo-c", "dpkg-shlibdeps": "dpkg-dev",
    "file": "file", "i686-w64-mingw32-g++": "g++-mingw-w64-i686",
    "x86_64-w64-mingw32-g++": "g++-mingw-w64-x86-64",
}

def missing_tools(triplets):
    """What the release needs and this machine lacks: each tool above and
    each cross compiler (TRIPLET-g++), "tool (Debian package)"."""
    wanted = dict(TOOLS, **{f"{t}-g++": f"g++-{t.replace('_', '-')}"
                            for t in triplets})
    return [f"{tool} ({package})" for tool, package in sorted(wanted.items())
            if shutil.which(tool) is None]
