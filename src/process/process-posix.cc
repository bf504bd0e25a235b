// The pause, the standard output and the signals of every POSIX system,
// Linux included.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "process/process.h"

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

// Ends the process the way the signal would have: no buffered output, no
// final message, the status a shell shows for a process the signal killed.
static void
end_by_signal(int sig)
{
	_exit(128 + sig);
}

void
prepare_signals()
{
	static const int stops[] = {SIGTERM, SIGINT, SIGHUP};
	struct sigaction sa;

	// The kernel drops every signal that a PID namespace's first process
	// leaves at its default action, so a container runtime's SIGTERM
	// would go unheard until its SIGKILL. Anywhere else the default
	// action already ends the tool, by the signal itself.
	if (getpid() != 1)
		return;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	sa.sa_handler = end_by_signal;
	for (int sig : stops)
		sigaction(sig, &sa, nullptr);
}
