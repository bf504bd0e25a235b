"""The tool watched from outside: valgrind through many polls, and its system
calls under strace.
"""

import os
import re
import tempfile
import time

from harness import FOUND, WAITING
from namespaces import NamespaceTest, started, traced_env, VETH, WELL_FORMED


class memcheck(NamespaceTest):
    """The real binary under valgrind, waiting through polls until an
    address appears: no error, no leak, and the heap in use at exit does not
    grow with the number of polls (a few bytes per poll are megabytes per week).
    """

    def test_no_errors_and_no_growth_with_polls(self):
        # Both waits run side by side; the long one takes about 30 s.
        runs = [self.start_run(seconds) for seconds in (1.5, 28.5)]
        in_use = []
        for ns, proc, log, seconds in runs:
            time.sleep(max(0.0, seconds - (time.monotonic() - ns.t0)))
            ns.ip("addr add 203.0.113.20/24 dev v0")
            out, err = proc.communicate(timeout=120)
            with open(log) as f:
                report = f.read()
            self.assertEqual(proc.returncode, 0, report)
            self.assertIsNotNone(re.fullmatch(WELL_FORMED, out), out)
            polls = out.count(b"z") + out.count(b"Z") + 1
            self.assertRegex(report, r"ERROR SUMMARY: 0 errors")
            for kind in ("definitely", "indirectly"):
                self.assertNotRegex(report, kind + r" lost: [1-9]")
            heap = re.search(r"in use at exit: ([\d,]+) bytes in ([\d,]+) "
                             r"blocks", report)
            self.assertIsNotNone(heap, report)
            in_use.append((polls, heap.group(1, 2)))
        (few, at_few), (many, at_many) = in_use
        self.assertLessEqual(few, 5)
        self.assertGreaterEqual(many, 25)
        self.assertEqual(at_few, at_many, in_use)

    def start_run(self, seconds):
        ns = self.namespace(VETH)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        log = os.path.join(tmp.name, "valgrind.log")
        ns.t0 = time.monotonic()
        proc = ns.start(["203.0.113.2"], wrapper=[
            "valgrind", "--leak-check=full", "--show-leak-kinds=all",
            "--errors-for-leak-kinds=definite,indirect",
            "--error-exitcode=99", f"--log-file={log}"])
        return ns, proc, log, seconds


class syscalls(NamespaceTest):
    """Once started, the tool reads no file and asks no name service: its
    only socket is the kernel's routing socket."""

    def test_no_file_and_only_the_routing_socket(self):
        ns = self.namespace(VETH)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        log = os.path.join(tmp.name, "trace")
        proc = ns.start(["203.0.113.2"], env=traced_env(), wrapper=[
            "strace", "-f", "-qq", "-o", log,
            "-e", "trace=%file,%network,%desc"])
        t0 = started(proc)
        time.sleep(max(0.0, 1.5 - (time.monotonic() - t0)))
        ns.ip("addr add 203.0.113.20/24 dev v0")
        out = proc.communicate(timeout=30)[0]
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out, WAITING + b"Zzz" + FOUND)
        with open(log) as f:
            calls = [line.split(None, 1)[1] for line in f]
        first_poll = next(i for i, c in enumerate(calls)
                          if c.startswith("socket("))
        sockets = [c for c in calls if c.startswith("socket(")]
        # Routing sockets and nothing else: the two it keeps, and one
        # more for the poll that confirms its match.
        self.assertEqual(len(sockets), 3, sockets)
        for call in sockets:
            self.assertRegex(call, r"^socket\(AF_NETLINK, [^,]*, "
                             r"NETLINK_ROUTE\)")
        opened = [c for c in calls[first_poll:]
                  if re.match(r"(open|openat|stat|newfstatat|access|"
                              r"readlink|execve)\(.*\"", c)
                  and not re.match(r"newfstatat\(\d+, \"\"", c)]
        self.assertEqual(opened, [])
        for name in ("/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf",
                     "/etc/host.conf", "/etc/gai.conf"):
            self.assertNotIn(name, "".join(calls))
        self.assertFalse([c for c in calls if c.startswith("connect(")])
