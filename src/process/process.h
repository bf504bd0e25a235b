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

// Makes the signals that stop a program elsewhere stop this one where they
// would otherwise be ignored: as the first process of a PID namespace (a
// container's), each signal whose default action ends a process, but for
// those of a crash, ends it at once with 128 plus the signal's number,
// writing nothing more; a signal the caller set to be ignored stays so.
// Anywhere else it changes nothing.
void prepare_signals();

#endif
