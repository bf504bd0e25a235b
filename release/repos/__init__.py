"""The signed package repositories of a release: static trees to publish as
they are at NETABIDE_REPO_URL (a placeholder unless set).

apt/ (suite stable, component main), rpm/ (with netabide.repo) and
arch/MACHINE/ (a pacman repository named netabide), signatures/ (the
container image's, for NETABIDE_IMAGE or the description's image, tagged
with its version), and the keyring users trust beside them
(netabide-archive-keyring.gpg and .asc), with the release package for
dnf's first set-up as netabide-release.noarch.rpm. Each repository also
holds the keyring package of its kind. With NETABIDE_PREVIOUS_REPOS=DIR
(the last release's) its packages are carried forward, so that users of it
upgrade and can still install it. Every time in them is
SOURCE_DATE_EPOCH's, and every signature is made at the signing time, so
two runs write the same bytes."""

import email.utils
import fnmatch
import os
import re
import shutil
import subprocess
import tempfile

from release import description, sign, trust
from release.repos import apt, dnf, keyring, pacman
from release.work import fail

def index_date(r, previous):
    """When the indexes are dated: the commit's time, or just after the
    last release's, whichever is later, so that dates only go forward
    (apt keeps its users on the index it read if the next one is older)."""
    dated = int(r.epoch)
    release = os.path.join(previous or "", "apt", "dists", "stable",
                           "Release")
    if previous and os.path.isfile(release):
        with open(release) as f:
            found = re.search(r"^Date: (.*)$", f.read(), re.M)
        if found:
            last = email.utils.parsedate_to_datetime(found[1]).timestamp()
            dated = max(dated, int(last) + 1)
    return dated

def fetched_by_hand(version):
    """What the README's set-up fetches from the repositories of version
    by hand (the keys, the keyring packages), by its path there: a release
    holds it in keyring/ too, for SHA256SUMS to vouch for."""
    packages = description.keyring_packages(version)
    arch = description.targets("arch")[0]["arch"]
    return description.set_up_files() + [
        f"{apt.POOL}/{packages['apt']}", f"rpm/{packages['dnf']}",
        f"arch/{arch}/{packages['pacman']}"]

def write(r, artifacts, out):
    if os.path.isdir(out) and os.listdir(out):
        fail(f"repos: {out} holds files already; not writing over them")
    previous, vouched = r.previous, set()
    if previous:
        faults, vouched = trust.verify(previous, trust.held_keyring(
            r, tempfile.mkdtemp(dir=r.scratch)))
        if faults:
            fail(f"repos: the repositories in NETABIDE_PREVIOUS_REPOS="
                 f"{previous} are not what their signed indexes say: nothing "
                 "of them is carried:\n" + "\n".join(faults))
    r.dated = index_date(r, previous)
    for rpm in description.made("rpm", artifacts, r.version):
        signature = subprocess.run(
            ["rpm", "-qp", "--qf", "%{RSAHEADER:pgpsig}", rpm],
            capture_output=True, text=True).stdout
        if signature == "(none)":
            fail(f"repos: {rpm} is not signed; a release signs its RPMs")
    os.makedirs(out, exist_ok=True)
    base = os.environ.get("NETABIDE_REPO_URL",
                          description.publisher("homepage") + "repos")
    # Beside out, on its file system: a package's Installed-Size counts its
    # folders as the file system sizes them (tmpfs smaller than a disk's).
    keys = tempfile.mkdtemp(prefix=os.path.basename(out) + ".keyring.",
                            dir=os.path.dirname(os.path.abspath(out)))
    try:
        keyring.make(r, keys, base, vouched)
        setup = description.channel("dnf")["release_package"]
        for name in description.set_up_files():
            if name != setup:
                shutil.copy(os.path.join(keys, name), out)
        release_rpm = os.path.join(keys, description.keyring_packages(
            r.version)["dnf"])
        sign.rpmsign(r, [release_rpm], None)
        shutil.copy(release_rpm, os.path.join(out, setup))

        def carried(kind, pattern, wanted=lambda name: True):
            """The last release's files of kind (a folder of the
            repositories) that its verified indexes vouch for, copied
            beside this release's, those that wanted takes; nothing else
            of it."""
            for rel in sorted(vouched):
                name = os.path.basename(rel)
                if os.path.dirname(rel) == kind and fnmatch.fnmatch(
                        name, pattern) and wanted(name) and not \
                        os.path.exists(os.path.join(out, rel)):
                    shutil.copyfile(os.path.join(previous, rel),
                                    os.path.join(out, rel))
        for client in (apt, dnf, pacman):
            client.write(r, artifacts, keys, out, carried)
    finally:
        shutil.rmtree(keys, ignore_errors=True)
    # The container image: a lookaside tree of its signatures, which
    # podman, CRI-O and skopeo fetch from NETABIDE_REPO_URL/signatures
    # (registries.d), for the name it is pushed under; the last release's
    # carried forward.
    image = os.environ.get("NETABIDE_IMAGE") or description.publisher("image")
    signatures = os.path.join(out, "signatures")
    os.makedirs(signatures)
    for archive in description.made("oci", artifacts, r.version):
        sign.image(archive, f"{image}:{r.version}", r.keys[0], r.at,
                   signatures, r.gnupg)
    # The older images' signatures too, signed again, as the RPMs are, if
    # a key that signs no more made them.
    for rel in sorted(v for v in vouched if v.startswith("signatures/")):
        path = os.path.join(out, rel)
        if os.path.exists(path):
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(os.path.join(previous, rel), path)
        if sign.signed_by(path) != {sign.signs_one(r)}:
            with tempfile.TemporaryDirectory(prefix="nr.") as empty:
                claim = subprocess.run(["gpg", "--homedir", empty, "--batch",
                                        "--quiet", "--decrypt", path],
                                       capture_output=True).stdout
            sign.claim_signed(claim, r.keys[0], r.at, path, r.gnupg)
