#!/usr/bin/env python3
"""What Windows and its package managers read of a release.

usage: manifest_check.py SOURCE ARTIFACTS MANIFESTS

The winget manifests and the Scoop manifest that scripts/release wrote into
MANIFESTS, against the official schemas (in SOURCE/../shared/schemas, this
project's copy; absent in a clone elsewhere, and then skipped) and against
the release in ARTIFACTS: each hash is its file's, each code its MSI's, every
version the release's. A broken copy of each manifest must fail the same
checks. And the version resource of each zip's netabide.exe.
"""

import copy
import glob
import json
import os
import sys
import unittest
import zipfile

from release import description
from harness import cannot_check, file_sha256, run, run_group, VERSION
from releases import msi_table, schema_errors

IDENTIFIER = "Netabide.Netabide"
WINGET = {"version": f"{IDENTIFIER}.yaml",
          "defaultLocale": f"{IDENTIFIER}.locale.en-US.yaml",
          "installer": f"{IDENTIFIER}.installer.yaml"}


def load_yaml(path):
    """A YAML file as data, its dates left as text, as winget reads them."""
    import yaml

    class Loader(yaml.SafeLoader):
        pass
    Loader.yaml_implicit_resolvers = {
        first: [(tag, regex) for tag, regex in resolvers
                if tag != "tag:yaml.org,2002:timestamp"]
        for first, resolvers in yaml.SafeLoader.yaml_implicit_resolvers.items()}
    with open(path) as f:
        return yaml.load(f, Loader=Loader)


def manifests(folder):
    """{name: data} of the four manifests in folder."""
    found = {kind: load_yaml(os.path.join(folder, "winget", name))
             for kind, name in WINGET.items()}
    with open(os.path.join(folder, "scoop", "netabide.json")) as f:
        found["scoop"] = json.load(f)
    return found


def schemas_folder(source):
    """The project's copy of the schemas: shared/schemas beside the
    checkout source, or beside the checkout it was cloned from (a clean
    clone made elsewhere on the same machine)."""
    tops = [source]
    origin = run(["git", "-C", source, "config", "remote.origin.url"],
                 text=True).stdout.strip()
    if os.path.isdir(origin):
        tops.append(origin)
    for top in tops:
        schemas = os.path.normpath(os.path.join(top, "..", "shared",
                                                "schemas"))
        if os.path.isdir(schemas):
            return schemas
    cannot_check(f"no schemas beside {' or '.join(tops)} (this project's "
                 "shared/schemas)")


def manifest_errors(source, kind, data):
    """What the official schema of kind (in the project's copy) finds
    wrong with data."""
    schemas = schemas_folder(source)
    path = (os.path.join(schemas, "scoop", "schema.json") if kind == "scoop"
            else os.path.join(schemas, "winget-1.10.0",
                              f"manifest.{kind}.1.10.0.json"))
    with open(path) as f:
        schema = json.load(f)
    return [f"{kind}: {error}" for error in schema_errors(schema, data)]


def release_errors(artifacts, found):
    """What the manifests say of the release in artifacts that is not so."""
    errors = []

    def expect(what, got, want):
        if got != want:
            errors.append(f"{what}: {got!r}, not {want!r}")
    for kind in WINGET:
        expect(f"{kind} PackageVersion", found[kind].get("PackageVersion"),
               VERSION)
        expect(f"{kind} PackageIdentifier",
               found[kind].get("PackageIdentifier"), IDENTIFIER)
    installers = found["installer"].get("Installers", [])
    expect("installer architectures",
           sorted(i.get("Architecture") for i in installers), ["x64", "x86"])
    for installer in installers:
        arch = installer.get("Architecture")
        msi = os.path.join(artifacts, description.file_name("msi", msi=arch))
        props = dict(msi_table(msi, "Property"))
        expect(f"{arch} InstallerUrl's file",
               installer.get("InstallerUrl", "").rsplit("/", 1)[-1],
               os.path.basename(msi))
        expect(f"{arch} InstallerSha256",
               str(installer.get("InstallerSha256")).lower(), file_sha256(msi))
        expect(f"{arch} ProductCode", installer.get("ProductCode"),
               props["ProductCode"])
        expect(f"{arch} MSI ProductVersion", props["ProductVersion"],
               VERSION)
        for entry in installer.get("AppsAndFeaturesEntries", [{}]):
            for key in ("ProductCode", "UpgradeCode"):
                expect(f"{arch} AppsAndFeaturesEntries {key}",
                       entry.get(key), props[key])
            expect(f"{arch} DisplayVersion", entry.get("DisplayVersion"),
                   VERSION)
    scoop = found["scoop"]
    expect("scoop version", scoop.get("version"), VERSION)
    for bits in ("64", "32"):
        entry = scoop.get("architecture", {}).get(f"{bits}bit", {})
        name = description.file_name("zip", zip=f"win{bits}")
        expect(f"scoop {bits}bit url's file",
               entry.get("url", "").rsplit("/", 1)[-1], name)
        expect(f"scoop {bits}bit hash", entry.get("hash"),
               file_sha256(os.path.join(artifacts, name)))
        with zipfile.ZipFile(os.path.join(artifacts, name)) as z:
            expect(f"scoop {bits}bit bin", f"{entry.get('extract_dir')}/"
                   f"{scoop.get('bin')}" in z.namelist(), True)
    return errors


