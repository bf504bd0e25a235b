"""Signing: the signing key read once, GnuPG, rpmsign, Authenticode, images.

usage: python3 -m release.sign authenticode FILE
       python3 -m release.sign image ARCHIVE IMAGE:TAG KEY TIME OUT

Every signature is made at one time (signing_time), so that the same bytes
signed again by the same RSA key give the same signature. gpg runs in a
GnuPG home at a short path of the release's own: the caller's keyring
(GNUPGHOME, or ~/.gnupg) reached through a link, so that its agent's
sockets fit and no secret key is copied anywhere."""

import atexit
import datetime
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import time

from release import description
from release.work import fail, run

CALLERS = os.environ.get("GNUPGHOME") or os.path.expanduser("~/.gnupg")

def signing_keys():
    """The keys that sign, separated by blanks while two keys sign
    together (doc/releasing.md, "The key"), each named by its full
    fingerprint: a name or an address may answer for another key too."""
    keys = (os.environ.get("NETABIDE_SIGNING_KEY") or
            description.publisher("signing_key")).split()
    for key in keys:
        if not re.fullmatch(r"[0-9A-Fa-f]{40}", key):
            fail(f"the signing key {key} is not named by its full "
                 "fingerprint: name each key by its 40 hexadecimal digits "
                 "(gpg --fingerprint shows them) in NETABIDE_SIGNING_KEY or "
                 "dist/release.toml's signing_key, so that no other key "
                 "answering to the same name signs")
    return [key.upper() for key in keys]

def home(scratch):
    """The caller's GnuPG home, by a short name in scratch; the agent that
    gpg starts for that name ends with the release (it would outlive the
    name, and answer for it no more)."""
    link = os.path.join(scratch, "g")
    if not os.path.exists(link):
        os.symlink(os.path.abspath(CALLERS), link)
        atexit.register(subprocess.run, ["gpgconf", "--homedir", link,
                                         "--kill", "all"],
                        capture_output=True)
    return link

def gpg(r, *args, **kw):
    """gpg in the caller's keyring at the signing time, signing with every
    key that signs."""
    users = [a for k in r.keys for a in ("--local-user", k)]
    return run(["gpg", "--homedir", r.gnupg, "--batch", "--yes", "--quiet",
                f"--faked-system-time={r.at}!", *users, *args], **kw)

