"""usage: scripts/publish RELEASE DEST [STEP]

Uploads the release that scripts/release wrote into the folder RELEASE (and
its repositories, RELEASE.repos, or build/repos for build/artifacts) to
DEST, a folder or rsync's HOST:PATH: the files to DEST/download/VERSION/ and
the repositories to DEST/repos/, where the homepage's download/ and repos/
serve them; beside them, what the Windows manifests point at: the licence,
from the release's source, as DEST/LICENSE, and the version as
DEST/download/latest, which Scoop's checkver reads. In an order that no
client can catch half-done: the files first, the manifests among them;
then every file of the repositories but the indexes that clients start
from; then those (apt, dnf and pacman, each from an index it fetches
first). A client that read the last indexes finds all they name, since
nothing is deleted: apt fetches indexes by hash, and dnf's are named by
theirs. The indexes and their signatures are uploaded aside and then
renamed into place together (rsync --delay-updates): what remains is the
moment between two renames, in which a client can read a new index with
the last signature, fail its check, and succeed on its next try. With STEP
(files, packages or indexes), only that step."""

import os
import subprocess
import sys
import tarfile
import tempfile

from release import description

# The indexes that clients read first, and that name everything else.
INDEXES = ["/apt/dists/stable/InRelease", "/apt/dists/stable/Release",
           "/apt/dists/stable/Release.gpg", "/rpm/repodata/repomd.xml",
           "/rpm/repodata/repomd.xml.asc", "/arch/*/netabide.db*",
           "/arch/*/netabide.files*"]
# Files and folders readable by all, the folders made as needed, on this
# machine or another.
COPY = ["rsync", "-rlt", "--chmod=D755,F644", "--mkpath"]

def main(argv):
    if len(argv) not in (2, 3):
        sys.exit(__doc__)
    release, dest, only = argv[0].rstrip("/"), argv[1].rstrip("/"), \
        argv[2:] or ["files", "packages", "indexes"]
    repos = release[:-len("artifacts")] + "repos" if release.endswith(
        "build/artifacts") else release + ".repos"
    try:
        with open(os.path.join(release, "SHA256SUMS")) as f:
            version, = {description.version_in("notes", line.split()[-1])
                        for line in f} - {None}
    except (OSError, ValueError, IndexError):
        sys.exit(f"publish: {release} holds no release")
    if os.path.exists(os.path.join(release, "TRIAL-NOT-A-RELEASE")):
        sys.exit(f"publish: {release} is a trial, not a release")
    if not os.path.isfile(os.path.join(release, "SHA256SUMS.asc")) or \
            not os.path.isdir(repos):
        sys.exit(f"publish: {release} is not signed, or has no repositories")
    for step in only:
        print(f"publish: {step}", file=sys.stderr)
        if step == "files":
            subprocess.run(COPY + [release + "/", f"{dest}/download/{version}/"],
                           check=True)
            with tempfile.TemporaryDirectory() as pointed, tarfile.open(
                    os.path.join(release, description.file_name(
                        "source", version=version))) as tar:
                with open(os.path.join(pointed, "LICENSE"), "wb") as f:
                    f.write(tar.extractfile(description.file_name(
                        "source", version=version)[:-len(".tar.gz")] + "/LICENSE")
                            .read())
                with open(os.path.join(pointed, "latest"), "w") as f:
                    f.write(version + "\n")
                subprocess.run(COPY + [os.path.join(pointed, "LICENSE"),
                                       dest + "/"], check=True)
                subprocess.run(COPY + [os.path.join(pointed, "latest"),
                                       dest + "/download/"], check=True)
        elif step == "packages":
            subprocess.run(COPY + [f"--exclude={i}" for i in INDEXES] +
                           [repos + "/", dest + "/repos/"], check=True)
        elif step == "indexes":
            subprocess.run(COPY + ["--delay-updates", repos + "/",
                                   dest + "/repos/"], check=True)

if __name__ == "__main__":
    main(sys.argv[1:])
