/*
 * Takes a prefix from the command line and blocks until a local IPv4 address begins with it;
 * status 0 means a match, 1 a missing argument.
 */
#include <cstdio>

#include "netabide.h"
#include "process/process.h"

// Byte for byte, "recieve" included: scripts look for this text.
static void
print_usage()
{
	printf("Usage:  netabide [prefix]\n");
	printf("        where [prefix] is the ip address or partial ip address that you\n");
	printf("        are waiting to recieve.  For instance:  'netabide 192.168'  will\n");
	printf("        pause and wait until the machine joins a network starting in 192.168.\n");
	printf("\n");
	printf("        This uses a string match.  '192.16' would match both '192.168.a.b' and \n");
	printf("        '192.16.a.b'.  The program knows nothing of subnets and octets.\n");
	printf("\n");
	printf("(" NETABIDE_EXE " " NETABIDE_VERSION
	       ": updates are published with the project's releases)\n");
}

int
main(int argc, char *argv[])
{
	// Must precede the first printf: setvbuf has to run before anything is written to stdout.
	prepare_output();
	prepare_signals();
	if (argc < 2) {
		print_usage();
		return 1;
	}
	// An empty argument gets here too and matches any address; further arguments are ignored.
	wait_for_match(argv[1]);
	return 0;
}
