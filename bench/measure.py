#!/usr/bin/env python3
"""Measures what waiting with netabide costs, side by side with the shell
loop a user would write instead and with a program that only sleeps.

usage: measure.py BUILD_DIR RESULTS_FILE MACHINE_NETNS_INODE

bench/run starts this inside a private network namespace (unshare -n) and
names the inode of the machine's own, where this refuses to run. Addresses are loopback ones, on lo.

CPU is read with wait4, which counts a process and the children it reaped
(the shell loop's ip, grep and sleep), never wall time. Steady CPU per poll
is the difference between a long and a short run of the same program, so
that start-up cancels out, divided by the seconds between them (one poll a
second). Every figure is the median of several runs.
"""

import datetime
import json
import os
import platform
import signal
import statistics
import subprocess
import sys
import time

SHORT, LONG = 2.0, 22.0  # seconds; steady cost is LONG minus SHORT
REPEATS = 5
START_RUNS = 60
# Addresses in the namespace, 127.0.0.1 first, the rest on lo too.
LEVELS = (1, 1000, 10001)
SHELL_LOOP = ("until ip -4 -o addr show up | "
              "grep -q ' inet 203\\.0\\.113\\.99/'; do sleep 1; done")
ONE_SHOT = (["ip", "-4", "-o", "addr", "show", "up"],
            ["grep", "-q", " inet 127\\."])


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    build, results, machine_ns = sys.argv[1:]
    if os.stat("/proc/self/ns/net").st_ino == int(machine_ns):
        sys.exit("measure.py: run it through bench/run, in a namespace of "
                 "its own")
    ip("link set lo up")
    tool = os.path.join(build, "netabide")
    dynamic = os.path.join(build, "netabide_dynamic")
    waiting = {
        "netabide": [tool, "203.0.113.99"],
        "netabide, linked dynamically": [dynamic, "203.0.113.99"],
        "shell loop": ["sh", "-c", SHELL_LOOP],
        "sleep only (floor)": [os.path.join(build, "bench", "sleep_floor")],
    }
    if not os.path.exists(dynamic):
        del waiting["netabide, linked dynamically"]
    poll_bench = os.path.join(build, "bench", "poll_bench")

    r = {"levels": {}}
    print("start-to-exit on an immediate match ...", flush=True)
    r["start"] = start_to_exit({"netabide 127": [[tool, "127"]],
                                "ip | grep, once": list(ONE_SHOT),
                                "true (floor)": [["true"]]})
    print("peak resident memory while waiting ...", flush=True)
    r["rss"] = peak_rss({k: v for k, v in waiting.items()
                         if not k.startswith("sleep")})
    added = 1
    for level in LEVELS:
        add_loopback_addresses(added, level)
        added = level
        print(f"steady CPU per poll at {level} addresses ...", flush=True)
        # The floor beside them at every level, in the same run.
        programs = waiting if level == 1 else {
            k: waiting[k] for k in ("netabide", "shell loop",
                                    "sleep only (floor)")}
        r["levels"][level] = {"steady": steady_cpu(programs)}
        if level in (1, 1000, LEVELS[-1]):
            r["levels"][level]["poll"] = one_poll(poll_bench)
    report = render(r)
    print(report)
    with open(results, "w") as f:
        f.write(report)


def ip(batch):
    subprocess.run(["ip", "-batch", "-"], input=batch.encode(), check=True)


def add_loopback_addresses(have, want):
    """127.1.x.y on lo, until the namespace holds want IPv4 addresses."""
    lines = [f"addr add 127.1.{i // 256}.{i % 256}/32 dev lo"
             for i in range(have - 1, want - 1)]
    if lines:
        ip("\n".join(lines))
    count = subprocess.run(["ip", "-4", "-o", "addr", "show"],
                           capture_output=True, check=True).stdout.count(b"\n")
    assert count == want, (count, want)


def steady_cpu(programs):
    """Median CPU seconds per one-second poll, for each program."""
    per_poll = {name: [] for name in programs}
    for _ in range(REPEATS):
        runs = []
        for name, argv in programs.items():
            for seconds in (SHORT, LONG):
                runs.append((name, seconds, spawn(argv)))
                time.sleep(0.13)  # spread the wake-ups over the second
        t0 = time.monotonic()
        cpu = {}
        for seconds in (SHORT, LONG):
            time.sleep(max(0.0, seconds - (time.monotonic() - t0)))
            for name, s, pid in runs:
                if s == seconds:
                    cpu[name, s] = stop(pid)
        for name in programs:
            per_poll[name].append(
                (cpu[name, LONG] - cpu[name, SHORT]) / (LONG - SHORT))
    return {name: statistics.median(v) for name, v in per_poll.items()}


def spawn(argv, stdin=None, stdout=None):
    """Starts argv as a shell would, its output to stdout or /dev/null."""
    null = None
    if stdout is None:
        stdout = null = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, stdout, 1)]
    if stdin is not None:
        actions.append((os.POSIX_SPAWN_DUP2, stdin, 0))
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions,
                          setsigdef=(signal.SIGPIPE, signal.SIGINT,
                                     signal.SIGTERM, signal.SIGHUP))
    if null is not None:
        os.close(null)
    return pid


