#include <cstring>

#include "net/net.h"
#include "process/process.h"
#include "netabide.h"

void
wait_for_match(const char *prefix)
{
	size_t n = strlen(prefix);
	bool found = false, announced = false, marked = false;

	while (!found) {
		if (poll_local_addresses(prefix, n))
			found = true;
		// The first two polls follow each other at once; each one
		// after that comes a second after its mark.
		if (!announced) {
			say("Waiting for matching ip address... ");
			announced = true;
			continue;
		}
		if (!marked) {
			say("Z");
			marked = true;
		} else
			say("z");
		pause_ms(1000);
	}
	say("\nAddress found, continuing...\n");
}
