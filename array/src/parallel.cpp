#include "mx/parallel.h"

#include "load_watch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MX_PAUSE() _mm_pause()
#else
#define MX_PAUSE() std::this_thread::yield()
#endif

namespace mx {
namespace {

thread_local bool t_in_region = false;
thread_local bool t_in_idle = false;
thread_local uint64_t t_idle_epoch = 0;  // the pool's epoch when this worker's idle task began
thread_local WaitWork t_wait_work = nullptr;

// Workers (and a caller waiting for its job) spin this long before sleeping, so the
// back-to-back small kernels of a decode step do not pay a wake-up each.
constexpr auto kSpin = std::chrono::microseconds(300);

// Jobs live in a fixed table of slots, so workers find them without a lock and a slot's
// memory outlives every worker that looks at it.
constexpr int kSlots = 16;

enum SlotState : uint32_t { kFree = 0, kTaken = 1 };

// One word on its own cache line.
struct alignas(64) Word {
    std::atomic<uint64_t> v{0};
};

// A job is known by a sequence number, unique over all jobs of the pool. A worker claims chunk
// c by raising claim[c] from an older number to the job's, and marks it done by storing the
// number in done[c]; nothing is reset between jobs. A claim made for a job that has meanwhile
// been replaced in its slot is detected (the slot's number changed) and dropped unrun, and a
// job cannot end while a chunk it counts is claimed and not done, so whoever runs a chunk
// holds a live job. The caller thus hands the slot on as soon as every chunk is done.
struct alignas(64) Slot {
    // the job, read by the workers in one line: its number last (0 while it is written)
    std::atomic<uint64_t> seq{0};
    std::atomic<const std::function<void(int64_t, int64_t)>*> fn{nullptr};
    std::atomic<int64_t> n{0}, chunk{1}, chunks{0};
    alignas(64) std::atomic<uint32_t> state{kFree};
    std::unique_ptr<Word[]> claim, done;  // one per chunk, each on its own line
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> sleeping{false};
    std::exception_ptr error;

    // The job a worker sees in the slot, if it is complete and current.
    struct Job {
        uint64_t seq = 0;
        const std::function<void(int64_t, int64_t)>* fn = nullptr;
        int64_t n = 0, chunk = 1, chunks = 0;
    };
    bool read(Job& j) const {
        j.seq = seq.load(std::memory_order_acquire);
        if (j.seq == 0) return false;
        j.fn = fn.load(std::memory_order_relaxed);
        j.n = n.load(std::memory_order_relaxed);
        j.chunk = chunk.load(std::memory_order_relaxed);
        j.chunks = chunks.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        return seq.load(std::memory_order_relaxed) == j.seq;
    }

    bool finished(uint64_t job, int64_t count) const {
        for (int64_t c = 0; c < count; ++c)
            if (done[c].v.load(std::memory_order_acquire) != job) return false;
        return true;
    }

    // Runs unclaimed chunks of job j, starting with chunk `first` so that participants spread
    // out; true if it ran any.
    bool work(const Job& j, int64_t first) {
        bool ran = false;
        for (int64_t i = 0; i < j.chunks; ++i) {
            const int64_t c = (first + i) % j.chunks;
            auto& f = claim[c].v;
            uint64_t v = f.load(std::memory_order_relaxed);
            bool mine = false;
            while (v < j.seq && !(mine = f.compare_exchange_weak(v, j.seq, std::memory_order_acq_rel))) {
            }
            if (!mine) continue;
            // a claim for a job already replaced in this slot is left to the newer job
            if (seq.load(std::memory_order_acquire) != j.seq) return ran;
            ran = true;
            int64_t b = c * j.chunk;
            int64_t e = b + j.chunk < j.n ? b + j.chunk : j.n;
            try {
                (*j.fn)(b, e);
            } catch (...) {
                std::lock_guard<std::mutex> lk(m);
                if (!error) error = std::current_exception();
            }
            // no fence here: a caller that fell asleep as this store was on its way looks
            // again every millisecond (it sleeps only on jobs that outlast its spin)
            done[c].v.store(j.seq, std::memory_order_release);
            if (sleeping.load(std::memory_order_relaxed)) {
                std::lock_guard<std::mutex> lk(m);
                cv.notify_all();
            }
        }
        return ran;
    }

