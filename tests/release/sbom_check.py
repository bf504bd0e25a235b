#!/usr/bin/env python3
"""The bill of materials of a release, in ARTIFACTS, and the C library it
names.

usage: sbom_check.py ARTIFACTS

The document is valid CycloneDX 1.5 and true to the artifacts, the
programs as the packages install them and the package database, and each
image platform carries its program's; each static program took its C
library from the archive's current package for its machine (read from the
linker's map in the release's work folder, ARTIFACTS.work)."""

import functools
import glob
import hashlib
import json
import os
import re
import sys
import tarfile
import tempfile
import unittest
import urllib.parse

from release import description

from harness import check_main, cannot_check, file_sha256, MACHINES as ALL_MACHINES, PLATFORMS, run, SOURCE
from releases import elf_facts, image_files, schema_errors
from releases import ARCH_LINUX, artifacts, DEBS, LINUX, MANIFESTS, rpm_files


def linked(link_map, archive):
    """The file the link took members of archive ("libc.a") from, as the
    linker's map names it, or None."""
    with open(link_map) as f:
        text = f.read()
    found = re.search(r"^(/\S*/" + re.escape(archive) + r")\(", text,
                      re.MULTILINE) or \
        re.search(r"^LOAD (/\S*/" + re.escape(archive) + r")$", text,
                  re.MULTILINE)
    return os.path.normpath(found.group(1)) if found else None


@functools.lru_cache(maxsize=None)  # dpkg takes a second to answer
def package_of(path):
    """(package, version) of the file at path: from dpkg's database, or
    for a C library from scripts/libc-root, from the lists beside it."""
    root = path
    while root != "/":
        root = os.path.dirname(root)
        if os.path.isfile(os.path.join(root, "FILES")):
            with open(os.path.join(root, "FILES")) as f:
                owners = dict(line.rsplit(" ", 1)
                              for line in f.read().splitlines())
            name = owners["/" + os.path.relpath(path, root)]
            with open(os.path.join(root, "PACKAGES")) as f:
                versions = {line.split()[0]: line.split()[1] for line in f}
            return name, versions[name]
    found = run(["dpkg", "-S", path], text=True)
    if found.returncode != 0:  # merged /usr
        found = run(["dpkg", "-S", path[4:]], text=True, check=True)
    name = found.stdout.split(": ", 1)[0]
    version = run(["dpkg-query", "-W", "-f", "${Version}", name], text=True,
                  check=True).stdout
    return name.split(":")[0], version


# apt's package cache for this check's questions (scripts/apt-candidate),
# its own, beside the builds that ask theirs.
APT_CACHE = tempfile.TemporaryDirectory(prefix="netabide-apt.")


@functools.lru_cache(maxsize=None)  # and apt several
def candidate(package):
    found = run([os.path.join(SOURCE, "scripts", "apt-candidate"), package],
                text=True, check=True,
                env=dict(os.environ, NETABIDE_APT_CACHE=APT_CACHE.name))
    version = found.stdout.strip()
    return version if version != "(none)" else None


def archive_c_library(arch):
    """(package, version): the C library Debian's archive serves now for
    arch; where it builds none for arch (riscv64 in Debian 12), the cross
    compiler's copy is the only one it has."""
    version = candidate(f"libc6-dev:{arch}")
    if version:
        return "libc6-dev", version
    return f"libc6-dev-{arch}-cross", candidate(f"libc6-dev-{arch}-cross")


DEBIAN_ARCH = {machine: arch for arch, (machine, _) in DEBS.items()}


def c_library_of(program, link_map):
    """What the program at program, linked as link_map says, took its C
    library and C++ runtime from, and what the archive serves now for its
    machine."""
    with open(program, "rb") as f:
        arch = DEBIAN_ARCH[elf_facts(f.read())[0]]
    libstdcxx = linked(link_map, "libstdc++.a")
    return (package_of(linked(link_map, "libc.a")), archive_c_library(arch),
            package_of(libstdcxx) if libstdcxx else None)


