"""Arch Linux: makepkg packs each Arch machine's static program from its
RPM (scripts/makepkg), and pacman -Qc shows NEWS.md's released sections."""

import os
import shutil

from release import description, news
from release.work import run, sha256

def template(name, **fields):
    """dist/arch/NAME with each @NETABIDE_FIELD@ filled in."""
    with open(os.path.join(description.TOP, "dist", "arch", name)) as f:
        text = f.read()
    fields.setdefault("homepage", description.publisher("homepage"))
    fields.setdefault("maintainer", description.publisher("maintainer"))
    fields.setdefault("summary", description.publisher("summary"))
    for key, value in fields.items():
        text = text.replace(f"@NETABIDE_{key.upper()}@", value)
    return text

def makepkg(r, folder, carch):
    """Builds the package whose PKGBUILD is in folder for carch."""
    with open(os.path.join(folder, "makepkg.conf"), "w") as f:
        f.write(template("makepkg.conf"))
    run([os.path.join(description.TOP, "scripts", "makepkg"), folder, carch],
        env=dict(os.environ, SOURCE_DATE_EPOCH=str(r.epoch)))

def make(r):
    folder = os.path.join(r.work, "arch")
    os.mkdir(folder)
    machines = description.targets("arch")
    sources, rpms = [], []
    for m in machines:
        rpm = description.file_name("rpm", m)
        shutil.copy(os.path.join(r.out, rpm), folder)
        sources += [f'source_{m["arch"]}=("{rpm}")', f"sha256sums_{m['arch']}"
                    f"=('{sha256(os.path.join(folder, rpm))}')"]
        rpms.append(f'"{rpm}"')
    sources.append(f"noextract=({' '.join(rpms)})")
    with open(os.path.join(folder, "netabide.changelog"), "w") as f:
        f.write(news.released())
    with open(os.path.join(folder, "PKGBUILD"), "w") as f:
        f.write(template("PKGBUILD", version=r.version).replace(
            "@ARCHES@", " ".join(f"'{m['arch']}'" for m in machines)).replace(
            "@SOURCES@\n", "\n".join(sources) + "\n"))
    for m in machines:
        makepkg(r, folder, m["arch"])
        shutil.copy(os.path.join(folder, description.file_name("arch", m)),
                    r.out)
