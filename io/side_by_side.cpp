#include "side_by_side.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <pthread.h>
#include <sched.h>

namespace {

// Small stacks: the tasks keep their memory on the heap.
constexpr std::size_t worker_stack = std::size_t{512} << 10;
// A batch of up to this many blocks a thread, in at most batch_bytes: enough that a thread's
// start is lost in its work, few enough that memory stays bounded.
constexpr std::int64_t items_a_thread = 4;
constexpr std::int64_t batch_bytes = std::int64_t{64} << 20;

struct batch {
    side_task Task;
    void *Context;
    int N;
    std::atomic<int> Next;   // the task the next free thread takes
    std::atomic<bool> *Done; // by task, or null, when there was no memory for them
};

struct worker {
    batch *Batch;
    int Index;
};

// Runs one task, the next, and says so; false when none is left.
bool run_one(batch *b, int index)
{
    const int i = b->Next.fetch_add(1);
    if (i >= b->N)
        return false;
    b->Task(b->Context, i, index);
    if (b->Done != nullptr)
        b->Done[i].store(true, std::memory_order_release);
    return true;
}

void run_some(batch *b, int index)
{
    while (run_one(b, index)) {
    }
}

extern "C" void *run_worker(void *arg)
{
    const auto *w = static_cast<const worker *>(arg);
    run_some(w->Batch, w->Index);
    return nullptr;
}

} // namespace

int count_batch(std::int64_t item_bytes, std::int64_t items, int threads)
{
    std::int64_t batch = batch_bytes / item_bytes;
    batch = batch < items_a_thread * threads ? batch : items_a_thread * threads;
    batch = batch < items ? batch : items;
    return static_cast<int>(batch < 1 ? 1 : batch);
}

void run_side_by_side(int n, int threads, side_task task, side_then then, void *context)
{
    batch b;
    b.Task = task;
    b.Context = context;
    b.N = n;
    b.Next = 0;
    const std::unique_ptr<std::atomic<bool>[]> done(new (std::nothrow)
                                                        std::atomic<bool>[static_cast<std::size_t>(n)]());
    b.Done = done.get();
    const int others = (threads < n ? threads : n) - 1;
    auto *ids = others > 0 ? static_cast<pthread_t *>(std::malloc(static_cast<std::size_t>(others) * sizeof(pthread_t)))
                           : nullptr;
    auto *workers =
        others > 0 ? static_cast<worker *>(std::malloc(static_cast<std::size_t>(others) * sizeof(worker))) : nullptr;
    int started = 0;
    pthread_attr_t attr;
    if (ids != nullptr && workers != nullptr && pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, worker_stack);
        for (; started < others; ++started) {
            workers[started] = {&b, started + 1};
            if (pthread_create(&ids[started], &attr, run_worker, &workers[started]) != 0)
                break;
        }
        pthread_attr_destroy(&attr);
    }
    // The caller takes the finished ones in order between tasks of its own, and then waits for
    // the rest as they finish. Without the flags, all of them once all are done.
    int next = 0;
    const auto take_done = [&] {
        while (b.Done != nullptr && next < n && b.Done[next].load(std::memory_order_acquire))
            then(context, next++);
    };
    do
        take_done();
    while (run_one(&b, 0));
    while (b.Done != nullptr && next < n) {
        take_done();
        if (next < n)
            sched_yield();
    }
    for (int i = 0; i < started; ++i)
        pthread_join(ids[i], nullptr);
    for (; next < n; ++next)
        then(context, next);
    std::free(ids);
    std::free(workers);
}