class c_library(unittest.TestCase):
    """Each static program of the release, as its build folder holds it
    with the linker's map, took its C library from the package the archive
    serves now for its machine, at that version: never from an older copy
    (the cross compilers' own, say), which misses the security updates
    since."""

    def test_each_static_program_has_the_archives_c_library(self):
        work = self.args[0].rstrip("/") + ".work"
        programs = [path for path in
                    sorted(glob.glob(os.path.join(work, "*", "netabide")))
                    if os.path.isfile(path + ".map")]
        static = [path for path in programs
                  if not elf_facts(open(path, "rb").read())[1]]
        # The release's static programs: x86_64, the five cross-built ones,
        # each for the image, the tarball and the RPM.
        self.assertEqual(len(static), 3 * len(LINUX), programs)
        for program in static:
            with self.subTest(os.path.relpath(program, work)):
                libc, served, runtime = c_library_of(program,
                                                     program + ".map")
                print(f"{os.path.relpath(program, work)}: C library "
                      f"{' '.join(libc)}, C++ runtime "
                      f"{' '.join(runtime or ('none',))}", file=sys.stderr)
                self.assertEqual(libc, served)

    def test_a_program_from_the_cross_compilers_own_copy_fails(self):
        # What the check above catches: a program linked as Debian's cross
        # compiler links it by itself.
        compiler = "aarch64-linux-gnu-g++"
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "main.cc")
            with open(source, "w") as f:
                f.write("int main() { return 0; }\n")
            program = os.path.join(tmp, "main")
            run([compiler, "-static", source, "-o", program,
                 f"-Wl,-Map={program}.map"], check=True)
            libc, served, _ = c_library_of(program, program + ".map")
        self.assertEqual(libc[0], "libc6-dev-arm64-cross")
        self.assertNotEqual(libc, served)


# Where install-deps --test keeps the CycloneDX schemas.
SCHEMAS = os.path.join(
    os.environ.get("NETABIDE_CYCLONEDX", "/var/tmp/netabide-cyclonedx"),
    "node_modules/@cyclonedx/cyclonedx-library/res/schema")


def bom_errors(document):
    """What the official CycloneDX 1.5 JSON schema finds wrong in document
    (a dict)."""
    try:
        import jsonschema  # noqa: F401
    except ImportError:
        cannot_check("no jsonschema for this Python (Debian package "
                     "python3-jsonschema)")
    if not os.path.isdir(SCHEMAS):
        cannot_check(f"no CycloneDX schemas in {SCHEMAS} (install-deps "
                     "--test fetches them)")
    store = {}
    for name in ("bom-1.5.SNAPSHOT.schema.json", "spdx.SNAPSHOT.schema.json",
                 "jsf-0.82.SNAPSHOT.schema.json"):
        with open(os.path.join(SCHEMAS, name)) as f:
            schema = json.load(f)
        # Found by the name that refers to it as by its own.
        store[schema["$id"]] = store[name] = schema
        store["http://cyclonedx.org/schema/" + name] = schema
    return schema_errors(store["bom-1.5.SNAPSHOT.schema.json"], document,
                         store)


