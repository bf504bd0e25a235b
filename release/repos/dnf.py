"""DNF and YUM: the signed RPMs, the metadata by createrepo_c at the
release's time, repomd.xml signed apart, and the .repo file that turns both
checks on."""

import glob
import os
import shutil

from release import description, sign
from release.work import run

def write(r, artifacts, keyring, out, carried):
    rpms = os.path.join(out, "rpm")
    os.makedirs(rpms)
    for rpm in description.made("rpm", artifacts, r.version) + [
            os.path.join(keyring, description.keyring_packages(r.version)[
                "dnf"])]:
        shutil.copy(rpm, rpms)
    carried("rpm", "*.rpm")
    # An older release's RPM signed by a key that signs no more is signed
    # again, so that a key leaves the keyring only when nothing is left
    # that it signed, and a machine set up afresh installs it too.
    others = [rpm for rpm in sorted(glob.glob(os.path.join(rpms, "*.rpm")))
              if sign.signed_by(rpm) != {sign.signs_one(r)}]
    if others:
        sign.rpmsign(r, others, None)
    for rpm in glob.glob(os.path.join(rpms, "*.rpm")):
        os.utime(rpm, (int(r.epoch), int(r.epoch)))
    run(["createrepo_c", "--quiet", "--revision", str(r.dated),
         "--set-timestamp-to-revision", rpms])
    repomd = os.path.join(rpms, "repodata", "repomd.xml")
    sign.gpg(r, "--armor", "--detach-sign", "-o", repomd + ".asc", repomd)
    shutil.copy(os.path.join(keyring, description.channel("dnf")["repo"]),
                rpms)
