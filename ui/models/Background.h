// Blocking work of the screens on a thread of its own, its result handed back on the main
// thread.
#pragma once

#include "app/core/Task.h"

#include <exception>
#include <functional>
#include <system_error>
#include <thread>

namespace quorlan::models {

// Runs `work` on a new thread; `deliver` gets its result on the main thread. When no thread
// can be made, `work` runs here.
template <class Work, class Deliver>
void runInBackground(Work work, Deliver deliver) {
    auto job = [work = std::move(work), deliver = std::move(deliver)]() mutable {
        auto result = work();
        runOnMain([deliver = std::move(deliver), result = std::move(result)]() mutable { deliver(std::move(result)); });
    };
    try {
        std::thread(job).detach();
    } catch (const std::system_error&) {
        job();
    }
}

}  // namespace quorlan::models
