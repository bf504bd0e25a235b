#!/usr/bin/env python3
"""The container image archive of a release, loaded and run as a user would.

usage: image_check.py ARTIFACTS EXAMPLE

ARTIFACTS is the release's folder (build/artifacts) with its image, EXAMPLE the Kubernetes
Pod in examples/init-container.yaml. podman keeps its storage, state and
configuration in a temporary folder of this run, and every container runs
with a network namespace of its own (--network none), where the test adds
documentation-range addresses on a veth pair; nothing else is touched.

Exits with 77, which CTest reports as skipped, when this machine has no
podman or cannot make network namespaces; with NETABIDE_E2E_REQUIRED set, as
CI sets it, that is a failure instead.
"""

import errno
import glob
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

from release import description
from harness import (cannot_run, FOUND, PLATFORMS, publisher, run_group,
                     usage_text, VERSION, wait_for, WAITING)
from namespaces import namespaces_work
from releases import elf_facts, podman_settings

# The name the archive gives the image, for containerd and podman alike:
# the one a Pod that says "netabide:VERSION" asks for.
IMAGE = f"docker.io/library/netabide:{VERSION}"
VETH = ("link add v0 type veth peer name v1\nlink set v1 up\n"
        "link set v0 up\naddr add 203.0.113.20/24 dev v0\n")
class archive(unittest.TestCase):
    """The archive as a registry would take it: an index of one image a
    platform, each with one layer holding the static program and its bill
    of materials alone."""

    def test_one_image_per_platform_with_the_program_alone(self):
        with tarfile.open(self.args[0]) as tar:
            blobs = {m.name: tar.extractfile(m).read()
                     for m in tar.getmembers() if m.isfile()}
        self.assertEqual(json.loads(blobs["oci-layout"]),
                         {"imageLayoutVersion": "1.0.0"})

        def blob(descriptor):
            return blobs["blobs/" + descriptor["digest"].replace(":", "/")]

        top = json.loads(blobs["index.json"])["manifests"]
        self.assertEqual(len(top), 1)
        self.assertEqual(top[0]["annotations"],
                         {"org.opencontainers.image.ref.name":
                          f"netabide:{VERSION}",
                          "io.containerd.image.name": IMAGE})
        found = {}
        for entry in json.loads(blob(top[0]))["manifests"]:
            p = entry["platform"]
            platform = "/".join(filter(None, (p["os"], p["architecture"],
                                              p.get("variant"))))
            manifest = json.loads(blob(entry))
            config = json.loads(blob(manifest["config"]))
            self.assertEqual("/".join(filter(None, (
                config["os"], config["architecture"],
                config.get("variant")))), platform)
            self.assertEqual(config["config"]["Entrypoint"], ["/netabide"])
            self.assertNotIn("Cmd", config["config"])
            self.assertEqual(config["config"]["User"], "65534:65534")
            self.assertEqual(len(manifest["layers"]), 1)
            with tarfile.open(fileobj=io.BytesIO(
                    blob(manifest["layers"][0]))) as layer:
                members = {m.name: m for m in layer.getmembers()}
                self.assertEqual(sorted(members),
                                 ["netabide", "netabide.cdx.json"])
                program = members["netabide"]
                self.assertEqual((program.mode & 0o7777, program.uid),
                                 (0o755, 0))
                found[platform] = elf_facts(
                    layer.extractfile(program).read())
        # Each program for its platform, and static: no loader to ask for.
        self.assertEqual(found, {p: (m, False) for p, m in PLATFORMS.items()})


