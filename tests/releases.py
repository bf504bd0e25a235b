"""What the release's checks share: their keys and certificates, the
release they read, committed copies of the tree, and the release's files
(MSI tables, ELF headers, image files, schemas)."""

import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import warnings

from release import description, repos
from release.formats import oci
from harness import MACHINES as ALL_MACHINES
from harness import SOURCE, VERSION, publisher, readme_block, run


def release_tool(source, module, *args):
    """The command that runs the module release.MODULE of the tree source
    (a part of the release a check runs on its own) with args."""
    return ["env", f"PYTHONPATH={source}", sys.executable, "-P", "-m",
            f"release.{module}", *args]


def msi_table(msi, table):
    """The rows of an MSI's table, as msiinfo exports them."""
    rows = run(["msiinfo", "export", msi, table], text=True,
               check=True).stdout.splitlines()[3:]
    return [row.split("\t") for row in rows]


def elf_facts(data):
    """(machine, whether it asks for a program interpreter) of the ELF
    executable whose bytes are data, of either byte order."""
    assert data[:4] == b"\x7fELF", "not an ELF file"
    is64 = data[4] == 2
    order = "big" if data[5] == 2 else "little"

    def field(at64, at32, size):
        at = at64 if is64 else at32
        return int.from_bytes(data[at:at + size], order)
    machine = field(18, 18, 2)
    phoff = field(32, 28, 8 if is64 else 4)
    phentsize = field(54, 42, 2)
    phnum = field(56, 44, 2)
    types = [int.from_bytes(data[phoff + i * phentsize:
                                 phoff + i * phentsize + 4], order)
             for i in range(phnum)]
    return machine, 3 in types  # PT_INTERP


def image_files(content, index, platform):
    """The files of the image for platform ("linux/arm/v7", say), name to
    bytes, from the OCI image index (a dict) and content(digest), which
    gives the bytes of a blob: from an OCI archive or a content store."""
    os_, arch, *variant = platform.split("/")
    manifest = next(
        m for m in index["manifests"]
        if (m["platform"]["os"], m["platform"]["architecture"],
            m["platform"].get("variant")) ==
        (os_, arch, variant[0] if variant else None))
    files = {}
    for layer in json.loads(content(manifest["digest"]))["layers"]:
        # Compressed or not, as the registry or the archive holds it.
        with tarfile.open(fileobj=io.BytesIO(content(layer["digest"]))) as tar:
            for member in tar.getmembers():
                if member.isfile():
                    files[member.name] = tar.extractfile(member).read()
    return files


RELEASE_KEY = "release-test@netabide.invalid"


def throw_away_key(tmp, made=None, name=RELEASE_KEY, expires="never",
                   gnupg=None):
    """A GnuPG home in tmp with a new RSA signing key (every rpm in use
    takes RSA) without a passphrase, for name, made at the time made
    (seconds since the epoch; now unless given), expiring as gpg's
    --quick-gen-key reads expires ("30d", say); or that key added to the
    GnuPG home gnupg."""
    if gnupg is None:
        gnupg = os.path.join(tmp, "gnupg-" + name.split("@")[0])
        os.mkdir(gnupg, 0o700)
    when = [] if made is None else [f"--faked-system-time={made}!"]
    subprocess.run(["gpg", "--batch", "--passphrase", "", *when,
                    "--quick-gen-key", f"netabide test <{name}>", "rsa2048",
                    "sign", expires], env=dict(os.environ, GNUPGHOME=gnupg),
                   check=True, capture_output=True)
    return gnupg


def revoke_key(gnupg, key):
    """Revokes key in the GnuPG home gnupg with the revocation certificate
    gpg made beside it; returns its fingerprint."""
    fingerprint = key_fingerprint(gnupg, key)
    with open(os.path.join(gnupg, "openpgp-revocs.d",
                           fingerprint + ".rev")) as f:
        certificate = f.read().replace(":-----BEGIN", "-----BEGIN")
    subprocess.run(["gpg", "--batch", "--import"], input=certificate,
                   text=True, env=dict(os.environ, GNUPGHOME=gnupg),
                   check=True, capture_output=True)
    return fingerprint


