#include "mx/allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "mx/memory.h"

namespace mx {
namespace {

constexpr size_t kHeader = 64;  // record in front of every buffer, keeps 64-byte alignment
constexpr size_t kPage = 4096;

// The record in front of a buffer; the links thread cached buffers (never one in use).
struct Header {
    size_t size;  // usable bytes
    Header* next;  // in the order of freeing: the buffer freed before this one
    Header* prev;  // and the one freed after it
    Header* below;  // the buffers of this size, the latest freed on top
    Header* above;
};
static_assert(sizeof(Header) <= kHeader);

// Freed buffers are kept for reuse (up to the cache limit) in lists threaded through their
// own records, so freeing and reusing allocate nothing and touch a few lines: a stack per
// size (the latest freed, likeliest still in a cache, is reused first) and one list in the
// order of freeing (the earliest goes first when the cache is trimmed).
class Allocator {
public:
    Allocator() {
        cache_limit_ = physical_memory();
        memory_limit_ = physical_memory();
        order_.next = order_.prev = &order_;
    }

    void* malloc(size_t size) {
        size = round_size(size);
        {
            std::lock_guard<std::mutex> lk(m_);
            if (Header* h = reuse(size)) {
                account_alloc(h->size);
                return body(h);
            }
            if (active_ + cache_ + size > memory_limit_) free_cache(cache_);
        }
        void* raw = nullptr;
        if (posix_memalign(&raw, 64, size + kHeader) != 0 || !raw) {
            {
                std::lock_guard<std::mutex> lk(m_);
                free_cache(cache_);
            }
            if (posix_memalign(&raw, 64, size + kHeader) != 0 || !raw)
                throw std::runtime_error("[malloc] Unable to allocate " + std::to_string(size) + " bytes.");
        }
        if (size >= (size_t(2) << 20)) madvise(raw, size + kHeader, MADV_HUGEPAGE);
        auto* h = static_cast<Header*>(raw);
        h->size = size;
        std::lock_guard<std::mutex> lk(m_);
        account_alloc(size);
        return body(h);
    }

    void free(void* p) {
        if (!p) return;
        Header* h = header(p);
        const size_t size = h->size;
        std::lock_guard<std::mutex> lk(m_);
        active_ -= size;
        if (cache_limit_ == 0 || size > cache_limit_) {
            std::free(h);
            return;
        }
        // the latest in the order of freeing, on top of its size's stack
        h->next = order_.next;
        h->prev = &order_;
        order_.next->prev = h;
        order_.next = h;
        Header*& top = stacks_[size];
        h->below = top;
        h->above = nullptr;
        if (top) top->above = h;
        top = h;
        cache_ += size;
        if (cache_ > cache_limit_) free_cache(cache_ - cache_limit_);
    }

    size_t usable(void* p) const { return p ? header(p)->size : 0; }

    size_t active() {
        std::lock_guard<std::mutex> lk(m_);
        return active_ + external_;
    }
    size_t peak() {
        std::lock_guard<std::mutex> lk(m_);
        return peak_;
    }
    void reset_peak() {
        std::lock_guard<std::mutex> lk(m_);
        peak_ = active_ + external_;
    }
    size_t cache() {
        std::lock_guard<std::mutex> lk(m_);
        return cache_;
    }
    size_t set_cache_limit(size_t limit) {
        std::lock_guard<std::mutex> lk(m_);
        size_t old = cache_limit_;
        cache_limit_ = limit;
        if (cache_ > cache_limit_) free_cache(cache_ - cache_limit_);
        return old;
    }
    size_t cache_limit() {
        std::lock_guard<std::mutex> lk(m_);
        return cache_limit_;
    }
    size_t set_memory_limit(size_t limit) {
        std::lock_guard<std::mutex> lk(m_);
        size_t old = memory_limit_;
        memory_limit_ = limit;
        return old;
    }
    size_t memory_limit() {
        std::lock_guard<std::mutex> lk(m_);
        return memory_limit_;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(m_);
        free_cache(cache_);
        stacks_.clear();  // every stack is empty now
    }
    void add_external(long delta) {
        std::lock_guard<std::mutex> lk(m_);
        external_ += delta;
        if (active_ + external_ > peak_) peak_ = active_ + external_;
    }

private:
    static size_t round_size(size_t size) {
        if (size < kPage) return size < 64 ? 64 : (size + 63) & ~size_t(63);
        return (size + kPage - 1) & ~(kPage - 1);
    }
    static Header* header(void* p) { return reinterpret_cast<Header*>(static_cast<char*>(p) - kHeader); }
    static void* body(Header* h) { return reinterpret_cast<char*>(h) + kHeader; }