class Podman:
    """podman with its storage, state and configuration in a folder of its
    own, which close() removes with everything podman made there."""

    def __init__(self):
        # podman makes its cgroups under libpod_parent at the root of each
        # hierarchy and leaves them there: close() removes those it made.
        self.cgroups = [
            os.path.join(hierarchy, "libpod_parent") for hierarchy in
            glob.glob("/sys/fs/cgroup/*/") + ["/sys/fs/cgroup/"]
            if not os.path.exists(os.path.join(hierarchy, "libpod_parent"))]
        self.tmp = tempfile.TemporaryDirectory(prefix="netabide-podman.")
        self.env = podman_settings(self.tmp.name)

    def __call__(self, *args, check=True, timeout=60):
        done = subprocess.run(["podman", *args], capture_output=True,
                              env=self.env, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"podman {args}: {done.stderr.decode()}")
        return done

    def start(self, *args):
        return subprocess.Popen(["podman", *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=self.env)

    def pid(self, name, seconds=30):
        """The host PID of a running container's first process, asked of
        podman ps, which takes no lock that a waiting podman holds."""
        def running():
            out = self("ps", "--format", "{{.Names}} {{.Pid}}").stdout
            for line in out.decode().splitlines():
                got, pid = line.split()
                if re.fullmatch(name, got) and pid != "0":
                    return int(pid)
            return None
        pid = wait_for(running, seconds, 0.2)
        if pid is None:
            raise AssertionError(f"no running container {name}")
        return pid

    def close(self):
        self("pod", "rm", "--all", "--force", check=False)
        self("rm", "--all", "--force", "--time", "0", check=False)
        self("rmi", "--all", "--force", check=False)
        self.tmp.cleanup()
        # Those of another test run's podman, going on at the same time,
        # are busy still: that run's close removes them.
        for path in self.cgroups:
            for top, dirs, _ in os.walk(path, topdown=False):
                for d in dirs + [""]:
                    try:
                        os.rmdir(os.path.join(top, d))
                    except OSError as e:
                        if e.errno not in (errno.EBUSY, errno.ENOTEMPTY,
                                           errno.ENOENT):
                            raise


def kill_if_running(proc):
    """A failed check must not leave podman waiting for ever."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def add_address(pid):
    """A running veth with 203.0.113.20 in the network namespace of pid."""
    subprocess.run(["nsenter", "-t", str(pid), "-n", "ip", "-batch", "-"],
                   input=VETH.encode(), check=True)


class image(unittest.TestCase):
    """The amd64 image, loaded from the archive and run by podman."""

    @classmethod
    def setUpClass(cls):
        cls.podman = Podman()
        try:
            loaded = cls.podman("load", "--input",
                                cls.args[0]).stdout.decode()
            if f"Loaded image: {IMAGE}" not in loaded:
                raise AssertionError(loaded)
        except BaseException:
            cls.podman.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.podman.close()

    def run_image(self, *args, options=()):
        done = self.podman("run", "--rm", "--network", "none", *options,
                           IMAGE, *args, check=False)
        return done.stdout, done.stderr, done.returncode

    def test_match_at_once_and_usage(self):
        cases = [
            ("loopback matches", ["127"], (), WAITING + FOUND, 0),
            ("as another user", ["127"], ("--user", "12345:12345"),
             WAITING + FOUND, 0),
            ("as root", ["127"], ("--user", "0:0"), WAITING + FOUND, 0),
            ("no argument", [], (), usage_text(b"netabide"), 1),
        ]
        for name, args, options, out, status in cases:
            with self.subTest(name):
                self.assertEqual(self.run_image(*args, options=options),
                                 (out, b"", status))

    def test_waits_until_the_address_comes(self):
        name = "netabide-waits"
        proc = self.podman.start("run", "--rm", "--name", name, "--network",
                                 "none", IMAGE, "203.0.113.")
        try:
            pid = self.podman.pid(name)
            time.sleep(2)
            self.assertIsNone(proc.poll(), "ended before the address came")
            add_address(pid)
            out, err = proc.communicate(timeout=30)
        finally:
            kill_if_running(proc)
        self.assertRegex(out, re.escape(WAITING) + b"Zz*" + re.escape(FOUND))
        self.assertEqual(proc.returncode, 0, err)

    def test_stop_ends_it_at_once_with_143(self):
        name = "netabide-stopped"
        self.podman("run", "--detach", "--name", name, "--network", "none",
                    IMAGE, "203.0.113.")
        self.podman.pid(name)
        time.sleep(2)
        t0 = time.monotonic()
        self.podman("stop", "--time", "10", name)
        took = time.monotonic() - t0
        state = self.podman("inspect", "--format", "{{.State.ExitCode}}",
                            name).stdout.strip()
        logs = self.podman("logs", name).stdout
        self.podman("rm", name)
        # Not podman's SIGKILL after 10 s, which would give 137.
        self.assertEqual(state, b"143")
        self.assertLess(took, 3.0)
        self.assertEqual(logs, b"")

    def test_init_container_holds_the_app_back(self):
        """The Kubernetes example under podman kube play, which runs init
        containers before the others. Its images are swapped for the
        loaded one, whose program stands in for the app too (it matches
        loopback and exits), and its prefix for a documentation range.
        podman 4.3 restarts an init container that has succeeded when the
        Pod's restartPolicy is Always (Kubernetes does not), so the Pod
        here says Never."""
        with open(self.args[1]) as f:
            pod = f.read()
        self.assertIn("initContainers:", pod)
        pod = pod.replace('args: ["10.20."]', 'args: ["203.0.113."]')
        pod = re.sub(rf"image: {re.escape(publisher('image'))}:\S+",
                     f"image: {IMAGE}", pod)
        pod = re.sub(r"image: registry\.example\.com/office-app:\S+",
                     f'image: {IMAGE}\n      args: ["127"]', pod)
        pod = pod.replace("\nspec:\n", "\nspec:\n  restartPolicy: Never\n")
        self.assertNotRegex(pod, r"(?m)^[^#]*registry\.example\.com")
        path = os.path.join(self.podman.tmp.name, "pod.yaml")
        with open(path, "w") as f:
            f.write(pod)
        play = self.podman.start("kube", "play", "--network", "none", path)
        try:
            infra = self.podman.pid(r".*-infra")
            self.podman.pid("office-app-wait-for-office-network")
            time.sleep(2)
            states = self.podman("ps", "--all", "--format",
                                 "{{.Names}} {{.State}}").stdout.decode()
            # The init container waits, and the app has not started.
            self.assertRegex(states,
                             r"(?m)^office-app-wait-for-office-network Up ")
            self.assertIn("office-app-app Created", states)
            self.assertIsNone(play.poll(), "kube play ended without the "
                              "address")
            added = time.time()
            add_address(infra)
            out, err = play.communicate(timeout=60)
        finally:
            kill_if_running(play)
        self.assertEqual(play.returncode, 0, err)
        app = self.podman("inspect", "--format",
                          "{{.State.ExitCode}} {{.State.StartedAt.Unix}}",
                          "office-app-app").stdout.split()
        # The app ran, and only after the address came.
        self.assertEqual(app[0], b"0")
        self.assertGreaterEqual(int(app[1]), int(added))
        self.assertEqual(self.podman("logs", "office-app-app").stdout,
                         WAITING + FOUND)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    why = None
    if not shutil.which("podman"):
        why = "no podman (Debian packages podman, runc, catatonit)"
    elif not namespaces_work():
        why = "cannot make a network namespace (podman needs root here)"
    if why:
        cannot_run(f"{why}; the image was not run")
    run_group(archive, image,
              args=[os.path.join(os.path.abspath(sys.argv[1]),
                                 description.file_name("oci")),
                    os.path.abspath(sys.argv[2])])


if __name__ == "__main__":
    main()
