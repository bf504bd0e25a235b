"""The release's notes, for its page: what NEWS.md says of this version. A
trial says, there and in a file of its own, that it is no release."""

import os

from release import description, news

def make(r):
    date = dict(news.releases())[r.version]
    with open(os.path.join(r.out, description.file_name("notes")), "w") as f:
        if r.trial:
            f.write("TRIAL BUILD, NOT A RELEASE: see TRIAL-NOT-A-RELEASE.\n\n")
        f.write(f"# netabide {r.version} ({date})\n\n")
        f.write(news.notes(r.version))
    if r.trial:
        changes = ", with changes not committed" if r.changed else ""
        with open(os.path.join(r.out, "TRIAL-NOT-A-RELEASE"), "w") as f:
            f.write(f"A trial build of netabide {r.version} from the working "
                    f"tree of commit\n{r.commit}{changes}, made with "
                    "NETABIDE_TRIAL set: not a release.\nDo not publish it.\n")
