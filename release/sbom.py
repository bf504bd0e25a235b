"""The software bill of materials: CycloneDX 1.5, of the release's artifacts
and of each program in them.

Each artifact with its SHA-256 and the programs it holds, and each program:
its file (its SHA-256) and the Debian packages its link took code from,
read from the linker's map (archives a member was taken from, start files)
and, for each file, from dpkg's database or, for a C library from
scripts/libc-root, from the FILES and PACKAGES lists beside it. Nothing in
it is written by hand, and nothing depends on when or where it is made:
the serial number is derived from the content."""

import functools
import hashlib
import json
import os
import re
import subprocess
import urllib.parse
import uuid

from release.work import fail, sha256

# CPE vendor and product by Debian source package and package (the cross
# compilers' C library is built by cross-toolchain-base); the version is the
# upstream part of the package's own.
CPE = [
    (r"^glibc$", r"", "gnu:glibc"),
    (r"^cross-toolchain-base(-ports)?$", r"^libc6", "gnu:glibc"),
    (r"^gcc-[0-9.]+(-cross(-ports)?)?$|^gcc-mingw-w64$", r"", "gnu:gcc"),
    (r"^mingw-w64$", r"", "mingw-w64:mingw-w64"),
]

def linked_files(map_path):
    """The library archives a member was taken from, and the object files
    loaded from the system, as the linker's map names them."""
    files = set()
    with open(map_path) as f:
        lines = f.read().splitlines()
    taking = False
    for line in lines:
        if line.startswith("Archive member included"):
            taking = True
            continue
        if taking and line and not line[0].isspace():
            archive = re.match(r"(/[^(]+)\(", line)
            if archive:
                files.add(os.path.normpath(archive.group(1)))
            elif not line.startswith("/"):
                taking = False
        load = re.match(r"LOAD (/\S+\.o)$", line)
        if load:
            files.add(os.path.normpath(load.group(1)))
    return sorted(files)

def upstream(version):
    version = version.split(":", 1)[-1]
    return version.rsplit("-", 1)[0] if "-" in version else version

@functools.lru_cache(maxsize=None)  # dpkg takes a second to answer
def dpkg_owner(path):
    """(package, version, architecture, source) of an installed file."""
    candidates = [path]
    # Merged /usr: dpkg may know the file by its other name.
    if path.startswith("/usr/"):
        candidates.append(path[4:])
    else:
        candidates.append("/usr" + path)
    for name in candidates:
        found = subprocess.run(["dpkg", "-S", name], capture_output=True,
                               text=True)
        if found.returncode == 0:
            package = found.stdout.split(": ", 1)[0].split(", ")[0]
            shown = subprocess.run(
                ["dpkg-query", "-W", "-f",
                 "${Package} ${Version} ${Architecture} ${source:Package}",
                 package], capture_output=True, text=True, check=True)
            return tuple(shown.stdout.split())
    fail(f"sbom: no Debian package holds {path}")

def libc_root_owner(path):
    """The same, for a file of a C library from scripts/libc-root."""
    root = path
    while root != "/":
        root = os.path.dirname(root)
        if os.path.exists(os.path.join(root, "FILES")):
            break
    else:
        return None
    inside = "/" + os.path.relpath(path, root)
    with open(os.path.join(root, "FILES")) as f:
        owners = dict(line.rsplit(" ", 1) for line in f.read().splitlines())
    package = owners[inside]
    with open(os.path.join(root, "PACKAGES")) as f:
        for line in f:
            name, version, arch = line.split()
            if name == package:
                return name, version, arch, "glibc"
    fail(f"sbom: {root}/PACKAGES does not name {package}")

def package_component(owner, distro):
    name, version, arch, source = owner
    purl = "pkg:deb/debian/{}@{}?arch={}&distro={}".format(
        name, urllib.parse.quote(version, safe=""), arch, distro)
    component = {"type": "library", "bom-ref": purl, "name": name,
                 "version": version, "purl": purl}
    for from_source, package, product in CPE:
        if re.search(from_source, source) and re.search(package, name):
            component["cpe"] = "cpe:2.3:a:{}:{}:*:*:*:*:*:*:*".format(
                product, upstream(version))
    component["properties"] = [
        {"name": "netabide:debian-source-package", "value": source}]
    return component

def os_release():
    fields = {}
    with open("/etc/os-release") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            fields[key] = value.strip('"')
    return fields["ID"], fields["VERSION_ID"]

def document(version, programs, artifacts):
    """The bill of materials, as text: programs maps a platform's name to
    its program and linker map, artifacts a file to the platforms whose
    programs it holds."""
    os_id, os_version = os_release()
    distro = f"{os_id}-{os_version}"
    system = {"type": "operating-system", "bom-ref": f"os:{distro}",
              "name": os_id, "version": os_version}
    components, dependencies, libraries = [], [], {}
    for path, names in artifacts.items():
        ref = "artifact:" + os.path.basename(path)
        components.append({
            "type": "file", "bom-ref": ref, "name": os.path.basename(path),
            "hashes": [{"alg": "SHA-256", "content": sha256(path)}]})
        dependencies.append({"ref": ref, "dependsOn": sorted(
            "program:" + n for n in names)})
    for name, (program, link_map) in programs.items():
        ref = "program:" + name
        used = set()
        for path in linked_files(link_map):
            if not path.startswith(("/usr/", "/lib", "/var/")):
                continue  # the program's own objects
            owner = libc_root_owner(path) or dpkg_owner(path)
            component = package_component(owner, distro)
            libraries[component["bom-ref"]] = component
            used.add(component["bom-ref"])
        components.append({
            "type": "application", "bom-ref": ref, "name": "netabide",
            "version": version, "description": f"netabide for {name}",
            "hashes": [{"alg": "SHA-256", "content": sha256(program)}],
            "properties": [{"name": "netabide:platform", "value": name}]})
        dependencies.append({"ref": ref, "dependsOn": sorted(used)})
    components += [libraries[ref] for ref in sorted(libraries)]
    components.append(system)
    for ref in sorted(libraries):
        dependencies.append({"ref": ref, "dependsOn": [system["bom-ref"]]})
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "version": 1,
        "metadata": {
            "component": {
                "type": "application", "bom-ref": "netabide",
                "name": "netabide", "version": version,
                "purl": f"pkg:generic/netabide@{version}"},
            "properties": [{"name": "netabide:built-on",
                            "value": distro}]},
        "components": components,
        "dependencies": dependencies,
    }
    text = json.dumps(bom, indent=2, sort_keys=True)
    # A serial number of the content, so that the same release gives the
    # same document.
    serial = uuid.uuid5(uuid.NAMESPACE_URL, "netabide-sbom:" + hashlib.sha256(
        text.encode()).hexdigest())
    bom["serialNumber"] = f"urn:uuid:{serial}"
    return json.dumps(bom, indent=2, sort_keys=True) + "\n"
