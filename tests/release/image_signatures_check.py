#!/usr/bin/env python3
"""The release's image signatures, checked as a node that admits only
signed images checks them.

usage: image_signatures_check.py SOURCE ARTIFACTS

In network, mount and PID namespaces of the test's own: a registry
(Debian's docker-registry) on 127.0.0.1:5000, into which the release's
archive is pushed with doc/containers.md's command, and the release's
repositories (ARTIFACTS.repos, where its signatures lie) served over http
on 127.0.0.1:8080. Under a policy that requires release.build's key for
the repository, as doc/containers.md sets it up, podman pulls each of the
six platforms, and the amd64 image matches. Refused for its signature,
and pulled under a policy that accepts anything (so that the refusal is
the policy's): the image in another repository, with no signatures; the
image with signatures by another key; another image pushed under the tag.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from release import description
from harness import (cannot_run, FOUND, in_own_namespaces, missing_tool,
                     PLATFORMS, publisher, readme_block, run, run_group,
                     SOURCE, VERSION, wait_for, WAITING)
from releases import (documented_push, podman_settings, release_tool,
                      throw_away_key)

REGISTRY = "127.0.0.1:5000"
SITE = "http://127.0.0.1:8080"
ACCEPT_ANYTHING = {"default": [{"type": "insecureAcceptAnything"}]}


def up(port):
    return run(["python3", "-c", "import socket; socket.create_connection("
                f"('127.0.0.1', {port}), 1)"]).returncode == 0


class signatures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.source, cls.artifacts = cls.args
        cls.repos = cls.artifacts + ".repos"
        cls.tmp = tempfile.mkdtemp(prefix="netabide-signatures.")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.image = publisher("image")
        cls.ref = f"{REGISTRY}/netabide:{VERSION}"
        with open(os.path.join(cls.tmp, "registry.yml"), "w") as f:
            f.write("version: 0.1\nstorage:\n  filesystem:\n"
                    f"    rootdirectory: {cls.tmp}/registry\n"
                    f"http:\n  addr: {REGISTRY}\n")
        log = open(os.path.join(cls.tmp, "log"), "wb")
        cls.addClassCleanup(log.close)
        # What the site serves: a link to one of the signature trees.
        cls.site = os.path.join(cls.tmp, "site")
        os.makedirs(cls.site)
        for cmd in (["docker-registry", "serve",
                     os.path.join(cls.tmp, "registry.yml")],
                    [sys.executable, "-m", "http.server", "8080", "--bind",
                     "127.0.0.1", "--directory", cls.site]):
            proc = subprocess.Popen(cmd, stdout=log, stderr=log)
            cls.addClassCleanup(proc.wait)
            cls.addClassCleanup(proc.kill)
        assert wait_for(lambda: up(5000) and up(8080), 15), \
            "the registry or the site did not come up"
        cls.serve(os.path.join(cls.repos, "signatures"))
        # doc/containers.md's registries.d and policy.json, for a mirror
        # (the test's registry): the keys as the keyring package installs
        # them, the signatures' own name kept.
        setup = readme_block(SOURCE, "lookaside:")
        cls.documented_lookaside = re.search(
            r"^  (\S+):\n    lookaside: (\S+)$", setup, re.M).groups()
        lookaside = os.path.join(cls.tmp, "home/.config/containers/"
                                 "registries.d")
        os.makedirs(lookaside)
        with open(os.path.join(lookaside, "netabide.yaml"), "w") as f:
            f.write(f"docker:\n  {REGISTRY}/netabide:\n"
                    f"    lookaside: {SITE}/signatures\n")
        # podman's storage, settings and registries.d, all in here.
        cls.env = dict(podman_settings(cls.tmp),
                       HOME=os.path.join(cls.tmp, "home"))
        (cls.documented_name, rules), = json.loads(
            "{" + readme_block(SOURCE, '"keyPath"', "json") + "}").items()
        keyring = os.path.join(cls.tmp, "keyring")
        run(["dpkg-deb", "-x", os.path.join(
            cls.repos, "apt/pool/main/n/netabide",
            description.keyring_packages()["apt"]), keyring],
            check=True)
        cls.documented_key = rules[0]["keyPath"]
        rules[0]["keyPath"] = keyring + cls.documented_key
        rules[0]["signedIdentity"] = {"type": "remapIdentity",
                                      "prefix": f"{REGISTRY}/netabide",
                                      "signedPrefix": cls.documented_name}
        cls.policy = {"default": [{"type": "reject"}],
                      "transports": {"docker": {REGISTRY: rules}}}
        cls.push(os.path.join(cls.artifacts, description.file_name("oci")),
                 cls.ref)

    @classmethod
    def serve(cls, tree):
        link = os.path.join(cls.site, "signatures")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(tree, link)

    @classmethod
    def push(cls, archive, ref):
        """doc/containers.md's push, to the test's registry."""
        pushed = run(["sh", "-c", documented_push(archive, ref)], text=True)
        assert pushed.returncode == 0, pushed.stderr

    def pull(self, ref, policy, platform="linux/amd64"):
        """podman pull with a storage of its own, so that every pull
        fetches and checks the image again."""
        storage = tempfile.mkdtemp(dir=self.tmp)
        path = os.path.join(storage, "policy.json")
        with open(path, "w") as f:
            json.dump(policy, f)
        self.addCleanup(shutil.rmtree, storage, ignore_errors=True)
        podman = ["podman", "--root", os.path.join(storage, "root"),
                  "--runroot", os.path.join(storage, "run"),
                  "--storage-driver", "vfs"]
        pulled = run(podman + ["pull", "-q", "--tls-verify=false",
                               "--signature-policy", path,
                               "--platform", platform, ref],
                     env=self.env, text=True)
        return podman, pulled

    def test_the_documents_name_what_the_release_signs(self):
        """doc/containers.md's settings name the image the signatures are
        for, where the repositories serve them, and the keyring package's
        file."""
        self.assertEqual(self.documented_lookaside,
                         (self.image, publisher("homepage") +
                          "repos/signatures"))
        self.assertEqual(self.documented_name, self.image)
        self.assertEqual(self.documented_key,
                         "/usr/share/keyrings/netabide-archive-keyring.gpg")

    def test_each_platform_pulled_under_the_policy(self):
        for platform in PLATFORMS:
            with self.subTest(platform):
                podman, pulled = self.pull(self.ref, self.policy, platform)
                self.assertEqual(pulled.returncode, 0, pulled.stderr)
                if platform != "linux/amd64":
                    continue
                ran = run(podman + ["run", "--rm", "--network", "none",
                                    pulled.stdout.strip(), "127."],
                          env=self.env)
                self.assertEqual((ran.returncode, ran.stdout),
                                 (0, WAITING + FOUND), ran.stderr)

    def test_refused_for_its_signature(self):
        other = tempfile.mkdtemp(dir=self.tmp)
        gnupg = throw_away_key(other, name="other-test@netabide.invalid")
        archive = os.path.join(self.artifacts, description.file_name("oci"))
        forged = os.path.join(other, "signatures")
        made = run(release_tool(self.source, "sign", "image", archive,
                                f"{self.image}:{VERSION}",
                                "other-test@netabide.invalid",
                                str(int(time.time())), forged),
                   env=dict(os.environ, GNUPGHOME=gnupg), text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        run(["gpgconf", "--kill", "all"],
            env=dict(os.environ, GNUPGHOME=gnupg))
        elsewhere = f"{REGISTRY}/elsewhere/netabide:{VERSION}"
        self.push(archive, elsewhere)
        rows = [
            ("the image in another repository, no signatures", elsewhere,
             None, "no signature exists"),
            ("the image signed by another key", self.ref, forged,
             "Invalid GPG signature"),
            ("another image under the tag", self.ref, None,
             "no signature exists"),
        ]
        for what, ref, tree, why in rows:
            with self.subTest(what):
                if what.startswith("another image"):
                    self.push_another_image()
                self.serve(tree or os.path.join(self.repos, "signatures"))
                _, pulled = self.pull(ref, self.policy)
                self.assertNotEqual(pulled.returncode, 0, pulled.stdout)
                self.assertRegex(pulled.stderr, why)
                _, pulled = self.pull(ref, ACCEPT_ANYTHING)
                self.assertEqual(pulled.returncode, 0, pulled.stderr)

    def push_another_image(self):
        """An image of one file, built here, pushed under the tag."""
        folder = tempfile.mkdtemp(dir=self.tmp)
        with open(os.path.join(folder, "Containerfile"), "w") as f:
            f.write("FROM scratch\nCOPY note /note\n")
        with open(os.path.join(folder, "note"), "w") as f:
            f.write("not netabide\n")
        podman = ["podman", "--root", os.path.join(folder, "root"),
                  "--runroot", os.path.join(folder, "run"),
                  "--storage-driver", "vfs"]
        for args in (["build", "-q", "-t", "another", folder],
                     ["push", "--tls-verify=false", "another",
                      f"docker://{self.ref}"]):
            done = run(podman + args, env=self.env, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    why = missing_tool([("podman", "podman"), ("runc", "runc"),
                        ("skopeo", "skopeo"),
                        ("docker-registry", "docker-registry")])
    if not why and os.geteuid() != 0:
        why = "needs root (namespaces, podman's storage)"
    if not why and not os.path.isdir(sys.argv[2] + ".repos"):
        why = f"no repositories beside {sys.argv[2]} (an unsigned release)"
    if why:
        cannot_run(f"{why}; the image's signatures were not checked")
    # Its loopback is its own.
    in_own_namespaces(network=True)
    run_group(signatures, args=[os.path.abspath(a) for a in sys.argv[1:]])


if __name__ == "__main__":
    main()
