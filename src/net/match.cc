#include <cstring>

#include "net/net.h"

bool
address_matches(const char *text, const char *prefix, size_t n)
{
	// strncmp stops at the end of text, where the prefix still has a
	// non-NUL byte, so a shorter text never compares equal.
	return strncmp(text, prefix, n) == 0;
}

void
address_text(const unsigned char *addr, char text[16])
{
	// By hand: the C library formats with sprintf, which costs more than
	// the rest of a poll on a machine with thousands of addresses.
	char *p = text;

	for (int i = 0; i < 4; i++) {
		unsigned int v = addr[i];

		if (v >= 100)
			*p++ = static_cast<char>('0' + v / 100);
		if (v >= 10)
			*p++ = static_cast<char>('0' + v / 10 % 10);
		*p++ = static_cast<char>('0' + v % 10);
		*p++ = i < 3 ? '.' : '\0';
	}
}
