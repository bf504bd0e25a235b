#!/usr/bin/env python3
"""End-to-end tests of the netabide binary against real kernel addresses.

usage: e2e.py NETABIDE_BINARY GROUP
       e2e.py --groups

Every test makes its own private network namespace (it starts with only a
downed loopback) and puts documentation-range addresses on veth pairs, or
loopback addresses on lo, inside it; the machine's own interfaces are never
touched and nothing is sent.

The groups live in the files named after their concern: e2e_behaviour.py
(usage, first_poll, keeps_waiting, appears_later, terminal), e2e_faults.py
(prefixes, faults, byte_order, endings, races, churn), e2e_init.py (init),
e2e_watches.py (memcheck, syscalls) and e2e_wine.py (wine, wine_route);
../harness.py, ../namespaces.py and the other helper modules beside it hold
what they share.

The group "wine" takes a Windows executable instead, 32- or 64-bit, and
runs it under the Wine loader of its kind. Where the kernel runs no 32-bit
x86 code (or NETABIDE_WINE32=emulated asks for it), the 32-bit Wine runs
under qemu-user, in a Debian tree that the pseudo-group "wine32-tree" makes
once and keeps outside the source tree. "wine_route" proves that route
with a few of those cases, where the kernel runs 32-bit code and "wine"
runs them all natively.

Exits with 77, which CTest reports as skipped, when this machine cannot make
network namespaces (no root, say) or, for "wine", has no Wine or no route
to run the 32-bit one. With NETABIDE_E2E_REQUIRED set, as CI sets it, that
is a failure instead.
"""

import os
import sys

import e2e_behaviour
from harness import cannot_run, run_group
from namespaces import namespaces_work
import e2e_faults
import e2e_init
import e2e_watches
import e2e_wine

GROUPS = {name: getattr(module, name)
          for module, names in ((e2e_behaviour, ("usage", "first_poll",
                                                 "keeps_waiting",
                                                 "appears_later",
                                                 "terminal")),
                                (e2e_faults, ("prefixes", "faults", "byte_order",
                                              "endings", "races", "churn")),
                                (e2e_init, ("init",)),
                                (e2e_watches, ("memcheck", "syscalls")),
                                (e2e_wine, ("wine", "wine_route")))
          for name in names}


# The groups that CMake registers as e2e.GROUP, run against the native
# program; memcheck (under valgrind, not in a sanitizer build), wine and
# wine_route (a Windows executable) are registered apart.
APART = ("memcheck", "wine", "wine_route")


def main():
    if sys.argv[1:] == ["--groups"]:
        print(" ".join(name for name in GROUPS if name not in APART))
        return
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program, group = os.path.abspath(sys.argv[1]), sys.argv[2]
    why = None
    if not namespaces_work():
        why = "cannot make a network namespace (unshare -n needs root)"
    elif group == "wine32-tree":
        # Made ahead of the Wine tests that need it, so they never race.
        why = e2e_wine.emulated_route()
        if not why:
            sys.exit(0)
    elif group in ("wine", "wine_route"):
        why = e2e_wine.choose_wine(program)[1]
    if why:
        cannot_run(f"{why}; the end-to-end tests did not run")
    run_group(GROUPS[group], args=[program])


if __name__ == "__main__":
    main()
