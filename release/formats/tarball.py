"""For any Linux: the static program, as a tarball of what an installation
under /usr/local holds."""

import os
import shutil

from release import build, description

def make(r):
    for m in description.machines():
        shutil.copy(os.path.join(r.work, build.static_preset(r, m) + "-TGZ",
                                 description.file_name("tarball", m)), r.out)
