/*
 * Prepares output and signals, then either prints the usage and returns 1, or waits for an address
 * that begins with the first argument and returns 0; further arguments are ignored.
 */
#include "netabide.h"
#include "process/process.h"

// Byte for byte, "recieve" included: scripts look for this text.
static void
print_usage()
{
	say("Usage:  netabide [prefix]\n");
	say("        where [prefix] is the ip address or partial ip address that you\n");
	say("        are waiting to recieve.  For instance:  'netabide 192.168'  will\n");
	say("        pause and wait until the machine joins a network starting in 192.168.\n");
	say("\n");
	say("        This uses a string match.  '192.16' would match both '192.168.a.b' and \n");
	say("        '192.16.a.b'.  The program knows nothing of subnets and octets.\n");
	say("\n");
	say("(" NETABIDE_EXE " " NETABIDE_VERSION
	    ": updates are published with the project's releases)\n");
}

int
main(int argc, char *argv[])
{
	prepare_output();
	prepare_signals();
	if (argc < 2) {
		print_usage();
		// Text that say still holds is in its own buffer, not stdio's, so returning from main
		// without this would lose it.
		flush_output();
		return 1;
	}
	wait_for_match(argv[1]);
	flush_output();
	return 0;
}
