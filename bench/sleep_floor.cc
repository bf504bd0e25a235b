// Wakes once a second and writes one byte, as a waiting tool writes its
// mark, and does nothing else: what any program that waits by sleeping and
// shows it is waiting costs at the least.
#include <unistd.h>

#include <ctime>

int
main()
{
	for (;;) {
		struct timespec second = {1, 0};

		nanosleep(&second, nullptr);
		ssize_t written = write(STDOUT_FILENO, "z", 1);
		(void)written;
	}
}
