// The quantized attention task over one vector width, included by each qsdpa_<isa>.cpp
// after it defines MX_QSDPA_V (the float vector of kernels/fast/simd_*.h) and
// MX_QSDPA_DEC (a struct whose codes<BITS>(bytes, k) returns the codes k .. k + W - 1 of a
// packed row as floats, k a multiple of W).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "kernels/fast/quantized_sdpa.h"
#include "kernels/fast/types.h"

namespace mx::kernels::fast::detail {
namespace MX_QSDPA_NS {

using V = MX_QSDPA_V;
using Dec = MX_QSDPA_DEC;
using R = V::R;

inline float scalar_of(Elem t, const void* p, int64_t i) {
    switch (t) {
        case Elem::bf16: return to_f32(static_cast<const bf16*>(p)[i]);
        case Elem::f16: return to_f32(static_cast<const f16*>(p)[i]);
        default: return static_cast<const float*>(p)[i];
    }
}

inline const void* at(Elem t, const void* base, int64_t offset) {
    return static_cast<const char*>(base) + offset * elem_size(t);
}

// Scales and biases of positions [s0, s0 + n) as float: n x groups each.
template <class T>
inline void group_params_t(const T* scales, const T* biases, int64_t ss, int64_t bs, int64_t s0, int64_t n,
                           int64_t groups, float* sc, float* bi) {
    for (int64_t j = 0; j < n; ++j)
        for (int64_t g = 0; g < groups; ++g) {
            sc[j * groups + g] = to_f32(scales[(s0 + j) * ss + g]);
            bi[j * groups + g] = to_f32(biases[(s0 + j) * bs + g]);
        }
}

inline void group_params(const QuantizedSdpaArgs& a, const void* scales, const void* biases, int64_t ss, int64_t bs,
                         int64_t s0, int64_t n, int64_t groups, float* sc, float* bi) {
    switch (a.st) {
        case Elem::bf16:
            group_params_t(static_cast<const bf16*>(scales), static_cast<const bf16*>(biases), ss, bs, s0, n, groups, sc,
                           bi);
            break;
        case Elem::f16:
            group_params_t(static_cast<const f16*>(scales), static_cast<const f16*>(biases), ss, bs, s0, n, groups, sc,
                           bi);
            break;
        default:
            group_params_t(static_cast<const float*>(scales), static_cast<const float*>(biases), ss, bs, s0, n, groups,
                           sc, bi);
            break;
    }
}

inline void scale_row(float c, float* y, int64_t n) {
    const R cv = V::set1(c);
    for (int64_t i = 0; i < n; i += V::W) V::store(y + i, V::mul(cv, V::load(y + i)));
}

template <class T>
void load_queries(const QuantizedSdpaArgs& a, const QsdpaTask& t, int64_t nrep, float* qf) {
    for (int64_t l = 0; l < a.L; ++l)
        for (int64_t h = 0; h < nrep; ++h) {
            const T* src = static_cast<const T*>(a.q) + t.b * a.qs[0] + (t.kvh * nrep + h) * a.qs[1] + l * a.qs[2];
            float* dst = qf + (l * nrep + h) * a.Dk;
            for (int64_t i = 0; i < a.Dk; ++i) dst[i] = to_f32(src[i]) * a.scale;
        }
}

constexpr int kMaxRows = 8;  // value sums held in registers per pass

// f(NR) with NR = min(n, kMaxRows) as a std::integral_constant.
template <typename F>
inline void with_rows(int64_t n, F&& f) {
    switch (std::min<int64_t>(kMaxRows, n)) {
        case 1: f(std::integral_constant<int, 1>{}); break;
        case 2: f(std::integral_constant<int, 2>{}); break;
        case 3: f(std::integral_constant<int, 3>{}); break;
        case 4: f(std::integral_constant<int, 4>{}); break;
        case 5: f(std::integral_constant<int, 5>{}); break;
        case 6: f(std::integral_constant<int, 6>{}); break;
        case 7: f(std::integral_constant<int, 7>{}); break;
        default: f(std::integral_constant<int, 8>{}); break;
    }
}

// o[r] += sum_j p[r][j] * value_j for NR rows (weights p with row stride kQsdpaBlock,
// sums o with row stride dv) over the n positions of a block.
struct ValuePass {
    const uint8_t* bytes;  // first position's packed row
    int64_t row_bytes;     // between positions
    const float* scales;   // n x groups
    const float* biases;
    int64_t groups;
    int group_size;
    int64_t dv, n;
    const float* p;
    float* o;
};

// Scores of NR query rows (q: row stride dk) against the w positions of a packed key
// block, each row's partial sums left at slot(j) of its W vectors in part.
struct ScorePass {
    const uint8_t* bytes;
    int64_t row_bytes;
    const float* scales;
    const float* biases;
    int64_t groups;
    int group_size;
    int64_t dk, w;
    const float* q;
    float* part;
};

template <int BITS, int NR>
void score_partials(const ScorePass& s) {
    for (int64_t j = 0; j < s.w; ++j) {
        const uint8_t* row = s.bytes + j * s.row_bytes;
        R acc[NR];
#pragma GCC unroll 8
        for (int r = 0; r < NR; ++r) acc[r] = V::zero();
        for (int64_t i = 0; i < s.dk; i += V::W) {
            const int64_t g = i / s.group_size;
            const R x = V::fma(Dec::template codes<BITS>(row, i), V::set1(s.scales[j * s.groups + g]),
                               V::set1(s.biases[j * s.groups + g]));
#pragma GCC unroll 8
            for (int r = 0; r < NR; ++r) acc[r] = V::fma(V::load(s.q + r * s.dk + i), x, acc[r]);
        }
#pragma GCC unroll 8
        for (int r = 0; r < NR; ++r) V::store(s.part + (r * V::W + V::slot(static_cast<int>(j))) * V::W, acc[r]);
    }
}

template <int BITS, int NR>
void weighted_values(const ValuePass& v) {
    for (int64_t i = 0; i < v.dv; i += V::W) {
        const int64_t g = i / v.group_size;
        R acc[NR];
#pragma GCC unroll 8
        for (int r = 0; r < NR; ++r) acc[r] = V::load(v.o + r * v.dv + i);
        for (int64_t j = 0; j < v.n; ++j) {
            const R x = V::fma(Dec::template codes<BITS>(v.bytes + j * v.row_bytes, i), V::set1(v.scales[j * v.groups + g]),
                               V::set1(v.biases[j * v.groups + g]));
#pragma GCC unroll 8
            for (int r = 0; r < NR; ++r) acc[r] = V::fma(V::set1(v.p[r * kQsdpaBlock + j]), x, acc[r]);
        }
#pragma GCC unroll 8
        for (int r = 0; r < NR; ++r) V::store(v.o + r * v.dv + i, acc[r]);
    }
}

template <int BITS>
void task(const QuantizedSdpaArgs& a, const QsdpaTask& t) {
    constexpr int W = V::W;
    const int64_t nrep = a.Hq / a.Hkv, rows = nrep * a.L;
    const int64_t kg = a.Dk / a.group_size, vg = a.Dv / a.group_size;
    float* qf = t.scratch;
    float* sc = qf + rows * a.Dk;           // rows x kQsdpaBlock scores, then weights
    float* part = sc + rows * kQsdpaBlock;  // rows x W x W partial dot products
    float* ksc = part + rows * W * W;       // block x groups key scales and biases,
    float* kbi = ksc + kQsdpaBlock * kg;    // then those of the values
    float* vsc = kbi + kQsdpaBlock * kg;
    float* vbi = vsc + kQsdpaBlock * vg;
    switch (a.t) {
        case Elem::bf16: load_queries<bf16>(a, t, nrep, qf); break;
        case Elem::f16: load_queries<f16>(a, t, nrep, qf); break;
        default: load_queries<float>(a, t, nrep, qf); break;
    }
    for (int64_t r = 0; r < rows; ++r) {
        t.m[r] = -INFINITY;
        t.l[r] = 0.0f;
        std::memset(t.o + r * a.Dv, 0, static_cast<size_t>(a.Dv) * sizeof(float));
    }
    const auto* kw = reinterpret_cast<const uint8_t*>(a.kw + t.b * a.kws[0] + t.kvh * a.kws[1]);
    const auto* vw = reinterpret_cast<const uint8_t*>(a.vw + t.b * a.vws[0] + t.kvh * a.vws[1]);
    const void* ks = at(a.st, a.kscales, t.b * a.kss[0] + t.kvh * a.kss[1]);
    const void* kbs = at(a.st, a.kbiases, t.b * a.kbs[0] + t.kvh * a.kbs[1]);
    const void* vs = at(a.st, a.vscales, t.b * a.vss[0] + t.kvh * a.vss[1]);
    const void* vbs = at(a.st, a.vbiases, t.b * a.vbs[0] + t.kvh * a.vbs[1]);
    for (int64_t s0 = t.k0; s0 < t.k1; s0 += kQsdpaBlock) {
        const int64_t n = std::min<int64_t>(kQsdpaBlock, t.k1 - s0);
        group_params(a, ks, kbs, a.kss[2], a.kbs[2], s0, n, kg, ksc, kbi);
        group_params(a, vs, vbs, a.vss[2], a.vbs[2], s0, n, vg, vsc, vbi);
        // Scores, W positions at a time: each row's W partial sums reduce to one vector.
        for (int64_t j0 = 0; j0 < n; j0 += W) {
            const int64_t w = std::min<int64_t>(W, n - j0);
            if (w < W) std::memset(part, 0, static_cast<size_t>(rows * W * W) * sizeof(float));
            for (int64_t r0 = 0; r0 < rows; r0 += kMaxRows) {
                const ScorePass sp{kw + (s0 + j0) * a.kws[2] * 4, a.kws[2] * 4, ksc + j0 * kg, kbi + j0 * kg, kg,
                                   a.group_size, a.Dk, w, qf + r0 * a.Dk, part + r0 * W * W};
                with_rows(rows - r0, [&](auto nr) { score_partials<BITS, nr()>(sp); });
            }
            for (int64_t r = 0; r < rows; ++r) {
                R lanes[W];
                for (int e = 0; e < W; ++e) lanes[e] = V::load(part + (r * W + e) * W);
                float tmp[W];
                V::store(tmp, V::reduce_lanes(lanes));
                std::memcpy(sc + r * kQsdpaBlock + j0, tmp, static_cast<size_t>(w) * sizeof(float));
            }
        }
        if (a.causal || a.mask_kind != MaskKind::none) {
            for (int64_t r = 0; r < rows; ++r) {
                const int64_t l = r / nrep, head = t.kvh * nrep + r % nrep;
                for (int64_t j = 0; j < n; ++j) {
                    const int64_t s = s0 + j;
                    float& d = sc[r * kQsdpaBlock + j];
                    // Hidden keys get the lowest float, as in sdpa: a row that sees no key
                    // averages all of them.
                    if (a.causal && s > l + a.S - a.L) {
                        d = -FLT_MAX;
                    } else if (a.mask_kind != MaskKind::none) {
                        const int64_t mi = t.b * a.ms[0] + head * a.ms[1] + l * a.ms[2] + s * a.ms[3];
                        if (a.mask_kind == MaskKind::boolean)
                            d = static_cast<const bool*>(a.mask)[mi] ? d : -FLT_MAX;
                        else
                            d += scalar_of(a.t, a.mask, mi);
                    }
                }
            }
        }
        // Online softmax: rescale what came before to the new row maximum.
        for (int64_t r = 0; r < rows; ++r) {
            float* p = sc + r * kQsdpaBlock;
            float bm = -INFINITY;
            for (int64_t j = 0; j < n; ++j) bm = std::max(bm, p[j]);
            const float mnew = std::max(t.m[r], bm);
            if (t.m[r] != mnew) {
                const float c = std::exp(t.m[r] - mnew);
                t.l[r] *= c;
                scale_row(c, t.o + r * a.Dv, a.Dv);
                t.m[r] = mnew;
            }
            const R mv = V::set1(mnew);
            R sum = V::zero();
            for (int64_t j = 0; j < n; j += W) {
                const int w = static_cast<int>(std::min<int64_t>(W, n - j));
                if (w == W) {
                    const R e = V::exp(V::sub(V::load(p + j), mv));
                    V::store(p + j, e);
                    sum = V::add(sum, e);
                } else {  // lanes past the block's end hold no score
                    float tail[W];
                    V::store(tail, V::exp(V::sub(V::load(p + j, w), mv)));
                    for (int i = 0; i < w; ++i) {
                        p[j + i] = tail[i];
                        t.l[r] += tail[i];
                    }
                }
            }
            t.l[r] += V::hsum(sum);
        }
        // Weighted values: one vector of the head at a time, the rows' sums in registers.
        for (int64_t r0 = 0; r0 < rows; r0 += kMaxRows) {
            const ValuePass vp{vw + s0 * a.vws[2] * 4, a.vws[2] * 4, vsc, vbi, vg, a.group_size, a.Dv, n,
                               sc + r0 * kQsdpaBlock, t.o + r0 * a.Dv};
            with_rows(rows - r0, [&](auto nr) { weighted_values<BITS, nr()>(vp); });
        }
    }
}

inline void run(const QuantizedSdpaArgs& a, const QsdpaTask& t) {
    switch (a.bits) {
        case 2: task<2>(a, t); break;
        case 3: task<3>(a, t); break;
        case 4: task<4>(a, t); break;
        case 5: task<5>(a, t); break;
        case 6: task<6>(a, t); break;
        default: task<8>(a, t); break;
    }
}

}  // namespace MX_QSDPA_NS
}  // namespace mx::kernels::fast::detail
