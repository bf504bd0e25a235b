"""Every reason not to make a release, checked before anything is built.

Each check says why in a user's words (work.fail) and what to do instead."""

import os

import subprocess
import tempfile
import time

from release import description, news, sign, trust
from release.repos import apt, keyring
from release.work import fail, missing_tools, run

def git(r, *args):
    return subprocess.run(["git", "-C", r.top, *args], capture_output=True,
                          text=True)

def check_tools(r):
    missing = missing_tools(m["triplet"] for m in description.machines()
                            if m["triplet"] != r.native_triplet)
    if missing:
        fail("this machine lacks what a release needs: " +
             ", ".join(missing) + "; install it all, as root, with "
             "scripts/install-deps --release")
    installed = run(["dpkg-query", "-W", "-f", "${Version}", "libc6-dev"],
                    capture=True).stdout.decode().strip()
    candidate = run([os.path.join(r.top, "scripts", "apt-candidate"),
                     "libc6-dev"], capture=True).stdout.decode().strip()
    if installed != candidate:
        fail(f"libc6-dev is {installed or 'not installed'}, but the archive "
             f"serves {candidate}: a release links the C library the archive "
             "serves now; as root, run scripts/install-deps --release")

def check_commit(r):
    """What is released is a commit, and the history says what it
    changes."""
    head = git(r, "rev-parse", "--verify", "-q", "HEAD")
    if head.returncode:
        fail("not a git checkout")
    r.commit = head.stdout.strip()
    changes = git(r, "status", "--porcelain").stdout
    r.changed = bool(changes)
    if changes and not r.trial:
        fail(git(r, "status", "--short").stdout + "the tree has changes that "
             "are not committed (above): commit them, or set NETABIDE_TRIAL=1 "
             "for a trial, which is no release")
    news.check(r.version)
    tagged = git(r, "rev-parse", "--verify", "-q",
                 f"refs/tags/v{r.version}^{{commit}}").stdout.strip()
    if tagged and tagged != r.commit:
        fail(f"tag v{r.version} names commit {tagged}, not HEAD ({r.commit}):"
             " a version is released from one commit only; bump the version")
    # What waits under "Unreleased" is in no package: a tagged release
    # gives it its version first.
    if not r.trial and tagged == r.commit and news.unreleased():
        fail("NEWS.md's Unreleased section holds entries, which no package "
             f"carries, and v{r.version} is tagged: give them a version of "
             "their own (the checklist's steps 1 to 3: the version, its "
             "section, a commit and its tag)")
    if not r.epoch:
        r.epoch = git(r, "log", "-1", "--format=%ct").stdout.strip()
    if int(r.epoch) > time.time() + 86400:
        when = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(int(r.epoch)))
        fail(f"the release would be dated {when} (the commit's time, or "
             "SOURCE_DATE_EPOCH), more than a day from now: clients would "
             "refuse its indexes until then; commit again with the clock "
             "right")

def check_keys(r):
    """A release is signed: without a key that signs, it is plainly a
    trial."""
    if not r.keys:
        if not r.trial:
            fail("NETABIDE_SIGNING_KEY is not set (through sudo, keep it and "
                 "the keyring: sudo --preserve-env=NETABIDE_SIGNING_KEY,"
                 "GNUPGHOME): set it, or NETABIDE_TRIAL=1 for an unsigned "
                 "trial")
        return
    r.at = sign.signing_time(r)
    r.signers = trust.fingerprints(["--homedir", r.gnupg, "--list-keys", "--",
                                    *r.keys])
    revoked = trust.fingerprints(["--show-keys", os.path.join(
        r.top, "dist", "keys", "revoked.asc")])
    for fpr in set(r.signers) & set(revoked):
        fail(f"{fpr} is revoked (dist/keys/revoked.asc): no release is "
             "signed with it")

def check_folders(r):
    """Nothing is written over: not a release, not the repositories beside
    it (but those named as the last release's, which are read first)."""
    for folder in (r.out, r.repos):
        if not os.path.isdir(folder) or not os.listdir(folder):
            continue
        if folder == r.repos and r.previous and os.path.exists(
                r.previous) and os.path.samefile(folder, r.previous):
            continue
        fail(f"{folder} holds files already (a release?); move it away, or "
             "name another folder: scripts/release OUT")
    if os.path.exists(r.work) and not os.path.exists(
            os.path.join(r.work, "steps.tsv")):
        fail(f"{r.work} is there, but no release's build folder (it has no "
             "steps.tsv); move it away, or name another OUT")

