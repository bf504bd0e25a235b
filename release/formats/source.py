"""The source release: the tree of the commit, as distributions and anyone
auditing the release build from, written in a fixed order with
SOURCE_DATE_EPOCH's time. A trial's is the working tree's tracked files."""

import os
import subprocess

from release import description
from release.work import run

def make(r):
    tree = "HEAD"
    if r.trial:
        tree = subprocess.run(["git", "-C", r.top, "stash", "create"],
                              capture_output=True, text=True).stdout.strip() \
            or "HEAD"
    top = f"netabide-{r.version}"
    unpacked = os.path.join(r.work, "source")
    os.mkdir(unpacked)
    run(["git", "-C", r.top, "-c", "tar.umask=0022", "archive",
         "--format=tar", f"--prefix={top}/", "-o",
         os.path.join(r.work, "source.tar"), tree])
    run(["tar", "-x", "-f", os.path.join(r.work, "source.tar"), "-C",
         unpacked])
    run(["tar", "-c", "-f", os.path.join(r.work, "source-sorted.tar"), "-C",
         unpacked, "--format=gnu", "--sort=name",
         f"--mtime=@{r.epoch}", "--owner=0", "--group=0", "--numeric-owner",
         top])
    with open(os.path.join(r.work, "source-sorted.tar"), "rb") as f, \
            open(os.path.join(r.out, description.file_name("source")),
                 "wb") as out:
        subprocess.run(["gzip", "-9n"], stdin=f, stdout=out, check=True)
