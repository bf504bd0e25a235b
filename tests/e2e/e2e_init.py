"""The tool as a container's first process: the table of signals that must end
it, must not, or were ignored by its caller, and the example entrypoint.
"""

import os
import re
import signal
import subprocess
import tempfile
import time

from harness import SOURCE, wait_for
from namespaces import default_signals, LOOPBACK, NamespaceTest, only_child


EXAMPLES = os.path.join(SOURCE, "examples")


class Init:
    """One row of the table of signals to the tool as the first process of
    a PID namespace (a container's init).

    sig: the signal sent 1.5 s into the wait. ends: whether it must end the
    tool, within a second, with 128 + sig; otherwise the tool must go on
    waiting, and the other signal in stop then ends it so. run: how the
    caller starts the tool, a shell command in which "$@" stands for the
    tool and its prefix ("exec "$@"" by default).
    """

    def __init__(self, sig, ends, run='exec "$@"', name=None):
        self.sig, self.ends, self.run = sig, ends, run
        self.name = name or signal_name(sig)
        self.stop = signal.SIGINT if sig == signal.SIGTERM else \
            signal.SIGTERM


def signal_name(sig):
    if sig == signal.SIGRTMAX:
        return "SIGRTMAX"
    if signal.SIGRTMIN < sig < signal.SIGRTMAX:
        return f"SIGRTMIN+{sig - signal.SIGRTMIN}"
    return signal.Signals(sig).name


# The signals whose default action ends a process (but SIGPIPE and SIGXFSZ,
# which the tool ignores), so that whatever stop signal a runtime is set to
# send ends the tool as it would elsewhere; without the handler the kernel
# drops them all.
ENDING = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1,
          signal.SIGUSR2, signal.SIGALRM, signal.SIGTERM, signal.SIGVTALRM,
          signal.SIGPROF, signal.SIGXCPU, signal.SIGSTKFLT,
          signal.SIGIO, signal.SIGPWR, signal.SIGRTMIN,
          signal.SIGRTMIN + 3, signal.SIGRTMAX]


ENTRYPOINT = os.path.join(EXAMPLES, "entrypoint.sh")


INITS = [
    *[Init(sig, True) for sig in ENDING],
    # Signals that end nothing elsewhere end nothing here: SIGPIPE and
    # SIGXFSZ, which a failed write raises, are ignored everywhere.
    Init(signal.SIGPIPE, False),
    Init(signal.SIGXFSZ, False),
    Init(signal.SIGWINCH, False),
    Init(signal.SIGCHLD, False),
    # What the caller set to be ignored stays ignored, as anywhere else.
    Init(signal.SIGHUP, False, 'exec nohup "$@"', name="SIGHUP under nohup"),
    *[Init(sig, False, f"trap '' {sig.name[3:]}; exec \"$@\"",
           name=f"{sig.name} ignored by the caller")
      for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGUSR1)],
    # The example entrypoint, a shell that waits for the tool and is the
    # namespace's first process itself: a runtime's stop ends it at once.
    *[Init(sig, True, f'exec sh {ENTRYPOINT} "$@"',
           name=f"{sig.name} to examples/entrypoint.sh")
      for sig in (signal.SIGTERM, signal.SIGINT)],
]


def wait_until_ready(first, sig, timeout=30.0):
    """Waits until the first process of a row catches sig (a shell's trap,
    or the tool's handler) and the tool runs in it or under it: under
    qemu-user the emulator catches every signal from the start, so only
    the tool's name says it has started."""
    def ready():
        try:
            with open(f"/proc/{first}/status") as f:
                caught = int(re.search(r"^SigCgt:\s*(\w+)", f.read(),
                                       re.M).group(1), 16)
            with open(f"/proc/{first}/task/{first}/children") as f:
                names = [comm(pid) for pid in [first, *f.read().split()]]
        except OSError:
            return True  # gone: the row's own checks say why
        return caught & (1 << (sig - 1)) and "netabide" in names
    if not wait_for(ready, timeout, 0.02):
        raise RuntimeError(f"process {first} never got ready for signal {sig}")


def comm(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


class init(NamespaceTest):
    """The tool as a container's first process, where the kernel drops
    every signal that the process leaves at its default action. All rows
    run side by side, each in a PID namespace of its own."""

    def test_signal_table(self):
        ns = self.namespace(LOOPBACK)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        # The example entrypoint finds the tool on the PATH.
        os.symlink(self.program, os.path.join(tmp.name, "netabide"))
        env = dict(os.environ, PATH=tmp.name + ":" + os.environ["PATH"])
        # qemu-user keeps the first real-time signals for itself and
        # passes each other one on as another number.
        emulated = os.environ.get("NETABIDE_WITH_QEMU") == "1"
        rows = []
        for row in INITS:
            if emulated and row.sig >= signal.SIGRTMIN:
                with self.subTest(row.name):
                    self.skipTest("qemu-user renumbers real-time signals")
            else:
                rows.append(row)
        t0 = time.monotonic()
        runs = []
        for row in rows:
            proc = ns.spawn(["unshare", "-p", "-f", "--kill-child", "sh",
                             "-c", row.run, "sh", self.program, "198.51.100."],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env,
                            preexec_fn=default_signals)
            runs.append((row, proc, only_child(proc.pid)))
        # Signalled only once each row is ready for it, however long the
        # machine took to start them all.
        for row, proc, first in runs:
            wait_until_ready(first, row.sig if row.ends else row.stop)
        time.sleep(max(0.0, 1.5 - (time.monotonic() - t0)))
        for row, proc, first in runs:
            self.assertIsNone(proc.poll(), f"{row.name}: ended by itself")
            os.kill(first, row.sig)
        time.sleep(1.0)
        ended = [proc.poll() is not None for _, proc, _ in runs]
        for (row, proc, first), gone in zip(runs, ended):
            with self.subTest(row.name):
                if row.ends:
                    self.assertTrue(gone, "it did not end within 1 s")
                    self.assert_ended(proc, 128 + row.sig)
                else:
                    self.assertFalse(gone, "it ended")
                    os.kill(first, row.stop)
                    self.assert_ended(proc, 128 + row.stop)

    def assert_ended(self, proc, status):
        out, err = proc.communicate(timeout=5)
        self.assertEqual(proc.returncode, status)
        self.assertEqual(out, b"")
        self.assertEqual(err, b"")
