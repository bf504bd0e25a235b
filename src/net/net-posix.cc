// POSIX systems other than Linux: the interface table, not the host name's
// addresses, which /etc/hosts or DNS give and which can stall while the
// network is down.
#include <sys/types.h>
#include <sys/socket.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "net/net.h"

bool
poll_local_addresses(const char *prefix, size_t n)
{
	struct ifaddrs *list, *ifa;
	bool found = false;

	if (getifaddrs(&list) != 0)
		return false;
	for (ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
		const unsigned int live = IFF_UP | IFF_RUNNING;
		char text[16];

		if (ifa->ifa_addr == nullptr ||
		    ifa->ifa_addr->sa_family != AF_INET ||
		    (ifa->ifa_flags & live) != live)
			continue;
		const auto *sin =
		    reinterpret_cast<const struct sockaddr_in *>(ifa->ifa_addr);
		address_text(
		    reinterpret_cast<const unsigned char *>(&sin->sin_addr), text);
		found = address_matches(text, prefix, n);
	}
	freeifaddrs(list);
	return found;
}
