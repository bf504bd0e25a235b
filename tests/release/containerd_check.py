#!/usr/bin/env python3
"""The image on a Kubernetes node: pushed to a registry as
doc/containers.md says, pulled by containerd with runc, imported as
air-gapped nodes do, and run as the example init container runs.

usage: containerd_check.py ARTIFACTS

The image is ARTIFACTS' (a release's folder).

A registry (Debian's docker-registry) and a containerd of the test's own
run on 127.0.0.1 and in a folder of the test's own, with private configs;
each container gets a network namespace of the test's own. The whole test
runs in PID and mount namespaces of its own, with a fresh /run, so that
nothing is left behind, also when it is killed: no process, mount or
namespace, no folder, and /run/containerd as it was; each container's
cgroup goes with it, and one that a killed run left, with the next run.

Exits with 77, which CTest reports as skipped, when this machine cannot do
that (no root; no containerd, runc, docker-registry or skopeo); with
NETABIDE_E2E_REQUIRED set, as CI sets it, that is a failure instead.
"""

import glob
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from release import description
from harness import (cannot_run, FOUND, in_own_namespaces, missing_tool,
                     PLATFORMS, run_group, usage_text, VERSION, wait_for,
                     WAITING)
from namespaces import LOOPBACK, Namespace, VETH
from releases import documented_push, elf_facts, image_files

# Platform: the ELF machine of its program.
# What Kubernetes asks containerd for when a Pod names "netabide:VERSION"
# from Docker Hub; with a registry of one's own, its full name.
KUBERNETES_NAME = "docker.io/library/netabide:{version}"

