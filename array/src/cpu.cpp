#include "mx/cpu.h"

#include <cpuid.h>
#include <cstdlib>
#include <cstring>

namespace mx::cpu {
namespace {

bool os_saves_avx512(unsigned& xcr0_out) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & (1u << 27))) return false;  // OSXSAVE
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0_out = lo;
    return true;
}

Features detect() {
    Features f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    unsigned xcr0 = 0;
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) f.prefetchw = c & (1u << 8);
    if (!os_saves_avx512(xcr0)) return f;
    bool ymm = (xcr0 & 0x6) == 0x6;
    bool zmm = ymm && (xcr0 & 0xe0) == 0xe0;
    __get_cpuid(1, &a, &b, &c, &d);
    f.fma = ymm && (c & (1u << 12));
    f.f16c = ymm && (c & (1u << 29));
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.avx2 = ymm && (b & (1u << 5));
        f.avx512f = zmm && (b & (1u << 16));
        f.avx512dq = zmm && (b & (1u << 17));
        f.avx512bw = zmm && (b & (1u << 30));
        f.avx512vl = zmm && (b & (1u << 31));
        f.avx512vnni = zmm && (c & (1u << 11));
        f.avx512vbmi = zmm && (c & (1u << 1));
        __cpuid_count(7, 1, a, b, c, d);
        f.avxvnni = ymm && (a & (1u << 4));
        f.avx512bf16 = zmm && (a & (1u << 5));
    }
    const char* cap = std::getenv("QUORLAN_CPU");
    if (cap && std::strcmp(cap, "avx512f") == 0) {  // the first AVX-512 processors' set
        f.avx512vnni = f.avx512vbmi = f.avx512bf16 = f.avxvnni = false;
    } else if (cap && std::strcmp(cap, "avx2") == 0) {
        f.avx512f = f.avx512bw = f.avx512vl = f.avx512dq = f.avx512vnni = f.avx512vbmi = f.avx512bf16 = false;
    } else if (cap && std::strcmp(cap, "scalar") == 0) {
        f = Features{};
    }
    return f;
}

}  // namespace

const Features& features() {
    static const Features f = detect();
    return f;
}

const char* level_name() {
    const auto& f = features();
    if (f.avx512f && f.avx512bw && f.avx512vl && f.avx512dq) return "avx512";
    if (f.avx2 && f.fma && f.f16c) return "avx2";
    return "scalar";
}

}  // namespace mx::cpu
