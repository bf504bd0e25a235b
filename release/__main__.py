"""usage: scripts/release [OUT]

Builds every file of a release (doc/install.md's table, doc/releasing.md's
checklist) into OUT, build/artifacts/ by default, with its notes,
SHA256SUMS and, signed with NETABIDE_SIGNING_KEY (or the description's
signing_key), SHA256SUMS.asc; beside OUT, the signed package repositories
(build/repos/, or OUT.repos/). Before it builds anything it refuses what
would be no release (release/refusals.py), saying why. NETABIDE_TRIAL=1
makes a trial instead, of the working tree as it is, signed only if a key
is given: its notes and TRIAL-NOT-A-RELEASE say it is no release.

Two runs from the same commit give the same bytes, wherever the source tree
lies: every time in the packages is the last commit's (SOURCE_DATE_EPOCH,
unless it is set already), every signature is made at one time, and each
build starts from an empty folder of its own in the build folder
(build/release-work/, or OUT.work/), which it keeps for the tests to read."""

import io
import os
import shutil
import sys
import tarfile

from release import (build, description, manifests, notes, refusals, repos,
                     sbom, sign, signer)
from release.formats import arch, deb, msi, oci, rpm, source, tarball, zip
from release.work import Refused, run, sha256, step

def context(argv):
    r = signer()
    r.top = description.TOP
    if argv:
        r.out = os.path.abspath(argv[0]).rstrip("/")
        r.work, r.repos = r.out + ".work", r.out + ".repos"
    else:
        r.out, r.work, r.repos = (os.path.join(r.top, "build", name) for name
                                  in ("artifacts", "release-work", "repos"))
    r.trial = bool(os.environ.get("NETABIDE_TRIAL"))
    r.version = description.version()
    r.cert = os.environ.get("NETABIDE_AUTHENTICODE_CERT", "")
    r.cert_key = os.environ.get("NETABIDE_AUTHENTICODE_KEY", "")
    r.native = build.native_deb()
    r.native_triplet = next((m["triplet"] for m in description.machines()
                             if m["deb"] == r.native), "")
    return r

def programs(r):
    """Each program as the release ships it, and its linker's map, by the
    platform the bill of materials names it by: the Linux ones as their
    tarball holds them (stripped, as every package of the machine does);
    the amd64 .deb's, linked dynamically where the release is made on
    amd64, a program of its own then."""
    found = {}
    for w in description.windows():
        exe = os.path.join(r.work, w["preset"], "netabide.exe")
        found[w["platform"]] = (exe, exe + ".map")
    for m in description.machines():
        tarball = description.file_name("tarball", m)
        with tarfile.open(os.path.join(r.out, tarball)) as tar:
            program = tar.extractfile(tarball[:-len(".tar.gz")] +
                                      "/bin/netabide").read()
        found[m["oci"]] = (shipped(r, m["deb"], program), os.path.join(
            r.work, build.static_preset(r, m), "netabide.map"))
    if r.native == "amd64":
        deb = os.path.join(r.out, description.file_name("deb", {"deb":
                                                                "amd64"}))
        with tarfile.open(fileobj=io.BytesIO(run(
                ["dpkg-deb", "--fsys-tarfile", deb]).stdout)) as tar:
            program = tar.extractfile("./usr/bin/netabide").read()
        found["linux/amd64-dynamic"] = (shipped(r, "amd64-dynamic", program),
                                        os.path.join(r.work, "package",
                                                     "netabide.map"))
    return found

def shipped(r, name, program):
    path = os.path.join(r.work, "shipped", name, "netabide")
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(program)
    os.chmod(path, 0o755)
    return path

def holdings(r):
    """Each file of the release, by the platforms whose programs it
    holds."""
    held = {}
    for name, (format, target) in description.files(r.version).items():
        if format in ("sbom", "notes"):
            continue
        platforms = [] if format == "source" else \
            [m["oci"] for m in description.machines()] if format == "oci" \
            else [target["platform"]] if "platform" in target else \
            ["linux/amd64-dynamic"] if (format, target["deb"], r.native) == \
            ("deb", "amd64", "amd64") else [target["oci"]]
        held[os.path.join(r.out, name)] = platforms
    return dict(sorted(held.items()))

def sums(out):
    """Every file of the release, the manifests among them, in
    SHA256SUMS."""
    lines = []
    for name in sorted(os.path.relpath(os.path.join(d, n), out)
                       for d, _, names in os.walk(out) for n in names
                       if n != "SHA256SUMS"):
        lines.append(f"{sha256(os.path.join(out, name))}  {name}\n")
    with open(os.path.join(out, "SHA256SUMS"), "w") as f:
        f.writelines(lines)

def release(r):
    refusals.check(r)
    os.environ["SOURCE_DATE_EPOCH"] = str(r.epoch)
    shutil.rmtree(r.work, ignore_errors=True)
    os.makedirs(r.work)
    os.makedirs(r.out, exist_ok=True)
    # The last release's repositories, copied before anything is removed:
    # they may be the very folder this release writes its own into.
    if r.previous:
        copy = os.path.join(r.work, "previous-repos")
        shutil.copytree(r.previous, copy, symlinks=True)
        r.previous = copy
    shutil.rmtree(r.repos, ignore_errors=True)
    build.build_all(r)
    for name, format in (("debs", deb), ("zips", zip), ("MSIs", msi),
                         ("tarballs", tarball), ("RPMs", rpm),
                         ("Arch packages", arch), ("image", oci),
                         ("source", source)):
        if format is oci:
            r.programs = programs(r)
        step(r, f"making the {name}", os.path.join(r.work, "formats.log"),
             lambda: format.make(r))
    with open(os.path.join(r.out, description.file_name("sbom")), "w") as f:
        f.write(sbom.document(r.version, r.programs, holdings(r)))
    notes.make(r)
    step(r, "writing the Windows manifests",
         os.path.join(r.work, "manifests.log"), lambda: manifests.make(r))
    if r.keys:
        step(r, "writing the repositories", os.path.join(r.work,
                                                         "repos.log"),
             lambda: repos.write(r, r.out, r.repos))
        # What users fetch by hand to set up the repositories, so that
        # SHA256SUMS vouches for it too.
        os.makedirs(os.path.join(r.out, "keyring"))
        for rel in repos.fetched_by_hand(r.version):
            shutil.copy(os.path.join(r.repos, rel), os.path.join(r.out,
                                                               "keyring"))
    sums(r.out)
    if r.keys:
        sign.gpg(r, "--armor", "--detach-sign", "--output",
                 os.path.join(r.out, "SHA256SUMS.asc"),
                 os.path.join(r.out, "SHA256SUMS"))
    else:
        r.warn("a trial without NETABIDE_SIGNING_KEY: SHA256SUMS is not "
               "signed and no package repository is written")
    with open(os.path.join(r.out, "SHA256SUMS")) as f:
        sys.stdout.write(f.read())

try:
    release(context(sys.argv[1:]))
except Refused as e:
    sys.exit(f"release: {e}")
