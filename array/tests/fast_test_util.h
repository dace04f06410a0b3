#pragma once
// Helpers of the fused-kernel tests: typed buffers, random data, tolerances.
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernels/fast/kernels.h"

namespace fast_test {

using mx::kernels::fast::Elem;

inline const char* elem_name(Elem t) { return t == Elem::f32 ? "f32" : t == Elem::f16 ? "f16" : "bf16"; }

// Instruction sets this machine can run.
inline std::vector<std::string> isas() {
    std::vector<std::string> out;
    for (const char* n : {"avx512bf16", "avx512", "avx2", "scalar"})
        if (mx::kernels::fast::set_isa(n)) out.push_back(n);
    mx::kernels::fast::set_isa("");
    return out;
}

// Values stored as t; `vals` holds what the buffer holds, as float.
struct Buf {
    Elem t = Elem::f32;
    std::vector<uint8_t> bytes;
    std::vector<float> vals;

    Buf() = default;
    Buf(Elem t_, const std::vector<float>& v) : t(t_) {
        bytes.resize(v.size() * mx::kernels::fast::elem_size(t));
        vals.resize(v.size());
        for (size_t i = 0; i < v.size(); ++i) set(i, v[i]);
    }
    Buf(Elem t_, size_t n) : Buf(t_, std::vector<float>(n, 0.0f)) {}

    void set(size_t i, float f) {
        using namespace mx::kernels::fast;
        if (t == Elem::f32) {
            reinterpret_cast<float*>(bytes.data())[i] = f;
        } else if (t == Elem::f16) {
            reinterpret_cast<f16*>(bytes.data())[i] = to_f16(f);
        } else {
            reinterpret_cast<bf16*>(bytes.data())[i] = to_bf16(f);
        }
        vals[i] = get(i);
    }
    float get(size_t i) const {
        using namespace mx::kernels::fast;
        if (t == Elem::f32) return reinterpret_cast<const float*>(bytes.data())[i];
        if (t == Elem::f16) return to_f32(reinterpret_cast<const f16*>(bytes.data())[i]);
        return to_f32(reinterpret_cast<const bf16*>(bytes.data())[i]);
    }
    size_t size() const { return vals.size(); }
    void* data() { return bytes.data(); }
    const void* data() const { return bytes.data(); }
};

inline std::vector<float> random_values(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(gen);
    return v;
}

// Rounds a float to t's precision.
inline float round_to(Elem t, float f) {
    Buf b(t, std::vector<float>{f});
    return b.vals[0];
}

// Relative precision of t (one unit in the last place at 1.0).
inline double eps_of(Elem t) { return t == Elem::f32 ? 1.2e-7 : t == Elem::f16 ? 9.8e-4 : 7.9e-3; }

}  // namespace fast_test