def check_previous(r):
    """The last release's users upgrade from its repositories: a release
    after the first carries them, checked, and is signed by keys their
    keyring holds."""
    previous = r.previous
    if previous and not os.path.isfile(os.path.join(
            previous, "apt", "dists", "stable", "InRelease")):
        fail(f"NETABIDE_PREVIOUS_REPOS={previous} holds no repositories (no "
             "apt/dists/stable/InRelease): name the folder the last release "
             "wrote")
    if previous and not r.keys:
        fail("NETABIDE_PREVIOUS_REPOS is set, but no repository is written "
             "without a key")
    earlier = [v for v, _ in news.releases() if v != r.version]
    if (not r.trial and not previous and earlier and
            os.environ.get("NETABIDE_START_ANEW") != "1"):
        fail(f"NEWS.md holds an earlier release ({earlier[0]}), but "
             "NETABIDE_PREVIOUS_REPOS names no repositories of it: name the "
             "last release's (its OUT.repos, or a copy of the published "
             "repos/), so that its users keep what they installed and trust; "
             "or set NETABIDE_START_ANEW=1 for repositories that hold this "
             "release alone")
    if not previous:
        return
    # Checked with the keys the project held, never with the keyring that
    # the repositories carry.
    faults, vouched = trust.verify(previous,
                                   trust.held_keyring(r, r.scratch))
    if faults:
        fail(f"the repositories in NETABIDE_PREVIOUS_REPOS={previous} are not "
             "what their signed indexes say, so nothing of them is carried "
             "forward or signed again:\n" + "\n".join(faults))
    # A stale copy (a mirror a release behind) would drop the last release.
    if earlier and not any(f"{apt.POOL}/{name}" in vouched
                           for name in (description.file_name(
                               "deb", m, earlier[0])
                               for m in description.machines())):
        fail(f"the repositories in NETABIDE_PREVIOUS_REPOS={previous} lack "
             f"the last release, {earlier[0]}, which NEWS.md lists: they are "
             "stale (an older copy?); name the last release's own")
    # Users check each signature against the key, and its subkey that
    # signs, as the keyring of the release they upgrade from holds them: a
    # machine that took one of the last WINDOW releases holds one of
    # theirs.
    rings = keyring.released(previous, vouched, r.scratch)[:WINDOW] or [
        (earlier[0] if earlier else "the last release", None)]
    for version, ring in rings:
        users = keyring_validity(ring, tempfile.mkdtemp(
            dir=r.scratch)) if ring else {}
        for key in r.keys:
            for fpr in dict.fromkeys((key, r.subkeys.get(key, key))):
                check_held(r, key, fpr, users,
                           f"the keyring that {version}'s users hold")

def check_held(r, key, fpr, users, where):
    """Refuses the key (or its subkey fpr that signs) unless the users of
    a release hold it, valid for MARGIN_DAYS more, in users (where says
    whose keyring it is)."""
    what = "key" if fpr == key else f"subkey {fpr} that signs for"
    if fpr not in users or users[fpr][1] in ("r", "e"):
        fail(f"the {what} {key} is not in {where}, or is revoked or expired "
             "there: its users would refuse what it signs. A key signs only "
             f"once each of the last {WINDOW} releases has brought it, "
             "signed by a key their users held, so that a machine that "
             "skipped one follows too: sign with what they hold "
             '(doc/releasing.md, "The key")')
    ends = users[fpr][0]
    margin = max(int(r.at), time.time()) + MARGIN_DAYS * 86400
    if ends and ends < margin:
        fail(f"the {what} {key} expires on {sign.day(ends)} in {where}, "
             f"within {MARGIN_DAYS} days of this release: those who do not "
             "upgrade by then could take no release after it; extend it and "
             f"bring the extension to them first, in {WINDOW} releases, well "
             "before it expires")

# How many releases in a row bring a key (or its extension) to users
# before it signs: a machine that takes at least one release of every
# WINDOW follows every change of key.
WINDOW = 2

# How long a key that signs must stay valid, as users hold it, after the
# release: the time they have to upgrade before it runs out.
MARGIN_DAYS = 14

def keyring_validity(path, home):
    """Each key and subkey of the keyring file at path, by fingerprint:
    (when it expires, or 0; gpg's validity letter, r revoked, e expired),
    as gpg shows them from the empty GnuPG home home."""
    listed = run(["gpg", "--homedir", home, "--batch",
                  "--with-colons", "--show-keys", path], capture=True)
    keys, last = {}, None
    for fields in (line.split(":") for line in
                   listed.stdout.decode().splitlines()):
        if fields[0] in ("pub", "sub"):
            last = (int(fields[6] or 0), fields[1])
        elif fields[0] == "fpr" and last:
            keys[fields[9]] = last
            last = None
    return keys

def check_authenticode(r):
    """Windows refuses, or warns against, a program that nobody signed,
    and winget's manifests point at these very files."""
    cert, key = r.cert, r.cert_key
    if cert and key:
        sign.check_certificate(cert, r.epoch)
        return
    if cert or key:
        fail("set both NETABIDE_AUTHENTICODE_CERT and "
             "NETABIDE_AUTHENTICODE_KEY, or neither")
    if not r.trial:
        fail("NETABIDE_AUTHENTICODE_CERT and NETABIDE_AUTHENTICODE_KEY are "
             "not set: a release signs its Windows programs and MSIs; set "
             "them, or NETABIDE_TRIAL=1 for a trial")
    r.warn("a trial without NETABIDE_AUTHENTICODE_CERT and "
           "NETABIDE_AUTHENTICODE_KEY: the Windows programs and MSIs are not "
           "signed")

def check(r):
    for each in (check_tools, check_commit, check_keys, check_previous,
                 check_folders, check_authenticode):
        each(r)

