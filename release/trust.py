"""Whether package repositories are what their signed indexes say.

usage: python3 -m release.trust REPOS [KEYRING]

Checks the repositories in the folder REPOS (a release's, or a published
copy), or at the address REPOS (http:// or https://, as users reach them),
as their clients would: apt's InRelease and Release.gpg, dnf's
repomd.xml.asc and pacman's database signatures verify with KEYRING
(REPOS/netabide-archive-keyring.gpg unless given), and every file that a
signed index names is there with the hash the index gives, down to each
package. Says what it checked; on faults, names each file and exits 1."""

import gzip
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

from release import description
from release.work import sha256

REPO = "{http://linux.duke.edu/metadata/repo}"
COMMON = "{http://linux.duke.edu/metadata/common}"

def fingerprints(gpg_options):
    """The fingerprint of each primary key that gpg lists with
    gpg_options (--homedir DIR --list-keys KEY..., --show-keys FILE; an
    empty GnuPG home of its own unless --homedir names one). A file last
    that holds no key (dist/keys/*.asc open with prose, and hold none until
    a key is recorded) lists none."""
    with tempfile.TemporaryDirectory(prefix="nr.") as home:
        listed = subprocess.run(["gpg", "--homedir", home, "--batch",
                                 "--with-colons", *gpg_options],
                                capture_output=True, text=True)
    if listed.returncode:
        last = gpg_options[-1]
        if os.path.isfile(last):
            with open(last, "rb") as f:
                head = f.read()
            if b"-----BEGIN PGP" not in head and head[:1] < b"\x80":
                return []
        raise SystemExit(f"release: gpg cannot list {' '.join(gpg_options)}:"
                         f" {listed.stderr.strip()}")
    found, want = [], False
    for line in listed.stdout.splitlines():
        fields = line.split(":")
        if fields[0] == "pub":
            want = True
        elif fields[0] == "fpr" and want:
            found.append(fields[9])
            want = False
    return found

def verify(where, keyring=None):
    """The faults found in the repositories at where (a folder or an
    address), one "path: why" each; the number of files checked is the
    last count in counted[0]."""
    faults, counted = [], [0]
    url = where.rstrip("/") + "/" if re.match(r"https?://", where) else None
    scratch = tempfile.TemporaryDirectory()
    top = scratch.name if url else os.path.abspath(where)

    def path(p):
        """The file at p (under top) where it can be read: at an address,
        fetched as a client fetches it, or left missing for what names it
        to say."""
        if url and not os.path.exists(p):
            os.makedirs(os.path.dirname(p), exist_ok=True)
            try:
                with urllib.request.urlopen(urllib.parse.urljoin(
                        url, urllib.parse.quote(os.path.relpath(p, top)))) \
                        as r, open(p, "wb") as f:
                    f.write(r.read())
            except OSError:
                pass
        return p

    def fault(p, why):
        faults.append(f"{os.path.relpath(p, top)}: {why}")

    keyring = os.path.abspath(keyring or path(os.path.join(
        top, "netabide-archive-keyring.gpg")))
    if not os.path.isfile(keyring):
        return [f"no keyring at {where} to verify with"]

    def verified(signature, data=None):
        """The bytes that signature (inline, or detached over data)
        signs, when a key of the keyring made it; None otherwise."""
        signature = path(signature)
        data = data and path(data)
        with tempfile.NamedTemporaryFile() as out:
            args = ["gpgv", "--homedir", scratch.name, "--quiet",
                    "--keyring", keyring]
            args += [signature, data] if data else ["--output", out.name,
                                                    signature]
            done = subprocess.run(args, capture_output=True, text=True)
            if done.returncode:
                why = done.stderr.strip().splitlines()
                fault(signature, f"does not verify with {keyring}: "
                      f"{why[-1] if why else ''}")
                return None
            with open(data or out.name, "rb") as f:
                return f.read()

    def named(p, digest):
        counted[0] += 1
        p = path(p)
        if not os.path.isfile(p):
            fault(p, "named by a signed index, but missing")
            return False
        if sha256(p) != digest:
            fault(p, "not the file its signed index names (its SHA-256 "
                  "differs)")
            return False
        return True

    def apt():
        dists = os.path.join(top, "apt", "dists", "stable")
        release = verified(os.path.join(dists, "InRelease"))
        verified(os.path.join(dists, "Release.gpg"),
                 os.path.join(dists, "Release"))
        section = release and re.search(r"^SHA256:\n((?: .*\n?)*)",
                                        release.decode(), re.M)
        for line in section[1].splitlines() if section else []:
            digest, _, name = line.split()
            index = os.path.join(dists, name)
            if named(index, digest) and os.path.basename(name) == "Packages":
                with open(index) as f:
                    for stanza in f.read().split("\n\n"):
                        fields = dict(re.findall(r"^(\S+): (.*)$", stanza,
                                                 re.M))
                        if "Filename" in fields:
                            named(os.path.join(top, "apt", fields["Filename"]),
                                  fields["SHA256"])

    def rpm():
        rpms = os.path.join(top, "rpm")
        repomd = os.path.join(rpms, "repodata", "repomd.xml")
        data = verified(repomd + ".asc", repomd)
        for entry in ET.fromstring(data).iter(REPO + "data") if data else []:
            p = os.path.join(rpms, entry.find(REPO + "location").get("href"))
            if named(p, entry.find(REPO + "checksum").text) and \
                    entry.get("type") == "primary":
                with gzip.open(p) as f:
                    primary = ET.fromstring(f.read())
                for package in primary.iter(COMMON + "package"):
                    named(os.path.join(rpms, package.find(
                        COMMON + "location").get("href")),
                        package.find(COMMON + "checksum").text)

    def pacman():
        arch = os.path.join(top, "arch")
        # An address lists no folders: the pacman repositories of the
        # description that it serves a database for.
        machines = [m["arch"] for m in description.machines() if m["arch"]] \
            if url else sorted(os.listdir(arch))
        for machine in machines:
            db = os.path.join(arch, machine, "netabide.db")
            if url and not os.path.isfile(path(db)):
                continue
            if verified(db + ".sig", db) is None:
                continue
            with tarfile.open(db) as tar:
                for member in tar.getmembers():
                    if not member.name.endswith("/desc"):
                        continue
                    desc = tar.extractfile(member).read().decode()
                    fields = dict(re.findall(r"^%(\w+)%\n(.*)$", desc, re.M))
                    package = os.path.join(arch, machine, fields["FILENAME"])
                    if named(package, fields["SHA256SUM"]):
                        verified(package + ".sig", package)

    for kind, check in (("apt", apt), ("rpm", rpm), ("arch", pacman)):
        try:
            check()
        except (OSError, ValueError, KeyError, AttributeError, TypeError,
                ET.ParseError, tarfile.TarError) as e:
            fault(os.path.join(top, kind), f"cannot be read: {e}")
    verify.files = counted[0]
    return faults

def main(argv):
    if len(argv) not in (1, 2):
        sys.exit(__doc__.strip())
    faults = verify(*argv)
    for line in faults:
        print(f"verify-repos: {line}", file=sys.stderr)
    if faults:
        sys.exit(1)
    print(f"verify-repos: {argv[0]}: every index verifies with its keyring, "
          f"and the {verify.files} files they name have their hashes")

if __name__ == "__main__":
    main(sys.argv[1:])
