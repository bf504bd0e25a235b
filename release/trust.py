"""Whether package repositories are what their signed indexes say, and
which of their files those indexes vouch for.

usage: python3 -m release.trust REPOS [KEYRING]

Checks the repositories in the folder REPOS (a release's, or a published
copy), or at the address REPOS (http:// or https://, as users reach them),
as their clients would: apt's InRelease and Release.gpg, dnf's
repomd.xml.asc and pacman's database signatures verify with KEYRING
(the one apt's set-up fetches, unless given), and every file that a
signed index names is there with the hash the index gives, down to each
package. In a folder, every other entry is refused by name: a link, a
file that is not a regular one, a file no signed index names. Says what it
checked; on faults, names each file and exits 1."""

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

from release import description, news
from release.work import fail, sha256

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
        fail(f"gpg cannot list {' '.join(gpg_options)}: "
             f"{listed.stderr.strip()}")
    found, want = [], False
    for line in listed.stdout.splitlines():
        fields = line.split(":")
        if fields[0] == "pub":
            want = True
        elif fields[0] == "fpr" and want:
            found.append(fields[9])
            want = False
    return found

# What a release writes afresh in its repositories, which no index names
# and which nothing carries forward.
UNINDEXED = {*description.set_up_files(),
             "rpm/" + description.channel("dnf")["repo"]}
# gpgv's verdicts, of which only VALIDSIG vouches; a digest weaker than
# SHA-256 (8; 9 and 10 are SHA-384 and SHA-512) vouches for nothing.
REFUSED = {"BADSIG": "a bad signature", "ERRSIG": "a signature it cannot check",
           "EXPSIG": "an expired signature",
           "EXPKEYSIG": "a signature by an expired key",
           "REVKEYSIG": "a signature by a revoked key"}
STRONG = {"8", "9", "10"}

def held_keyring(r, folder):
    """A keyring file in folder of the keys the project held before, to
    verify the last release's repositories with (never a keyring they
    carry): dist/keys/trusted.asc now and at the last release's tag, and
    the keys that sign, but none of dist/keys/revoked.asc."""
    home = os.path.join(folder, "held")
    os.mkdir(home, 0o700)

    def ring(*args, **kw):
        return subprocess.run(["gpg", "--homedir", home, "--batch",
                               "--quiet", *args], capture_output=True, **kw)
    earlier = [v for v, _ in news.releases() if v != r.version]
    trusted = [os.path.join(description.TOP, "dist", "keys", "trusted.asc")]
    for path in trusted:
        ring("--import", path)
    if earlier:
        ring("--import", input=subprocess.run(
            ["git", "-C", description.TOP, "show",
             f"v{earlier[0]}:dist/keys/trusted.asc"],
            capture_output=True).stdout)
    for key in r.keys:
        ring("--import", input=subprocess.run(
            ["gpg", "--homedir", r.gnupg, "--batch", "--export", "--", key],
            capture_output=True).stdout)
    for fpr in fingerprints(["--show-keys", os.path.join(
            description.TOP, "dist", "keys", "revoked.asc")]):
        ring("--yes", "--delete-keys", fpr)
    keyring = os.path.join(folder, "held.gpg")
    with open(keyring, "wb") as f:
        f.write(ring("--export").stdout)
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"],
                   capture_output=True)
    return keyring

