// The pause, the standard output and the signals of every POSIX system,
// Linux included.
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>

#include "process/process.h"

// The calls that can wait out a pause, in the order they are tried. A
// sandbox may refuse any of them, or answer for one without waiting (a
// seccomp rule that returns 0): the clock, not the call's word, tells.
static const int WAYS = 3;

// Milliseconds until end on the monotonic clock, rounded up so that a wait
// of that long never ends early; -1 where the clock cannot be read.
static long
ms_until(const struct timespec *end)
{
	struct timespec now;

	if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
		return -1;
	long long ns = (end->tv_sec - now.tv_sec) * 1000000000LL +
	    (end->tv_nsec - now.tv_nsec);
	return ns <= 0 ? 0 : static_cast<long>((ns + 999999) / 1000000);
}

// Waits ms milliseconds by the way-th call: nanosleep (clock_nanosleep
// underneath), poll() with no descriptor, or select() with none. Whether
// it worked is for the clock to say.
static void
wait_by(int way, long ms)
{
	if (way == 0) {
		struct timespec ts;

		ts.tv_sec = ms / 1000;
		ts.tv_nsec = ms % 1000 * 1000000L;
		nanosleep(&ts, nullptr);
	} else if (way == 1)
		poll(nullptr, 0, static_cast<int>(ms));
	else {
		struct timeval tv;

		tv.tv_sec = ms / 1000;
		tv.tv_usec = static_cast<suseconds_t>(ms % 1000 * 1000);
		select(0, nullptr, nullptr, nullptr, &tv);
	}
}

void
pause_ms(unsigned int ms)
{
	struct timespec end;
	long left;
	int way = 0;

	if (clock_gettime(CLOCK_MONOTONIC, &end) != 0) {
		// No clock to check it by: the first call that says it waited.
		struct timespec ts;

		ts.tv_sec = ms / 1000;
		ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
		if (nanosleep(&ts, nullptr) != 0)
			poll(nullptr, 0, static_cast<int>(ms));
		return;
	}
	end.tv_sec += ms / 1000;
	end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
	if (end.tv_nsec >= 1000000000L) {
		end.tv_sec++;
		end.tv_nsec -= 1000000000L;
	}
	// The pause ends only when the clock shows it gone, so a mark never
	// comes early. A call that returns before then, refused, interrupted
	// or answered without waiting, gives way to the next for the rest of
	// this pause; with none left the clock alone is watched, which costs
	// a processor.
	while ((left = ms_until(&end)) > 0)
		if (way < WAYS)
			wait_by(way++, left);
}

// Standard output's buffer, unless it is a character device; its length.
static char out[4096];
static size_t held;
static bool buffered;

void
prepare_output()
{
	struct stat st;

	// A reader that has gone, or a file that may grow no further
	// (ulimit -f), makes writes fail quietly instead of killing the
	// tool, so a match still ends with status 0.
	signal(SIGPIPE, SIG_IGN);
	signal(SIGXFSZ, SIG_IGN);
	buffered = !(fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode));
}

// Not stdio's: it tries a write that wrote nothing again at once, forever.
static void
write_out(const char *text, size_t n)
{
	while (n > 0) {
		ssize_t done = write(STDOUT_FILENO, text, n);

		if (done <= 0)
			return;
		text += done;
		n -= static_cast<size_t>(done);
	}
}

void
say(const char *text)
{
	size_t n = strlen(text);

	if (buffered && held + n <= sizeof out) {
		while (*text != '\0')
			out[held++] = *text++;
		return;
	}
	flush_output();
	write_out(text, n);
}

void
flush_output()
{
	write_out(out, held);
	held = 0;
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
