#!/usr/bin/env python3
"""Checks a release, as scripts/release writes it into build/artifacts/;
each format's own checks are in the check of its name (deb_check.py, ...).

usage: release_check.py packages ARTIFACTS
       release_check.py reproducible ARTIFACTS
       release_check.py keys SOURCE ARTIFACTS
       release_check.py build SOURCE ARTIFACTS
       release_check.py refusals SOURCE ARTIFACTS
       release_check.py maintainer SOURCE ARTIFACTS
       release_check.py documents SOURCE
       release_check.py windows ARTIFACTS X86_EXE X64_EXE

"packages": the folder holds the artifacts and SHA256SUMS over them, and
the notes say what NEWS.md says of this version.
"keys" makes the keys the release is signed with (release.keys), "build"
the release these check (release.build); "refusals": what scripts/release
refuses, and that it refuses before it builds, each row a test whose name
says what (the rows about the last release's repositories and keys read
release.build's). "reproducible": the same commit released on the fresh
machine (fresh.release) with the same keys gives the same bytes.
"maintainer": doc/releasing.md's key, handover and first-release steps,
run as written. "documents": what the documents say of the release is the
description's (dist/release.toml).
"windows": the zips and MSIs hold the programs the Wine tests ran, and
each MSI rebuilds to the same bytes.
"""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import uuid
import zipfile

from release import description

from harness import publisher, readme_block, run, run_group, SOURCE, VERSION
from releases import (committed_copy, fresh_release, key_fingerprint,
                      msi_table, release_certificate, release_env,
                      release_epoch, RELEASE_KEY, RELEASE_KEY_EXPIRES_DAYS,
                      release_keyring, release_tool, revoke_key,
                      throw_away_certificate, throw_away_key)
from releases import artifacts, files_of, trial


class keys(unittest.TestCase):
    """release.keys: a GnuPG key made now (after the commit, as a
    maintainer's first key is) and an Authenticode certificate, for
    release.build and fresh.release to sign the same release with; what an
    earlier run left is removed first."""

    def test_keys(self):
        source, out = self.args
        # An agent of an earlier run would answer for the keyring's path.
        run(["gpgconf", "--kill", "all"],
            env=dict(os.environ, GNUPGHOME=release_keyring(out)))
        for old in (out, out + ".work", out + ".repos", release_keyring(out),
                    os.path.dirname(release_certificate(out)[0]),
                    fresh_release(out), fresh_release(out) + ".repos"):
            shutil.rmtree(old, ignore_errors=True)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        os.mkdir(release_keyring(out), 0o700)
        throw_away_key(None, expires=f"{RELEASE_KEY_EXPIRES_DAYS}d",
                       gnupg=release_keyring(out))
        folder = os.path.dirname(release_certificate(out)[0])
        os.mkdir(folder)
        epoch = run(["git", "-C", source, "log", "-1", "--format=%ct"],
                    check=True, text=True).stdout.strip()
        throw_away_certificate(folder, int(epoch))


class build(unittest.TestCase):
    """release.build: scripts/release into ARTIFACTS, signed by
    release.keys' key; a trial where the sources have changes not
    committed."""

    def test_release(self):
        source, out = self.args
        env = release_env(out)
        try:
            made = run([os.path.join(source, "scripts", "release"), out],
                       env=env, text=True)
        finally:
            run(["gpgconf", "--kill", "all"], env=env)
        self.assertEqual(made.returncode, 0, made.stdout[-3000:] +
                         made.stderr[-3000:])