# Broken copies, one per way the checks must catch: (what, manifest, change).
BROKEN = [
    ("a version manifest without its DefaultLocale", "version",
     lambda m: m.pop("DefaultLocale")),
    ("a locale manifest whose licence is too long", "defaultLocale",
     lambda m: m.update(License="x" * 600)),
    ("an installer of an unknown type", "installer",
     lambda m: m.update(InstallerType="exe-ish")),
    ("the x86 MSI's hash of another file", "installer",
     lambda m: m["Installers"][0].update(InstallerSha256="0" * 64)),
    ("the x64 MSI's ProductCode of the x86 one", "installer",
     lambda m: m["Installers"][1].update(
         ProductCode=m["Installers"][0]["ProductCode"])),
    ("an UpgradeCode that is not the MSI's", "installer",
     lambda m: m["Installers"][0]["AppsAndFeaturesEntries"][0].update(
         UpgradeCode="{00000000-0000-0000-0000-000000000000}")),
    ("another version", "installer",
     lambda m: m.update(PackageVersion=VERSION + ".1")),
    ("a Scoop manifest without its version", "scoop",
     lambda m: m.pop("version")),
    ("a Scoop zip hash of another file", "scoop",
     lambda m: m["architecture"]["32bit"].update(hash="0" * 64)),
    ("a Scoop bin the zip does not hold", "scoop",
     lambda m: m.update(bin="netabide64.exe")),
]


class ReleaseTest(unittest.TestCase):
    """A check of the release whose folders the command line names."""

    @classmethod
    def setUpClass(cls):
        cls.source, cls.artifacts, cls.manifests = cls.args


class manifests_check(ReleaseTest):
    def test_schemas(self):
        found = manifests(self.manifests)
        self.assertEqual(
            [e for kind, data in found.items()
             for e in manifest_errors(self.source, kind, data)], [])

    def test_release(self):
        self.assertEqual(
            release_errors(self.artifacts, manifests(self.manifests)), [])

    def test_broken_copies_fail(self):
        found = manifests(self.manifests)
        for what, kind, change in BROKEN:
            with self.subTest(what):
                broken = copy.deepcopy(found)
                change(broken[kind])
                self.assertTrue(
                    manifest_errors(self.source, kind, broken[kind]) +
                    release_errors(self.artifacts, broken), what)


class version_resource(ReleaseTest):
    """Explorer's Details tab, Intune and winget read these."""

    def test_each_zips_program(self):
        try:
            import pefile
        except ImportError:
            cannot_check("no pefile for this Python (Debian package "
                         "python3-pefile)")
        with open(os.path.join(self.source, "LICENSE")) as f:
            copyright_line = next(line.strip() for line in f
                                  if line.startswith("Copyright "))
        numbers = [int(n) for n in VERSION.split(".")] + [0]
        for path in sorted(glob.glob(os.path.join(self.artifacts,
                                                  "*-win*.zip"))):
            with self.subTest(os.path.basename(path)):
                with zipfile.ZipFile(path) as z:
                    exe = next(n for n in z.namelist()
                               if n.endswith("/netabide.exe"))
                    pe = pefile.PE(data=z.read(exe))
                strings = {k.decode(): v.decode()
                           for info in pe.FileInfo[0]
                           if info.Key == b"StringFileInfo"
                           for table in info.StringTable
                           for k, v in table.entries.items()}
                self.assertEqual(strings, {
                    "CompanyName": copyright_line.split(" ", 3)[3],
                    "FileDescription": "wait until the machine has an IPv4 "
                                       "address with a given prefix",
                    "FileVersion": VERSION, "ProductVersion": VERSION,
                    "InternalName": "netabide",
                    "LegalCopyright": copyright_line,
                    "OriginalFilename": "netabide.exe",
                    "ProductName": "netabide"})
                fixed = pe.VS_FIXEDFILEINFO[0]
                self.assertEqual(
                    [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xffff,
                     fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xffff],
                    numbers)
                self.assertEqual(
                    (fixed.ProductVersionMS, fixed.ProductVersionLS),
                    (fixed.FileVersionMS, fixed.FileVersionLS))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    run_group(manifests_check, version_resource, args=sys.argv[1:4])


if __name__ == "__main__":
    main()
