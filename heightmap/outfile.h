// outfile: where a map is written, so that a file appears only whole.
#ifndef HEIGHTMAP_OUTFILE_H
#define HEIGHTMAP_OUTFILE_H

#include <cstdio>

struct out_file {
    std::FILE *Stream;
    const char *Path; // as the user named it; "-" for standard output
    char *Temp;       // the temporary beside Path that becomes it, or null
};

// Opens the place path names: "-" is standard output; an existing file that is not a regular
// one (a pipe, a terminal, a device) is written as it is; any other path gets a new temporary
// file in the same folder (mode 0666 less the umask), renamed over path by commit_out_file.
// While a temporary exists, SIGINT, SIGTERM and SIGHUP remove it before they end the process
// as they would have. Returns 0, or the errno of the failure.
int open_out_file(out_file *file, const char *path);

// Flushes and closes the stream and puts the temporary in place. Returns 0, or the errno of
// the failure, after which nothing of the run is left behind and an old file is as it was.
int commit_out_file(out_file *file);

// Closes the stream and removes the temporary: the run failed.
void discard_out_file(out_file *file);

#endif
