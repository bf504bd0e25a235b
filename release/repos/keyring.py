"""The keyring that users of the repositories trust, and the packages of it
that bring it to them and keep it current: netabide-archive-keyring (.deb),
netabide-release (RPM, with the .repo file) and netabide-keyring (pacman).

The keyring holds the keys of dist/keys/trusted.asc and those that sign, as
the signer's keyring has them (an extended expiry included), but none of
dist/keys/revoked.asc. Every time in the packages is SOURCE_DATE_EPOCH's,
so two runs write the same bytes; the repositories sign them with the
rest."""

import fnmatch
import hashlib
import os
import re
import shutil
import subprocess
import tempfile

from release import description, news, trust
from release.formats import arch
from release.repos import apt
from release.work import fail, run

KEYS = os.path.join(description.TOP, "dist", "keys")

def released(previous, vouched, scratch):
    """The keyrings that the releases in the previous repositories at
    previous brought their users, newest first: (version, a file under
    scratch), from each keyring .deb that their signed indexes vouch for
    (in vouched)."""
    found = []
    for rel in vouched:
        name = os.path.basename(rel)
        if os.path.dirname(rel) == apt.POOL and fnmatch.fnmatch(
                name, description.keyring_packages("*")["apt"]):
            found.append((name.split("_")[1], rel))
    rings = []
    for version, rel in sorted(found, key=lambda f: [
            int(n) if n.isdigit() else n for n in re.split(r"[.~+-]", f[0])],
            reverse=True):
        tree = run(["dpkg-deb", "--fsys-tarfile", os.path.join(previous, rel)])
        data = run(["tar", "-x", "-O", "-f", "-", "./usr/share/keyrings/" +
                    description.channel("apt")["keys"]],
                   input=tree.stdout).stdout
        path = os.path.join(tempfile.mkdtemp(dir=scratch), "keyring.gpg")
        with open(path, "wb") as f:
            f.write(data)
        rings.append((version, path))
    return rings

# The keys as the release package installs them, in /etc/pki/rpm-gpg.
RPM_KEYS = "RPM-GPG-KEY-netabide"

def dnf_repo(base):
    """The .repo file that turns on both of dnf's checks, with the keys
    that the release package installs beside it."""
    return (f"[netabide]\nname=netabide\nbaseurl={base}/rpm\nenabled=1\n"
            "gpgcheck=1\nrepo_gpgcheck=1\n"
            f"gpgkey=file:///etc/pki/rpm-gpg/{RPM_KEYS}\n")

def make(r, out, base, vouched):
    """Writes into out the keys each client's set-up takes (binary, and
    armoured), dnf's .repo file and the three packages, unsigned; a key that
    the keyrings in the previous repositories held (those in vouched), but
    this one does not, is retired: pacman's keyring package lists it with
    the revoked ones, since pacman-key never drops a key it is not told
    to. The
    packages are built in out, on the file system the repositories are
    written on: their Installed-Size counts their folders as it sizes
    them."""
    work = os.path.join(out, ".work")
    os.makedirs(work)
    home = os.path.join(r.scratch, "k")
    os.mkdir(home, 0o700)

    def ring(*args, **kw):
        return run(["gpg", "--homedir", home, "--batch", "--quiet", *args],
                   **kw)
    try:
        with open(os.path.join(KEYS, "trusted.asc"), "rb") as f:
            if b"-----BEGIN PGP PUBLIC KEY BLOCK-----" in f.read():
                ring("--import", os.path.join(KEYS, "trusted.asc"))
        for key in r.keys:
            ring("--import", input=run(["gpg", "--homedir", r.gnupg,
                                        "--batch", "--export", "--", key])
                 .stdout)
        revoked = trust.fingerprints(["--show-keys",
                                      os.path.join(KEYS, "revoked.asc")])
        for fpr in revoked:
            ring("--yes", "--delete-keys", fpr, capture=True)
        binary = ring("--export", "--export-options", "export-clean").stdout
        armoured = ring("--armor", "--export", "--export-options",
                        "export-clean").stdout
        trusted = trust.fingerprints(["--homedir", home, "--list-keys"])
        retired = set()
        for _, ring in released(r.previous, vouched, r.scratch):
            retired.update(trust.fingerprints(["--show-keys", ring]))
        retired = sorted(set(revoked) | retired - set(trusted))
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"],
                       capture_output=True)
    apt_keys, dnf = description.channel("apt")["keys"], description.channel(
        "dnf")
    files = {apt_keys: binary, dnf["keys"]: armoured,
             dnf["repo"]: dnf_repo(base).encode()}
    for name, data in files.items():
        for folder in (out, work):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    os.rename(os.path.join(work, dnf["keys"]), os.path.join(work, RPM_KEYS))
    # The .deb and the RPM, by CPack, with the history as each carries it.
    with open(os.path.join(description.TOP, "dist", "copyright.in")) as f:
        copyright_text = f.read().replace(
            "@NETABIDE_MAINTAINER@", description.publisher("maintainer"))
    with open(os.path.join(work, "copyright"), "w") as f:
        f.write(copyright_text)
    with open(os.path.join(work, "changelog.gz"), "wb") as f:
        subprocess.run(["gzip", "-9n"], input=news.changelog(
            "debian", "netabide-archive-keyring").encode(), stdout=f,
            check=True)
    with open(os.path.join(work, "rpm-changelog"), "w") as f:
        f.write(news.changelog("rpm"))
    for kind in ("deb", "rpm"):
        folder = os.path.join(work, kind)
        log = folder + ".log"
        try:
            run(["cmake", "-S", os.path.join(description.TOP, "dist",
                                             "keyring"), "-B", folder,
                 f"-DKIND={kind}", f"-DKEYS={work}", f"-DVERSION={r.version}",
                 f"-DAPT_KEYS={apt_keys}", f"-DRPM_KEYS={RPM_KEYS}",
                 f"-DDNF_REPO={dnf['repo']}",
                 f"-DHOMEPAGE={description.publisher('homepage')}",
                 f"-DMAINTAINER={description.publisher('maintainer')}",
                 f"-DVENDOR={description.publisher('name')}"], log)
            run(["cpack"], log, cwd=folder)
        except Exception as e:
            fail(f"the keyring packages: the {kind} package failed: {e}")
    packages = description.keyring_packages(r.version)
    shutil.copy(os.path.join(work, "deb", packages["apt"]), out)
    shutil.copy(os.path.join(work, "rpm", packages["dnf"]), out)
    # pacman's: the keyring, which of its keys are trusted (all of them,
    # signed locally once populated) and which revoked.
    folder = os.path.join(work, "arch")
    os.mkdir(folder)
    sources = {"netabide.gpg": binary,
               "netabide-trusted": "".join(f"{f}:4:\n" for f in trusted)
               .encode(),
               "netabide-revoked": "".join(f"{f}\n" for f in retired)
               .encode()}
    for name, data in sources.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    shutil.copy(os.path.join(description.TOP, "dist", "arch",
                             "netabide-keyring.install"), folder)
    sums = " ".join(f"'{hashlib.sha256(d).hexdigest()}'"
                    for d in sources.values())
    with open(os.path.join(folder, "PKGBUILD"), "w") as f:
        f.write(arch.template("keyring.PKGBUILD", version=r.version).replace(
            "@SHA256SUMS@\n", f"sha256sums=({sums})\n"))
    arch.makepkg(r, folder, os.uname().machine)
    shutil.copy(os.path.join(folder, packages["pacman"]), out)
    shutil.rmtree(work)
