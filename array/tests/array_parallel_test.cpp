// The kernel thread pool: coverage of ranges, errors, nesting and many concurrent callers,
// and giving way to other programs' load.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mx/parallel.h"
#include "src/load_watch.h"

extern char** environ;

namespace {

// Every index of [0, n) is visited exactly once and every range respects the grain.
void expect_cover(int64_t n, int64_t grain) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    std::atomic<bool> short_range{false};
    mx::parallel_for(n, grain, [&](int64_t b, int64_t e) {
        if (e - b < grain && e != n) short_range = true;
        for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
    });
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << "n=" << n << " i=" << i;
    EXPECT_FALSE(short_range) << "n=" << n << " grain=" << grain;
}

TEST(ParallelFor, CoversEveryIndexOnceForAnySizeAndGrain) {
    const int64_t sizes[][2] = {{1, 1}, {2, 1}, {7, 1}, {8, 1}, {9, 1}, {100, 3}, {1000, 1}, {1000, 999}, {12345, 64}};
    for (const auto& s : sizes) expect_cover(s[0], s[1]);
    int calls = 0;
    mx::parallel_for(0, 1, [&](int64_t, int64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(ParallelFor, ErrorIsRethrownAfterEveryRangeFinished) {
    std::atomic<int64_t> done{0};
    EXPECT_THROW(mx::parallel_for(64, 1,
                                  [&](int64_t b, int64_t e) {
                                      if (b == 0) throw std::runtime_error("boom");
                                      done += e - b;
                                  }),
                 std::runtime_error);
    // the ranges that did not throw all ran before the call returned
    const int64_t first = [] {
        int64_t len = 0;
        mx::parallel_for(64, 1, [&](int64_t b, int64_t e) {
            if (b == 0) len = e;
        });
        return len;
    }();
    EXPECT_EQ(done.load(), 64 - first);
    expect_cover(500, 1);  // the pool still works
}

TEST(ParallelFor, NestedCallsRunSeriallyInsideARange) {
    std::atomic<int64_t> total{0};
    mx::parallel_for(16, 1, [&](int64_t b, int64_t e) {
        EXPECT_TRUE(mx::in_parallel_region());
        for (int64_t i = b; i < e; ++i) mx::parallel_for(100, 1, [&](int64_t x, int64_t y) { total += y - x; });
    });
    EXPECT_EQ(total.load(), 1600);
}

// More callers than the pool has job slots: every call completes with the right result.
TEST(ParallelFor, ManyConcurrentCallersAllComplete) {
    const int callers = 40, rounds = 200;
    std::vector<int64_t> sums(callers, 0);
    std::vector<std::thread> ts;
    for (int c = 0; c < callers; ++c)
        ts.emplace_back([&, c] {
            for (int r = 0; r < rounds; ++r) {
                std::atomic<int64_t> s{0};
                mx::parallel_for(64 + c, 1, [&](int64_t b, int64_t e) {
                    for (int64_t i = b; i < e; ++i) s += i;
                });
                sums[c] += s.load();
            }
        });
    for (auto& t : ts) t.join();
    for (int c = 0; c < callers; ++c) {
        const int64_t n = 64 + c;
        EXPECT_EQ(sums[c], rounds * n * (n - 1) / 2) << "caller " << c;
    }
}

TEST(ParallelFor, ResizedPoolKeepsWorking) {
    const int before = mx::num_threads();
    for (int n : {1, 3, before}) {
        mx::set_num_threads(n);
        EXPECT_EQ(mx::num_threads(), n);
        expect_cover(777, 2);
    }
}

// Idle tasks: each worker (never the caller) runs a post once, a job interrupts a task and
// the worker later resumes it from the progress it left.
std::atomic<uint64_t> g_ran{0};
std::atomic<int> g_runs{0}, g_resumed{0}, g_bad_worker{0};

bool record(const void* arg, int worker, int threads, int64_t&) {
    if (worker < 1 || worker >= threads || *static_cast<const int*>(arg) != 42) g_bad_worker++;
    g_ran.fetch_or(uint64_t(1) << worker);
    g_runs++;
    return true;
}

bool until_interrupted(const void*, int, int, int64_t& progress) {
    if (progress > 0) {
        g_resumed++;
        return true;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!mx::idle_interrupted() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    progress = 1;
    return false;
}

template <typename Pred>
bool wait_until(Pred p) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!p()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // a short job keeps the workers awake (they sleep after a while without work)
        mx::parallel_for(2, 1, [](int64_t, int64_t) {});
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

std::atomic<int> g_wait_calls{0};
bool count_and_go_on() {
    g_wait_calls.fetch_add(1);
    return true;
}
bool count_once() {
    g_wait_calls.fetch_add(1);
    return false;
}

// A job where the caller's ranges end as soon as a worker holds a range, and the workers'
// ranges end only once `release` says so (or 3 ms pass without one), so the caller waits.
// Waiting on events, not on time, keeps the test right on a loaded machine; the long
// bounds only keep a broken pool from hanging it.
void run_with_slow_workers(std::atomic<int64_t>& covered, bool (*release)() = nullptr) {
    const auto caller = std::this_thread::get_id();
    std::atomic<int> others{0};
    mx::parallel_for(8, 1, [&](int64_t b, int64_t e) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        if (std::this_thread::get_id() == caller) {
            while (others.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        } else {
            others.fetch_add(1);
            if (release) {
                while (!release() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        }
        covered += e - b;
    });
}
bool called_twice() { return g_wait_calls.load() >= 2; }
bool called_once() { return g_wait_calls.load() >= 1; }

// The caller's waiting work runs while workers are still busy, until it has nothing left
// (returns false) or the job is done, and the job completes either way.
TEST(ParallelFor, CallerDoesItsWaitingWorkUntilTheJobEnds) {
    if (mx::num_threads() < 2) GTEST_SKIP() << "needs a worker";
    // a size of its own: the default pool may leave its workers idle on a loaded machine
    mx::set_num_threads(mx::num_threads());
    std::atomic<int64_t> covered{0};
    g_wait_calls = 0;
    mx::set_wait_work(count_and_go_on);
    run_with_slow_workers(covered, called_twice);
    mx::set_wait_work(nullptr);
    EXPECT_EQ(covered.load(), 8);
    EXPECT_GT(g_wait_calls.load(), 1);  // called over and over while the workers are busy

    covered = 0;
    g_wait_calls = 0;
    mx::set_wait_work(count_once);
    run_with_slow_workers(covered, called_once);
    mx::set_wait_work(nullptr);
    EXPECT_EQ(covered.load(), 8);
    EXPECT_EQ(g_wait_calls.load(), 1);  // nothing left after the first call

    g_wait_calls = 0;
    covered = 0;
    run_with_slow_workers(covered);  // cleared: not called
    EXPECT_EQ(g_wait_calls.load(), 0);
}

TEST(IdleTasks, EveryWorkerRunsAPostOnceAndResumesAfterAJob) {
    const int before = mx::num_threads();
    mx::set_num_threads(4);
    const uint64_t workers = 0b1110;
    const int tag = 42;
    mx::post_idle(record, &tag, sizeof(tag));
    ASSERT_TRUE(wait_until([&] { return g_ran.load() == workers; })) << "ran on " << g_ran.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mx::parallel_for(64, 1, [](int64_t, int64_t) {});
    EXPECT_EQ(g_runs.load(), 3);  // once per worker, not again after the job
    EXPECT_EQ(g_bad_worker.load(), 0);

    mx::post_idle(until_interrupted, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(wait_until([&] { return g_resumed.load() == 3; })) << g_resumed.load() << " resumed";

    // a task too large for the pool is dropped
    static char big[mx::kIdleTaskBytes + 1];
    g_runs = 0;
    mx::post_idle(record, big, sizeof(big));
    mx::parallel_for(64, 1, [](int64_t, int64_t) {});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_runs.load(), 0);
    mx::set_num_threads(before);
}

// ---- other programs' load ----

cpu_set_t cores(std::initializer_list<int> ids) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : ids) CPU_SET(c, &set);
    return set;
}

TEST(LoadWatch, BusyTimeOfThePoolsCoresFromProcStat) {
    const std::string stat =
        "cpu  1000 0 500 9000 10 5 5 0 0 0\n"
        "cpu0 100 10 50 900 7 3 2 11 0 0\n"
        "cpu1 200 0 60 800 1 1 1 0 0 0\n"
        "cpu2 300 20 70 700 0 4 6 0 0 0\n"
        "intr 12345 0 0 0\n"
        "cpu9 999999 0 0 0 0 0 0 0 0 0\n";  // past the per-core lines: not read
    struct Case {
        cpu_set_t set;
        double want;  // seconds at 100 ticks a second; < 0: no reading
    } cases[] = {
        {cores({0}), (100 + 10 + 50 + 3 + 2) / 100.0},          // idle, iowait and steal are not busy
        {cores({0, 2}), (165 + 300 + 20 + 70 + 4 + 6) / 100.0},  // only the pool's cores
        {cores({1, 7}), (200 + 60 + 1 + 1) / 100.0},             // a core the file does not list
        {cores({9}), -1},
        {cores({5}), -1},
    };
    for (const auto& c : cases) {
        double got = -1;
        const bool ok = mx::detail::busy_seconds(stat, c.set, 100.0, got);
        EXPECT_EQ(ok, c.want >= 0) << c.want;
        if (ok) EXPECT_DOUBLE_EQ(got, c.want);
    }
    double got = 0;
    EXPECT_FALSE(mx::detail::busy_seconds("", cores({0}), 100.0, got));
    EXPECT_FALSE(mx::detail::busy_seconds("cpu0 12 oops\n", cores({0}), 100.0, got));
    EXPECT_FALSE(mx::detail::busy_seconds("garbage\ncpu0 1 2 3 4 5 6 7\n", cores({0}), 100.0, got));
}

TEST(LoadWatch, OtherProgramsDemandAndThePoolsNextSize) {
    using mx::detail::LoadReading;
    // one second between readings on 8 cores
    auto demand = [](double busy, double own, double mine) {
        const LoadReading a{10.0, 100.0, 50.0, true}, b{11.0, 100.0 + busy, 50.0 + own, true};
        return mx::detail::others_demand(a, b, mine, 8);
    };
    EXPECT_NEAR(demand(8.0, 8.0, 8), 0.0, 1e-9);  // all the busy time is ours
    EXPECT_NEAR(demand(5.0, 3.0, 3), 2.0, 1e-9);  // cores left idle: the others got what they wanted
    // every core busy: 4 programs next to our 8 threads got 8/12 of a core each
    EXPECT_NEAR(demand(8.0, 8.0 * 8 / 12, 8), 4.0, 1e-9);
    EXPECT_NEAR(demand(8.0, 4.0, 4), 4.0, 1e-9);  // the same load once we took only 4
    EXPECT_NEAR(demand(8.0, 8.2, 8), 0.0, 1e-9);  // our time counted ahead of the cores' ticks
    EXPECT_NEAR(demand(8.0, 1.0, 2), 8.0, 1e-9);  // never more than the cores
    const LoadReading a{5.0, 1.0, 1.0, true};
    EXPECT_EQ(mx::detail::others_demand(a, a, 8, 8), 0.0);  // no time between the readings

    struct Case {
        int current;
        double free;
        int threads, want;
    } cases[] = {
        {8, 7.6, 8, 8},  // a small load: no change
        {8, 7.2, 8, 7},  {7, 8.0, 8, 8},
        {8, 4.0, 8, 6},  // down halfway, then the rest
        {6, 4.0, 8, 5},  {5, 4.0, 8, 4}, {4, 4.1, 8, 4},
        {4, 8.0, 8, 8},  // up at once when the load is gone
        {8, 0.0, 8, 4},  {2, 0.0, 8, 1}, {1, 0.0, 8, 1},  // at least the calling thread
        {3, 3.6, 8, 3},  {4, 3.4, 8, 4},  // within three quarters of a core
        {2, 8.0, 2, 2},  // never more than the pool's size
    };
    for (const auto& c : cases)
        EXPECT_EQ(mx::detail::next_active(c.current, c.free, c.threads), c.want)
            << c.current << " with " << c.free << " free";
}

// Other programs spinning on every core: the default pool leaves them all but the calling
// thread's share within a few looks at the load, and its jobs still cover every index.
TEST(LoadWatch, TheDefaultPoolGivesWayToOtherPrograms) {
    mx::set_num_threads(0);  // the default pool, whatever tests before this one set
    const int threads = mx::num_threads();
    if (threads < 2) GTEST_SKIP() << "needs a worker";
    // a new pool uses every thread until it has compared two looks at the load
    EXPECT_EQ(mx::active_threads(), threads);
    if (std::FILE* f = std::fopen("/proc/stat", "r")) std::fclose(f);
    else GTEST_SKIP() << "no /proc/stat";
    std::vector<pid_t> spinners;
    for (int i = 0; i < threads; ++i) {
        std::string sh = "/bin/sh", c = "-c", loop = "while :; do :; done";
        char* argv[] = {sh.data(), c.data(), loop.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
        spinners.push_back(pid);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int least = mx::active_threads();
    while (least > threads / 2 && std::chrono::steady_clock::now() < until) {
        expect_cover(997, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        least = std::min(least, mx::active_threads());
    }
    for (pid_t pid : spinners) kill(pid, SIGKILL);
    for (pid_t pid : spinners) waitpid(pid, nullptr, 0);
    EXPECT_LE(least, threads / 2);
    EXPECT_EQ(mx::num_threads(), threads);  // the pool keeps its size
    for (int i = 0; i < 50; ++i) expect_cover(997, 1);
}

}  // namespace
