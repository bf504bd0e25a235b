// Everything netabide asks of the platform's network. One source file per
// platform implements it (net-linux.cc, net-posix.cc, net-win32.cc); the
// build picks the file, so the rest of the tool never sees a socket
// interface or an #ifdef.
#ifndef NETABIDE_NET_H
#define NETABIDE_NET_H

#include <cstddef>

// One look at the machine's own IPv4 addresses: true when the dotted-decimal
// text of at least one of them begins with the n bytes of prefix. Any
// failure is silent and makes the poll false.
bool poll_local_addresses(const char *prefix, size_t n);

// The match rule, shared by every platform: text matches when its first n
// bytes equal the n bytes of prefix. A text shorter than n never matches;
// n == 0 matches every text.
bool address_matches(const char *text, const char *prefix, size_t n);

// Writes the dotted-decimal text of the IPv4 address in addr (4 bytes in
// network order) into text, NUL-terminated: the same text as inet_ntoa's,
// at most 15 characters.
void address_text(const unsigned char *addr, char text[16]);

#endif
