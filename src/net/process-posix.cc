// The pause and the standard output of every POSIX system, Linux included.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "net/net.h"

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
