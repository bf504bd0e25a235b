// Everything netabide asks of the platform. One source file per platform
// implements it (net-posix.cc, ...); the build picks the file, so the rest
// of the tool never sees a socket interface or an #ifdef.
#ifndef NETABIDE_NET_H
#define NETABIDE_NET_H

#include <cstddef>

// One look at the machine's own IPv4 addresses: true when the dotted-decimal
// text of at least one of them begins with the n bytes of prefix. Any
// failure is silent and makes the poll false.
bool poll_local_addresses(const char *prefix, size_t n);

// Blocks the one thread for ms milliseconds.
void pause_ms(unsigned int ms);

// Sets up standard output before anything is written: unbuffered on a
// character device so each progress mark shows at once, a 4096-byte buffer
// on a file or a pipe; failed writes go unreported.
void prepare_output();

// The match rule, shared by every platform: text matches when its first n
// bytes equal the n bytes of prefix. A text shorter than n never matches;
// n == 0 matches every text.
bool address_matches(const char *text, const char *prefix, size_t n);

// Writes the dotted-decimal text of the IPv4 address in addr (4 bytes in
// network order) into text, NUL-terminated: the same text as inet_ntoa's,
// at most 15 characters.
void address_text(const unsigned char *addr, char text[16]);

#endif
