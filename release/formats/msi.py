"""Windows Installer packages, for Group Policy, Intune and a plain install,
of the very files the zips hold.

usage: python3 -m release.formats.msi VERSION MACHINE FOLDER OUT

Builds the package of netabide VERSION for MACHINE (x86 or x64) from
FOLDER, which holds netabide.exe, README.txt and LICENSE.txt, into OUT:
dist/windows/netabide.wxs by wixl, then, with msibuild, what this wixl
cannot write (the Environment table that puts the folder on the system
PATH and takes it off again, and the actions that do it) and the package
code. Every time in it is SOURCE_DATE_EPOCH's, every code fixed
(dist/release.toml's Windows targets), so that two builds give the same
bytes."""

import datetime
import os
import shutil
import sys
import tempfile
import uuid

from release import description, sign
from release.work import Refused, run, step

def package(version, machine, folder, out, epoch):
    target, = [w for w in description.windows() if w["msi"] == machine]
    upgrade = target["upgrade_code"]

    def derived(what):
        return str(uuid.uuid5(uuid.UUID(upgrade), f"{what} {version}")).upper()
    # wixl writes the time of the build and a random package code into the
    # summary information: the first is the commit's, the second set
    # below. The clock stands still at that time (faketime's "@" would let
    # it run on, and the seconds the build takes would show).
    stamp = datetime.datetime.fromtimestamp(
        int(epoch), datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
    frozen = ["env", "TZ=UTC", "faketime", "-f", stamp]
    with tempfile.TemporaryDirectory() as work:
        # wixl takes the files by their names in the folder it runs in,
        # and writes their times into the cabinet: copies dated the
        # commit's time.
        os.mkdir(os.path.join(work, "files"))
        for name in ("netabide.exe", "README.txt", "LICENSE.txt"):
            copy = os.path.join(work, "files", name)
            shutil.copy(os.path.join(folder, name), copy)
            os.utime(copy, (int(epoch), int(epoch)))
        msi = os.path.join(work, "netabide.msi")
        run(frozen + [
            "wixl", "-a", machine, "-D", f"Version={version}",
            "-D", f"ProductCode={derived('product')}",
            "-D", f"UpgradeCode={upgrade}",
            "-D", f"ProgramComponent={target['program_component']}",
            "-D", f"DocumentsComponent={target['documents_component']}",
            "-D", f"ProgramFiles={target['program_files']}",
            "-D", f"Win64={target['win64']}",
            "-D", f"Homepage={description.publisher('homepage')}",
            "-D", f"Manufacturer={description.publisher('name')}",
            "-o", msi, os.path.join(description.TOP, "dist", "windows",
                                    "netabide.wxs")],
            cwd=os.path.join(work, "files"))
        # "=-*PATH": set in the system environment on install, taken out
        # on removal; "[~];" appends the folder to what PATH holds.
        with open(os.path.join(work, "Environment.idt"), "w") as f:
            f.write("Environment\tName\tValue\tComponent_\ns72\tl255\tL255\t"
                    "s72\nEnvironment\tEnvironment\nPath\t=-*PATH\t[~];"
                    "[INSTALLDIR]\tProgram\n")
        sequence = "INSERT INTO InstallExecuteSequence (Action, Sequence) " \
            "VALUES ('{}', {})"
        run(frozen + [
            "msibuild", msi, "-i", os.path.join(work, "Environment.idt"),
            "-q", sequence.format("RemoveEnvironmentStrings", 3300),
            "-q", sequence.format("WriteEnvironmentStrings", 5200),
            "-s", f"netabide {version}", description.publisher("name"),
            target["template"], "{" + derived("package") + "}"])
        shutil.move(msi, out)

def make(r):
    for w in description.windows():
        msi = os.path.join(r.out, description.file_name("msi", w))
        log = os.path.join(r.work, "msi.log")
        step(r, f"building {msi}", log, lambda: package(
            r.version, w["msi"], os.path.join(r.work, w["preset"]), msi,
            r.epoch))
        if r.cert:
            step(r, f"signing {msi} with Authenticode",
                 os.path.join(r.work, "authenticode.log"),
                 lambda: sign.authenticode(msi, log))

if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[2] not in [
            w["msi"] for w in description.windows()]:
        sys.exit(__doc__)
    try:
        package(*sys.argv[1:], os.environ["SOURCE_DATE_EPOCH"])
    except (Refused, KeyError) as e:
        sys.exit(f"msi: {e}")
