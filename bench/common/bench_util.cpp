#include "bench_util.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mx/cpu.h"
#include "mx/parallel.h"

namespace bench {
namespace {

__attribute__((target("avx512f"))) uint64_t read_avx512(const uint8_t* p, std::size_t n) {
    __m512i acc0 = _mm512_setzero_si512(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (std::size_t i = 0; i + 256 <= n; i += 256) {
        acc0 = _mm512_xor_si512(acc0, _mm512_load_si512(p + i));
        acc1 = _mm512_xor_si512(acc1, _mm512_load_si512(p + i + 64));
        acc2 = _mm512_xor_si512(acc2, _mm512_load_si512(p + i + 128));
        acc3 = _mm512_xor_si512(acc3, _mm512_load_si512(p + i + 192));
    }
    __m512i acc = _mm512_xor_si512(_mm512_xor_si512(acc0, acc1), _mm512_xor_si512(acc2, acc3));
    alignas(64) uint64_t out[8];
    _mm512_store_si512(out, acc);
    return out[0] ^ out[7];
}

__attribute__((target("avx2"))) uint64_t read_avx2(const uint8_t* p, std::size_t n) {
    __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    for (std::size_t i = 0; i + 128 <= n; i += 128) {
        acc0 = _mm256_xor_si256(acc0, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
        acc1 = _mm256_xor_si256(acc1, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
        acc2 = _mm256_xor_si256(acc2, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
        acc3 = _mm256_xor_si256(acc3, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    }
    __m256i acc = _mm256_xor_si256(_mm256_xor_si256(acc0, acc1), _mm256_xor_si256(acc2, acc3));
    alignas(32) uint64_t out[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), acc);
    return out[0] ^ out[3];
}

uint64_t read_scalar(const uint8_t* p, std::size_t n) {
    uint64_t acc = 0;
    const uint64_t* q = reinterpret_cast<const uint64_t*>(p);
    for (std::size_t i = 0; i < n / 8; ++i) acc ^= q[i];
    return acc;
}

}  // namespace

void* huge_page_alloc(std::size_t bytes) {
    constexpr std::size_t huge = std::size_t(2) << 20;
    if (bytes < huge) return std::malloc(bytes ? bytes : 1);
    bytes = (bytes + huge - 1) & ~(huge - 1);
    void* p = std::aligned_alloc(huge, bytes);
    if (p) madvise(p, bytes, MADV_HUGEPAGE);  // before the first touch
    return p;
}

double memory_read_bandwidth_gbs(std::size_t bytes, int passes) {
    bytes = (bytes + 4095) & ~std::size_t(4095);
    const int64_t block = 1 << 20;  // 1 MiB per range keeps every thread streaming
    // One buffer for every call, written once: the first read of freshly mapped memory runs
    // at a fraction of the speed of later ones, and the products it is compared with read
    // weights that were mapped long before.
    static uint8_t* buf = nullptr;
    static std::size_t buf_bytes = 0;
    bool fresh = false;
    if (bytes > buf_bytes) {
        std::free(buf);
        buf = static_cast<uint8_t*>(huge_page_alloc(bytes));
        buf_bytes = buf ? bytes : 0;
        if (!buf) return 0.0;
        const int64_t all = static_cast<int64_t>(bytes / block);
        mx::parallel_for(all, 1, [&](int64_t b, int64_t e) {
            std::memset(buf + b * block, static_cast<int>(b & 0xff), static_cast<std::size_t>((e - b) * block));
        });
        fresh = true;
    }
    const int64_t blocks = static_cast<int64_t>(bytes / block);
    const auto& f = mx::cpu::features();
    std::atomic<uint64_t> sink{0};
    double best = 0.0;
    for (int pass = fresh ? -1 : 0; pass < passes; ++pass) {  // an untimed pass over new memory
        // Blocks handed out one at a time: threads that stream faster read more of them, so
        // the figure is the machine's, not that of its slowest thread.
        std::atomic<int64_t> next{0};
        double t0 = now_seconds();
        mx::parallel_for(mx::num_threads(), 1, [&](int64_t, int64_t) {
            uint64_t v = 0;
            for (int64_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
                const uint8_t* p = buf + b * block;
                std::size_t n = static_cast<std::size_t>(block);
                v ^= f.avx512f ? read_avx512(p, n) : f.avx2 ? read_avx2(p, n) : read_scalar(p, n);
            }
            sink.fetch_xor(v, std::memory_order_relaxed);
        });
        double dt = now_seconds() - t0;
        if (dt > 0 && pass >= 0) best = std::max(best, static_cast<double>(bytes) / dt / 1e9);
    }
    if (sink.load() == 0x12345) std::printf(" ");
    return best;
}

}  // namespace bench
