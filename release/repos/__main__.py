"""usage: python3 -m release.repos ARTIFACTS OUT

Writes the signed package repositories of the release in the folder
ARTIFACTS into OUT, which must not hold anything yet (release.repos says
what they hold), signed with NETABIDE_SIGNING_KEY (several keys, separated
by blanks, each sign where the format takes more than one signature; the
first signs the RPMs and the image), secret keys in the caller's GnuPG
keyring; netabide's RPMs must be signed already, so that the repository
serves the release's very bytes."""

import os
import sys

from release import description, repos, sign, signer
from release.work import Refused, fail

def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    artifacts, out = argv
    try:
        r = signer()
        if not r.keys or not r.epoch:
            fail("repos: set NETABIDE_SIGNING_KEY and SOURCE_DATE_EPOCH")
        r.at = sign.signing_time(r)
        versions = [description.version_in("notes", name)
                    for name in os.listdir(artifacts)]
        if len({v for v in versions if v}) != 1:
            fail(f"repos: {artifacts} holds no release (one release's "
                 "notes)")
        r.version = next(v for v in versions if v)
        repos.write(r, artifacts, out)
    except Refused as e:
        sys.exit(str(e))

main(sys.argv[1:])
