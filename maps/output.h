// output: the end of a program's standard output.
#ifndef OUTPUT_H
#define OUTPUT_H

// Flushes standard output. When that or any earlier write to it failed (a full disk, a
// closed descriptor, a pipe whose reader has gone), prints "<program>: write error: <reason>"
// on standard error and returns 1; otherwise returns 0. For main to return, so that lost
// output never ends as success.
int finish_output(const char *program);

#endif
