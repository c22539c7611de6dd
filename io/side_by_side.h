// side_by_side: the tasks of a batch run on several threads at once, for the writers that
// deflate their blocks in parallel and write them in order.
#ifndef HEIGHTMAP_SIDE_BY_SIDE_H
#define HEIGHTMAP_SIDE_BY_SIDE_H

#include <cstdint>

// Runs task(context, i, worker) once for each i from 0 to n - 1, on up to threads threads at
// once, the calling thread among them (fewer, down to the caller alone, when the system gives
// no more threads), and then(context, i) on the calling thread for each i in order, as soon as
// task i is done (and then(i - 1) has run), so that a writer writes each block while the
// threads still work on later ones; returns when all are done. worker is which thread runs a
// task: 0 for the caller, up to threads - 1 for the others, so that each may keep state of its
// own.
using side_task = void (*)(void *context, int i, int worker);
using side_then = void (*)(void *context, int i);
void run_side_by_side(int n, int threads, side_task task, side_then then, void *context);

// How many of a file's blocks (of item_bytes each while they are worked on; items in all) a
// batch holds: a few a thread, in at most 64 MB, but one always, for rows wider than that.
int count_batch(std::int64_t item_bytes, std::int64_t items, int threads);

#endif