    void wait(uint64_t job, int64_t count) {
        if (t_wait_work)
            while (!finished(job, count) && t_wait_work()) {
            }
        auto until = std::chrono::steady_clock::now() + kSpin;
        for (int i = 0; !finished(job, count); ++i) {
            MX_PAUSE();
            if ((i & 63) == 0 && std::chrono::steady_clock::now() > until) break;
        }
        if (finished(job, count)) return;
        std::unique_lock<std::mutex> lk(m);
        sleeping.store(true, std::memory_order_seq_cst);
        while (!finished(job, count)) cv.wait_for(lk, std::chrono::milliseconds(1));
        sleeping.store(false, std::memory_order_relaxed);
    }
};

// The cores this process may run on.
int usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int c = CPU_COUNT(&set);
        if (c >= 1) return c;
    }
    unsigned hc = std::thread::hardware_concurrency();
    return hc ? static_cast<int>(hc) : 1;
}

// QUORLAN_THREADS, or 0 when it is not set (the pool then sizes itself to the machine).
int chosen_threads() {
    if (const char* env = std::getenv("QUORLAN_THREADS")) {
        int v = std::atoi(env);
        if (v >= 1) return v;
    }
    return 0;
}

int default_threads() {
    const int v = chosen_threads();
    return v >= 1 ? v : usable_cores();
}

}  // namespace

namespace detail {

bool busy_seconds(const std::string& stat, const cpu_set_t& set, double hz, double& seconds) {
    uint64_t ticks = 0;
    bool any = false;
    size_t at = 0;
    while (at < stat.size()) {
        size_t end = stat.find('\n', at);
        if (end == std::string::npos) end = stat.size();
        const std::string line = stat.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, 3, "cpu") != 0) break;  // past the per-core lines
        if (line.size() < 4 || line[3] < '0' || line[3] > '9') continue;  // the sum over all cores
        const char* p = line.c_str() + 3;
        char* e = nullptr;
        const long cpu = std::strtol(p, &e, 10);
        p = e;
        // user nice system idle iowait irq softirq ...
        unsigned long long v[7] = {};
        int k = 0;
        for (; k < 7; ++k) {
            v[k] = std::strtoull(p, &e, 10);
            if (e == p) break;
            p = e;
        }
        if (k < 7 || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(static_cast<int>(cpu), &set)) continue;
        ticks += v[0] + v[1] + v[2] + v[5] + v[6];
        any = true;
    }
    if (!any || hz <= 0) return false;
    seconds = static_cast<double>(ticks) / hz;
    return true;
}

LoadReading read_load(const cpu_set_t& set) {
    LoadReading r;
    static const double hz = [] {
        const long v = sysconf(_SC_CLK_TCK);
        return v > 0 ? static_cast<double>(v) : 100.0;
    }();
    const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return r;
    // the per-core lines come first; what follows them is not needed
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.find("\nintr") != std::string::npos || text.size() > (size_t(1) << 20)) break;
    }
    ::close(fd);
    timespec own{};
    if (!busy_seconds(text, set, hz, r.busy) || clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0) return r;
    r.own = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) * 1e-9;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    r.ok = true;
    return r;
}

double others_demand(const LoadReading& a, const LoadReading& b, double mine, int cores) {
    const double w = b.wall - a.wall;
    if (w <= 0 || cores < 1) return 0;
    const double busy = (b.busy - a.busy) / w, own = std::max(0.0, (b.own - a.own) / w);
    const double c = static_cast<double>(cores);
    double others = std::clamp(busy - own, 0.0, c);
    if (busy >= c - 0.5 && others < c - 0.5) others = std::min(c, others * std::max(mine, own) / (c - others));
    return others;
}