def stop(pid):
    """Ends pid with SIGTERM; returns the CPU seconds it and its reaped
    children used."""
    os.kill(pid, signal.SIGTERM)
    _, _, usage = os.wait4(pid, 0)
    return usage.ru_utime + usage.ru_stime


def start_to_exit(commands):
    """Median wall seconds from spawning a pipeline to its last exit."""
    times = {name: [] for name in commands}
    for _ in range(START_RUNS):
        for name, pipeline in commands.items():  # interleaved: fair to all
            t0 = time.perf_counter()
            pids, stdin = [], None
            for i, argv in enumerate(pipeline):
                last = i == len(pipeline) - 1
                r, w = (None, None) if last else os.pipe()
                pids.append(spawn(argv, stdin=stdin, stdout=w))
                for fd in (stdin, w):
                    if fd is not None:
                        os.close(fd)
                stdin = r
            for pid in pids:
                os.waitpid(pid, 0)
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(v) for name, v in times.items()}


def peak_rss(programs):
    """VmHWM in KiB of each program after 3.5 s of waiting."""
    pids = {name: spawn(argv) for name, argv in programs.items()}
    time.sleep(3.5)
    rss = {}
    for name, pid in pids.items():
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    rss[name] = int(line.split()[1])
        stop(pid)
    return rss


def one_poll(poll_bench):
    """Google Benchmark's median CPU time of one poll, in seconds."""
    out = subprocess.run(
        [poll_bench, "--benchmark_repetitions=5",
         "--benchmark_report_aggregates_only=true",
         "--benchmark_format=json"],
        capture_output=True, check=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            assert b["time_unit"] == "ns"
            return {"cpu": b["cpu_time"] * 1e-9,
                    "addresses": int(b["addresses"])}
    raise RuntimeError("no median in poll_bench's output")


def cell(text):
    return text.replace("|", "\\|")


def us(seconds):
    return f"{seconds * 1e6:,.1f}"


def render(r):
    one = r["levels"][1]["steady"]
    shell, floor = one["shell loop"], one["sleep only (floor)"]
    lines = [
        "# netabide benchmark results",
        "",
        f"Measured {datetime.date.today()} with `bench/run` on "
        f"{platform.node()}: {os.cpu_count()} CPUs, {cpu_model()}, kernel "
        f"{platform.release()}. Medians of {REPEATS} runs ({START_RUNS} for "
        f"start-to-exit); CPU is user plus system time from wait4, children "
        f"included; steady figures are a {LONG:.0f} s run minus a "
        f"{SHORT:.0f} s run.",
        "",
        "## Steady CPU per poll while waiting (one address: 127.0.0.1)",
        "",
        "| program | CPU per poll (µs) | shell loop ÷ this |",
        "|---|---:|---:|",
    ]
    for name, cpu in one.items():
        lines.append(f"| {cell(name)} | {us(cpu)} | {shell / cpu:,.1f} |")
    lines += [
        "",
        "## Scaling with the number of addresses (all on lo)",
        "",
        "Each program's cost per second as a ratio to the floor's, measured "
        "side by side in the same run.",
        "",
        "| addresses | netabide (µs per poll) | netabide ÷ floor "
        "| shell loop (µs per poll) | shell loop ÷ floor |",
        "|---:|---:|---:|---:|---:|",
    ]
    for level, m in r["levels"].items():
        s = m["steady"]
        floor_here = s["sleep only (floor)"]
        lines.append(f"| {level:,} | {us(s['netabide'])} | "
                     f"{s['netabide'] / floor_here:,.2f} | "
                     f"{us(s['shell loop'])} | "
                     f"{s['shell loop'] / floor_here:,.1f} |")
    lines += [
        "",
        "## One poll alone (Google Benchmark, `poll_bench`)",
        "",
        "| addresses | CPU per poll (µs) |",
        "|---:|---:|",
    ]
    for level, m in r["levels"].items():
        if "poll" in m:
            lines.append(f"| {m['poll']['addresses']:,} | "
                         f"{us(m['poll']['cpu'])} |")
    lines += [
        "",
        "## Start to exit when the first poll matches",
        "",
        "| command | median (ms) |",
        "|---|---:|",
    ]
    for name, t in r["start"].items():
        lines.append(f"| {cell(name)} | {t * 1e3:.2f} |")
    lines += [
        "",
        "## Peak resident memory while waiting (VmHWM)",
        "",
        "| process | KiB |",
        "|---|---:|",
    ]
    for name, kib in r["rss"].items():
        label = "shell loop's sh" if name == "shell loop" else name
        lines.append(f"| {label} | {kib:,} |")

    start = r["start"]
    ceiling = shell / floor
    lines += [
        "",
        f"No program that wakes once a second can be cheaper than the floor: "
        f"here the shell loop costs {ceiling:,.1f} times the floor, so that "
        f"is the most any tool can beat it by on this machine. The one-shot "
        f"`ip | grep` takes "
        f"{start['ip | grep, once'] / start['true (floor)']:,.1f} times as "
        f"long as starting `true`.",
        "",
    ]
    return "\n".join(lines)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


if __name__ == "__main__":
    main()