REGISTRY_CONFIG = """version: 0.1
storage:
  filesystem:
    rootdirectory: {root}/registry
http:
  addr: 127.0.0.1:{port}
"""
# Everything of containerd's in the test's folder; no CRI (no Kubernetes
# here), and the opt plugin's folder, /opt/containerd by default, too.
CONTAINERD_CONFIG = """version = 2
root = "{root}/containerd"
state = "{root}/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "{root}/containerd.sock"
[plugins."io.containerd.internal.v1.opt"]
  path = "{root}/containerd/opt"
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Node:
    """A registry and a containerd, started in a folder of their own and
    stopped with everything they made."""

    def __init__(self):
        # In the private /run: gone with the namespaces, however they end.
        self.tmp = tempfile.TemporaryDirectory(prefix="netabide-node.",
                                               dir="/run")
        self.run_id = uuid.uuid4().hex[:12]
        remove_stale_cgroups()
        self.root = self.tmp.name
        self.port = free_port()
        self.procs = []
        self.containers = []  # their root folders, each a mount
        try:
            self.start()
        except BaseException:
            self.close()
            raise

    def start(self):
        with open(os.path.join(self.root, "registry.yml"), "w") as f:
            f.write(REGISTRY_CONFIG.format(root=self.root, port=self.port))
        with open(os.path.join(self.root, "containerd.toml"), "w") as f:
            f.write(CONTAINERD_CONFIG.format(root=self.root))
        self.log = open(os.path.join(self.root, "log"), "wb")
        self.procs.append(subprocess.Popen(
            ["docker-registry", "serve",
             os.path.join(self.root, "registry.yml")],
            stdout=self.log, stderr=subprocess.STDOUT))
        self.procs.append(subprocess.Popen(
            ["containerd", "--config",
             os.path.join(self.root, "containerd.toml")],
            stdout=self.log, stderr=subprocess.STDOUT))
        for check, what in ((self.registry_up, "the registry"),
                            (lambda: self.ctr("version", check=False)
                             .returncode == 0, "containerd")):
            if not wait_for(check, 15, interval=0.05):
                raise RuntimeError(f"{what} did not come up in 15 s")

    def registry_up(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), 0.2):
                return True
        except OSError:
            return False

    def ctr(self, *args, check=True, namespace="netabide-test", **kw):
        return subprocess.run(
            ["ctr", "--address", os.path.join(self.root, "containerd.sock"),
             "--namespace", namespace, *args],
            capture_output=True, check=check, **kw)

    def close(self):
        for rootfs in self.containers:
            self.ctr("images", "unmount", "--rm", rootfs, check=False,
                     namespace="k8s.io")
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if hasattr(self, "log"):
            self.log.close()
        self.tmp.cleanup()


# Each container's cgroup is named so; runc removes it with the container,
# but not when the test is killed: the next run removes what is left.
CGROUP_PREFIX = "netabide-test-"


def remove_stale_cgroups():
    for path in glob.glob(f"/sys/fs/cgroup/*/{CGROUP_PREFIX}*") + \
            glob.glob(f"/sys/fs/cgroup/{CGROUP_PREFIX}*"):
        try:
            os.rmdir(path)
        except OSError:
            pass  # still in use by a run going on


class node(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = Node()

    @classmethod
    def tearDownClass(cls):
        cls.node.close()

    def setUp(self):
        self.ref = f"127.0.0.1:{self.node.port}/netabide:{VERSION}"

    def push(self):
        """doc/containers.md's push, to this registry."""
        pushed = subprocess.run(
            ["sh", "-c", documented_push(self.args[0], self.ref)],
            capture_output=True)
        self.assertEqual(pushed.returncode, 0, pushed.stderr)

    def test_1_registry_holds_every_platform(self):
        self.push()
        raw = subprocess.run(
            ["skopeo", "inspect", "--raw", "--tls-verify=false",
             f"docker://{self.ref}"], capture_output=True, check=True).stdout
        index = json.loads(raw)
        platforms = sorted(
            "/".join(filter(None, (m["platform"]["os"],
                                   m["platform"]["architecture"],
                                   m["platform"].get("variant"))))
            for m in index["manifests"])
        self.assertEqual(platforms, sorted(PLATFORMS))

    def test_2_containerd_pulls_each_platform(self):
        self.push()
        for platform, machine in PLATFORMS.items():
            with self.subTest(platform):
                self.node.ctr("images", "pull", "--plain-http",
                              "--platform", platform, self.ref)
                self.assertEqual(self.program_machine(platform), machine)
        pulled = self.node.ctr("images", "pull", "--plain-http",
                               "--all-platforms", self.ref, check=False)
        self.assertEqual(pulled.returncode, 0, pulled.stderr)

    def program_machine(self, platform, namespace="netabide-test"):
        """The ELF machine of /netabide in the image for platform, read
        from the layer that containerd's content store holds."""
        index = json.loads(self.content(self.image_digest(self.ref,
                                                          namespace)))
        files = image_files(self.content, index, platform)
        self.assertIn("netabide", files, f"no /netabide in {platform}")
        return elf_facts(files["netabide"])[0]

    def image_digest(self, ref, namespace="netabide-test"):
        listed = self.node.ctr("images", "ls", namespace=namespace,
                               check=True).stdout.decode().splitlines()
        for line in listed[1:]:
            fields = line.split()
            if fields[0] == ref:
                return fields[2]
        raise AssertionError(f"no image {ref} in {listed}")

    def content(self, digest):
        return self.node.ctr("content", "get", digest).stdout

    def test_3_import_gives_the_name_kubernetes_asks_for(self):
        # As an air-gapped node takes it: into the namespace of
        # Kubernetes' containers.
        self.node.ctr("images", "import", self.args[0], namespace="k8s.io")
        name = KUBERNETES_NAME.format(version=VERSION)
        self.assertTrue(self.image_digest(name, namespace="k8s.io"))
        for platform, machine in PLATFORMS.items():
            with self.subTest(platform):
                self.ref = name
                self.assertEqual(self.program_machine(platform, "k8s.io"),
                                 machine)

    # How the example init container runs: (name, prefix or None, the
    # network's set-up, an address added 1.5 s in, status, output regex).
    RUNS = [
        ("loopback matches at once", "127", LOOPBACK, None, 0,
         re.escape(WAITING + FOUND)),
        ("no argument: usage", None, LOOPBACK, None, 1,
         re.escape(usage_text(b"netabide"))),
        ("an address added while it waits", "203.0.113.", VETH,
         "addr add 203.0.113.20/24 dev v0", 0,
         re.escape(WAITING) + b"Zz*" + re.escape(FOUND)),
    ]

    def test_4_runs_as_the_init_container_does(self):
        self.node.ctr("images", "import", self.args[0], namespace="k8s.io")
        for uid in (65534, 4242):
            for name, prefix, setup, later, status, out in self.RUNS:
                with self.subTest(name, uid=uid):
                    proc = self.start(uid, prefix, setup)
                    if later:
                        time.sleep(1.5)
                        self.assertIsNone(proc.poll(), "ended by itself")
                        self.net.ip(later)
                    stdout, stderr = proc.communicate(timeout=30)
                    self.assertEqual(proc.returncode, status, stderr)
                    self.assertRegex(stdout, b"^" + out + b"$")

    def test_5_ctr_task_kill_ends_it_with_143(self):
        self.node.ctr("images", "import", self.args[0], namespace="k8s.io")
        proc = self.start(65534, "203.0.113.", LOOPBACK)
        time.sleep(1.5)
        self.assertIsNone(proc.poll(), "ended by itself")
        t0 = time.monotonic()
        self.node.ctr("task", "kill", self.id, namespace="k8s.io")
        proc.communicate(timeout=10)
        self.assertLess(time.monotonic() - t0, 1.0)
        self.assertEqual(proc.returncode, 128 + signal.SIGTERM)

    def start(self, uid, prefix, setup):
        """Starts the imported image as the example Pod's init container
        runs: as uid, read-only, without capabilities or new privileges,
        in a network namespace of its own set up as setup says."""
        self.net = Namespace(setup)
        self.addCleanup(self.net.close)
        self.id = (f"{CGROUP_PREFIX}{self.node.run_id}-"
                   f"{len(self.node.containers)}")
        rootfs = os.path.join(self.node.root, self.id)
        os.mkdir(rootfs)
        # Kubernetes' runtime mounts the snapshot writable and has runc
        # make it read-only once the mount points are there.
        self.node.ctr("images", "mount", "--rw",
                      KUBERNETES_NAME.format(version=VERSION), rootfs,
                      namespace="k8s.io")
        self.node.containers.append(rootfs)
        # runc's container configuration, as ctr writes its default.
        config = json.loads(self.node.ctr("oci", "spec").stdout)
        process = config["process"]
        process["args"] = ["/netabide"] + ([prefix] if prefix else [])
        process["user"] = {"uid": uid, "gid": uid}
        process["capabilities"] = {kind: [] for kind in
                                   process["capabilities"]}
        process["noNewPrivileges"] = True
        config["root"] = {"path": rootfs, "readonly": True}
        config["linux"]["cgroupsPath"] = "/" + self.id
        for ns in config["linux"]["namespaces"]:
            if ns["type"] == "network":
                ns["path"] = f"/proc/{self.net.holder.pid}/ns/net"
        path = rootfs + ".json"
        with open(path, "w") as f:
            json.dump(config, f)
        return subprocess.Popen(
            ["ctr", "--address", os.path.join(self.node.root,
                                              "containerd.sock"),
             "--namespace", "k8s.io", "run", "--rm", "--config", path,
             self.id], stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def why_not():
    if os.geteuid() != 0:
        return "needs root (containerd and its mounts)"
    return missing_tool([("containerd", "containerd"), ("ctr", "containerd"),
                         ("runc", "runc"), ("skopeo", "skopeo"),
                         ("docker-registry", "docker-registry")])


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    why = why_not()
    if why:
        cannot_run(f"{why}; the containerd tests did not run")
    in_own_namespaces()
    run_group(node, args=[os.path.join(os.path.abspath(sys.argv[1]),
                                       description.file_name("oci"))])


if __name__ == "__main__":
    main()