int next_active(int current, double free, int threads) {
    int target = std::clamp(static_cast<int>(std::lround(free)), 1, std::max(1, threads));
    if (target < current) target = std::max(target, (current + target) / 2);
    if (target == current || std::fabs(free - current) < 0.75) return current;
    return target;
}

}  // namespace detail

namespace {

using detail::LoadReading;

// How often the pool looks at what other programs keep busy.
constexpr auto kWatchEvery = std::chrono::milliseconds(100);

class Pool {
public:
    // `adaptive`: the size is the machine's, not one asked for, and the pool leaves the cores
    // other programs keep busy to them (see watch_load).
    Pool(int threads, bool adaptive) : adaptive_(adaptive) { start(threads); }
    ~Pool() { stop(); }

    int size() const { return static_cast<int>(workers_.size()) + 1; }
    int active() const { return active_.load(std::memory_order_seq_cst); }

    void resize(int threads, bool adaptive) {
        stop();
        adaptive_ = adaptive;
        start(threads);
    }

    // Runs fn over [0, n) in `chunks` pieces of `chunk`; false when every slot is taken.
    bool run(const std::function<void(int64_t, int64_t)>& fn, int64_t n, int64_t chunk, int64_t chunks,
             std::exception_ptr& error) {
        watch_load();
        Slot* s = claim();
        if (!s) return false;
        const uint64_t job = next_seq_.fetch_add(1, std::memory_order_relaxed) + 1;
        std::atomic_thread_fence(std::memory_order_release);  // a reader of these fields sees seq 0 or job
        s->fn.store(&fn, std::memory_order_relaxed);
        s->n.store(n, std::memory_order_relaxed);
        s->chunk.store(chunk, std::memory_order_relaxed);
        s->chunks.store(chunks, std::memory_order_relaxed);
        s->error = nullptr;
        s->seq.store(job, std::memory_order_release);
        epoch_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            std::lock_guard<std::mutex> lk(m_);
            cv_.notify_all();
        }
        bool prev = t_in_region;
        t_in_region = true;
        Slot::Job j{job, &fn, n, chunk, chunks};
        s->work(j, 0);
        t_in_region = prev;
        s->wait(job, chunks);
        s->seq.store(0, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lk(s->m);  // a late error report has finished
            error = s->error;
            s->error = nullptr;
        }
        s->state.store(kFree, std::memory_order_release);
        return true;
    }

    void post_idle(IdleFn fn, const void* arg, size_t size) {
        if (active() < 2 || size > kIdleTaskBytes) return;
        std::lock_guard<std::mutex> lk(idle_m_);
        // only the task's own words: every line written here has to be taken from the workers
        // that read the previous task
        const size_t count = (size + 7) / 8;
        uint64_t words[kIdleWords] = {};
        if (size > 0) std::memcpy(words, arg, size);
        const uint64_t seq = idle_seq_.load(std::memory_order_relaxed);
        idle_seq_.store(seq + 1, std::memory_order_relaxed);  // odd: being written
        std::atomic_thread_fence(std::memory_order_release);
        idle_fn_.store(fn, std::memory_order_relaxed);
        idle_count_.store(count, std::memory_order_relaxed);
        for (size_t i = 0; i < count; ++i) idle_words_[i].store(words[i], std::memory_order_relaxed);
        idle_seq_.store(seq + 2, std::memory_order_release);
        epoch_.fetch_add(1, std::memory_order_seq_cst);  // spinning workers look again
    }

