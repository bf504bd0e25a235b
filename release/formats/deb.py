"""The .deb of each machine, as CPack packed it."""

import os
import shutil

from release import build, description

def make(r):
    for m in description.machines():
        shutil.copy(os.path.join(r.work, build.deb_preset(r, m),
                                 description.file_name("deb", m)), r.out)
