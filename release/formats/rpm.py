"""For Fedora, RHEL, openSUSE and their kin: the static program as an RPM
installed under /usr, signed before anything sums it (the Arch packages'
build, SHA256SUMS, the bill of materials): the repositories serve these
bytes."""

import os
import shutil

from release import build, description, sign
from release.work import step

def make(r):
    rpms = []
    for m in description.machines():
        name = description.file_name("rpm", m)
        shutil.copy(os.path.join(r.work, build.static_preset(r, m) + "-RPM",
                                 name), r.out)
        rpms.append(os.path.join(r.out, name))
    if r.keys:
        step(r, "signing the RPMs", os.path.join(r.work, "rpmsign.log"),
               lambda: sign.rpmsign(r, rpms, os.path.join(r.work,
                                                           "rpmsign.log")))
