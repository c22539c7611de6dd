// outfile: where a map is written, so that a file appears only whole, and only where the user
// named it.
#ifndef HEIGHTMAP_OUTFILE_H
#define HEIGHTMAP_OUTFILE_H

#include "status.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

struct out_file {
    std::FILE *Stream;
    int Descriptor;          // the descriptor "-", /dev/stdout, /dev/fd/N or /proc/self/fd/N named, or -1
    int Dir;                 // the folder that holds the temporary, or -1 when there is none
    bool Anonymous;          // the map is written to a file of no name yet (O_TMPFILE)
    char Temp[NAME_MAX + 1]; // the temporary's name in Dir, or empty
    char Name[NAME_MAX + 1]; // what the temporary becomes in Dir
    int Old;                 // the file the map replaces (O_PATH), or -1
    mode_t Mode;             // the new file's mode
    uid_t Owner;             // and its owner, as the old one's
    gid_t Group;
};

// Opens the place path names, deciding by what was opened, never by a name looked up twice:
// - "-", /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N are that descriptor, whatever
//   is behind it;
// - a pipe, a terminal or a device is written as it is;
// - a symbolic link is followed, unless it lies in a sticky folder that others may write to and
//   is neither the user's nor the folder owner's;
// - a regular file, or a name not yet taken, gets a temporary in the same folder that becomes it
//   at commit_out_file, with the mode, owner and group of the file it replaces (where the user
//   may set them; 0666 less the umask for a new one). The temporary has no name until then
//   where the file system allows it (O_TMPFILE), else a hidden one. The map replaces the name
//   alone: the old file's other names (hard links) keep its old bytes;
// - a pipe or a device in a sticky folder that others may write to, and that is neither the
//   user's nor the folder owner's, is refused, as the kernel's protected_fifos would (it may
//   have been planted there to make the run hang or write where it should not).
// Unless force is set, refuses a terminal, a file that may not be written, and a file of need
// bytes (when need > 0) on a file system with less room than that; and where the folder takes
// no temporary, says so, while force writes over the old file in place, without its old bytes.
// While a named temporary exists, every signal whose default ends the process removes it
// first (but SIGKILL, which no program can catch; an unnamed one needs no removing). Fails
// (status.h: system, or the output file's faults) when nothing was opened.
map_status open_out_file(out_file *file, const char *path, std::int64_t need, bool force);

// Flushes and closes the stream and puts the map in place. Fails (system), after which nothing
// of the run is left behind and an old file is as it was (but one written in place, which says
// so).
map_status commit_out_file(out_file *file);

// Closes the stream and removes the temporary: the run failed.
void discard_out_file(out_file *file);

#endif