def signing_time(r):
    """The later of SOURCE_DATE_EPOCH and the newest creation time among
    the keys' keys, since a signature cannot predate its key; refuses a key
    that cannot sign then, or now: clients check a signature against the
    key as it is when they read it."""
    at, expiry, r.subkeys = int(r.epoch), {}, {}
    for key in r.keys:
        listed = run(["gpg", "--homedir", r.gnupg, "--batch", "--with-colons",
                      "--list-secret-keys", "--", key], capture=True)
        keys = [f.split(":") for f in listed.stdout.decode().splitlines()
                if f.split(":")[0] in ("sec", "ssb")]
        created = [int(f[5]) for f in keys]
        expiry[key] = keys[0][6] if keys else ""
        if listed.returncode or not created:
            fail(f"cannot sign: no secret key {key} in {CALLERS} (as root "
                 "through sudo, keep the caller's: sudo "
                 "--preserve-env=NETABIDE_SIGNING_KEY,GNUPGHOME)")
        at = max(at, *created)
    for key in r.keys:
        for when in (at, None):
            faked = [] if when is None else [f"--faked-system-time={when}!"]
            shown = "now" if when is None else datetime.datetime.fromtimestamp(
                when, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
            tried = run(["gpg", "--homedir", r.gnupg, "--batch", "--quiet",
                         "--status-fd", "1", *faked, "--local-user", key,
                         "--detach-sign", "-o", "/dev/null"], input=b"\n",
                        capture=True)
            # The (sub)key that made it, which is the one that signs.
            made = re.findall(r"^\[GNUPG:\] SIG_CREATED .* ([0-9A-F]{40})$",
                              tried.stdout.decode(), re.M)
            if made and when is not None:
                r.subkeys[key] = made[-1]
            if tried.returncode:
                fail(f"cannot sign with {key}: {key} in {CALLERS} cannot sign "
                     f"at {shown}: " + (
                         f"the key expired on {day(int(expiry[key]))}" if
                         expiry[key] and int(expiry[key]) <= (when or time.time())
                         else tried.stderr.decode().strip()))
    return at

def day(when):
    return datetime.datetime.fromtimestamp(
        when, datetime.timezone.utc).strftime("%Y-%m-%d")

def check_certificate(cert, at):
    """Refuses an Authenticode certificate that has expired, or expires
    before the signing time: Windows takes a signature with no timestamp
    as valid only while its certificate is."""
    shown = run(["openssl", "x509", "-noout", "-enddate", "-in", cert],
                capture=True)
    if shown.returncode:
        fail(f"NETABIDE_AUTHENTICODE_CERT={cert} holds no certificate that "
             "openssl can read")
    ends = datetime.datetime.strptime(
        shown.stdout.decode().strip().split("=", 1)[1],
        "%b %d %H:%M:%S %Y %Z").replace(tzinfo=datetime.timezone.utc)
    if ends.timestamp() <= max(int(at), time.time()):
        fail(f"the Authenticode certificate {cert} expired on "
             f"{ends:%Y-%m-%d}: Windows would take nothing it signs as "
             "valid; sign with a certificate valid past the release")

def rpmsign(r, files, log):
    """Signs RPMs in place with the first key."""
    run(["rpmsign", "--addsign", "--define", f"_gpg_name {r.keys[0]}",
         "--define", "__gpg /usr/bin/gpg", "--define", f"_gpg_path {r.gnupg}",
         "--define", f"_gpg_sign_cmd_extra_args --faked-system-time={r.at}!",
         *files], log)

def signs_one(r):
    """The key ID (16 hex digits) of the (sub)key that makes the one
    signature of what takes one: the RPMs and the image."""
    return r.subkeys.get(r.keys[0], r.keys[0])[-16:].upper()

def signed_by(path):
    """The key IDs of the signatures on the RPM, or in the OpenPGP
    signature, at path."""
    if path.endswith(".rpm"):
        shown = run(["rpm", "-qp", "--qf", "%{RSAHEADER:pgpsig}", path],
                    capture=True).stdout.decode()
        return {k.upper() for k in re.findall(r"Key ID (\w+)", shown)}
    with tempfile.TemporaryDirectory(prefix="nr.") as empty:
        shown = run(["gpg", "--homedir", empty, "--batch", "--list-packets",
                     path], capture=True).stdout.decode()
    return set(re.findall(r"^:signature packet: .*keyid (\w+)", shown, re.M))

def authenticode(path, log=None):
    """Signs the Windows program or MSI at path in place: by SHA-256,
    dated SOURCE_DATE_EPOCH and naming the project and its address, so that
    the same file signed again gives the same bytes; there is no timestamp
    server to ask."""
    env = os.environ
    for name in ("NETABIDE_AUTHENTICODE_CERT", "NETABIDE_AUTHENTICODE_KEY",
                 "SOURCE_DATE_EPOCH"):
        if not env.get(name):
            fail(f"authenticode: set {name}")
    run(["osslsigncode", "sign", "-certs", env["NETABIDE_AUTHENTICODE_CERT"],
         "-key", env["NETABIDE_AUTHENTICODE_KEY"], "-h", "sha256", "-time",
         env["SOURCE_DATE_EPOCH"], "-n", "netabide", "-i",
         description.publisher("homepage"), "-in", path, "-out",
         path + ".signed"], log)
    os.replace(path + ".signed", path)

def image_digests(archive):
    """The digest of the OCI archive's image index, then its manifests'."""
    with tarfile.open(archive) as tar:
        def blob(digest):
            return json.load(tar.extractfile("blobs/" + digest.replace(
                ":", "/")))
        top, = json.load(tar.extractfile("index.json"))["manifests"]
        return [top["digest"]] + [m["digest"] for m in
                                  blob(top["digest"])["manifests"]]

def image(archive, reference, key, time, out, gnupg=None):
    """Signs the image in archive as it will be published under reference
    (REGISTRY/PATH:TAG): one signature for its index and one for each
    platform's manifest, in the form podman, CRI-O and skopeo check
    ("simple signing"), written into out as a lookaside tree,
    out/PATH@sha256=DIGEST/signature-1."""
    name, _, tag = reference.rpartition(":")
    registry, _, path = name.partition("/")
    if not tag or "/" in tag or not path or not ("." in registry or
                                                 ":" in registry):
        fail(f"the image's signatures: {reference} is not REGISTRY/PATH:TAG")
    for digest in image_digests(archive):
        claim = {"critical": {
            "type": "atomic container signature",
            "image": {"docker-manifest-digest": digest},
            "identity": {"docker-reference": reference}},
            "optional": {"creator": "netabide's scripts/sign-image",
                         "timestamp": int(time)}}
        folder = os.path.join(out, f"{path}@{digest.replace(':', '=')}")
        os.makedirs(folder, exist_ok=True)
        claim_signed(json.dumps(claim, sort_keys=True).encode(), key, time,
                     os.path.join(folder, "signature-1"), gnupg)

def claim_signed(claim, key, time, path, gnupg=None):
    """The image's signature of claim (its bytes), by key at time, written
    to path."""
    run(["gpg", *(["--homedir", gnupg] if gnupg else []), "--batch", "--yes",
         "--quiet", f"--faked-system-time={time}!", "--local-user", key,
         "--sign", "--output", path], input=claim)

def main(argv):
    if argv[:1] == ["authenticode"] and len(argv) == 2:
        authenticode(argv[1])
    elif argv[:1] == ["image"] and len(argv) == 6:
        image(*argv[1:])
    else:
        sys.exit(__doc__)

if __name__ == "__main__":
    from release.work import Refused
    try:
        main(sys.argv[1:])
    except Refused as e:
        sys.exit(str(e))
