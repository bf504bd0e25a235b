#ifndef NETABIDE_H
#define NETABIDE_H

// Polls once a second, showing progress, until one of the machine's IPv4
// addresses begins with prefix; then announces the match and returns.
void wait_for_match(const char *prefix);

#endif
