"""The Windows zips, of the programs signed before they were packed."""

import os
import shutil

from release import description

def make(r):
    for w in description.windows():
        shutil.copy(os.path.join(r.work, w["preset"],
                                 description.file_name("zip", w)), r.out)