    void post_wake(const WakeRequest* r) {
        // with a core to spare, the woken thread takes that one
        if (active() < 2 || spare_.load(std::memory_order_relaxed)) {
            r->fn(r->arg);
            return;
        }
        wake_.store(r, std::memory_order_seq_cst);
        // the pool may have just given way to other programs down to no worker
        if (active() < 2) {
            if (const WakeRequest* p = wake_.exchange(nullptr, std::memory_order_acq_rel)) p->fn(p->arg);
            return;
        }
        epoch_.fetch_add(1, std::memory_order_seq_cst);  // the waker may be spinning or asleep
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            std::lock_guard<std::mutex> lk(m_);
            cv_.notify_all();
        }
    }

    // the worker away is one of the active ones (a split expects those)
    bool away() const {
        const int w = away_.load(std::memory_order_relaxed);
        return w > 0 && w < active();
    }

    void end_handoff() {
        handoff_.fetch_add(1, std::memory_order_seq_cst);
        if (parked_.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> lk(park_m_);
            park_cv_.notify_all();
        }
    }

    bool idle_interrupted() const {
        return t_in_idle && epoch_.load(std::memory_order_acquire) != t_idle_epoch;
    }

private:
    static constexpr size_t kIdleWords = kIdleTaskBytes / 8;

    // What a worker knows of the posted idle task.
    struct IdleState {
        uint64_t seq = 0;  // the task last seen
        bool finished = true;
        int64_t progress = 0;
    };

    // Runs (or resumes) the posted idle task unless this worker has finished it.
    void run_idle(int worker, IdleState& st) {
        const uint64_t seq = idle_seq_.load(std::memory_order_acquire);
        if (seq & 1) return;
        if (seq == st.seq && st.finished) return;
        uint64_t words[kIdleWords] = {};
        IdleFn fn = idle_fn_.load(std::memory_order_relaxed);
        const size_t count = std::min(idle_count_.load(std::memory_order_relaxed), kIdleWords);
        for (size_t i = 0; i < count; ++i) words[i] = idle_words_[i].load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (idle_seq_.load(std::memory_order_relaxed) != seq) return;  // rewritten meanwhile
        if (seq != st.seq) {
            st.seq = seq;
            st.finished = false;
            st.progress = 0;
        }
        if (!fn) {
            st.finished = true;
            return;
        }
        t_idle_epoch = epoch_.load(std::memory_order_acquire);
        t_in_idle = true;
        try {
            st.finished = fn(words, worker, active(), st.progress);
        } catch (...) {
            st.finished = true;
        }
        t_in_idle = false;
    }

    Slot* claim() {
        for (auto& s : slots_) {
            uint32_t expect = kFree;
            if (s.state.load(std::memory_order_relaxed) == kFree &&
                s.state.compare_exchange_strong(expect, kTaken, std::memory_order_acquire))
                return &s;
        }
        return nullptr;
    }

    void start(int threads) {
        stopping_.store(false);
        for (auto& s : slots_) {
            s.claim.reset(new Word[static_cast<size_t>(threads)]);
            s.done.reset(new Word[static_cast<size_t>(threads)]);
        }
        threads_ = threads;
        cores_ = usable_cores();
        active_.store(threads, std::memory_order_relaxed);
        spare_.store(threads < cores_, std::memory_order_relaxed);
        if (sched_getaffinity(0, sizeof(set_), &set_) != 0) {
            CPU_ZERO(&set_);
            for (int c = 0; c < cores_ && c < CPU_SETSIZE; ++c) CPU_SET(c, &set_);
        }
        last_ = LoadReading{};
        next_watch_.store(0, std::memory_order_relaxed);
        for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] { loop(i); });
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lk(m_);
            stopping_.store(true);
            epoch_.fetch_add(1, std::memory_order_seq_cst);
        }
        cv_.notify_all();
        {
            std::lock_guard<std::mutex> lk(park_m_);
            park_cv_.notify_all();
        }
        {
            std::lock_guard<std::mutex> lk(rest_m_);
            rest_cv_.notify_all();
        }
        for (auto& w : workers_) w.join();
        workers_.clear();
        if (const WakeRequest* r = wake_.exchange(nullptr)) r->fn(r->arg);  // never taken
    }

    // The last worker runs a posted wake, then leaves its core to the woken thread.
    void run_wake(int worker) {
        if (worker != active() - 1 || !wake_.load(std::memory_order_relaxed)) return;
        const WakeRequest* r = wake_.exchange(nullptr, std::memory_order_acq_rel);
        if (!r) return;
        const uint64_t seen = handoff_.load(std::memory_order_seq_cst);
        away_.store(worker, std::memory_order_relaxed);  // a wake can take a while in a VM
        r->fn(r->arg);
        {
            std::unique_lock<std::mutex> lk(park_m_);
            parked_.store(true, std::memory_order_seq_cst);
            park_cv_.wait_for(lk, std::chrono::milliseconds(2), [&] {
                return handoff_.load(std::memory_order_seq_cst) != seen || stopping_.load();
            });
            parked_.store(false, std::memory_order_relaxed);
        }
        away_.store(0, std::memory_order_relaxed);
    }

    // Works on every job with chunks left; true if it ran any.
    bool help(int worker) {
        bool found = false;
        for (auto& s : slots_) {
            Slot::Job j;
            if (s.read(j) && s.work(j, worker)) found = true;
        }
        return found;
    }

    void loop(int worker) {
        t_in_region = true;
        IdleState idle;
        for (;;) {
            uint64_t seen = epoch_.load(std::memory_order_seq_cst);
            if (stopping_.load(std::memory_order_acquire)) return;
            if (worker >= active()) {
                rest(worker);
                continue;
            }
            run_wake(worker);
            if (help(worker)) continue;
            run_idle(worker, idle);
            if (epoch_.load(std::memory_order_seq_cst) != seen) continue;
            auto until = std::chrono::steady_clock::now() + kSpin;
            bool changed = false;
            for (int i = 0;; ++i) {
                if (epoch_.load(std::memory_order_acquire) != seen) {
                    changed = true;
                    break;
                }
                MX_PAUSE();
                if ((i & 63) == 0 && std::chrono::steady_clock::now() > until) break;
            }
            if (changed) continue;
            std::unique_lock<std::mutex> lk(m_);
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            cv_.wait(lk, [&] { return stopping_.load() || epoch_.load(std::memory_order_seq_cst) != seen; });
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        }
    }

    // A worker the pool does not use now sleeps until it is wanted again.
    void rest(int worker) {
        std::unique_lock<std::mutex> lk(rest_m_);
        rest_cv_.wait(lk, [&] { return stopping_.load() || worker < active(); });
    }

    // Other programs busy on this process's cores make its threads wait their turns, and a
    // product then waits for a thread that holds a piece of it while off its core. So the
    // pool uses only the cores they leave: every kWatchEvery or so the caller of a job
    // compares the cores' busy time with this process's own; the workers past the cores left
    // sleep until the load is gone. Results do not change: jobs keep their pieces, the
    // threads that remain take them.
    void watch_load() {
        if (!adaptive_) return;
        const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        if (now < next_watch_.load(std::memory_order_relaxed)) return;
        std::unique_lock<std::mutex> lk(watch_m_, std::try_to_lock);
        if (!lk.owns_lock() || now < next_watch_.load(std::memory_order_relaxed)) return;
        next_watch_.store(now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kWatchEvery).count(),
                          std::memory_order_relaxed);
        const LoadReading r = detail::read_load(set_);
        if (!r.ok) return;
        if (last_.ok) {
            const int current = active();
            const double free = cores_ - detail::others_demand(last_, r, current, cores_);
            const int next = detail::next_active(current, free, threads_);
            if (next != current) set_active(next, free);
        }
        last_ = r;
    }

    void set_active(int n, double free) {
        spare_.store(free - n >= 1.0, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lk(rest_m_);
            active_.store(n, std::memory_order_seq_cst);
            rest_cv_.notify_all();
        }
        // a pending wake is now another worker's to run, or, with no worker left, this thread's
        if (n < 2)
            if (const WakeRequest* r = wake_.exchange(nullptr, std::memory_order_acq_rel)) r->fn(r->arg);
        epoch_.fetch_add(1, std::memory_order_seq_cst);
        std::lock_guard<std::mutex> lk(m_);
        cv_.notify_all();
    }

    Slot slots_[kSlots];
    alignas(64) std::atomic<uint64_t> next_seq_{0};
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
    alignas(64) std::atomic<uint64_t> epoch_{0};
    alignas(64) std::atomic<int> sleepers_{0};
    int threads_ = 1;  // set before the workers start
    int cores_ = 1;
    bool adaptive_ = false;
    cpu_set_t set_{};  // the cores this process may run on
    std::atomic<int> active_{1};     // the threads taking jobs: the caller and workers 1 .. active_ - 1
    std::atomic<bool> spare_{false};  // a core is left beyond the active threads
    std::mutex watch_m_;
    std::atomic<int64_t> next_watch_{0};  // steady-clock ticks
    LoadReading last_;                   // under watch_m_
    std::mutex rest_m_;
    std::condition_variable rest_cv_;
    std::mutex idle_m_;
    alignas(64) std::atomic<uint64_t> idle_seq_{0};
    std::atomic<IdleFn> idle_fn_{nullptr};
    std::atomic<size_t> idle_count_{0};
    std::atomic<uint64_t> idle_words_[kIdleWords] = {};
    std::atomic<bool> stopping_{false};
    std::atomic<const WakeRequest*> wake_{nullptr};
    std::atomic<uint64_t> handoff_{0};  // moved on by end_handoff
    std::atomic<int> away_{0};           // the waking worker (not taking jobs), or 0
    std::atomic<bool> parked_{false};
    std::mutex park_m_;
    std::condition_variable park_cv_;
};