class packages(unittest.TestCase):
    def test_folder_holds_the_artifacts_and_their_sums(self):
        out = self.args[0]
        marker = ["TRIAL-NOT-A-RELEASE"] if trial(out) else []
        self.assertEqual(files_of(out), sorted(
            artifacts() + marker + ["SHA256SUMS", "SHA256SUMS.asc"]))
        with open(os.path.join(out, "SHA256SUMS")) as f:
            listed = sorted(line.split()[1] for line in f)
        self.assertEqual(listed, sorted(artifacts() + marker))
        check = run(["sha256sum", "--check", "--strict", "SHA256SUMS"],
                    cwd=out, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        verified = run(["gpg", "--verify", "SHA256SUMS.asc", "SHA256SUMS"],
                       cwd=out, text=True,
                       env=dict(os.environ, GNUPGHOME=release_keyring(out)))
        self.assertIn("Good signature", verified.stderr)

    def test_notes_say_what_news_says_of_this_version(self):
        out = self.args[0]
        with open(os.path.join(out, description.file_name("notes"))) as f:
            notes = f.read()
        with open(os.path.join(SOURCE, "NEWS.md")) as f:
            section = re.search(rf"^## {re.escape(VERSION)} \((.*?)\)\n(.*?)"
                                r"(?=^## |\Z)", f.read(), re.M | re.S)
        self.assertIsNotNone(section)
        self.assertIn(f"# netabide {VERSION} ({section[1]})\n", notes)
        self.assertIn(section[2].strip(), notes)
        self.assertEqual(notes.startswith("TRIAL BUILD"), trial(out))


# Windows machine: (its zip's name, the MSI's template, the attributes of
# its components: 256 is a 64-bit component).
WINDOWS = {"x86": ("win32", "Intel;1033", "0"),
           "x64": ("win64", "x64;1033", "256")}


def signed(path):
    """Whether the Windows program or MSI at path has an Authenticode
    signature."""
    with tempfile.TemporaryDirectory() as tmp:
        return run(["osslsigncode", "extract-signature", "-in", path, "-out",
                    os.path.join(tmp, "signature")]).returncode == 0


def unsigned(program):
    """The bytes of a Windows program with its Authenticode signature, if
    it has one, taken off: those of the program as it was built."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "program.exe")
        with open(path, "wb") as f:
            f.write(program)
        if not signed(path):
            return program
        run(["osslsigncode", "remove-signature", "-in", path, "-out",
             path + ".unsigned"], check=True)
        with open(path + ".unsigned", "rb") as f:
            return f.read()


class windows(unittest.TestCase):
    """The zips and the MSIs: each holds the very program the Wine tests
    ran (arguments: ARTIFACTS X86_EXE X64_EXE), and each MSI is for its
    machine, with its fixed codes and the folder on the system PATH."""

    def test_zips_and_msis_hold_the_tested_programs(self):
        """Once their Authenticode signature is taken off, where the
        release signed them."""
        tested = dict(zip(WINDOWS, self.args[1:]))
        for machine, (zip_name, _, _) in WINDOWS.items():
            with open(tested[machine], "rb") as f:
                program = f.read()
            with self.subTest(machine):
                with zipfile.ZipFile(os.path.join(
                        self.args[0],
                        description.file_name("zip", zip=zip_name))) as z:
                    self.assertEqual(unsigned(z.read(
                        description.file_name("zip", zip=zip_name)[:-len(".zip")] + "/netabide.exe")),
                        program)
                with tempfile.TemporaryDirectory() as tmp:
                    run(["msiextract", "-C", tmp, self.msi(machine)],
                        check=True)
                    found = {name: os.path.join(top, name)
                             for top, _, names in os.walk(tmp)
                             for name in names}
                    self.assertEqual(sorted(found), ["LICENSE.txt",
                                                     "README.txt",
                                                     "netabide.exe"])
                    with open(found["netabide.exe"], "rb") as f:
                        self.assertEqual(unsigned(f.read()), program)

    def test_each_msi_for_its_machine_with_its_codes(self):
        upgrades = {w["msi"]: w["upgrade_code"]
                    for w in description.windows()}
        for machine, (_, template, attributes) in WINDOWS.items():
            with self.subTest(machine):
                msi = self.msi(machine)
                summary = run(["msiinfo", "suminfo", msi], text=True,
                              check=True).stdout
                upgrade = uuid.UUID(upgrades[machine])
                package = uuid.uuid5(upgrade, f"package {VERSION}")
                product = uuid.uuid5(upgrade, f"product {VERSION}")
                self.assertIn(f"Template: {template}\n", summary)
                self.assertIn(f"Revision number (UUID): "
                              f"{{{str(package).upper()}}}\n", summary)
                properties = dict(msi_table(msi, "Property"))
                self.assertEqual(
                    (properties["ProductCode"], properties["UpgradeCode"],
                     properties["ProductVersion"], properties["ALLUSERS"]),
                    (f"{{{str(product).upper()}}}",
                     f"{{{str(upgrade).upper()}}}", VERSION, "1"))
                self.assertEqual({row[0]: row[3] for row in
                                  msi_table(msi, "Component")},
                                 {"Program": attributes,
                                  "Documents": attributes})
                self.assertEqual(msi_table(msi, "Environment"),
                                 [["Path", "=-*PATH", "[~];[INSTALLDIR]",
                                   "Program"]])
                sequence = {row[0]: row[2] for row in
                            msi_table(msi, "InstallExecuteSequence")}
                self.assertEqual((sequence["RemoveEnvironmentStrings"],
                                  sequence["WriteEnvironmentStrings"]),
                                 ("3300", "5200"))

    def test_each_msi_rebuilds_to_the_same_bytes(self):
        # As a second release would build it: from the same files, at the
        # same commit's time, signed with the same certificate if the
        # release was.
        source = SOURCE
        epoch = str(release_epoch(self.args[0]))
        for machine in WINDOWS:
            with self.subTest(machine), \
                    tempfile.TemporaryDirectory() as tmp:
                files = os.path.join(tmp, "files")
                run(["msiextract", "-C", files, self.msi(machine)],
                    check=True)
                for top, _, names in list(os.walk(files)):
                    for name in names:
                        os.replace(os.path.join(top, name),
                                   os.path.join(files, name))
                again = os.path.join(tmp, "again.msi")
                run(release_tool(source, "formats.msi", VERSION, machine,
                                 files, again), check=True,
                    env=dict(os.environ, SOURCE_DATE_EPOCH=epoch))
                if signed(self.msi(machine)):
                    cert, key = release_certificate(self.args[0])
                    run(release_tool(source, "sign", "authenticode",
                                     again), check=True, env=dict(
                             os.environ, SOURCE_DATE_EPOCH=epoch,
                             NETABIDE_AUTHENTICODE_CERT=cert,
                             NETABIDE_AUTHENTICODE_KEY=key))
                with open(again, "rb") as a, open(self.msi(machine),
                                                  "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def msi(self, machine):
        return os.path.join(self.args[0], description.file_name("msi", msi=machine))


def readme_signing_key(text):
    """The fingerprint on README's "signing key:" line, None where it says
    there is none yet."""
    line = re.search(r"^signing key: (.*)$", text, re.M)[1]
    return None if line.startswith("(none yet") else line


# What Authenticode signs: the programs in the zips, and the MSIs.
class refusals(unittest.TestCase):
    """scripts/release refuses, before it builds anything and saying why,
    what would make a release that is not one: each row from a committed
    copy of SOURCE, changed as the row says; the rows about the last
    release's repositories name release.build's (ARTIFACTS.repos), or a
    copy of them changed as the row says."""

    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="netabide-refusals.")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        self.tmp = tmp
        self.copy = os.path.join(tmp, "netabide")
        self.git = committed_copy(self.args[0], self.copy)
        self.gnupg = throw_away_key(tmp)
        self.addCleanup(run, ["gpgconf", "--kill", "all"],
                        env=dict(os.environ, GNUPGHOME=self.gnupg))
        self.out = os.path.join(tmp, "out")

    def refused(self, why, key=RELEASE_KEY, as_given=False, **env):
        """Refused for why, with key (its fingerprint in self.gnupg where
        it is an address, unless as_given; no key where None) and env."""
        if key and "@" in key and not as_given:
            key = key_fingerprint(self.gnupg, key)
        env = dict(os.environ, GNUPGHOME=self.gnupg, **env)
        env.pop("NETABIDE_TRIAL", None)
        if key:
            env["NETABIDE_SIGNING_KEY"] = key
        else:
            env.pop("NETABIDE_SIGNING_KEY", None)
        work = self.out + ".work"
        before = os.listdir(work) if os.path.isdir(work) else None
        # A refusal comes within seconds; a release that goes on to
        # install and build is ended, with all it started.
        release = subprocess.Popen(
            [os.path.join(self.copy, "scripts", "release"), self.out],
            env=env, text=True, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        try:
            out, err = release.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(release.pid, signal.SIGKILL)
            release.communicate()
            self.fail(f"not refused within 60 s (wanted: {why})")
        self.assertNotEqual(release.returncode, 0, out)
        self.assertRegex(err, why)
        # Refused at once: nothing built, nothing installed first.
        self.assertEqual(os.listdir(work) if os.path.isdir(work) else None,
                         before, err)
        self.assertNotIn("Reading package lists", out + err)

    def set_version(self, version):
        cmake = os.path.join(self.copy, "CMakeLists.txt")
        with open(cmake) as f:
            text = f.read()
        with open(cmake, "w") as f:
            f.write(text.replace(f"VERSION {VERSION} ", f"VERSION {version} ",
                                 1))

    def with_releases(self, *sections):
        """The copy at the version of the first of sections ((version,
        date), newest first), which NEWS.md lists above its own: a
        commit."""
        self.set_version(sections[0][0])
        news = os.path.join(self.copy, "NEWS.md")
        with open(news) as f:
            text = f.read()
        with open(news, "w") as f:
            f.write(text.replace("\n## ", "".join(
                f"\n## {v} ({d})\n\n- A release.\n" for v, d in sections) +
                "\n## ", 1))
        run(self.git + ["commit", "-q", "-a", "-m", sections[0][0]],
            check=True)

    def test_changes_not_committed(self):
        with open(os.path.join(self.copy, "README.md"), "a") as f:
            f.write("changed\n")
        self.refused(r"changes that are not committed.*NETABIDE_TRIAL=1")

    def test_a_version_without_its_history(self):
        self.set_version("9.9.9")
        run(self.git + ["commit", "-q", "-a", "-m", "9.9.9"], check=True)
        self.refused(r'no section for 9\.9\.9.*"## 9\.9\.9 \(YYYY-MM-DD\)"')

    def test_a_tag_of_another_commit(self):
        run(self.git + ["commit", "-q", "--allow-empty", "-m", "later"],
            check=True)
        run(self.git + ["tag", f"v{VERSION}", "HEAD~1"], check=True)
        self.refused(rf"tag v{re.escape(VERSION)} names commit [0-9a-f]{{40}}, "
                     "not HEAD")

    def test_a_tagged_release_with_unreleased_entries(self):
        run(self.git + ["tag", f"v{VERSION}"], check=True)
        self.refused(r"NEWS\.md's Unreleased section holds entries")

    def test_no_key(self):
        self.refused(r"NETABIDE_SIGNING_KEY is not set.*NETABIDE_TRIAL=1",
                     key=None)

    def test_a_key_the_keyring_lacks(self):
        self.refused(r"no secret key 0{40}", key="0" * 40)

    def test_a_key_named_otherwise_than_by_its_fingerprint(self):
        """An address that two keys answer to, and a short key ID: each
        refused, though the keyring holds a key for it."""
        run(["gpg", "--batch", "--yes", "--passphrase", "", "--quick-gen-key",
             f"netabide test <{RELEASE_KEY}>", "rsa2048", "sign", "never"],
            env=dict(os.environ, GNUPGHOME=self.gnupg), check=True)
        for name in ("release-test@netabide.invalid",
                     key_fingerprint(self.gnupg, RELEASE_KEY)[-16:]):
            with self.subTest(name):
                self.refused(rf"the signing key {re.escape(name)} is not "
                             "named by its full fingerprint", key=name,
                             as_given=True)

    def test_an_out_that_holds_a_release(self):
        os.makedirs(self.out)
        with open(os.path.join(self.out, "SHA256SUMS"), "w") as f:
            f.write("0" * 64 + "  netabide_0.0.1_amd64.deb\n")
        self.refused(r"holds files already")
        with open(os.path.join(self.out, "SHA256SUMS")) as f:
            self.assertIn("netabide_0.0.1_amd64.deb", f.read())

    def test_a_machine_without_a_tool(self):
        """Every program but wixl on PATH: the release names it, and the
        command that installs what a release needs."""
        path = os.path.join(self.tmp, "bin")
        os.mkdir(path)
        for folder in ("/usr/local/bin", "/usr/bin", "/bin"):
            for name in os.listdir(folder):
                if name != "wixl" and not os.path.lexists(
                        os.path.join(path, name)):
                    os.symlink(os.path.join(folder, name),
                               os.path.join(path, name))
        self.refused(r"lacks what a release needs: wixl \(wixl\); install "
                     r"it all, as root, with scripts/install-deps --release",
                     PATH=path)

    def test_a_work_folder_no_release_made(self):
        """OUT.work is there, but holds no steps.tsv: not emptied."""
        os.makedirs(self.out + ".work")
        with open(os.path.join(self.out + ".work", "notes.txt"), "w") as f:
            f.write("mine\n")
        self.refused(r"\.work is there, but no release's build folder",
                     **self.authenticode())
        self.assertTrue(os.path.isfile(os.path.join(self.out + ".work",
                                                    "notes.txt")))

    def test_a_c_library_older_than_the_archives(self):
        """dpkg says the machine's libc6-dev is older than apt's
        candidate: the release is not built from it."""
        path = os.path.join(self.tmp, "bin")
        os.mkdir(path)
        with open(os.path.join(path, "dpkg-query"), "w") as f:
            f.write("#!/bin/sh\necho 2.0-1\n")
        os.chmod(os.path.join(path, "dpkg-query"), 0o755)
        self.refused(r"libc6-dev is 2\.0-1, but the archive serves .*"
                     r"scripts/install-deps --release",
                     PATH=path + ":" + os.environ["PATH"])

    def test_a_tree_whose_history_holds_several_releases(self):
        """NEWS.md with two earlier releases, as the tests' environment
        makes a release (its repositories hold it alone): not refused for
        its history, but at the last check, for the OUT that holds a
        file."""
        news = os.path.join(self.copy, "NEWS.md")
        with open(news) as f:
            text = f.read()
        with open(news, "w") as f:
            f.write(text + "\n## 0.0.2 (2026-01-02)\n\n- Earlier.\n"
                    "\n## 0.0.1 (2026-01-01)\n\n- First.\n")
        run(self.git + ["commit", "-q", "-a", "-m", "history"], check=True)
        os.makedirs(self.out)
        open(os.path.join(self.out, "SHA256SUMS"), "w").close()
        self.refused(r"holds files already", NETABIDE_START_ANEW=release_env(
            self.args[1])["NETABIDE_START_ANEW"])
        self.refused(r"NEWS\.md holds an earlier release")

    def test_repositories_beside_out_not_named_as_the_last(self):
        os.makedirs(os.path.join(self.out + ".repos", "apt"))
        self.refused(r"\.repos holds files already")

    def authenticode(self):
        """The environment of release.build's Authenticode certificate."""
        cert, key = release_certificate(self.args[1])
        return {"NETABIDE_AUTHENTICODE_CERT": cert,
                "NETABIDE_AUTHENTICODE_KEY": key}

    def test_no_authenticode_for_a_release(self):
        self.refused(r"NETABIDE_AUTHENTICODE_CERT and "
                     r"NETABIDE_AUTHENTICODE_KEY are not set: a release "
                     r"signs its Windows programs")

    def test_a_commit_dated_in_the_future(self):
        later = int(time.time()) + 3 * 86400
        run(self.git + ["commit", "-q", "--allow-empty", "-m", "later"],
            check=True, env=dict(os.environ,
                                 GIT_COMMITTER_DATE=f"@{later} +0000"))
        self.refused(r"would be dated .*, more than a day from now")

    def test_an_expired_authenticode_certificate(self):
        """A certificate that expired a day after it was made, long
        before the commit: refused, saying when it expired."""
        folder = os.path.join(self.tmp, "expired")
        os.mkdir(folder)
        cert, key = (os.path.join(folder, n) for n in ("cert.pem", "key.pem"))
        run(["faketime", "2020-01-01 00:00:00", "openssl", "req", "-x509",
             "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
             "-days", "1", "-subj", "/CN=netabide release test"], check=True)
        self.refused(r"the Authenticode certificate .* expired on 2020-01-02",
                     NETABIDE_AUTHENTICODE_CERT=cert,
                     NETABIDE_AUTHENTICODE_KEY=key)

    def test_a_release_after_the_first_without_the_last_repositories(self):
        self.with_releases(("9.9.9", "2027-01-01"))
        self.refused(r"NEWS\.md holds an earlier release \(\S+\), but "
                     r"NETABIDE_PREVIOUS_REPOS names no repositories of it.*"
                     r"NETABIDE_START_ANEW=1", **self.authenticode())

    def test_a_key_the_last_releases_users_do_not_hold(self):
        """release.keys' key signed the last release, and the tree trusts
        it; another key, which its keyring does not hold, would sign this
        one."""
        fingerprint = key_fingerprint(self.gnupg, RELEASE_KEY)
        with open(os.path.join(self.copy, "dist", "keys", "trusted.asc"),
                  "ab") as f:
            f.write(run(["gpg", "--batch", "--armor", "--export", RELEASE_KEY],
                        env=dict(os.environ, GNUPGHOME=release_keyring(
                            self.args[1])), check=True).stdout)
        run(self.git + ["commit", "-q", "-a", "-m", "trusted"], check=True)
        self.refused(rf"the key {fingerprint} is not in the keyring that "
                     rf"{re.escape(VERSION)}'s users hold",
                     NETABIDE_PREVIOUS_REPOS=self.args[1] + ".repos",
                     **self.authenticode())

    def test_a_key_expired_or_revoked_since_the_commit(self):
        """A key that could sign at the commit's time, but not now."""
        day = 86400
        now = int(time.time())
        run(self.git + ["commit", "-q", "--allow-empty", "-m", "earlier"],
            check=True, env=dict(os.environ,
                                 GIT_COMMITTER_DATE=f"@{now - 10 * day} +0000",
                                 GIT_AUTHOR_DATE=f"@{now - 10 * day} +0000"))
        expired = throw_away_key(self.tmp, made=now - 11 * day,
                                 name="expired@netabide.invalid",
                                 expires="5d")
        self.addCleanup(run, ["gpgconf", "--kill", "all"],
                        env=dict(os.environ, GNUPGHOME=expired))
        self.gnupg = expired
        with self.subTest("expired"):
            named = key_fingerprint(expired, "expired@netabide.invalid")
            self.refused(rf"{named} .* cannot sign at now: the key expired "
                         r"on \d{4}-\d\d-\d\d", key="expired@netabide.invalid")
        revoked = throw_away_key(self.tmp, made=now - 11 * day,
                                 name="revoked@netabide.invalid")
        self.addCleanup(run, ["gpgconf", "--kill", "all"],
                        env=dict(os.environ, GNUPGHOME=revoked))
        fingerprint = revoke_key(revoked, "revoked@netabide.invalid")
        self.gnupg = revoked
        with self.subTest("revoked"):
            self.refused(rf"{fingerprint} .* cannot sign at",
                         key="revoked@netabide.invalid")

    def test_a_key_the_tree_lists_as_revoked(self):
        fingerprint = key_fingerprint(self.gnupg, RELEASE_KEY)
        public = run(["gpg", "--batch", "--armor", "--export", RELEASE_KEY],
                     env=dict(os.environ, GNUPGHOME=self.gnupg), check=True,
                     text=True).stdout
        with open(os.path.join(self.copy, "dist", "keys", "revoked.asc"),
                  "a") as f:
            f.write(public)
        run(self.git + ["commit", "-q", "-a", "-m", "revoked"], check=True)
        self.refused(rf"{fingerprint} is revoked \(dist/keys/revoked\.asc\)")

    def last_releases_key(self, name="gnupg-release"):
        """release.keys' key, which signed the last release (release.build)
        and whose users hold it: a copy (in tmp/name), so that the
        refusals' agent is not the release tests' one."""
        self.gnupg = os.path.join(self.tmp, name)
        shutil.copytree(release_keyring(self.args[1]), self.gnupg,
                        ignore=shutil.ignore_patterns("S.*"))
        self.addCleanup(run, ["gpgconf", "--kill", "all"],
                        env=dict(os.environ, GNUPGHOME=self.gnupg))

    def last_repositories(self):
        """A fresh copy of the last release's repositories."""
        copy = os.path.join(self.tmp, "changed")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(self.args[1] + ".repos", copy)
        return copy

    def test_previous_repositories_that_carry_what_no_index_names(self):
        """Slipped into a copy of the last release's repositories: a file
        no signed index names, a link to a secret, indexes signed with a
        SHA-1 digest, and indexes signed by a stranger whose key replaces
        their keyring beside the one users hold. Each is refused by name:
        nothing of them is carried forward or signed again."""
        self.last_releases_key()
        secret = os.path.join(self.tmp, "signing-key.asc")
        with open(secret, "w") as f:
            f.write("-----BEGIN PGP PRIVATE KEY BLOCK-----\n")
        stranger = throw_away_key(self.tmp, name="stranger@netabide.invalid")
        self.addCleanup(run, ["gpgconf", "--kill", "all"],
                        env=dict(os.environ, GNUPGHOME=stranger))
        foreign = "apt/pool/main/n/netabide/netabide_9.9.9_amd64.deb"
        link = "rpm/netabide-9.9.9-1.x86_64.rpm"
        dists = "apt/dists/stable"

        def sign(copy, home, key, *options):
            run(["gpg", "--batch", "--yes", *options, "--local-user", key,
                 "--clearsign", "-o", f"{copy}/{dists}/InRelease",
                 f"{copy}/{dists}/Release"], check=True,
                env=dict(os.environ, GNUPGHOME=home))

        def keyring(copy):
            keys = b"".join(run(["gpg", "--batch", "--export", key],
                                env=dict(os.environ, GNUPGHOME=home),
                                check=True).stdout for home, key in (
                                    (self.gnupg, RELEASE_KEY),
                                    (stranger, "stranger@netabide.invalid")))
            with open(f"{copy}/netabide-archive-keyring.gpg", "wb") as f:
                f.write(keys)
        rows = [
            ("a file no index names", lambda copy: open(
                f"{copy}/{foreign}", "wb").write(b"foreign"),
             re.escape(foreign) + ": named by no signed index"),
            ("a link to a secret", lambda copy: os.symlink(
                secret, f"{copy}/{link}"),
             re.escape(link) + ": a symbolic link"),
            ("a SHA-1 signature", lambda copy: sign(
                copy, self.gnupg, RELEASE_KEY, "--digest-algo", "SHA1"),
             f"{dists}/InRelease: signed with a digest weaker than SHA-256"),
            ("a stranger's key and signature", lambda copy: (
                keyring(copy), sign(copy, stranger,
                                    "stranger@netabide.invalid")),
             f"{dists}/InRelease: does not verify .*: a signature it cannot "
             "check"),
        ]
        for what, change, why in rows:
            with self.subTest(what):
                copy = self.last_repositories()
                change(copy)
                self.refused(r"not what their signed indexes say.*\n(.*\n)*"
                             + why, NETABIDE_PREVIOUS_REPOS=copy,
                             **self.authenticode())

    def test_previous_repositories_signed_by_a_key_expired_or_revoked(self):
        """The last release's InRelease signed again, while it could sign,
        by a key the tree trusts: one that has expired since, and one
        revoked since (its revocation in trusted.asc). Each refused, saying
        which."""
        self.last_releases_key()
        day, now = 86400, int(time.time())
        dists = "apt/dists/stable"
        keys = os.path.join(self.copy, "dist", "keys", "trusted.asc")
        expired = throw_away_key(self.tmp, made=now - 11 * day,
                                 name="lapsed@netabide.invalid", expires="5d")
        revoked = throw_away_key(self.tmp, made=now - 11 * day,
                                 name="gone@netabide.invalid")
        for home in (expired, revoked):
            self.addCleanup(run, ["gpgconf", "--kill", "all"],
                            env=dict(os.environ, GNUPGHOME=home))
        copies = {}
        for what, home, key in (
                ("expired", expired, "lapsed@netabide.invalid"),
                ("revoked", revoked, "gone@netabide.invalid")):
            copies[what] = copy = os.path.join(self.tmp, what + "-repos")
            shutil.copytree(self.args[1] + ".repos", copy)
            run(["gpg", "--batch", "--yes",
                 f"--faked-system-time={now - 10 * day}!",
                 "--local-user", key, "--clearsign", "-o",
                 f"{copy}/{dists}/InRelease", f"{copy}/{dists}/Release"],
                check=True, env=dict(os.environ, GNUPGHOME=home))
        revoke_key(revoked, "gone@netabide.invalid")
        with open(keys, "ab") as f:
            for home in (expired, revoked):
                f.write(run(["gpg", "--batch", "--armor", "--export"],
                            env=dict(os.environ, GNUPGHOME=home),
                            check=True).stdout)
        run(self.git + ["commit", "-q", "-a", "-m", "trusted"], check=True)
        for what, why in (("expired", "a signature by an expired key"),
                          ("revoked", "a signature by a revoked key")):
            with self.subTest(what):
                self.refused(r"not what their signed indexes say.*\n(.*\n)*"
                             + f"{dists}/InRelease: does not verify .*{why}",
                             NETABIDE_PREVIOUS_REPOS=copies[what],
                             **self.authenticode())

    def test_previous_repositories_with_a_package_changed(self):
        """A copy of the last release's repositories with one package
        changed, of each kind: nothing of them is carried forward or signed
        again, and the refusal names the file."""
        self.last_releases_key()
        for path in ("apt/pool/main/n/netabide/" + description.file_name("deb", deb="arm64"),
                     "rpm/" + description.file_name("rpm", rpm="s390x"),
                     "arch/aarch64/" + description.file_name("arch", arch="aarch64")):
            with self.subTest(path):
                copy = self.last_repositories()
                with open(os.path.join(copy, path), "ab") as f:
                    f.write(b"EVIL")
                self.refused(r"not what their signed indexes say.*\n.*" +
                             re.escape(path) + ": not the file its signed "
                             "index names", NETABIDE_PREVIOUS_REPOS=copy,
                             **self.authenticode())

    def test_a_key_as_the_last_releases_users_hold_it(self):
        """release.keys' key, which the last release's users hold: with a
        new signing subkey, which their keyring lacks; and held by them
        with an expiry a few days off (as if extended since, in the
        maintainer's keyring alone). Each refused."""
        self.last_releases_key()
        key = key_fingerprint(self.gnupg, RELEASE_KEY)

        def gpg(*args, home=None):
            return run(["gpg", "--batch", "--yes", "--passphrase", "", *args],
                       env=dict(os.environ, GNUPGHOME=home or self.gnupg),
                       check=True).stdout
        with self.subTest("a new subkey"):
            gpg("--quick-add-key", key, "rsa2048", "sign", "1y")
            self.refused(r"the subkey [0-9A-F]{40} that signs for "
                         rf"{key} is not in the keyring that "
                         rf"{re.escape(VERSION)}'s users hold",
                         NETABIDE_PREVIOUS_REPOS=self.last_repositories(),
                         **self.authenticode())
        with self.subTest("expiring soon as its users hold it"):
            # The last release's repositories, made again by a key that
            # expires in 5 days, which its keyring package brings.
            self.last_releases_key("gnupg-soon")
            gpg("--quick-set-expire", key, "5d")
            soon = os.path.join(self.tmp, "soon-repos")
            run(release_tool(self.copy, "repos", self.args[1], soon),
                check=True, env=dict(
                    os.environ, GNUPGHOME=self.gnupg,
                    NETABIDE_SIGNING_KEY=key, NETABIDE_PREVIOUS_REPOS="",
                    SOURCE_DATE_EPOCH=str(release_epoch(self.args[1]))))
            self.last_releases_key("gnupg-release-again")
            self.refused(rf"the key {key} expires on \d{{4}}-\d\d-\d\d in "
                         rf"the keyring that {re.escape(VERSION)}'s users "
                         "hold", NETABIDE_PREVIOUS_REPOS=soon,
                         **self.authenticode())

    def test_previous_repositories_a_release_behind(self):
        """NEWS.md lists 9.9.9, released after the last repositories'
        0.1.0, but the copy named holds 0.1.0 alone: stale."""
        self.with_releases(("9.9.10", "2027-01-02"), ("9.9.9", "2027-01-01"))
        self.last_releases_key()
        self.refused(r"lack the last release, 9\.9\.9, which NEWS\.md lists",
                     NETABIDE_PREVIOUS_REPOS=self.last_repositories(),
                     **self.authenticode())

    def test_previous_repositories_that_are_none(self):
        empty = os.path.join(self.tmp, "empty")
        unrelated = os.path.join(self.tmp, "unrelated")
        os.makedirs(empty)
        os.makedirs(os.path.join(unrelated, "apt"))
        for name, folder in (("empty", empty), ("unrelated", unrelated),
                             ("missing", os.path.join(self.tmp, "nowhere"))):
            with self.subTest(name):
                self.refused(r"NETABIDE_PREVIOUS_REPOS=.* holds no "
                             "repositories", NETABIDE_PREVIOUS_REPOS=folder)


class documents(unittest.TestCase):
    """What the documents say of the release is what dist/release.toml
    says: doc/install.md's table names every file a release makes, and
    every address of the project's that a document or example names is
    the description's homepage or image; and README.md keeps within the
    length doc/hacking.md gives it."""

    def test_install_md_names_every_file(self):
        with open(os.path.join(SOURCE, "doc", "install.md")) as f:
            named = re.findall(r"^\| `([^`]+)` \|", f.read(), re.M)
        self.assertEqual(sorted(n for n in named if not n.startswith(
            ("SHA256SUMS", "manifests/", "keyring/"))),
            sorted(description.files("VERSION")))

    def test_readme_keeps_to_its_length(self):
        with open(os.path.join(SOURCE, "doc", "hacking.md")) as f:
            limit = int(re.search(r"`README\.md`: the user's page, at most "
                                  r"(\d+) lines", f.read())[1])
        with open(os.path.join(SOURCE, "README.md")) as f:
            self.assertLessEqual(len(f.read().splitlines()), limit)

    def test_readme_names_the_signing_key(self):
        """The fingerprint README gives to check the keys by is the
        description's signing_key, or says there is none yet."""
        with open(os.path.join(self.args[0], "README.md")) as f:
            self.assertEqual(readme_signing_key(f.read()),
                             description.publisher("signing_key") or None)

    def test_every_address_is_the_descriptions(self):
        home, image = publisher("homepage"), publisher("image")
        host = urllib.parse.urlparse(home).hostname
        paths = ["README.md", *glob.glob(os.path.join(SOURCE, "doc", "*")),
                 *glob.glob(os.path.join(SOURCE, "examples", "*"))]
        found = 0
        for path in paths:
            with open(os.path.join(SOURCE, path)) as f:
                text = f.read()
            for named in re.findall(rf"[\w.:/-]*{re.escape(host)}\S*", text):
                with self.subTest(path=path, named=named):
                    self.assertTrue(named.removeprefix("docker://")
                                    .startswith((home, image)), named)
                found += 1
        self.assertGreater(found, 0)


class maintainer(unittest.TestCase):
    """doc/releasing.md's steps for a maintainer, run as written in a
    committed copy of SOURCE: the key made and recorded; handed over to
    the next maintainer, who signs with it; and the first release, which
    passes every check before it builds (its OUT holds a file, which the
    last check refuses)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="netabide-maintainer.")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.copy = os.path.join(self.tmp, "netabide")
        committed_copy(self.args[0], self.copy)
        self.home = os.path.join(self.tmp, "gnupg")
        os.mkdir(self.home, 0o700)
        self.addCleanup(run, ["gpgconf", "--kill", "all"],
                        env=dict(os.environ, GNUPGHOME=self.home))

    def block(self, marker, env, cwd=None, **names):
        """The shell block of the documents that holds marker, its names
        replaced, run as written."""
        text = readme_block(SOURCE, marker)
        for name, value in names.items():
            text = text.replace(name, value)
        who = {f"GIT_{r}_{f}": v for r in ("AUTHOR", "COMMITTER")
               for f, v in (("NAME", "a maintainer"),
                            ("EMAIL", "maintainer@netabide.invalid"))}
        env = {k: v for k, v in dict(os.environ, **who, **env).items()
               if not k.startswith("NETABIDE_") or k in env}
        return run(["bash", "-e", "-c", text], cwd=cwd or self.copy,
                   env=env, text=True)

    def test_key_handover_and_first_release(self):
        made = self.block("--quick-gen-key", {"GNUPGHOME": self.home},
                          **{"<MAIL>": "<maintainer@netabide.invalid>"})
        self.assertEqual(made.returncode, 0, made.stderr)
        key = key_fingerprint(self.home, "maintainer@netabide.invalid")
        shown = run(["git", "-C", self.copy, "show", "HEAD:dist/release.toml"],
                    text=True).stdout
        self.assertIn(f'\nsigning_key = "{key}"\n', shown)
        self.assertEqual(readme_signing_key(run(
            ["git", "-C", self.copy, "show", "HEAD:README.md"],
            text=True).stdout), key)
        # The next maintainer's own key, which can take encrypted mail.
        theirs = os.path.join(self.tmp, "theirs")
        os.mkdir(theirs, 0o700)
        run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key",
             "next <next@netabide.invalid>", "default", "default", "never"],
            env=dict(os.environ, GNUPGHOME=theirs), check=True)
        self.addCleanup(run, ["gpgconf", "--kill", "all"],
                        env=dict(os.environ, GNUPGHOME=theirs))
        their_key = key_fingerprint(theirs, "next@netabide.invalid")
        with open(os.path.join(self.tmp, "theirs.asc"), "w") as f:
            f.write(run(["gpg", "--armor", "--export", their_key], text=True,
                        env=dict(os.environ, GNUPGHOME=theirs)).stdout)
        mine = {"GNUPGHOME": self.home, "FINGERPRINT": key}
        handed = self.block("--export-secret-keys", mine, self.tmp,
                            **{"THEIRS.asc": "theirs.asc",
                               "THEIRS": their_key})
        self.assertEqual(handed.returncode, 0, handed.stderr)
        taken = self.block("--decrypt netabide-key.asc.gpg",
                           {"GNUPGHOME": theirs, "FINGERPRINT": key}, self.tmp)
        self.assertEqual(taken.returncode, 0, taken.stderr)
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        open(os.path.join(out, "SHA256SUMS"), "w").close()
        cert, cert_key = release_certificate(self.args[1])
        first = self.block("NETABIDE_START_ANEW=1", mine, **{
            "/root/.gnupg": self.home, "/secure/netabide-cert.pem": cert,
            "/secure/netabide-key.pem": cert_key,
            "../releases/0.1.0": out})
        self.assertRegex(first.stderr, "^release: .*holds files already")
        self.assertNotIn("Reading package lists", first.stdout + first.stderr)


SIGNED = [description.file_name(f, w) for f in ("zip", "msi")
          for w in description.windows()]


class reproducible(unittest.TestCase):
    """The same commit released on the fresh machine (fresh.release), in
    another folder and root, by doc/releasing.md's trial command with
    release.keys' keys and Authenticode certificate, as release.build
    signs: the same
    bytes as release.build's, every file and the repositories, but for
    what says it is a trial; a GnuPG signature gpg accepts, and Authenticode
    signatures that osslsigncode accepts with the test's certificate as the
    trusted root, and refuses once one byte is changed."""

    def test_the_fresh_machines_release_gives_the_same_bytes(self):
        out, = self.args
        fresh = fresh_release(out)
        if trial(out):
            with open(os.path.join(out, "TRIAL-NOT-A-RELEASE")) as f:
                if "changes not committed" in f.read():
                    self.skipTest("release.build released changes not "
                                  "committed; the fresh machine, the last "
                                  "commit")
        with open(os.path.join(fresh, "SHA256SUMS")) as f:
            again = f.read()
        env = dict(os.environ, GNUPGHOME=release_keyring(out))
        try:
            verified = run(["gpg", "--verify", "SHA256SUMS.asc",
                            "SHA256SUMS"], cwd=fresh, env=env, text=True)
        finally:
            run(["gpgconf", "--kill", "all"], env=env)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertIn("Good signature", verified.stderr)
        repos = run(["diff", "-r", out + ".repos", fresh + ".repos"],
                    text=True)
        self.assertEqual(repos.returncode, 0, repos.stdout[-2000:])
        cert, key = release_certificate(out)
        with tempfile.TemporaryDirectory(prefix="netabide-release.") as tmp:
            self.check_authenticode(fresh, cert, tmp)
            # Signing is reproducible too: the same file signed twice at
            # the same time gives the same bytes.
            twice = [os.path.join(tmp, f"twice{i}.msi") for i in (1, 2)]
            for path in twice:
                run(["osslsigncode", "sign", "-certs", cert, "-key", key,
                     "-h", "sha256", "-time", str(release_epoch(out)),
                     "-in", os.path.join(out, SIGNED[3]), "-out", path],
                    check=True)
            with open(twice[0], "rb") as a, open(twice[1], "rb") as b:
                self.assertEqual(a.read(), b.read())
        with open(os.path.join(out, "SHA256SUMS")) as f:
            first = f.read()
        trials = ["TRIAL-NOT-A-RELEASE", description.file_name("notes")]

        def kept(sums):
            return [line for line in sums.splitlines()
                    if line.split()[1] not in trials]
        self.assertEqual(kept(again), kept(first))

        def names(sums):
            return [line.split()[1] for line in sums.splitlines()
                    if line.split()[1] != trials[0]]
        self.assertEqual(names(again), names(first))

    def check_authenticode(self, made_out, cert, tmp):
        signed = []
        for name in SIGNED:
            path = os.path.join(made_out, name)
            if name.endswith(".zip"):
                with zipfile.ZipFile(path) as z:
                    inner, = [n for n in z.namelist() if n.endswith(".exe")]
                    path = os.path.join(tmp, name + ".exe")
                    with open(path, "wb") as f:
                        f.write(z.read(inner))
            signed.append((name, path))
        for name, path in signed:
            with self.subTest(name):
                verify = run(["osslsigncode", "verify", "-CAfile", cert,
                              "-in", path], text=True)
                self.assertEqual(verify.returncode, 0,
                                 verify.stdout + verify.stderr)
                # One byte changed, past the headers, in what is signed.
                changed = path + ".changed"
                with open(path, "rb") as f:
                    data = bytearray(f.read())
                data[len(data) // 3] ^= 0xff
                with open(changed, "wb") as f:
                    f.write(data)
                verify = run(["osslsigncode", "verify", "-CAfile", cert,
                              "-in", changed], text=True)
                self.assertNotEqual(verify.returncode, 0, verify.stdout)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    run_group(globals()[sys.argv[1]], args=sys.argv[2:])


if __name__ == "__main__":
    main()
