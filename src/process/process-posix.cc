// The pause, the standard output and the signals of every POSIX system,
// Linux included.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "process/process.h"

// For a sandbox that refuses nanosleep: waits in poll() until the
// monotonic clock shows ms gone, or watches the clock alone where poll() is
// refused too. Never shorter, so marks never come faster than one per second.
static void
pause_by_clock(unsigned int ms)
{
	struct timespec start, now;

	if (clock_gettime(CLOCK_MONOTONIC, &start) != 0)
		return;
	while (clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
		long gone = (now.tv_sec - start.tv_sec) * 1000L +
		    (now.tv_nsec - start.tv_nsec) / 1000000L;

		if (gone >= static_cast<long>(ms))
			return;
		poll(nullptr, 0, static_cast<int>(ms - gone));
	}
}

void
pause_ms(unsigned int ms)
{
	struct timespec left;

	left.tv_sec = ms / 1000;
	left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
	// A signal that does not end the process must not shorten the pause.
	while (nanosleep(&left, &left) == -1)
		if (errno != EINTR) {
			pause_by_clock(ms);
			return;
		}
}

void
prepare_output()
{
	struct stat st;

	// A reader that has gone, or a file that may grow no further
	// (ulimit -f), makes writes fail quietly instead of killing the
	// tool, so a match still ends with status 0.
	signal(SIGPIPE, SIG_IGN);
	signal(SIGXFSZ, SIG_IGN);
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

// Installs end_by_signal for sig, unless the caller has set sig to be
// ignored (nohup, a shell's trap '') or caught: that choice is kept here as
// it is everywhere else.
static void
end_on(int sig)
{
	struct sigaction sa;

	if (sigaction(sig, nullptr, &sa) != 0 ||
	    (sa.sa_flags & SA_SIGINFO) != 0 || sa.sa_handler != SIG_DFL)
		return;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	sa.sa_handler = end_by_signal;
	sigaction(sig, &sa, nullptr);
}

void
prepare_signals()
{
	// Every signal whose default action ends a process, so that any stop
	// signal a runtime is set to send works. Left out: SIGPIPE and
	// SIGXFSZ, ignored (see prepare_output), and the signals of the
	// program's own faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
	// SIGABRT, SIGSYS), which the kernel delivers even to a namespace's
	// init and which must stay crashes, not exits.
	static const int stops[] = {
		SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
		SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGSTKFLT
		SIGSTKFLT,
#endif
#ifdef SIGIO
		SIGIO,
#endif
#ifdef SIGPWR
		SIGPWR,
#endif
	};

	// The kernel drops every signal that a PID namespace's first process
	// leaves at its default action, so a container runtime's SIGTERM
	// would go unheard until its SIGKILL. Anywhere else the default
	// action already ends the tool, by the signal itself.
	if (getpid() != 1)
		return;
	for (int sig : stops)
		end_on(sig);
#ifdef SIGRTMIN
	// systemd, run as a container's init, is stopped with SIGRTMIN+3.
	for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
		end_on(sig);
#endif
}
