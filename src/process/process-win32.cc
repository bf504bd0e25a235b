// The pause and the standard output of Windows.
#include <windows.h>

#include <io.h>

#include <cstdio>

#include "process/process.h"

void
pause_ms(unsigned int ms)
{
	Sleep(ms);
}

void
prepare_output()
{
	int fd = _fileno(stdout);

	// Standard output keeps the runtime's text mode, so each "\n" reaches
	// a file, a pipe or the console as "\r\n". The console and NUL are
	// character devices; a process started without a standard output has
	// no descriptor.
	if (fd >= 0 && _isatty(fd))
		setvbuf(stdout, nullptr, _IONBF, 0);
	else {
		// Static: the runtime flushes the buffer after main has
		// returned.
		static char buf[4096];

		setvbuf(stdout, buf, _IOFBF, sizeof buf);
	}
}

void
say(const char *text)
{
	fputs(text, stdout);
}

void
flush_output()
{
	fflush(stdout);
}

void
prepare_signals()
{
	// Windows has no PID namespaces: Ctrl+C and Ctrl+Break keep the
	// console's default handling, which ends the process.
}
