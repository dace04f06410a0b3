#pragma once
// Shared helpers of the benchmark programs: the machine's own yardsticks and output.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace bench {

// Storage on huge pages where the kernel grants them, as the loader maps model weights
// (a 2 MiB mapping misses the TLB a 512th as often as 4 KiB pages).
void* huge_page_alloc(std::size_t bytes);

template <typename T>
struct HugePageAllocator {
    using value_type = T;
    HugePageAllocator() = default;
    template <typename U>
    HugePageAllocator(const HugePageAllocator<U>&) {}
    T* allocate(std::size_t n) {
        void* p = huge_page_alloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    template <typename U>
    bool operator==(const HugePageAllocator<U>&) const { return true; }
};

// Memory read bandwidth in GB/s (1e9 bytes/s): the best of `passes` multithreaded reads
// over a buffer of `bytes` (at least 1 GiB by default, on huge pages) on the current pool size.
double memory_read_bandwidth_gbs(std::size_t bytes = std::size_t(1) << 30, int passes = 5);

// Prints one "name: value" line.
inline void report(const std::string& name, double value) {
    std::printf("%s: %.4g\n", name.c_str(), value);
    std::fflush(stdout);
}
inline void report(const std::string& name, const std::string& value) {
    std::printf("%s: %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
}

inline double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

}  // namespace bench
