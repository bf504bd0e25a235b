// The address poll for POSIX systems other than Linux: the interface table
// stands in for resolving the host name, which on these systems would ask
// /etc/hosts or DNS, neither of which follows the addresses the machine
// actually holds, and a DNS query while the network is still down can stall
// a poll for seconds. Nor is the host name asked for: the table does not
// need it, and a name too long for a buffer would only make every poll
// fail on a machine that holds the address.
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
