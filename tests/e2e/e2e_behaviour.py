"""What the tool does, group by group: its usage text, a match at the first
poll, waiting without a match, an address that comes later, and the marks on
a terminal.
"""

import os
import pty
import signal
import subprocess
import tempfile
import time

from harness import FOUND, WAITING
from namespaces import (BRIDGE, BRIDGE_EMPTIED, DEAD_BEFORE_LIVE, LOOPBACK,
                        NamespaceTest, NOT_RUNNING_BEFORE_LIVE, read_for,
                        started, traced_env, VETH, VETH_DORMANT, VETH_V0_DOWN,
                        VETH_V1_DOWN)


class usage(NamespaceTest):
    def test_no_socket_is_touched_without_a_prefix(self):
        ns = self.namespace(LOOPBACK)
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "trace")
            trace = ["strace", "-f", "-qq", "-e", "trace=%network", "-o", log]
            for args, expect_socket in (([], False), (["127"], True)):
                with self.subTest(args=args):
                    run = subprocess.run(ns.enter([*trace, self.program, *args]),
                                         capture_output=True,
                                         env=traced_env())
                    self.assertEqual(run.returncode, 0 if args else 1)
                    with open(log) as f:
                        calls = f.read()
                    # With a prefix the poll shows up, so the trace works.
                    self.assertEqual("socket(" in calls, expect_socket, calls)


class first_poll(NamespaceTest):
    """A prefix that matches at once: no pause, no mark."""

    cases = [
        ("loopback", LOOPBACK, ["127"]),
        ("empty prefix", LOOPBACK, [""]),
        ("extra arguments ignored", LOOPBACK, ["127", "203.0.113", "--help"]),
        ("whole address matches a longer one",
         VETH + "\naddr add 203.0.113.10/24 dev v0", ["203.0.113.1"]),
        ("string match across octets",
         VETH + "\naddr add 198.51.100.7/24 dev v0", ["198.51.10"]),
        ("bridge that never had a port (state UNKNOWN)",
         BRIDGE + "\naddr add 203.0.113.1/24 dev br0", ["203.0.113."]),
        ("own end of a point-to-point link",
         VETH + "\naddr add 198.51.100.1 peer 198.51.100.2 dev v0",
         ["198.51.100.1"]),
        # The kernel lists the addresses by link index: a match on a dead
        # link, found first, must not hide a live one's.
        ("live link's match after one on a link that is down",
         DEAD_BEFORE_LIVE, ["203.0.113."]),
        ("live link's match after one on a link that is not running",
         NOT_RUNNING_BEFORE_LIVE, ["203.0.113."]),
    ]

    def test_waiting_line_then_final_message(self):
        for name, setup, args in self.cases:
            with self.subTest(name):
                ns = self.namespace(setup)
                t0 = time.monotonic()
                proc = ns.start(args)
                out, err = proc.communicate(timeout=10)
                elapsed = time.monotonic() - t0
                self.assertEqual(out, WAITING + FOUND)
                self.assertEqual(err, b"")
                self.assertEqual(proc.returncode, 0)
                self.assertLess(elapsed, 0.9)


