#!/usr/bin/env python3
"""usage: compare_releases.py A B [A_REPOS B_REPOS]

Compares two releases as scripts/release writes them (the folders A and B,
and their repositories, A.repos and B.repos unless named): names
every file that only one holds, and every file whose bytes differ, going
down into packages and archives (.deb, RPM, tar, zip, gzip, zstd) to name
the member that differs. Exits 1 when anything differs."""

import gzip
import io
import os
import subprocess
import sys
import tarfile
import zipfile


def members(name, data):
    """The members of the package or archive data (by its file name), by
    name, or None where it is none of those."""
    if name.endswith(".deb"):
        found, at = {}, 8
        while at + 60 <= len(data):
            member = data[at:at + 16].decode().strip().rstrip("/")
            size = int(data[at + 48:at + 58])
            found[member] = data[at + 60:at + 60 + size]
            at += 60 + size + size % 2
        return found
    if name.endswith(".rpm"):
        return rpm_members(data)
    if name.endswith(".oci.tar"):
        return oci_members(data)
    if name.endswith((".zst",)):
        data = subprocess.run(["zstd", "-dc"], input=data, check=True,
                              capture_output=True).stdout
        name = name[:-4]
    if name.endswith((".gz", ".tgz")):
        try:
            unpacked = gzip.decompress(data)
        except OSError:
            return None
        inner = name[:-3] if name.endswith(".gz") else name[:-4] + ".tar"
        return members(inner, unpacked) or {"(gunzipped)": unpacked}
    if name.endswith((".tar", ".xz", ".db", ".files")) or ".tar" in name:
        try:
            with tarfile.open(fileobj=io.BytesIO(data)) as tar:
                return {m.name: (tar.extractfile(m).read() if m.isfile()
                                 else repr((m.type, m.linkname, m.mode,
                                            m.uid, m.gid, m.mtime)).encode())
                        + repr((m.mode, m.uid, m.gid, m.mtime)).encode()
                        for m in tar.getmembers()}
        except tarfile.TarError:
            return None
    if name.endswith(".zip"):
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            return {i.filename: z.read(i) + repr(i.date_time).encode()
                    for i in z.infolist()}
    return None


def oci_members(data):
    """An OCI layout's blobs by what they are, not by their digests (which
    differ wherever anything inside does): each platform's manifest, config
    and layers, found from index.json."""
    import json
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        blobs = {m.name: tar.extractfile(m).read() for m in tar.getmembers()
                 if m.isfile()}
    found = {"index.json": blobs["index.json"]}

    def walk(descriptor, role):
        blob = blobs["blobs/sha256/" + descriptor["digest"].split(":")[1]]
        found[role] = blob
        kind = descriptor["mediaType"]
        inner = json.loads(blob) if "manifest" in kind or "index" in kind \
            else {}
        for m in inner.get("manifests", []):
            platform = m.get("platform", {})
            walk(m, "/".join(filter(None, (platform.get("os"),
                                           platform.get("architecture"),
                                           platform.get("variant")))))
        if "config" in inner:
            walk(inner["config"], f"{role}/config")
        for n, layer in enumerate(inner.get("layers", [])):
            walk(layer, f"{role}/layer-{n}.tar.gz")
    for n, m in enumerate(json.loads(blobs["index.json"])["manifests"]):
        walk(m, f"manifest-{n}")
    return found


def rpm_members(data):
    """An RPM's header, as rpm dumps it, and its payload's files."""
    import tempfile
    with tempfile.NamedTemporaryFile(suffix=".rpm") as f:
        f.write(data)
        f.flush()
        header = subprocess.run(
            ["rpm", "-qp", "--nosignature", "--xml", f.name],
            capture_output=True).stdout
        payload = subprocess.run(["rpm2archive", "-n", "-"], stdin=open(
            f.name, "rb"), capture_output=True).stdout
    found = {"(header)": header}
    if payload:
        found.update(members("payload.tar", payload) or {})
    return found


def compare(where, a, b, differences):
    if a == b:
        return
    inner_a, inner_b = members(where, a), members(where, b)
    if inner_a is None or inner_b is None:
        differences.append(f"{where}: the bytes differ")
        return
    if inner_a == inner_b:
        differences.append(f"{where}: the same members, packed otherwise")
        return
    for name in sorted(set(inner_a) | set(inner_b)):
        if name not in inner_b:
            differences.append(f"{where}/{name}: only in A")
        elif name not in inner_a:
            differences.append(f"{where}/{name}: only in B")
        else:
            compare(f"{where}/{name}", inner_a[name], inner_b[name],
                    differences)


def files(top):
    return {os.path.relpath(os.path.join(d, n), top)
            for d, _, names in os.walk(top) for n in names}


def main():
    if len(sys.argv) not in (3, 5):
        sys.exit(__doc__)
    top_a, top_b = sys.argv[1:3]
    repos = sys.argv[3:] or [top_a + ".repos", top_b + ".repos"]
    differences = []
    for a, b in ((top_a, top_b), repos):
        if not os.path.isdir(a) and not os.path.isdir(b):
            continue
        in_a, in_b = files(a), files(b)
        for name in sorted(in_a | in_b):
            where = os.path.join(os.path.basename(a), name)
            if name not in in_b:
                differences.append(f"{where}: only in A")
            elif name not in in_a:
                differences.append(f"{where}: only in B")
            else:
                with open(os.path.join(a, name), "rb") as fa, \
                        open(os.path.join(b, name), "rb") as fb:
                    compare(where, fa.read(), fb.read(), differences)
    for line in differences:
        print(line)
    print(f"{len(differences)} differences")
    sys.exit(1 if differences else 0)


if __name__ == "__main__":
    main()
