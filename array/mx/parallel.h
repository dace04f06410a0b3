#pragma once
// The shared kernel thread pool.
#include <cstdint>
#include <functional>

namespace mx {

// Number of threads kernels split their work over (the calling thread included).
// Defaults to the usable cores; QUORLAN_THREADS overrides it.
int num_threads();
// Resizes the pool; 0 goes back to the default size. Not to be called while kernels run. A
// size set here (or by QUORLAN_THREADS) stays as it is; the default one gives way to other
// programs (see active_threads).
void set_num_threads(int n);
// The threads that take work now, the calling thread included: num_threads(), less the
// cores other programs keep busy when the pool has its default size. Work split for
// num_threads() threads still runs, on these; results do not depend on it.
int active_threads();

// Calls fn(begin, end) over disjoint ranges covering [0, n), each at least `grain`
// long (except the last), on the pool; returns when all have run. Calls from inside
// a pool task run serially on the calling thread. An exception thrown by fn is
// rethrown here after every range has finished.
void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

// True on a pool worker thread (or inside a parallel_for range).
bool in_parallel_region();

// Work that may be dropped (such as prefetching what the next kernel reads): pool workers
// run fn(arg, worker, threads, progress) when idle, with worker in [1, threads), on a copy
// of the `size` bytes at arg (at most kIdleTaskBytes); the caller does not wait. fn returns
// true when done; returning false (after idle_interrupted()) lets a worker resume later from
// the `progress` it left (0 at first). A later post replaces the task. fn must not touch
// memory that may be freed meanwhile.
constexpr size_t kIdleTaskBytes = 512;
using IdleFn = bool (*)(const void* arg, int worker, int threads, int64_t& progress);
void post_idle(IdleFn fn, const void* arg, size_t size);

// Wakes a thread that waits for this one's results without taking a busy core: a pool worker
// runs r->fn(r->arg) (the wake) and then leaves its core to the woken thread until that thread
// calls end_handoff() (before it waits again) or 2 ms have passed. A woken thread tends to
// run on its waker's core and would otherwise push aside the thread that woke it. Runs the
// wake here when the pool has no workers or leaves a core free. *r must outlive the wake.
struct WakeRequest {
    void (*fn)(void*);
    void* arg;
};
void post_wake(const WakeRequest* r);
void end_handoff();
// True while the worker that runs a posted wake is away (waking, or leaving its core to the
// woken thread); work split over the pool meanwhile expects one thread fewer.
bool worker_away();

// Inside an idle task: true once a parallel_for job (or a newer task) is waiting; false
// elsewhere.
bool idle_interrupted();

// Work for the calling thread while it waits for the rest of one of its parallel_for jobs:
// fn runs while it returns true and the job is not finished. Per thread; null to clear.
using WaitWork = bool (*)();
void set_wait_work(WaitWork fn);

}  // namespace mx
