"""The release program: python3 -m release [OUT] (scripts/release)."""

import os
import sys
import types

def signer():
    """What every part that signs reads: the keys, the caller's keyring
    at a short path, SOURCE_DATE_EPOCH, the last release's repositories."""
    from release import sign, work
    r = types.SimpleNamespace(scratch=work.scratch(), at=None,
                              warn=lambda why: print(f"release: {why}",
                                                     file=sys.stderr))
    r.keys = sign.signing_keys()
    r.gnupg = sign.home(r.scratch)
    r.epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    previous = os.environ.get("NETABIDE_PREVIOUS_REPOS", "")
    r.previous = previous and os.path.abspath(previous)
    return r
