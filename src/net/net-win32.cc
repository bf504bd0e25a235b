// Windows platform layer: Windows Sockets 1.1, which every Windows has.
// The resolver's answer for the machine's own host name is the list of
// addresses its interfaces hold at that moment.
#include <winsock.h>
#include <windows.h>

#include <cstring>

#include "net/net.h"

bool
poll_local_addresses(const char *prefix, size_t n)
{
	WSADATA wsa;
	char host[256];
	struct hostent *he;

	// Asked for again at every poll and never cleaned up: a start-up
	// that failed once may succeed later, and the process end reclaims
	// the library.
	if (WSAStartup(0x0101, &wsa) != 0)
		return false;
	if (gethostname(host, 255) != 0)
		return false;
	he = gethostbyname(host);
	if (he == nullptr || he->h_addr_list == nullptr)
		return false;
	for (char **entry = he->h_addr_list; *entry != nullptr; entry++) {
		struct in_addr addr;
		const char *text;

		memcpy(&addr, *entry, sizeof addr);
		text = inet_ntoa(addr);
		if (text != nullptr && address_matches(text, prefix, n))
			return true;
	}
	return false;
}
