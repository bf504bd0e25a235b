"""The container image: one FROM scratch image per platform, built by podman
with its storage and state in a folder of the release's, and an index over
them, written as an OCI archive.

podman gives the same image digests on every build at a fixed time, and on
every machine once the image has no history (which names each file it
copied by a hash that differs from machine to machine for the same bytes);
the archive's own tar carries the time of writing, so it is written again
in a fixed order with the commit's time. Each image carries its program's
bill of materials."""

import os
import shutil

from release import build, description, sbom
from release.work import run, step

# What the machine's podman needs on these hosts: runc, cgroupfs, events in
# a file, and limits the host grants; its storage, state and settings in a
# folder of the caller's (the image tests' too).
CONTAINERS_CONF = """[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
[network]
network_config_dir = "{root}/networks"
"""
STORAGE_CONF = """[storage]
driver = "vfs"
graphroot = "{root}/storage"
runroot = "{root}/run"
"""

def podman_settings(root):
    """Writes podman's settings for the folder root into it: the
    environment that names them."""
    for name, text in (("containers.conf", CONTAINERS_CONF),
                       ("storage.conf", STORAGE_CONF)):
        with open(os.path.join(root, name), "w") as f:
            f.write(text.format(root=root))
    return dict(os.environ,
                CONTAINERS_CONF=os.path.join(root, "containers.conf"),
                CONTAINERS_STORAGE_CONF=os.path.join(root, "storage.conf"),
                TMPDIR=root)

def make(r):
    pod = os.path.join(r.scratch, "podman")
    os.mkdir(pod)
    env = podman_settings(pod)
    log = os.path.join(r.work, "image.log")
    name = f"netabide:{r.version}"
    run(["podman", "manifest", "create", name], env=env)
    for m in description.machines():
        preset = build.static_preset(r, m)
        context = os.path.join(pod, preset)
        os.mkdir(context)
        shutil.copy(r.programs[m["oci"]][0], context)
        with open(os.path.join(context, "netabide.cdx.json"), "w") as f:
            f.write(sbom.document(r.version, {m["oci"]: r.programs[m["oci"]]},
                                  {}))
        step(r, f"building the {m['oci']} image", log, [
            "podman", "build", "-q", "--layers=false",
            "--identity-label=false", "--omit-history",
            "--timestamp", str(r.epoch), "--platform", m["oci"],
            "--build-arg", f"VERSION={r.version}",
            "-f", os.path.join(r.top, "dist", "Containerfile"),
            "-t", f"{name}-{preset}", context], env=env)
        step(r, f"adding the {m['oci']} image", log, [
            "podman", "manifest", "add", name,
            f"containers-storage:localhost/{name}-{preset}"], env=env)
    step(r, "writing the image archive", log, [
        "podman", "manifest", "push", "-q", "--all", name,
        f"oci-archive:{pod}/image.tar:{name}"], env=env)
    image = os.path.join(pod, "image")
    os.mkdir(image)
    run(["tar", "-x", "-f", os.path.join(pod, "image.tar"), "-C", image])
    # Imported on a Kubernetes node (ctr -n k8s.io images import), the
    # image takes the name containerd finds here: the one Kubernetes asks
    # for when a Pod names netabide:VERSION; podman load takes it too.
    ref = f'"org.opencontainers.image.ref.name":"{name}"'
    containerd = description.channel("oci")["registry_name"]
    with open(os.path.join(image, "index.json")) as f:
        index = f.read()
    assert ref in index, index
    with open(os.path.join(image, "index.json"), "w") as f:
        f.write(index.replace(ref, f'"io.containerd.image.name":'
                              f'"{containerd}:{r.version}",{ref}'))
    run(["tar", "-c", "-f", os.path.join(r.out, description.file_name("oci")),
         "-C", image, "--format=ustar", "--sort=name", f"--mtime=@{r.epoch}",
         "--owner=0", "--group=0", "--numeric-owner", "blobs", "index.json",
         "oci-layout"])
    shutil.rmtree(pod, ignore_errors=True)
