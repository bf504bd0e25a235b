"""pacman: a repository named netabide per machine, each package with its
signature, the database made by repo-add (the newest version of each
package), written again in a fixed order with the release's time, and
signed; files, not links, so that any web server serves them."""

import glob
import os
import shutil
import subprocess
import tempfile

from release import description, sign
from release.work import run

def write(r, artifacts, keyring, out, carried):
    for m in description.targets("arch"):
        folder = os.path.join(out, "arch", m["arch"])
        os.makedirs(folder)
        for package in (os.path.join(artifacts, description.file_name(
                "arch", m, r.version)), os.path.join(
                    keyring, description.keyring_packages(r.version)["pacman"])):
            shutil.copy(package, folder)
        carried(f"arch/{m['arch']}", "*.pkg.tar.zst")
        packages = sorted(glob.glob(os.path.join(folder, "*.pkg.tar.zst")))
        for package in packages:
            if not os.path.exists(package + ".sig"):
                sign.gpg(r, "--detach-sign", "-o", package + ".sig", package)
        run(["repo-add", "--quiet", "--prevent-downgrade",
             "netabide.db.tar.gz", *["./" + os.path.basename(p)
                                      for p in packages]], cwd=folder)
        for db in ("db", "files"):
            name = os.path.join(folder, f"netabide.{db}")
            with tempfile.TemporaryDirectory() as entries:
                run(["tar", "-x", "-z", "-f", name + ".tar.gz", "-C",
                     entries])
                tar = run(["tar", "-c", "-f", "-", "-C", entries,
                           "--format=ustar", "--sort=name",
                           f"--mtime=@{r.dated}", "--owner=0", "--group=0",
                           "--numeric-owner", *sorted(os.listdir(entries))])
            os.remove(name)
            with open(name + ".tar.gz", "wb") as f:
                subprocess.run(["gzip", "-9n"], input=tar.stdout, stdout=f,
                               check=True)
            shutil.copy(name + ".tar.gz", name)
            sign.gpg(r, "--detach-sign", "-o", name + ".sig", name)
            shutil.copy(name + ".sig", name + ".tar.gz.sig")
