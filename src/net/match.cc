#include <cstring>

#include "net/net.h"

bool
address_matches(const char *text, const char *prefix, size_t n)
{
	// strncmp stops at the end of text, where the prefix still has a
	// non-NUL byte, so a shorter text never compares equal.
	return strncmp(text, prefix, n) == 0;
}