def key_fingerprint(gnupg, key):
    """The fingerprint of key's primary key in the GnuPG home gnupg."""
    listed = subprocess.run(["gpg", "--batch", "--with-colons", "--list-keys",
                             key], env=dict(os.environ, GNUPGHOME=gnupg),
                            capture_output=True, text=True, check=True)
    return re.search(r"^fpr:+([0-9A-F]+):", listed.stdout, re.M)[1]


# How long release.keys' key is valid: long enough for a run, short enough
# that release.repos.* can move its clients' clock past it.
RELEASE_KEY_EXPIRES_DAYS = 30


# podman's settings for a folder of the test's, as the release's own.
podman_settings = oci.podman_settings


def documented_push(archive, ref):
    """doc/containers.md's push of a release's image: the shell command
    that pushes archive to ref (a registry's name:tag), told that a test
    registry on loopback has no TLS."""
    line = next(line for line in readme_block(
        SOURCE, "--preserve-digests").splitlines()
        if "--preserve-digests" in line)
    named = line.replace("netabide-VERSION.oci.tar", archive).replace(
        f"{publisher('image')}:VERSION", ref).replace(
        "skopeo copy", "skopeo copy --dest-tls-verify=false", 1)
    assert archive in named and ref in named, line
    return named


def short_folder(artifacts, name):
    """A folder for what the checks of the release in artifacts keep by
    name, at a short path of its own: where /run/user/UID is missing,
    GnuPG puts its sockets in each GnuPG home, whose path must stay short
    however deep the build folder lies."""
    digest = hashlib.sha256(os.path.abspath(artifacts).encode()).hexdigest()
    return f"/tmp/netabide-{name}.{digest[:12]}"


def release_keyring(artifacts):
    """The GnuPG home whose key (RELEASE_KEY) signs the release that
    release.build writes into artifacts (release.keys makes it)."""
    return short_folder(artifacts, "keys")


def release_certificate(artifacts):
    """The Authenticode certificate and its key (cert.pem, key.pem) made
    for the release in artifacts by release.keys, beside it."""
    folder = artifacts + ".authenticode"
    return os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")


