"""APT: the .debs in the pool, one index per Debian architecture, and the
Release file over them, signed inline (InRelease) and apart (Release.gpg).

apt-ftparchive dates the Release by the clock, so it is given the date.
Each index is also kept under its hash (by-hash), which apt then fetches: a
client that read the last Release while the new one was uploaded still
finds the indexes it names."""

import email.utils
import os
import shutil
import subprocess

from release import description, sign
from release.work import run

POOL = "apt/pool/main/n/netabide"

def write(r, artifacts, keyring, out, carried):
    pool = os.path.join(out, POOL)
    os.makedirs(pool)
    for deb in description.made("deb", artifacts, r.version) + [
            os.path.join(keyring, description.keyring_packages(r.version)[
                "apt"])]:
        shutil.copy(deb, pool)
    archs = [m["deb"] for m in description.machines()]
    # Only what this release's indexes will name (a machine no longer
    # built leaves its packages behind).
    carried(POOL, "*.deb", lambda name: name[:-len(".deb")].rsplit(
        "_", 1)[-1] in archs + ["all"])
    apt = os.path.join(out, "apt")
    for arch in archs:
        index = os.path.join(apt, "dists", "stable", "main", f"binary-{arch}")
        os.makedirs(index)
        with open(os.path.join(index, "Packages"), "wb") as f:
            f.write(run(["apt-ftparchive", "--arch", arch, "packages",
                         "pool"], cwd=apt).stdout)
        subprocess.run(["gzip", "-9nk", os.path.join(index, "Packages")],
                       check=True)
    options = {"Origin": "netabide", "Label": "netabide", "Suite": "stable",
               "Codename": "stable", "Architectures": " ".join(archs),
               "Components": "main", "Description": "netabide's releases",
               "Date": email.utils.formatdate(r.dated, usegmt=False)
               .replace("-0000", "+0000")}
    dists = os.path.join(apt, "dists", "stable")
    release = run(["apt-ftparchive", *[a for k, v in options.items() for a in
                   ("-o", f"APT::FTPArchive::Release::{k}={v}")],
                   "-o", "APT::FTPArchive::DoByHash=true", "release",
                   "dists/stable"], cwd=apt).stdout
    with open(os.path.join(dists, "Release"), "wb") as f:
        f.write(release)
    sign.gpg(r, "--clearsign", "-o", os.path.join(dists, "InRelease"),
             os.path.join(dists, "Release"))
    sign.gpg(r, "--armor", "--detach-sign", "-o",
             os.path.join(dists, "Release.gpg"), os.path.join(dists, "Release"))
