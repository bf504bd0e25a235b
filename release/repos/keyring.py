"""The keyring that users of the repositories trust, and the packages of it
that bring it to them and keep it current: netabide-archive-keyring (.deb),
netabide-release (RPM, with the .repo file) and netabide-keyring (pacman).

The keyring holds the keys of dist/keys/trusted.asc and those that sign, as
the signer's keyring has them (an extended expiry included), but none of
dist/keys/revoked.asc. Every time in the packages is SOURCE_DATE_EPOCH's,
so two runs write the same bytes; the repositories sign them with the
rest."""

import hashlib
import os
import shutil
import subprocess

from release import description, news, trust
from release.formats import arch
from release.work import fail, run

KEYS = os.path.join(description.TOP, "dist", "keys")

def dnf_repo(base):
    """The .repo file that turns on both of dnf's checks, with the keys
    that the release package installs beside it."""
    return (f"[netabide]\nname=netabide\nbaseurl={base}/rpm\nenabled=1\n"
            "gpgcheck=1\nrepo_gpgcheck=1\n"
            "gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-netabide\n")

def make(r, out, base):
    """Writes into out the keyring (netabide-archive-keyring.gpg, binary,
    and .asc), netabide.repo and the three packages, unsigned. The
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
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"],
                       capture_output=True)
    files = {"netabide-archive-keyring.gpg": binary,
             "netabide-archive-keyring.asc": armoured,
             "netabide.repo": dnf_repo(base).encode()}
    for name, data in files.items():
        for folder in (out, work):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    os.rename(os.path.join(work, "netabide-archive-keyring.asc"),
              os.path.join(work, "RPM-GPG-KEY-netabide"))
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
               "netabide-revoked": "".join(f"{f}\n" for f in revoked)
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
