// One poll_local_addresses call, measured alone. Run it in a network
// namespace holding the addresses to measure against (bench/run does); the
// "addresses" counter says how many IPv4 addresses the poll walked.
#include <benchmark/benchmark.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "net/net.h"

static int
count_ipv4_addresses()
{
	struct ifaddrs *list;
	int n = 0;

	if (getifaddrs(&list) != 0)
		return -1;
	for (struct ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next)
		if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET)
			n++;
	freeifaddrs(list);
	return n;
}

static void
BM_PollWithoutMatch(benchmark::State &state)
{
	// No IPv4 address text can begin with a letter, so no address ever
	// matches. The first poll walks every address; on Linux each after it
	// reads only what the kernel announced since (nothing here), elsewhere
	// it walks them all again.
	const char prefix[] = "x";

	for (auto _ : state)
		benchmark::DoNotOptimize(poll_local_addresses(prefix, 1));
	state.counters["addresses"] = count_ipv4_addresses();
}
BENCHMARK(BM_PollWithoutMatch);

BENCHMARK_MAIN();