    void account_alloc(size_t size) {
        active_ += size;
        if (active_ + external_ > peak_) peak_ = active_ + external_;
    }

    // Takes h out of the cache's lists; top: its stack's top when h is on it.
    void unlink(Header* h, Header** top = nullptr) {
        h->prev->next = h->next;
        h->next->prev = h->prev;
        if (h->above) h->above->below = h->below;
        else (top ? *top : stacks_.find(h->size)->second) = h->below;
        if (h->below) h->below->above = h->above;
        cache_ -= h->size;
    }

    // A cached buffer no more than two pages (or twice, for small sizes) larger.
    Header* reuse(size_t size) {
        const size_t limit = std::min(2 * size, size + 2 * kPage);
        for (auto it = stacks_.lower_bound(size); it != stacks_.end() && it->first <= limit; ++it)
            if (Header* h = it->second) {
                unlink(h, &it->second);
                return h;
            }
        return nullptr;
    }

    // Frees the earliest cached buffers until `bytes` are released.
    void free_cache(size_t bytes) {
        size_t freed = 0;
        while (freed < bytes && order_.prev != &order_) {
            Header* h = order_.prev;
            freed += h->size;
            unlink(h);
            std::free(h);
        }
    }

    std::mutex m_;
    Header order_{};  // the ring's ends: order_.next the latest freed, order_.prev the earliest
    std::map<size_t, Header*> stacks_;  // per size, the top of its stack (null once empty)
    size_t active_ = 0, cache_ = 0, peak_ = 0, external_ = 0;
    size_t cache_limit_ = 0, memory_limit_ = 0;
};

Allocator& alloc() {
    static Allocator* a = new Allocator();  // never destroyed: arrays may die at exit
    return *a;
}

std::atomic<size_t> g_wired_limit{0};

}  // namespace

namespace allocator {
Buffer malloc(size_t size) { return Buffer(alloc().malloc(size)); }
void free(Buffer buffer) { alloc().free(buffer.ptr()); }
size_t size(Buffer buffer) { return alloc().usable(buffer.ptr()); }
}  // namespace allocator

namespace detail {
// Mapped file bytes referenced by arrays count as active memory.
void add_external_memory(long delta) { alloc().add_external(delta); }
}  // namespace detail

size_t get_active_memory() { return alloc().active(); }
size_t get_peak_memory() { return alloc().peak(); }
void reset_peak_memory() { alloc().reset_peak(); }
size_t get_cache_memory() { return alloc().cache(); }
size_t set_cache_limit(size_t limit) { return alloc().set_cache_limit(limit); }
size_t get_cache_limit() { return alloc().cache_limit(); }
size_t set_memory_limit(size_t limit) { return alloc().set_memory_limit(limit); }
size_t get_memory_limit() { return alloc().memory_limit(); }
size_t set_wired_limit(size_t limit) { return g_wired_limit.exchange(limit); }
size_t get_wired_limit() { return g_wired_limit.load(); }
void clear_cache() { alloc().clear(); }

size_t physical_memory() {
    static const size_t mem = [] {
        long pages = sysconf(_SC_PHYS_PAGES);
        long page = sysconf(_SC_PAGE_SIZE);
        if (pages > 0 && page > 0) return static_cast<size_t>(pages) * static_cast<size_t>(page);
        return size_t(0);
    }();
    return mem;
}

const DeviceInfo& device_info() {
    static const DeviceInfo info = [] {
        DeviceInfo d;
        std::string name = "cpu";
        std::ifstream f("/proc/cpuinfo");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("model name", 0) == 0) {
                auto pos = line.find(':');
                if (pos != std::string::npos) {
                    name = line.substr(pos + 1);
                    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
                }
                break;
            }
        }
        d["device_name"] = name;
        d["architecture"] = std::string("x86_64");
        d["memory_size"] = physical_memory();
        d["max_recommended_working_set_size"] = physical_memory();
        d["max_buffer_length"] = physical_memory();
        return d;
    }();
    return info;
}

}  // namespace mx
