// Wakes once a second and does nothing else: what any program that waits
// by sleeping costs at the least.
#include <ctime>

int
main()
{
	for (;;) {
		struct timespec second = {1, 0};

		nanosleep(&second, nullptr);
	}
}
