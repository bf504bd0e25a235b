#include <cstring>

#include "net/net.h"
#include "process/process.h"
#include "netabide.h"

void
wait_for_match(const char *prefix)
{
	size_t n = strlen(prefix);
	bool found = poll_local_addresses(prefix, n);

	// The second poll follows the first at once; each one after that
	// comes a second after the mark of the one before.
	say("Waiting for matching ip address... ");
	for (const char *mark = "Z"; !found; mark = "z") {
		found = poll_local_addresses(prefix, n);
		say(mark);
		pause_ms(1000);
	}
	say("\nAddress found, continuing...\n");
}