def verify(where, keyring=None):
    """The faults found in the repositories at where (a folder or an
    address), one "path: why" each, and the files their signed indexes
    vouch for (paths relative to where); verify.files counts the files
    checked."""
    faults, counted, vouched, failed = [], [0], set(), set()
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
        failed.add(os.path.relpath(p, top).split("/")[0])

    def unnamed(p):
        # What a repository whose index failed names is unknown: only its
        # index's fault is said.
        if os.path.relpath(p, top).split("/")[0] not in failed:
            faults.append(f"{os.path.relpath(p, top)}: named by no signed "
                          "index: refused")

    keyring = os.path.abspath(keyring or path(os.path.join(
        top, description.channel("apt")["keys"])))
    if not os.path.isfile(keyring):
        return [f"no keyring at {where} to verify with"], vouched

    def verified(signature, data=None, left=None):
        """The bytes that signature (inline, or detached over data)
        signs, when a key of the keyring made it; None otherwise. With
        left, one that no key of the keyring can check is left there, not
        refused: a file that vouches for itself (a package or an image
        signature) by a key the project no longer holds is not carried."""
        signature = path(signature)
        data = data and path(data)
        with tempfile.NamedTemporaryFile() as out:
            args = ["gpgv", "--homedir", scratch.name, "--status-fd", "1",
                    "--quiet", "--keyring", keyring]
            args += [signature, data] if data else ["--output", out.name,
                                                    signature]
            done = subprocess.run(args, capture_output=True, text=True)
            status = [line.split()[1:] for line in done.stdout.splitlines()
                      if line.startswith("[GNUPG:] ")]
            valid = [s for s in status if s[0] == "VALIDSIG"]
            bad = [REFUSED[s[0]] for s in status if s[0] in REFUSED]
            if left is not None and not valid and bad and set(bad) == {
                    REFUSED["ERRSIG"]}:
                left.append(os.path.relpath(data or signature, top))
                return None
            if bad or not valid or done.returncode:
                why = done.stderr.strip().splitlines()
                fault(signature, f"does not verify with {keyring}: " + (
                    ", ".join(bad) or (why[-1] if why else "no signature")))
                return None
            if any(s[8] not in STRONG for s in valid):
                fault(signature, "signed with a digest weaker than SHA-256 "
                      "(SHA-1, say), which vouches for nothing")
                return None
            for vouched_for in (signature, data):
                if vouched_for:
                    vouched.add(os.path.relpath(vouched_for, top))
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
        vouched.add(os.path.relpath(p, top))
        return True

    def apt():
        dists = os.path.join(top, "apt", "dists", "stable")
        release = verified(os.path.join(dists, "InRelease"))
        verified(os.path.join(dists, "Release.gpg"),
                 os.path.join(dists, "Release"))
        section = release and re.search(r"^SHA256:\n((?: .*\n?)*)",
                                        release.decode(), re.M)
        for listed in re.findall(r"^SHA(?:256|512):\n((?: .*\n?)*)",
                                 (release or b"").decode(), re.M):
            digests.update(line.split()[0] for line in listed.splitlines())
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
            if not url:
                verified(os.path.join(arch, machine, "netabide.files.sig"),
                         os.path.join(arch, machine, "netabide.files"))

    def entries():
        """Each entry of the folder that no check above vouched for,
        refused by name, but the files a release writes afresh, the apt
        indexes kept under their hashes, the pacman databases' copies and
        the image's signatures, each checked as what it is."""
        for folder, dirs, files in os.walk(top):
            for name in sorted(dirs + files):
                p = os.path.join(folder, name)
                rel = os.path.relpath(p, top)
                if os.path.islink(p):
                    fault(p, "a symbolic link: refused (repositories hold "
                          "regular files only)")
                elif os.path.isdir(p):
                    continue
                elif not os.path.isfile(p):
                    fault(p, "not a regular file: refused")
                elif rel in vouched or rel in UNINDEXED:
                    continue
                elif re.search(r"/by-hash/SHA(256|512)/", rel) and \
                        name in digests and sha256(p, re.search(
                            r"/by-hash/(SHA\d+)/", rel)[1]) == name:
                    vouched.add(rel)
                elif rel.startswith("arch/") and name.endswith(
                        ".pkg.tar.zst") and os.path.isfile(p + ".sig"):
                    verified(p + ".sig", p, left)
                elif rel.startswith("arch/") and name.endswith(
                        ".pkg.tar.zst.sig") and (rel[:-4] in vouched or
                                                 rel[:-4] in left):
                    continue
                elif rel.endswith(".tar.gz") or rel.endswith(".tar.gz.sig"):
                    twin = re.sub(r"\.tar\.gz", "", rel)
                    if twin in vouched and sha256(p) == sha256(
                            os.path.join(top, twin)):
                        vouched.add(rel)
                    else:
                        unnamed(p)
                elif rel.startswith("signatures/") and name == "signature-1":
                    verified(p, left=left)
                else:
                    unnamed(p)
            dirs[:] = [d for d in dirs if not os.path.islink(
                os.path.join(folder, d))]

    digests, left = set(), []

    checks = [("apt", apt), ("rpm", rpm), ("arch", pacman)]
    for kind, check in checks + ([] if url else [(".", entries)]):
        try:
            check()
        except (OSError, ValueError, KeyError, AttributeError, TypeError,
                IndexError, ET.ParseError, tarfile.TarError) as e:
            fault(os.path.join(top, kind), f"cannot be read: {e}")
    verify.files, verify.left = counted[0], left
    return faults, vouched

def main(argv):
    if len(argv) not in (1, 2):
        sys.exit(__doc__.strip())
    faults, _ = verify(*argv)
    for line in faults:
        print(f"verify-repos: {line}", file=sys.stderr)
    if faults:
        sys.exit(1)
    print(f"verify-repos: {argv[0]}: every index verifies with its keyring, "
          f"and the {verify.files} files they name have their hashes")

if __name__ == "__main__":
    main(sys.argv[1:])
