#pragma once
// Hooks into the background evaluation of async_eval, for tests.
#include <cstddef>
#include <cstdint>

namespace mx::detail {

// While held, the background evaluation starts no job; jobs submitted meanwhile queue up, to
// be taken together once it is released.
void hold_async_evaluation(bool hold);
// Blocks until at least n jobs wait in the background evaluation's queue.
void wait_for_queued_async_jobs(size_t n);
// How many times the background evaluation has run several jobs side by side, and how many
// products it has evaluated over the rows of several jobs at once.
uint64_t plans_run_together();
uint64_t merged_product_evaluations();

}  // namespace mx::detail
