"""What Windows package managers read of the release: winget's multi-file
manifests in OUT/manifests/winget/ and a Scoop manifest in
OUT/manifests/scoop/, of the MSIs and zips in OUT, which they fetch from
NETABIDE_DOWNLOAD_URL/VERSION/ (a placeholder unless set). Each MSI's codes
are read from its Property table (msiinfo); the release date is
SOURCE_DATE_EPOCH's, so that two runs write the same bytes."""

import datetime
import json
import os
import re
import subprocess

from release import description, news
from release.work import sha256

IDENTIFIER = description.channel("winget")["identifier"]
HOME = description.publisher("homepage")
# Where the release's files are published, one folder per version.
DOWNLOADS = os.environ.get("NETABIDE_DOWNLOAD_URL", HOME + "download")
PUBLISHER = description.publisher("name")  # the MSIs' Manufacturer
SUMMARY = description.publisher("summary")
DESCRIPTION = description.publisher("windows_description")
MANIFEST_VERSION = description.channel("winget")["manifest_version"]

def msi_properties(path):
    """The MSI's Property table, name to value."""
    table = subprocess.run(["msiinfo", "export", path, "Property"],
                           capture_output=True, text=True, check=True).stdout
    return dict(line.rstrip("\r").split("\t", 1)
                for line in table.splitlines()[3:] if "\t" in line)

def yaml_file(path, fields):
    """Writes fields, in order, as YAML: text quoted where YAML would read
    it as something else, lists of mappings indented as winget's are."""
    def scalar(value):
        plain = re.fullmatch(r"[A-Za-z][\w .,/()+&-]*", value) and \
            value.lower() not in ("yes", "no", "true", "false", "on", "off",
                                  "null")
        return value if plain else json.dumps(value)

    def lines(fields, indent):
        for key, value in fields:
            if isinstance(value, list) and value and \
                    isinstance(value[0], list):
                yield f"{indent}{key}:"
                for item in value:
                    first, *rest = list(lines(item, indent + "  "))
                    yield f"{indent}- {first.lstrip()}"
                    yield from rest
            elif isinstance(value, list):
                yield f"{indent}{key}:"
                yield from (f"{indent}- {scalar(v)}" for v in value)
            else:
                yield f"{indent}{key}: {scalar(value)}"
    with open(path, "w") as f:
        f.write("\n".join(lines(fields, "")) + "\n")

def winget(version, release, date):
    version_file, installer_file, locale_file, _ = [
        os.path.join(release, p) for p in description.manifests()]
    os.makedirs(os.path.dirname(version_file), exist_ok=True)
    head = [("PackageIdentifier", IDENTIFIER), ("PackageVersion", version)]
    tail = [("ManifestVersion", MANIFEST_VERSION)]
    yaml_file(version_file, head + [
        ("DefaultLocale", "en-US"), ("ManifestType", "version")] + tail)
    with open(os.path.join(description.TOP, "LICENSE")) as f:
        copyright_line = next(line.strip() for line in f
                              if line.startswith("Copyright "))
    yaml_file(locale_file, head + [
        ("PackageLocale", "en-US"), ("Publisher", PUBLISHER),
        ("PublisherUrl", HOME), ("PackageName", "netabide"),
        ("PackageUrl", HOME), ("License", "MIT"),
        ("LicenseUrl", HOME + "LICENSE"), ("Copyright", copyright_line),
        ("ShortDescription", SUMMARY), ("Description", DESCRIPTION),
        ("Moniker", "netabide"),
        ("Tags", ["network", "ipv4", "wait", "startup", "logon"]),
        ("ReleaseNotes", news.notes(version).rstrip("\n")),
        ("ReleaseNotesUrl",
         f"{DOWNLOADS}/{version}/"
         f"{description.file_name('notes', version=version)}"),
        ("ManifestType", "defaultLocale")] + tail)
    installers = []
    for w in description.windows():
        arch, name = w["msi"], description.file_name("msi", w, version)
        props = msi_properties(os.path.join(release, name))
        installers.append([
            ("Architecture", arch),
            ("InstallerUrl", f"{DOWNLOADS}/{version}/{name}"),
            ("InstallerSha256", sha256(os.path.join(release, name)).upper()),
            ("ProductCode", props["ProductCode"]),
            ("AppsAndFeaturesEntries", [[
                ("DisplayName", props["ProductName"]),
                ("Publisher", props["Manufacturer"]),
                ("DisplayVersion", props["ProductVersion"]),
                ("ProductCode", props["ProductCode"]),
                ("UpgradeCode", props["UpgradeCode"])]])])
    yaml_file(installer_file, head + [
        ("InstallerType", "wix"), ("Scope", "machine"),
        ("InstallModes", ["interactive", "silent", "silentWithProgress"]),
        ("UpgradeBehavior", "install"), ("Commands", ["netabide"]),
        ("ReleaseDate", date), ("Installers", installers),
        ("ManifestType", "installer")] + tail)

def scoop(version, release):
    path = os.path.join(release, description.manifests()[-1])
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Scoop's machines, 64-bit first, by the zips' names (win64).
    zips = {w["zip"][3:]: w for w in sorted(
        description.windows(), key=lambda w: w["zip"], reverse=True)}

    def zip_for(bits_, version):
        return description.file_name("zip", zips[bits_], version)
    manifest = {
        "version": version,
        "description": SUMMARY,
        "homepage": HOME,
        "license": "MIT",
        "architecture": {
            f"{bits}bit": {
                "url": f"{DOWNLOADS}/{version}/{zip_for(bits, version)}",
                "hash": sha256(os.path.join(release, zip_for(bits, version))),
                "extract_dir": zip_for(bits, version)[:-4]}
            for bits in zips},
        "bin": "netabide.exe",
        # scripts/publish writes the version it published last there.
        "checkver": {"url": f"{DOWNLOADS}/latest",
                     "regex": r"^([\d.]+)$"},
        "autoupdate": {
            "architecture": {
                f"{bits}bit": {
                    "url": f"{DOWNLOADS}/$version/"
                           f"{zip_for(bits, '$version')}",
                    "extract_dir": zip_for(bits, "$version")[:-4]}
                for bits in zips},
            "hash": {"url": "$baseurl/SHA256SUMS"}},
    }
    with open(path, "w") as f:
        json.dump(manifest, f, indent=4)
        f.write("\n")

def make(r):
    date = datetime.datetime.fromtimestamp(
        int(r.epoch), datetime.timezone.utc).strftime("%Y-%m-%d")
    winget(r.version, r.out, date)
    scoop(r.version, r.out)
