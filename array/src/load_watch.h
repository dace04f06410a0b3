#pragma once
// What the thread pool reads of other programs' load on its cores (see Pool::watch_load).
#include <sched.h>

#include <string>

namespace mx::detail {

// Busy time of the pool's cores (seconds, from /proc/stat) and this process's CPU time, at
// one moment.
struct LoadReading {
    double wall = 0, busy = 0, own = 0;
    bool ok = false;
};

// Sums user, nice, system, irq and softirq time of the cores in `set` over the per-core lines
// of /proc/stat text, in seconds of `hz` ticks each; false when no line of those cores is there.
bool busy_seconds(const std::string& stat, const cpu_set_t& set, double hz, double& seconds);

// Both readings now; not ok where /proc/stat cannot be read.
LoadReading read_load(const cpu_set_t& set);

// Cores other programs want, from two readings while this process wanted `mine` cores of
// `cores` (its threads that take jobs). Where the cores were all busy, the others got a fair
// share against this process's threads rather than all they asked for: U cores next to T of
// ours means they want U * T / (cores - U).
double others_demand(const LoadReading& a, const LoadReading& b, double mine, int cores);

// The pool's next count of active threads, from `current` and the cores `free` of other
// programs' demand, at most `threads`: moves only for a change of three quarters of a core or
// more (a load near half a core does not move it back and forth), rises at once, and falls at
// most halfway at a time (a program that has just started gets more than its fair share at
// first, which makes its demand look larger than it is).
int next_active(int current, double free, int threads);

}  // namespace mx::detail
