// POSIX platform layer: the interface table stands in for resolving the
// host name, which on these systems would ask /etc/hosts or DNS, neither of
// which follows the addresses the machine actually holds, and a DNS query
// while the network is still down can stall a poll for seconds.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "net/net.h"

bool
poll_local_addresses(const char *prefix, size_t n)
{
	char host[256];
	struct ifaddrs *list, *ifa;
	bool found = false;

	// A machine without a usable host name counts as not on the network.
	if (gethostname(host, 255) != 0)
		return false;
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
		if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) ==
		    nullptr)
			continue;
		found = address_matches(text, prefix, n);
	}
	freeifaddrs(list);
	return found;
}

void
pause_ms(unsigned int ms)
{
	struct timespec left;

	left.tv_sec = ms / 1000;
	left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
	// A signal that does not end the process must not shorten the pause.
	while (nanosleep(&left, &left) == -1 && errno == EINTR)
		;
}

void
prepare_output()
{
	struct stat st;

	// A reader that has gone makes writes fail quietly instead of
	// killing the tool, so a match still ends with status 0.
	signal(SIGPIPE, SIG_IGN);
	if (fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode))
		setvbuf(stdout, nullptr, _IONBF, 0);
	else {
		// Static: exit() flushes the buffer after main has returned.
		static char buf[4096];

		setvbuf(stdout, buf, _IOFBF, sizeof buf);
	}
}
