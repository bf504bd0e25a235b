"""Builds each target by its CMake preset, each in an empty folder of its own.

On an amd64 machine the amd64 .deb is linked dynamically (preset package)
and the other amd64 files take the static program (release); elsewhere
both take the static program cross-built for amd64. The programs for the
other machines are cross-built and static wherever the release is made."""

import os
import subprocess

from release import description, sign
from release.work import step

def native_deb():
    return subprocess.run(["dpkg", "--print-architecture"], text=True,
                          capture_output=True, check=True).stdout.strip()

def deb_preset(r, machine):
    """The preset whose .deb is machine's."""
    if machine["deb"] == "amd64" and r.native == "amd64":
        return "package"
    return "linux-" + machine["deb"]

def static_preset(r, machine):
    """The preset of machine's static program: its image's, tarball's and
    RPM's."""
    if machine["deb"] == "amd64" and r.native == "amd64":
        return "release"
    return "linux-" + machine["deb"]

def build(r, preset, name=None, options=(), cpack=()):
    """Configures, builds and packs preset in r.work/name (preset unless
    named), signing a Windows program before it is packed; returns the
    folder. No warning may pass in what ships."""
    name = name or preset
    folder = os.path.join(r.work, name)
    log = folder + ".log"
    if os.path.isdir(folder):
        return folder
    step(r, f"configuring {name}", log, [
        "cmake", "--preset", preset, "-B", folder, *options,
        "-DCMAKE_COMPILE_WARNING_AS_ERROR=ON"], cwd=r.top)
    step(r, f"building {name}", log, ["cmake", "--build", folder])
    if preset.startswith("windows-") and r.cert:
        exe = os.path.join(folder, "netabide.exe")
        step(r, f"signing {exe} with Authenticode",
             os.path.join(r.work, "authenticode.log"),
             lambda: sign.authenticode(exe, log))
    step(r, f"packing {name}", log, ["cpack", *cpack], cwd=folder)
    return folder

def build_all(r):
    """Every preset a release ships from; for each static program also its
    tarball's build (installed under /usr/local) and its RPM's (under
    /usr), which carry the LICENSE file themselves, as a .deb does not."""
    machines = description.machines()
    for m in machines:
        build(r, deb_preset(r, m))
    for w in description.windows():
        build(r, w["preset"])
    for m in machines:
        preset = static_preset(r, m)
        build(r, preset)
        for kind, prefix in (("TGZ", "/usr/local"), ("RPM", "/usr")):
            build(r, preset, f"{preset}-{kind}", (
                "-DNETABIDE_DEB=OFF", f"-DCMAKE_INSTALL_PREFIX={prefix}"),
                ("-G", kind))
