// output: the start and the end of a program's standard streams.
#ifndef OUTPUT_H
#define OUTPUT_H

// For the first thing main does. A standard descriptor (0, 1 or 2) that is closed when the
// program starts is opened on /dev/null, so that no connection or file the program opens later
// (SDL's X connection among them) can take its number and receive what is meant for standard
// output. A standard output that was closed still ends the run as a write error in
// finish_output; returns whether it was, for a program that writes it otherwise. From here on
// stdout keeps the reason of its first write that fails, for finish_output to report.
bool guard_standard_streams();

// Flushes standard output. When that or any earlier write to it failed (a full disk, a
// closed descriptor, a pipe whose reader has gone), prints "<program>: write error: <reason>"
// on standard error, the reason being that of the first write that failed, and returns 1;
// otherwise returns 0. For main to return, so that lost output never ends as success.
int finish_output(const char *program);

#endif