def throw_away_certificate(folder, epoch):
    """A code-signing certificate and its key in folder, made for the test
    (RSA, whose signatures are the same every time), valid from a day
    before epoch."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    run(["faketime", f"@{epoch - 86400}", "openssl", "req", "-x509",
         "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "3650", "-subj", "/CN=netabide release test",
         "-addext", "extendedKeyUsage=codeSigning"], check=True)
    return cert, key


def fresh_release(artifacts):
    """Where fresh.release leaves the release it made on the fresh machine
    with release.keys' keys, the same commit as the one in artifacts: its
    files, and its repositories beside them (.repos)."""
    return artifacts + ".fresh"


def release_env(artifacts, **more):
    """The environment scripts/release signs in with release.keys' key
    and Authenticode certificate for the release in artifacts; a trial
    where the sources have changes not committed, which a release refuses
    (a developer's tree; CI's clone is clean)."""
    cert, key = release_certificate(artifacts)
    # The test's repositories hold this release alone, however many
    # releases NEWS.md holds.
    env = dict(os.environ, GNUPGHOME=release_keyring(artifacts),
               NETABIDE_SIGNING_KEY=key_fingerprint(
                   release_keyring(artifacts), RELEASE_KEY),
               NETABIDE_START_ANEW="1",
               NETABIDE_AUTHENTICODE_CERT=cert, NETABIDE_AUTHENTICODE_KEY=key,
               **more)
    source = SOURCE
    dirty = subprocess.run(["git", "-C", source, "status", "--porcelain"],
                           capture_output=True, text=True).stdout
    if dirty and "NETABIDE_TRIAL" not in more:
        print("NOTE: the sources have changes not committed: a trial")
        env["NETABIDE_TRIAL"] = "1"
    return env


def schema_errors(schema, data, store=None):
    """What the JSON schema (a dict; the schemas it refers to by name in
    store) finds wrong with data, one "path: message" each."""
    import jsonschema
    with warnings.catch_warnings():
        # Newer jsonschema would rather have a referencing.Registry, which
        # Debian 12's does not know.
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver.from_schema(schema,
                                                      store=store or {})
    validator = jsonschema.Draft7Validator(
        schema, resolver=resolver, format_checker=jsonschema.FormatChecker())
    return [f"{'/'.join(map(str, e.absolute_path))}: {e.message}"
            for e in validator.iter_errors(data)]


def release_epoch(artifacts):
    """The SOURCE_DATE_EPOCH a release was made at: its source tarball's
    times."""
    tarball = os.path.join(artifacts, description.file_name("source"))
    with tarfile.open(tarball) as tar:
        return tar.next().mtime


def committed_copy(source, dest):
    """A clone of the sources in dest, with the changes not committed in
    source's working tree (new files among them) committed there: what a
    maintainer releases from, made of the tree under test. A clone, so that
    nothing done in it reaches source's repository (a worktree's .git
    would). Returns the git command for it."""
    subprocess.run(["git", "clone", "-q", source, dest], check=True)
    git = ["git", "-C", dest, "-c", "user.name=test", "-c",
           "user.email=test@netabide.invalid"]

    def listed(*which):
        return subprocess.run(
            ["git", "-C", source, "ls-files", "-z", *which],
            capture_output=True, check=True).stdout.decode().split("\0")[:-1]
    for name in listed("--deleted"):
        os.remove(os.path.join(dest, name))
    for name in listed("--modified", "--others", "--exclude-standard"):
        if os.path.lexists(os.path.join(source, name)):
            os.makedirs(os.path.dirname(os.path.join(dest, name)),
                        exist_ok=True)
            shutil.copy2(os.path.join(source, name), os.path.join(dest, name),
                         follow_symlinks=False)
    if subprocess.run(git + ["status", "--porcelain"], capture_output=True,
                      text=True, check=True).stdout:
        subprocess.run(git + ["add", "-A"], check=True)
        subprocess.run(git + ["commit", "-q", "-m", "The tree under test"],
                       check=True)
    return git


# The release's files, by machine.
# Debian architecture: (ELF machine of its program, linked statically);
# the amd64 .deb's is dynamic, for a release made on amd64.
DEBS = {m["deb"]: (m["elf"], m["deb"] != "amd64") for m in ALL_MACHINES}


# Machine as uname -m names it (armv7l as armv7): (RPM architecture, ELF
# machine); all these programs are static.
LINUX = {m["uname"]: (m["rpm"], m["elf"]) for m in ALL_MACHINES}


# Arch Linux's machines, as uname -m names them.
ARCH_LINUX = [m["arch"] for m in ALL_MACHINES if m["arch"]]


WITH_QEMU = os.path.join(SOURCE, "scripts", "with-qemu")


# The end-to-end groups, which the tarballs' programs run.
E2E = os.path.join(SOURCE, "tests", "e2e", "e2e.py")


def artifacts(signed=True):
    """Every file a release holds but its sums, by the description (the
    keyring files, which the repositories hold, where signed)."""
    return sorted([*description.files(VERSION), *MANIFESTS, *(
        "keyring/" + os.path.basename(rel)
        for rel in repos.fetched_by_hand(VERSION) if signed)])


# The Windows package managers' manifests, in the release's manifests/.
MANIFESTS = description.manifests()


def files_of(out):
    """Every file under out, by its path there."""
    return sorted(os.path.relpath(os.path.join(top, name), out)
                  for top, _, names in os.walk(out) for name in names)


def trial(out):
    """Whether the release in out is a trial (which says so)."""
    return os.path.exists(os.path.join(out, "TRIAL-NOT-A-RELEASE"))


def on_its_machine(machine):
    """What a command for a program of machine (as uname -m names it)
    starts with: nothing here, scripts/with-qemu elsewhere."""
    return [] if machine == os.uname().machine else [WITH_QEMU]


def rpm_files(rpm, dest):
    """Unpacks the files of an RPM into dest."""
    payload = subprocess.run(["rpm2cpio", rpm], check=True,
                             capture_output=True).stdout
    subprocess.run(["cpio", "-idm", "--quiet"], input=payload, cwd=dest,
                   check=True)


FILES_UNIT = "lib/systemd/system/netabide@.service"


def files_in(root):
    """The files under root, but for rpm's and pacman's own databases."""
    found = set()
    for top, _, names in os.walk(root):
        for name in names:
            path = os.path.relpath(os.path.join(top, name), root)
            if not re.match(r"(var/lib/rpm|root/\.rpmdb|var/lib/pacman)/",
                            path):
                found.add(path)
    return found
