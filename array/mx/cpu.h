#pragma once
// Run-time CPU feature detection for choosing vector kernels.

namespace mx::cpu {

struct Features {
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512dq = false;
    bool avx512vnni = false;
    bool avx512vbmi = false;
    bool avx512bf16 = false;
    bool avxvnni = false;
    bool prefetchw = false;  // PREFETCHW: fetch a line to be written
};

// Features of this CPU, masked by QUORLAN_CPU (one of "scalar", "avx2", "avx512f": AVX-512
// without VNNI, VBMI and BF16)
// so slower paths can be tested and benchmarked on a fast machine.
const Features& features();

// The widest level in use: "avx512", "avx2" or "scalar".
const char* level_name();

}  // namespace mx::cpu
