// What the tool asks of the process it runs in, as opposed to the network:
// the pause between polls, how standard output is written, and which
// signals end it. One source file per platform family implements it
// (process-posix.cc, process-win32.cc); the build picks the file.
#ifndef NETABIDE_PROCESS_H
#define NETABIDE_PROCESS_H

// Blocks the one thread for ms milliseconds.
void pause_ms(unsigned int ms);

// Sets up standard output before anything is written: unbuffered on a
// character device so each progress mark shows at once, a 4096-byte buffer
// on a file or a pipe; failed writes go unreported.
void prepare_output();

// Writes text to standard output as prepare_output set it up. A write that
// fails, or writes nothing, drops what is left of it: the wait goes on.
void say(const char *text);

// Writes what the buffer holds; main calls it before it returns.
void flush_output();

// As a PID namespace's first process (a container's), whose signals the
// kernel drops at their default action: each signal that would end a
// process ends it with 128 plus its number, writing nothing more; the
// signals of its own faults (SIGSEGV and its kind) stay crashes, and
// SIGPIPE and SIGXFSZ stay ignored. Signals the caller ignores stay
// ignored; elsewhere it changes nothing.
void prepare_signals();

#endif
