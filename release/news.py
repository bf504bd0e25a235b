"""NEWS.md, as scripts/news (its one reader, which CMake runs too) gives it."""

import os
import subprocess

from release import description
from release.work import fail

NEWS = os.path.join(description.TOP, "scripts", "news")

def news(*args, check=True):
    done = subprocess.run(["sh", NEWS, *args], capture_output=True, text=True,
                          env=dict(os.environ, NETABIDE_MAINTAINER=description
                                   .publisher("maintainer")))
    if check and done.returncode:
        fail(done.stderr.strip())
    return done

def check(version):
    done = news("check", version, check=False)
    if done.returncode:
        fail(f"{done.stderr.strip()}\nno release of {version} without its "
             "history")

def notes(version):
    return news("notes", version).stdout

def releases():
    """The released versions and their dates, newest first."""
    return [line.split() for line in news("versions").stdout.splitlines()]

def unreleased():
    """Whether the Unreleased section holds entries."""
    return news("unreleased", check=False).returncode == 0

def released():
    """NEWS.md without its Unreleased section."""
    return news("released").stdout

def changelog(format, *package):
    return news(format, *package).stdout