class sbom(unittest.TestCase):
    """The release's bill of materials: valid CycloneDX 1.5, naming every
    artifact with its real SHA-256, and for each program the Debian
    packages it took code from, at the versions the package database has;
    each image platform carries its program's own."""

    def setUp(self):
        with open(os.path.join(self.args[0],
                               description.file_name("sbom"))) as f:
            self.bom = json.load(f)

    def test_valid_cyclonedx_1_5(self):
        self.assertEqual(bom_errors(self.bom), [])
        self.assertEqual(self.bom["specVersion"], "1.5")
        self.assertNotIn("timestamp", self.bom["metadata"])
        # A bad document is caught: the check is not blind.
        self.assertNotEqual(bom_errors(dict(self.bom, version="one")), [])

    def test_every_artifact_with_its_hash(self):
        named = {c["name"]: c["hashes"][0]["content"]
                 for c in self.bom["components"] if c["type"] == "file"}
        real = {}
        # What holds software; not the documents about it.
        for name in artifacts(signed=False):
            if not name.endswith((".cdx.json", "-notes.md")) and \
                    name not in MANIFESTS:
                real[name] = file_sha256(os.path.join(self.args[0], name))
        self.assertEqual(named, real)

    def test_each_package_as_the_package_database_has_it(self):
        libraries = [c for c in self.bom["components"]
                     if c["type"] == "library"]
        self.assertTrue(libraries)
        lists = glob.glob("/var/tmp/netabide-libc/*/PACKAGES")
        downloaded = set()
        for path in lists:
            with open(path) as f:
                downloaded |= {tuple(line.split()) for line in f}
        for library in libraries:
            with self.subTest(library["purl"]):
                purl = re.match(r"pkg:deb/debian/([^@]+)@([^?]+)\?arch=(\S+)"
                                r"&distro=debian-12$", library["purl"])
                self.assertTrue(purl, library["purl"])
                name, version, arch = purl.groups()
                self.assertEqual(urllib.parse.unquote(version),
                                 library["version"])
                installed = run(["dpkg-query", "-W", "-f", "${Version}",
                                 f"{name}:{arch}"], text=True)
                if installed.returncode == 0:
                    self.assertEqual(installed.stdout, library["version"])
                else:
                    self.assertIn((name, library["version"], arch),
                                  downloaded)

    def test_each_program_names_its_c_library(self):
        refs = {c["bom-ref"]: c for c in self.bom["components"]}
        programs = [c for c in self.bom["components"]
                    if c["type"] == "application"]
        self.assertEqual(
            sorted(c["properties"][0]["value"] for c in programs),
            sorted([*PLATFORMS, "linux/amd64-dynamic", "windows/386",
                    "windows/amd64"]))
        needs = {d["ref"]: d["dependsOn"] for d in self.bom["dependencies"]}
        for program in programs:
            platform = program["properties"][0]["value"]
            with self.subTest(platform):
                cpes = [refs[ref].get("cpe", "")
                        for ref in needs[program["bom-ref"]]]
                runtime = "mingw-w64:mingw-w64" if platform.startswith(
                    "windows") else "gnu:glibc"
                self.assertTrue(any(f":a:{runtime}:" in cpe for cpe in cpes),
                                cpes)

    def test_each_program_as_its_linux_files_install_it(self):
        """The program that each .deb, RPM, tarball and Arch package of
        the release installs is the one the document hashes for the
        platform it names."""
        hashes = {c["bom-ref"]: c["hashes"][0]["content"]
                  for c in self.bom["components"]
                  if c["type"] == "application"}
        held = {d["ref"][len("artifact:"):]: d["dependsOn"]
                for d in self.bom["dependencies"]
                if d["ref"].startswith("artifact:")}
        checked = 0
        for name, (program,) in ((n, p) for n, p in held.items()
                                 if len(p) == 1 and "linux" in p[0]):
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(self.args[0], name)
                if name.endswith(".rpm"):
                    rpm_files(path, tmp)
                elif name.endswith(".deb"):
                    run(["dpkg-deb", "-x", path, tmp], check=True)
                else:
                    run(["tar", "-x", "-f", path, "-C", tmp], check=True)
                # usr/bin, or the tarball's folder's bin.
                installed, = glob.glob(f"{tmp}/*/bin/netabide")
                self.assertEqual(file_sha256(installed), hashes[program])
                checked += 1
        self.assertEqual(checked, len(ALL_MACHINES) * 3 + len(ARCH_LINUX))

    def test_each_image_platform_carries_its_programs_document(self):
        with tarfile.open(os.path.join(self.args[0],
                                       description.file_name("oci"))) as tar:
            blobs = {m.name: tar.extractfile(m).read()
                     for m in tar.getmembers() if m.isfile()}

        def content(digest):
            return blobs["blobs/" + digest.replace(":", "/")]
        index = json.loads(content(json.loads(
            blobs["index.json"])["manifests"][0]["digest"]))
        for platform in PLATFORMS:
            with self.subTest(platform):
                files = image_files(content, index, platform)
                document = json.loads(files["netabide.cdx.json"])
                self.assertEqual(bom_errors(document), [])
                program, = [c for c in document["components"]
                            if c["type"] == "application"]
                self.assertEqual(program["properties"][0]["value"], platform)
                self.assertEqual(program["hashes"][0]["content"],
                                 hashlib.sha256(files["netabide"])
                                 .hexdigest())


if __name__ == "__main__":
    check_main(__doc__, 1, c_library, sbom)
