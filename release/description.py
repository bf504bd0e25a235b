"""What ships: dist/release.toml and dist/machines, read once, and the names
made from them."""

import functools
import os
import re
import sys
import tomllib

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

@functools.cache
def description():
    with open(os.path.join(TOP, "dist", "release.toml"), "rb") as f:
        return tomllib.load(f)

def publisher(key):
    return description()["publisher"][key]

def channel(name):
    return description()["channels"][name]

COLUMNS = ("deb", "triplet", "uname", "rpm", "arch", "oci", "qemu", "elf")

@functools.cache
def machines():
    """The Linux machines (dist/machines), one dict each, by column; ""
    where a machine has none (no Arch package, say)."""
    with open(os.path.join(TOP, "dist", "machines")) as f:
        rows = [line.split() for line in f
                if line.strip() and not line.startswith("#")]
    return [{c: ("" if v == "-" else int(v, 16) if c == "elf" else v)
             for c, v in zip(COLUMNS, row)} for row in rows]

def windows():
    return description()["windows"]

@functools.cache
def version():
    """The version, as CMakeLists.txt's project() gives it."""
    with open(os.path.join(TOP, "CMakeLists.txt")) as f:
        found = re.search(r"^project\(netabide VERSION (\S+) ", f.read(), re.M)
    if not found:
        sys.exit("release: no version in CMakeLists.txt's project()")
    return found[1]

def file_name(format, target=None, version=None, **match):
    """The name of the file that format makes for target (a machine of
    machines() or windows(), or the one whose fields are match; none for a
    file made once a release)."""
    if match:
        target, = [t for t in targets(format)
                   if all(t[k] == v for k, v in match.items())]
    return description()["files"][format].format(
        version=version or globals()["version"](), **(target or {}))

def targets(format):
    """The machines that format makes a file for: [None] for one made
    once a release."""
    needs = set(re.findall(r"{(\w+)}", description()["files"][format]))
    needs.discard("version")
    if not needs:
        return [None]
    table = windows() if needs <= set(windows()[0]) else machines()
    return [t for t in table if all(t.get(k) for k in needs)]

def files(version=None):
    """Every file a release makes of each format, by name: (format,
    target) pairs."""
    return {file_name(f, t, version): (f, t)
            for f in description()["files"] for t in targets(f)}

def made(format, folder, version=None):
    """The path in folder of each file that format makes."""
    return [os.path.join(folder, file_name(format, t, version))
            for t in targets(format)]

def version_in(format, path, target=None):
    """The version that the name of path gives, as format names its file
    (for target), or None where format names no such file."""
    head, tail = file_name(format, target, "\0").split("\0")
    name = os.path.basename(path)
    found = name[len(head):len(name) - len(tail)]
    return found if found and name == head + found + tail else None

def set_up_files():
    """What a user's set-up fetches from the repositories' top by hand:
    the keys each client takes and dnf's release package."""
    return sorted({channel(c)["keys"] for c in ("apt", "dnf", "pacman")} |
                  {channel("dnf")["release_package"]})

def keyring_packages(version=None):
    """Each repository client's keyring package, by the client."""
    return {c: channel(c)["keyring_package"].format(
        version=version or globals()["version"]()) for c in
        ("apt", "dnf", "pacman")}

def manifests():
    """The Windows package managers' manifests, by their paths in OUT."""
    winget = channel("winget")["identifier"]
    return [f"manifests/winget/{winget}{kind}.yaml"
            for kind in ("", ".installer", ".locale.en-US")] + \
        [f"manifests/scoop/{channel('scoop')['manifest']}"]