class keeps_waiting(NamespaceTest):
    """No address counts: the tool waits until interrupted, and what it has
    buffered for the pipe is lost with it."""

    cases = [
        ("no address matches", LOOPBACK, ["203.0.113"]),
        ("prefix longer than the address text", LOOPBACK, ["127.0.0.10"]),
        ("only the first argument counts", LOOPBACK, ["203.0.113", "127"]),
        ("prefix with letters", LOOPBACK, ["localhost"]),
        # lo also holds ::1, whose bytes read as IPv4 would give 0.0.0.0.
        ("IPv6 address taken for an IPv4 one", LOOPBACK, ["0."]),
        ("far end of a point-to-point link, not the machine's",
         VETH + "\naddr add 198.51.100.1 peer 198.51.100.2 dev v0",
         ["198.51.100.2"]),
        ("empty prefix without any address", "", [""]),
        ("address on an interface that is down",
         VETH_V0_DOWN + "\naddr add 203.0.113.5/24 dev v0", ["203.0.113.5"]),
        ("address on an interface that is up but not running",
         VETH_V1_DOWN + "\naddr add 203.0.113.5/24 dev v0", ["203.0.113.5"]),
        ("dormant interface, UP and LOWER_UP but not running",
         VETH_DORMANT + "\naddr add 203.0.113.5/24 dev v0", ["203.0.113.5"]),
        # The kernel marks a link no longer running up to a second after
        # it loses its carrier: the tool starts once it has.
        ("bridge whose last port has left",
         BRIDGE_EMPTIED + "\naddr add 203.0.113.1/24 dev br0", ["203.0.113."],
         ("br0", "DOWN")),
    ]

    def test_sigint_ends_it_without_output(self):
        for name, setup, args, *settled in self.cases:
            with self.subTest(name):
                ns = self.namespace(setup)
                for link, state in settled:
                    ns.wait_for_link_state(link, state)
                proc = ns.start(args)
                time.sleep(1.5)
                self.assertIsNone(proc.poll(), "ended without a match")
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, -signal.SIGINT)
                self.assertEqual(out, b"")
                self.assertEqual(err, b"")


class appears_later(NamespaceTest):
    """An address that starts counting 1.5 s into the wait, halfway between
    the polls at 1 s and 2 s: it is seen by the poll at 2 s, whose mark and
    pause still come before the final message."""

    cases = [
        ("address added", VETH, "addr add 203.0.113.20/24 dev v0"),
        ("interface comes up",
         VETH_V0_DOWN + "\naddr add 203.0.113.20/24 dev v0",
         "link set v0 up"),
        ("peer comes up, so the interface runs",
         VETH_V1_DOWN + "\naddr add 203.0.113.20/24 dev v0",
         "link set v1 up"),
        ("dormant interface set running by its supplicant",
         VETH_DORMANT + "\naddr add 203.0.113.20/24 dev v0",
         "link set v0 state up"),
    ]

    def test_found_at_the_next_poll(self):
        for name, setup, change in self.cases:
            with self.subTest(name):
                ns = self.namespace(setup)
                proc = ns.start(["203.0.113.2"])
                t0 = started(proc)
                time.sleep(max(0.0, 1.5 - (time.monotonic() - t0)))
                ns.ip(change)
                out, err = proc.communicate(timeout=10)
                elapsed = time.monotonic() - t0
                self.assertEqual(out, WAITING + b"Zzz" + FOUND)
                self.assertEqual(err, b"")
                self.assertEqual(proc.returncode, 0)
                self.assertGreater(elapsed, 2.5)
                self.assertLess(elapsed, 4.5)


class terminal(NamespaceTest):
    def test_each_mark_shows_as_it_is_written(self):
        ns = self.namespace(LOOPBACK)
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        proc = ns.start(["203.0.113"], stdout=slave)
        os.close(slave)
        # 2.6 s from the read that completes the waiting line.
        reads = read_for(master, 2.6, after_text=WAITING)
        seen = b"".join(chunk for _, chunk in reads)
        so_far = b""
        for when, chunk in reads:
            so_far += chunk
            if WAITING in so_far:
                t0 = when
                break
        marks = [(when - t0, chr(b))  # (seconds since the waiting line, mark)
                 for when, chunk in reads for b in chunk if b in b"Zz"]
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=10)
        self.assertEqual(seen, WAITING + b"Zzz")
        self.assertEqual("".join(m for _, m in marks), "Zzz")
        # Z straight after the waiting line, then one z a second.
        for (when, _), due in zip(marks, (0.0, 1.0, 2.0)):
            self.assertLess(abs(when - due), 0.45, marks)
        self.assertEqual(proc.returncode, -signal.SIGINT)
        self.assertEqual(proc.stderr.read(), b"")
        proc.stderr.close()