Pool& pool() {
    static Pool* p = new Pool(default_threads(), chosen_threads() == 0);  // never destroyed: kernels may run at exit
    return *p;
}

}  // namespace

int num_threads() { return pool().size(); }

int active_threads() { return pool().active(); }

void set_num_threads(int n) {
    if (n < 1) pool().resize(default_threads(), chosen_threads() == 0);
    else pool().resize(n, false);
}

bool in_parallel_region() { return t_in_region; }

void set_wait_work(WaitWork fn) { t_wait_work = fn; }

void post_idle(IdleFn fn, const void* arg, size_t size) { pool().post_idle(fn, arg, size); }

bool idle_interrupted() { return pool().idle_interrupted(); }

void post_wake(const WakeRequest* r) { pool().post_wake(r); }

void end_handoff() { pool().end_handoff(); }
bool worker_away() { return pool().away(); }

void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
    if (n <= 0) return;
    if (grain < 1) grain = 1;
    int threads = num_threads();
    if (threads == 1 && !t_in_region) {
        // a range of a one-thread pool is a region too, as callers nested in it expect
        t_in_region = true;
        try {
            fn(0, n);
        } catch (...) {
            t_in_region = false;
            throw;
        }
        t_in_region = false;
        return;
    }
    if (t_in_region || n <= grain) {
        fn(0, n);
        return;
    }
    int64_t max_chunks = n / grain;
    int64_t chunks = max_chunks < threads ? max_chunks : threads;
    if (chunks <= 1) {
        fn(0, n);
        return;
    }
    const int64_t chunk = (n + chunks - 1) / chunks;
    chunks = (n + chunk - 1) / chunk;
    std::exception_ptr error;
    if (!pool().run(fn, n, chunk, chunks, error)) {
        fn(0, n);  // every slot busy: run here
        return;
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace mx
