// Dispatch of the quantized and half-precision products: activation preparation, the choice
// of vector path, threading, and the portable paths (scalar rows, or tiles dequantized into
// a BLAS product).
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "internal.h"
#include "mx/cpu.h"
#include "mx/parallel.h"

extern "C" void openblas_set_num_threads(int num_threads);

namespace mx::kernels::quant {
namespace {

// BLAS calls run inside our pool's ranges, one thread each.
void blas_serial() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

using detail::Isa;
using detail::XQ16;
using detail::XQ8;

// Products with at least this many activation rows take the matrix-matrix paths.
constexpr int64_t kGemmMinM = 8;
// Affine products with fewer rows than this (and more than one, or one with 8-bit decode
// activations) take the int8 matrix-vector path where the CPU has it.
constexpr int64_t kGemvQ8MaxM = 32;

// Half-weight products with fewer rows than this stream the weights (in tiles kept in cache
// across blocks of rows) instead of converting them for a float GEMM.
constexpr int64_t kHalfGemvMaxM = 32;
constexpr int64_t kHalfGemvUnit = 64;  // rows per unit of a few-row half product's split

// Single rows keep 16-bit activations: a quantized model must match its dequantized
// weights within rounding. 0 picks by weight width (8 bits up to 4-bit weights).
int g_decode_bits = 16;

const Isa* isa();

// Whether a transposed affine product of M rows takes the int8 matrix-vector path.
bool int8_rows(const Isa* v, const QMatrix& w, int64_t M) {
    if (!v || !v->gemv_q8 || M >= kGemvQ8MaxM) return false;
    if (M > 1) return true;
    // one row: 4 bits and less are bound by the dot products, wider codes by memory
    return g_decode_bits == 8 || (g_decode_bits == 0 && w.fmt.bits <= 4);
}

const Isa* isa() {
    static const Isa* p = []() -> const Isa* {
        std::string l = cpu::level_name();
        if (l == "avx512") return detail::isa_avx512();
        if (l == "avx2") return detail::isa_avx2();
        return nullptr;
    }();
    return p;
}

struct Scratch {
    std::vector<int16_t> q16;
    std::vector<int8_t> q8;
    std::vector<int32_t> qs;
    std::vector<uint32_t> pairs;
    std::vector<float> sx, xs, xf, outf, panel;
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// Large buffers (a long prompt's activations or results) are not kept between calls.
void trim(Scratch& s) {
    constexpr size_t kKeep = size_t(1) << 24;  // bytes
    auto drop = [&](auto& v) {
        if (v.capacity() * sizeof(v[0]) > kKeep) std::vector<std::decay_t<decltype(v[0])>>().swap(v);
    };
    drop(s.q16);
    drop(s.q8);
    drop(s.qs);
    drop(s.pairs);
    drop(s.sx);
    drop(s.xs);
    drop(s.xf);
    drop(s.outf);
    drop(s.panel);
}

// Round to nearest even for |v| < 2^22, inline (no library call).
inline float rne(float v) {
    volatile float big = 12582912.0f;  // 1.5 * 2^23
    float b = big;
    return (v + b) - b;
}

template <typename T>
T* grow(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

void to_float(const void* src, FType t, int64_t n, float* dst) {
    if (t == FType::F32) {
        std::memcpy(dst, src, static_cast<size_t>(n) * 4);
    } else if (isa()) {
        isa()->to_float(src, t, n, dst);
    } else {
        for (int64_t i = 0; i < n; ++i) dst[i] = load_float(src, t, i);
    }
}

// One thread's share of a split: the units [front, back) not yet taken, and what its owner
// did of it (written by the owner, read by the caller once the split is over).
struct alignas(64) Slab {
    std::atomic<uint64_t> range{0};  // front in the low 32 bits, back in the high 32
    int64_t own_units = 0;
    int64_t own_ns = 0;
};

// Takes up to `want` units from the front of s (its owner) or, with from_back, a share of
// what is left from its back (another thread); false when s is used up.
bool take(Slab& s, int64_t want, bool from_back, int64_t& a, int64_t& b) {
    uint64_t v = s.range.load(std::memory_order_relaxed);
    for (;;) {
        const uint32_t f = static_cast<uint32_t>(v), e = static_cast<uint32_t>(v >> 32);
        if (f >= e) return false;
        const uint32_t left = e - f;
        const uint32_t c = from_back ? std::max<uint32_t>(1, left / 4) : static_cast<uint32_t>(std::min<int64_t>(want, left));
        const uint64_t nv = from_back ? (uint64_t(e - c) << 32 | f) : (uint64_t(e) << 32 | (f + c));
        if (s.range.compare_exchange_weak(v, nv, std::memory_order_relaxed, std::memory_order_relaxed)) {
            a = from_back ? e - c : f;
            b = from_back ? e : f + c;
            return true;
        }
    }
}

// Cores stream at steadily different speeds (a host's other work, shared links), so equal
// slabs leave the fast threads waiting on the slow ones. A slab's share follows the speed its
// owner (the pool hands chunk i to the same thread from one job to the next) showed in
// earlier splits into as many slabs: relative speeds of mean 1, 0 until first measured.
constexpr int kMaxWeighedSlabs = 64;
struct SlabSpeeds {
    std::atomic<float> w[kMaxWeighedSlabs] = {};
};
SlabSpeeds g_speeds[kMaxWeighedSlabs + 1];

float slab_weight(int slabs, int i) {
    if (slabs > kMaxWeighedSlabs) return 1.0f;
    const float w = g_speeds[slabs].w[i].load(std::memory_order_relaxed);
    return w > 0.0f ? w : 1.0f;
}

// The first unit of every slab of `slabs` over `units`, and `units` after the last: shares
// by weight, at least one unit each.
void slab_starts(int64_t units, int slabs, int64_t* start) {
    double all = 0;
    for (int j = 0; j < slabs; ++j) all += slab_weight(slabs, j);
    const int64_t spare = units - slabs;
    double before = 0;
    for (int i = 0; i < slabs; ++i) {
        start[i] = i + std::min(spare, static_cast<int64_t>(static_cast<double>(spare) * before / all));
        before += slab_weight(slabs, i);
    }
    start[slabs] = units;
}

// Slab `part`'s units as split() makes them.
void slab_range(int64_t units, int slabs, int part, int64_t& a, int64_t& b) {
    std::vector<int64_t> start(static_cast<size_t>(slabs) + 1);
    slab_starts(units, slabs, start.data());
    a = start[part];
    b = start[part + 1];
}

// Moves each measured slab's weight a step towards its owner's speed relative to the others.
void learn_speeds(const Slab* slab, int slabs) {
    if (slabs > kMaxWeighedSlabs) return;
    double rate[kMaxWeighedSlabs], mean = 0;
    int measured = 0;
    for (int i = 0; i < slabs; ++i) {
        // a few microseconds at least, so the clock's resolution does not matter
        rate[i] = slab[i].own_ns >= 2000 ? static_cast<double>(slab[i].own_units) / static_cast<double>(slab[i].own_ns) : 0;
        if (rate[i] > 0) mean += rate[i], ++measured;
    }
    if (measured < 2) return;
    mean /= measured;
    SlabSpeeds& sp = g_speeds[slabs];
    float w[kMaxWeighedSlabs];
    double sum = 0;
    for (int i = 0; i < slabs; ++i) {
        w[i] = slab_weight(slabs, i);
        if (rate[i] > 0) w[i] += 0.125f * (std::clamp(static_cast<float>(rate[i] / mean), 0.25f, 4.0f) - w[i]);
        sum += w[i];
    }
    for (int i = 0; i < slabs; ++i) sp.w[i].store(static_cast<float>(w[i] * slabs / sum), std::memory_order_relaxed);
}

// Threads of a pool of `threads` that a split expects: less the worker away on a wake (it
// takes no chunk until it is back; its slab would wait for the others to take it piece by piece).
int present_threads(int threads) { return std::max(1, threads - (worker_away() ? 1 : 0)); }

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Splits [0, n) over the pool in ranges of whole `unit`s. Every thread streams its own
// contiguous slab front to back, in a few pieces of at least `min_piece` units; a thread
// done early (or another one held up) takes pieces from the back of the slabs still in
// progress. Slabs are sized by their owners' speeds (see SlabSpeeds).
template <typename Fn>
void split(int64_t n, int64_t unit, bool threaded, Fn&& fn, int64_t min_piece = 1) {
    const int64_t units = (n + unit - 1) / unit;
    const int threads = threaded ? present_threads(active_threads()) : 1;
    if (units <= 1 || threads == 1 || units >= (int64_t(1) << 31)) {
        fn(int64_t{0}, n);
        return;
    }
    const int slabs = static_cast<int>(std::min<int64_t>(threads, units));
    std::unique_ptr<Slab[]> slab(new Slab[static_cast<size_t>(slabs)]);
    {
        std::vector<int64_t> start(static_cast<size_t>(slabs) + 1);
        slab_starts(units, slabs, start.data());
        for (int i = 0; i < slabs; ++i)
            slab[i].range.store(uint64_t(start[i + 1]) << 32 | uint64_t(start[i]), std::memory_order_relaxed);
    }
    // Small pieces: threads stream at different speeds (and one may be preempted), so a
    // share left in a few large pieces ends the product late.
    const int64_t piece = std::max<int64_t>(std::max<int64_t>(1, min_piece), units / slabs / 32);
    auto run = [&](int64_t a, int64_t b) { fn(a * unit, std::min(n, b * unit)); };
    parallel_for(slabs, 1, [&](int64_t s0, int64_t s1) {
        for (int64_t i = s0; i < s1; ++i) {
            int64_t a, b, own = 0;
            const int64_t t0 = now_ns();
            while (take(slab[i], piece, false, a, b)) {
                run(a, b);
                own += b - a;
            }
            slab[i].own_units = own;
            slab[i].own_ns = now_ns() - t0;
            for (int k = 1; k < slabs; ++k) {
                Slab& o = slab[(i + k) % slabs];
                while (take(o, 0, true, a, b)) run(a, b);
            }
        }
    });
    learn_speeds(slab.get(), slabs);
}

// Float activations; for 4-bit float codes each chunk of 32 holds even then odd positions.
const float* prep_float(const void* x, FType xt, int64_t M, int64_t K, bool nibble32, Scratch& s) {
    float* xf = grow(s.xf, static_cast<size_t>(M * K));
    to_float(x, xt, M * K, xf);
    if (nibble32) {
        float tmp[32];
        for (int64_t m = 0; m < M; ++m)
            for (int64_t k = 0; k < K; k += 32) {
                float* c = xf + m * K + k;
                int half = K - k >= 32 ? 16 : static_cast<int>(K - k) / 2;
                for (int j = 0; j < half; ++j) {
                    tmp[j] = c[2 * j];
                    tmp[half + j] = c[2 * j + 1];
                }
                std::memcpy(c, tmp, sizeof(float) * 2 * half);
            }
    }
    return xf;
}

// Whether gemv_q16 wants the activations of M rows against w in plane order.
bool q16_planes(const Isa* v, const QMatrix& w, int64_t M) {
    if (w.fmt.bits != 4 || w.fmt.group < 64) return false;
    const bool row = M == 1 && w.K % 128 == 0;
    if (row && v->q4_split) return false;
    return v->q4_planes || (row && v->q4_row_planes);
}

uint64_t next_preparation() {
    static std::atomic<uint64_t> preparations{0};
    return preparations.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Whether one row against w goes to gemv_q16 unprepared: each thread quantizes it itself,
// so the pool starts without a serial preparation (whose writes would also have to take the
// lines every other thread read in the previous product).
bool lazy_row(const Isa* v, const QMatrix& w, int64_t M) {
    return M == 1 && v->q16_raw && !q16_planes(v, w, M);
}

XQ16 raw_q16(const void* x, FType xt, int64_t K, int group) {
    XQ16 r;
    r.id = next_preparation();
    r.M = 1;
    r.K = K;
    r.group = group;
    r.raw = x;
    r.raw_t = xt;
    return r;
}

XQ16 prep_q16(const float* xf, int64_t M, int64_t K, int group, bool planes, Scratch& s) {
    const int64_t G = K / group;
    int16_t* q = grow(s.q16, static_cast<size_t>(M * K));
    float* sx = grow(s.sx, static_cast<size_t>(M * G));
    float* xs = grow(s.xs, static_cast<size_t>(M * G));
    const Isa* v_ = isa();
    for (int64_t m = 0; m < M; ++m)
        if (v_ && v_->quant_row) {
            v_->quant_row(xf + m * K, K, group, true, planes, q + m * K, sx + m * G, xs + m * G);
        } else for (int64_t g = 0; g < G; ++g) {
            const float* v = xf + m * K + g * group;
            float amax = 0.0f, sum = 0.0f;
            for (int j = 0; j < group; ++j) {
                amax = std::max(amax, std::fabs(v[j]));
                sum += v[j];
            }
            float step = amax / 32767.0f;
            float inv = amax > 0.0f ? 32767.0f / amax : 0.0f;
            int16_t* d = q + m * K + g * group;
            for (int j = 0; j < group; ++j) d[j] = static_cast<int16_t>(rne(v[j] * inv));
            sx[m * G + g] = step;
            xs[m * G + g] = sum;
        }
    if (planes && !(v_ && v_->quant_row)) {
        int16_t tmp[128];
        for (int64_t m = 0; m < M; ++m)
            for (int64_t k = 0; k < K; k += 128) {
                int16_t* c = q + m * K + k;
                int n = K - k >= 128 ? 32 : static_cast<int>(K - k) / 4;
                for (int t = 0; t < 4; ++t)
                    for (int i = 0; i < n; ++i) tmp[t * n + i] = c[4 * i + t];
                std::memcpy(c, tmp, sizeof(int16_t) * 4 * n);
            }
    }
    XQ16 r;
    r.id = next_preparation();
    r.M = M;
    r.K = K;
    r.group = group;
    r.q = q;
    r.sx = sx;
    r.xsum = xs;
    return r;
}

// Few rows to int8 for gemv_q8 (no padding); 4-bit weights take the even/odd order.
XQ8 prep_q8_rows(const float* xf, int64_t M, int64_t K, int group, bool planes, Scratch& s) {
    const int64_t G = K / group;
    int8_t* q = grow(s.q8, static_cast<size_t>(M * K));
    float* sx = grow(s.sx, static_cast<size_t>(M * G));
    float* xs = grow(s.xs, static_cast<size_t>(M * G));
    for (int64_t m = 0; m < M; ++m) isa()->quant_row(xf + m * K, K, group, false, planes, q + m * K, sx + m * G, xs + m * G);
    XQ8 r;
    r.M = r.rows = M;
    r.K = K;
    r.group = group;
    r.q = q;
    r.sx = sx;
    r.xsum = xs;
    return r;
}

XQ8 prep_q8(const float* xf, int64_t M, int64_t K, int group, Scratch& s) {
    const int64_t G = K / group;
    const int64_t Mp = (M + 3) / 4 * 4;
    int8_t* q = grow(s.q8, static_cast<size_t>(Mp * K));
    float* sx = grow(s.sx, static_cast<size_t>(Mp * G));
    float* xs = grow(s.xs, static_cast<size_t>(Mp * G));
    int32_t* qs = grow(s.qs, static_cast<size_t>(Mp * G));
    parallel_for(Mp, 4, [&](int64_t m0, int64_t m1) {
        for (int64_t m = m0; m < m1; ++m) {
            if (m >= M) {
                std::memset(q + m * K, 0, static_cast<size_t>(K));
                for (int64_t g = 0; g < G; ++g) sx[m * G + g] = xs[m * G + g] = 0.0f;
                for (int64_t g = 0; g < G; ++g) qs[m * G + g] = 0;
                continue;
            }
            auto code_sums = [&] {
                for (int64_t g = 0; g < G; ++g) {
                    const int8_t* c = q + m * K + g * group;
                    int32_t t = 0;
                    for (int j = 0; j < group; ++j) t += c[j];
                    qs[m * G + g] = t;
                }
            };
            if (isa() && isa()->quant_row) {
                isa()->quant_row(xf + m * K, K, group, false, false, q + m * K, sx + m * G, xs + m * G);
                code_sums();
                continue;
            }
            for (int64_t g = 0; g < G; ++g) {
                const float* v = xf + m * K + g * group;
                float amax = 0.0f, sum = 0.0f;
                for (int j = 0; j < group; ++j) {
                    amax = std::max(amax, std::fabs(v[j]));
                    sum += v[j];
                }
                float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
                int8_t* d = q + m * K + g * group;
                for (int j = 0; j < group; ++j) d[j] = static_cast<int8_t>(rne(v[j] * inv));
                sx[m * G + g] = amax / 127.0f;
                xs[m * G + g] = sum;
            }
            code_sums();
        }
    });
    XQ8 r;
    r.M = Mp;
    r.rows = M;
    r.qsum = qs;
    r.K = K;
    r.group = group;
    r.q = q;
    r.sx = sx;
    r.xsum = xs;
    return r;
}

const void* row_scales(const QMatrix& w, int64_t r, int64_t len) {
    int ss = w.fmt.mode == Mode::Affine ? ftype_size(w.stype) : 1;
    return static_cast<const uint8_t*>(w.scales) + r * (len / w.fmt.group) * ss;
}
const void* row_biases(const QMatrix& w, int64_t r, int64_t len) {
    if (w.fmt.mode != Mode::Affine) return nullptr;
    return static_cast<const uint8_t*>(w.biases) + r * (len / w.fmt.group) * ftype_size(w.stype);
}

// Rows [r0, r1) of the packed matrix (each `len` values long) dequantized to floats.
void dequant_rows(const QMatrix& w, int64_t len, int64_t r0, int64_t r1, float* dst, bool threaded) {
    const int64_t words = packed_words(w.fmt, len);
    auto body = [&](int64_t a, int64_t b) {
        for (int64_t r = a; r < b; ++r)
            dequantize_row_f32(w.w + r * words, row_scales(w, r, len), row_biases(w, r, len), w.stype, len, w.fmt,
                               dst + (r - r0) * len);
    };
    if (threaded)
        parallel_for(r1 - r0, 8, [&](int64_t a, int64_t b) { body(r0 + a, r0 + b); });
    else
        body(r0, r1);
}

// Portable product into float outputs for columns [n0, n1).
void generic_qmm(const float* xf, int64_t M, const QMatrix& w, float* outf, int64_t ldo, int64_t n0, int64_t n1,
                 bool threaded) {
    Scratch& s = scratch();
    const int64_t K = w.K;
    const int64_t nn = n1 - n0;
    if (w.transpose) {
        if (M < kGemmMinM) {
            split(nn, 16, threaded, [&](int64_t a, int64_t b) {
                thread_local std::vector<float> row;
                float* r = grow(row, static_cast<size_t>(K));
                for (int64_t n = n0 + a; n < n0 + b; ++n) {
                    dequant_rows(w, K, n, n + 1, r, false);
                    for (int64_t m = 0; m < M; ++m) {
                        const float* xm = xf + m * K;
                        float acc = 0.0f;
                        for (int64_t k = 0; k < K; ++k) acc += xm[k] * r[k];
                        outf[m * ldo + (n - n0)] = acc;
                    }
                }
            });
            return;
        }
        // each thread dequantizes panels of its own columns and multiplies them
        const int64_t NB = 128;
        split(nn, NB, threaded, [&](int64_t a, int64_t b) {
            float* panel = detail::tls_f32(3, NB * K);
            for (int64_t n = n0 + a; n < n0 + b; n += NB) {
                int64_t nb = std::min(NB, n0 + b - n);
                dequant_rows(w, K, n, n + nb, panel, false);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(M), static_cast<int>(nb),
                            static_cast<int>(K), 1.0f, xf, static_cast<int>(K), panel, static_cast<int>(K), 0.0f,
                            outf + (n - n0), static_cast<int>(ldo));
            }
        });
        return;
    }
    // Packed [K][N] rows along N: accumulate panels of k.
    const int64_t N = w.N;
    const int64_t KB = std::max<int64_t>(1, std::min<int64_t>(K, (1 << 20) / std::max<int64_t>(N, 1)));
    float* panel = grow(s.panel, static_cast<size_t>(KB * N));
    for (int64_t m = 0; m < M; ++m) std::fill(outf + m * ldo, outf + m * ldo + nn, 0.0f);
    for (int64_t k = 0; k < K; k += KB) {
        int64_t kb = std::min(KB, K - k);
        dequant_rows(w, N, k, k + kb, panel, threaded);
        split(nn, 64, threaded, [&](int64_t a, int64_t b) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(M), static_cast<int>(b - a),
                        static_cast<int>(kb), 1.0f, xf + k, static_cast<int>(K), panel + n0 + a, static_cast<int>(N),
                        1.0f, outf + a, static_cast<int>(ldo));
        });
    }
}

void store_out(const float* src, int64_t M, int64_t n, int64_t lds, void* out, FType t, int64_t ldo);

// Pieces of a matrix-vector product read at least 64 KiB of weights (shorter ones stream a
// few percent slower).
int64_t stream_piece(const QMatrix& w, int64_t unit, int64_t bytes = int64_t(1) << 16) {
    const int64_t row = packed_words(w.fmt, w.K) * 4;
    return std::max<int64_t>(1, (bytes + unit * row - 1) / (unit * row));
}

// Pieces (in units of 16 columns) for unprepared single rows: up to 512 KiB, which their
// kernels read as two streams, but at most half a thread's share of the `columns`, so the
// others can still take from it, and at least 128 KiB (each piece restarts its streams).
int64_t row_piece(const QMatrix& w, int64_t columns) {
    const int64_t lo = stream_piece(w, 16, int64_t(1) << 17), hi = stream_piece(w, 16, int64_t(1) << 19);
    return std::clamp<int64_t>((columns + 15) / 16 / num_threads() / 2, lo, hi);
}

// Where half results go: with `out` set, the vector paths compute each range of columns
// into a small float tile and store it there (row stride ldo) instead of into outf.
struct HalfOut {
    void* out = nullptr;
    FType t = FType::F32;
    int64_t ldo = 0;
};

// Runs kernel(a, b, dst, ld) for output columns [a, b) (relative to n0), into outf or,
// with a half destination, through per-thread float tiles.
template <typename Kernel>
void columns(int64_t M, int64_t nn, int64_t unit, bool threaded, float* outf, int64_t ldo, const HalfOut& h,
             Kernel&& kernel, int64_t min_piece = 1) {
    if (!h.out) {
        split(nn, unit, threaded, [&](int64_t a, int64_t b) { kernel(a, b, outf + a, ldo); }, min_piece);
        return;
    }
    const int64_t es = ftype_size(h.t);
    const int64_t width = std::max<int64_t>(unit, ((int64_t(1) << 18) / std::max<int64_t>(M, 1)) / unit * unit);
    split(nn, unit, threaded, [&](int64_t a, int64_t b) {
        for (int64_t c = a; c < b; c += width) {
            const int64_t e = std::min(b, c + width);
            float* tile = detail::tls_f32(2, M * (e - c));
            kernel(c, e, tile, e - c);
            store_out(tile, M, e - c, e - c, static_cast<uint8_t*>(h.out) + c * es, h.t, h.ldo);
        }
    }, min_piece);
}

// Returns false (having done nothing) when the product takes none of the vector paths
// and a half destination was given.
bool run_qmm(const void* x, FType xt, int64_t M, const QMatrix& w, float* outf, int64_t ldo, int64_t n0, int64_t n1,
             bool threaded, const HalfOut& h = {}) {
    Scratch& s = scratch();
    const Isa* v = isa();
    const int64_t K = w.K;
    const int64_t nn = n1 - n0;
    if (v && w.transpose && w.fmt.mode == Mode::Affine) {
        if (int8_rows(v, w, M)) {
            const float* xf = prep_float(x, xt, M, K, false, s);
            XQ8 xq = prep_q8_rows(xf, M, K, w.fmt.group, w.fmt.bits == 4 && K % 64 == 0, s);
            columns(M, nn, 16, threaded, outf, ldo, h,
                    [&](int64_t a, int64_t b, float* o, int64_t ld) { v->gemv_q8(xq, w, n0 + a, n0 + b, o, ld); },
                    stream_piece(w, 16));
            return true;
        }
        if (M >= kGemmMinM && v->gemm_q8 && v->gemm_q8_takes(w)) {
            const float* xf = prep_float(x, xt, M, K, false, s);
            XQ8 xq = prep_q8(xf, M, K, w.fmt.group, s);
            columns(M, nn, 48, threaded, outf, ldo, h,
                    [&](int64_t a, int64_t b, float* o, int64_t ld) { v->gemm_q8(xq, w, n0 + a, n0 + b, o, ld); });
            return true;
        }
        if (M < kGemmMinM && v->gemv_q16 && v->gemv_q16_takes(w)) {
            const bool lazy = lazy_row(v, w, M);
            XQ16 xq = lazy ? raw_q16(x, xt, K, w.fmt.group)
                           : prep_q16(prep_float(x, xt, M, K, false, s), M, K, w.fmt.group, q16_planes(v, w, M), s);
            columns(M, nn, 16, threaded, outf, ldo, h,
                    [&](int64_t a, int64_t b, float* o, int64_t ld) { v->gemv_q16(xq, w, n0 + a, n0 + b, o, ld); },
                    lazy ? row_piece(w, nn) : stream_piece(w, 16));
            return true;
        }
    }
    if (v && v->gemv_fp8 && w.transpose && w.fmt.mode != Mode::Affine && M < kGemmMinM) {
        const float* xf = prep_float(x, xt, M, K, w.fmt.bits == 4, s);
        columns(M, nn, 16, threaded, outf, ldo, h,
                [&](int64_t a, int64_t b, float* o, int64_t ld) { v->gemv_fp8(xf, M, w, n0 + a, n0 + b, o, ld); },
                stream_piece(w, 16));
        return true;
    }
    if (h.out) return false;
    const float* xf = prep_float(x, xt, M, K, false, s);
    blas_serial();
    generic_qmm(xf, M, w, outf, ldo, n0, n1, threaded);
    return true;
}

void store_out(const float* src, int64_t M, int64_t n, int64_t lds, void* out, FType t, int64_t ldo) {
    const Isa* v = isa();
    if (v && v->from_float && t != FType::F32) {
        const int es = ftype_size(t);
        for (int64_t m = 0; m < M; ++m) v->from_float(src + m * lds, n, t, static_cast<uint8_t*>(out) + m * ldo * es);
        return;
    }
    for (int64_t m = 0; m < M; ++m)
        for (int64_t j = 0; j < n; ++j) store_float(out, t, m * ldo + j, src[m * lds + j]);
}

}  // namespace

namespace detail {
bool has_vbmi() {
    static const bool v = __builtin_cpu_supports("avx512vbmi");
    return v;
}
float* tls_f32(int slot, int64_t n) {
    thread_local std::vector<float> bufs[6];
    return grow(bufs[slot], static_cast<size_t>(n));
}
uint8_t* tls_u8(int slot, int64_t n) {
    thread_local std::vector<uint8_t> bufs[6];
    return grow(bufs[slot], static_cast<size_t>(n));
}
}  // namespace detail

void set_decode_activation_bits(int bits) { g_decode_bits = bits == 8 || bits == 16 ? bits : 0; }
int decode_activation_bits() { return g_decode_bits; }

int activation_bits(const QMatrix& w, int64_t M) {
    const Isa* v = isa();
    if (!v || !w.transpose || w.fmt.mode != Mode::Affine) return 32;
    if (int8_rows(v, w, M)) return 8;
    if (M >= kGemmMinM && v->gemm_q8 && v->gemm_q8_takes(w)) return 8;
    if (M < kGemmMinM && v->gemv_q16 && v->gemv_q16_takes(w))
        return M == 1 && ((v->q4_split && w.fmt.bits == 4 && w.fmt.group >= 64 && w.K % 128 == 0) ||
                          (v->bytes_split && v->bytes_split(w)))
                   ? 15
                   : 16;
    return 32;
}

const char* kernel_level() { return isa() ? cpu::level_name() : "scalar"; }

void qmm_cols(const void* x, FType xt, int64_t M, const QMatrix& w, void* out, int64_t ldo, int64_t n0, int64_t n1) {
    if (M <= 0 || n1 <= n0) return;
    const int64_t nn = n1 - n0;
    if (xt == FType::F32) {
        run_qmm(x, xt, M, w, static_cast<float*>(out) + n0, ldo, n0, n1, false);
        return;
    }
    if (run_qmm(x, xt, M, w, nullptr, nn, n0, n1, false,
                HalfOut{static_cast<uint8_t*>(out) + n0 * ftype_size(xt), xt, ldo}))
        return;
    thread_local std::vector<float> buf;
    float* f = grow(buf, static_cast<size_t>(M * nn));
    run_qmm(x, xt, M, w, f, nn, n0, n1, false);
    store_out(f, M, nn, nn, static_cast<uint8_t*>(out) + n0 * ftype_size(xt), xt, ldo);
}

void qmm(const void* x, FType xt, int64_t M, const QMatrix& w, void* out) {
    if (M <= 0 || w.N <= 0) return;
    if (in_parallel_region()) {
        qmm_cols(x, xt, M, w, out, w.N, 0, w.N);
        return;
    }
    if (xt == FType::F32) {
        run_qmm(x, xt, M, w, static_cast<float*>(out), w.N, 0, w.N, true);
        trim(scratch());
        return;
    }
    if (run_qmm(x, xt, M, w, nullptr, w.N, 0, w.N, true, HalfOut{out, xt, w.N})) {
        trim(scratch());
        return;
    }
    float* f = grow(scratch().outf, static_cast<size_t>(M * w.N));
    run_qmm(x, xt, M, w, f, w.N, 0, w.N, true);
    if (isa() == nullptr || M * w.N < 4096) {
        store_out(f, M, w.N, w.N, out, xt, w.N);
    } else {
        parallel_for(M, 1, [&](int64_t a, int64_t b) {
            store_out(f + a * w.N, b - a, w.N, w.N, static_cast<uint8_t*>(out) + a * w.N * ftype_size(xt), xt, w.N);
        });
    }
    trim(scratch());
}

namespace {

bool same_class(const QMatrix& a, const QMatrix& b) {
    return a.transpose && b.transpose && a.K == b.K && a.fmt.mode == b.fmt.mode && a.fmt.bits == b.fmt.bits &&
           a.fmt.group == b.fmt.group && a.stype == b.stype;
}

// The products of qmm_multi through one vector kernel: kernel(w, a, b, dst, ld) fills columns
// [a, b) of w's product.
template <typename Kernel>
void multi_columns(FType xt, int64_t M, const QMatrix* ws, void* const* outs, int count, Kernel&& kernel,
                   bool row_pieces = false) {
    std::vector<int64_t> start(static_cast<size_t>(count) + 1, 0);
    for (int i = 0; i < count; ++i) start[i + 1] = start[i] + ws[i].N;
    const int64_t es = ftype_size(xt);
    const int64_t width = std::max<int64_t>(16, ((int64_t(1) << 18) / std::max<int64_t>(M, 1)) / 16 * 16);
    split(start[count], 16, true, [&](int64_t a, int64_t b) {
        for (int i = 0; i < count; ++i) {
            const int64_t lo = std::max(a, start[i]) - start[i], hi = std::min(b, start[i + 1]) - start[i];
            if (lo >= hi) continue;
            const int64_t N = ws[i].N;
            if (xt == FType::F32) {
                kernel(ws[i], lo, hi, static_cast<float*>(outs[i]) + lo, N);
                continue;
            }
            for (int64_t c = lo; c < hi; c += width) {
                const int64_t e = std::min(hi, c + width);
                float* tile = detail::tls_f32(2, M * (e - c));
                kernel(ws[i], c, e, tile, e - c);
                store_out(tile, M, e - c, e - c, static_cast<uint8_t*>(outs[i]) + c * es, xt, N);
            }
        }
    }, row_pieces ? row_piece(ws[0], start[count]) : stream_piece(ws[0], 16));
}

// The products of qmm_epilogue through one vector kernel, split as qmm_multi splits them
// (so the weights stream as they would there). Values are rounded to the output type as
// multi_columns stores them, so a handler sees exactly what qmm_multi would write. A pair's
// two matrices are computed apart: each piece's values wait in a staging row until the same
// columns of the other matrix are done, and whichever piece comes second hands both on.
template <typename Kernel>
void epilogue_columns(FType xt, int64_t M, const QMatrix* ws, int count, bool paired, const Epilogue& ep,
                      Kernel&& kernel, bool row_pieces) {
    const int64_t es = ftype_size(xt);
    const int64_t width = std::max<int64_t>(16, ((int64_t(1) << 18) / std::max<int64_t>(M, 1)) / 16 * 16);
    std::vector<int64_t> start(static_cast<size_t>(count) + 1, 0);
    for (int i = 0; i < count; ++i) start[i + 1] = start[i] + ws[i].N;
    const int64_t N0 = ws[0].N;
    // pairs: staged values [2][M][N0] and, per 16 columns, how many of their 32 are done
    std::unique_ptr<uint8_t[]> staged(paired ? new uint8_t[static_cast<size_t>(2 * M * N0 * es)] : nullptr);
    std::unique_ptr<std::atomic<uint32_t>[]> done(paired ? new std::atomic<uint32_t>[static_cast<size_t>((N0 + 15) / 16)]()
                                                        : nullptr);
    split(start[count], 16, true, [&](int64_t a, int64_t b) {
        for (int i = 0; i < count; ++i) {
            const int64_t lo = std::max(a, start[i]) - start[i], hi = std::min(b, start[i + 1]) - start[i];
            for (int64_t c = lo; c < hi; c += width) {
                const int64_t e = std::min(hi, c + width);
                float* tile = detail::tls_f32(2, M * (e - c));
                kernel(ws[i], c, e, tile, e - c);
                if (!paired) {
                    const void* v = tile;
                    if (xt != FType::F32) {
                        uint8_t* h = detail::tls_u8(4, M * (e - c) * es);
                        store_out(tile, M, e - c, e - c, h, xt, e - c);
                        v = h;
                    }
                    ep.one(i, c, e, v, e - c);
                    continue;
                }
                uint8_t* mine = staged.get() + static_cast<size_t>(i * M * N0 * es);
                store_out(tile, M, e - c, e - c, mine + c * es, xt, N0);
                // the piece that completes a group of 16 columns of both matrices hands it on,
                // runs of such groups at once
                int64_t run = -1;
                auto flush = [&](int64_t r0, int64_t r1) {
                    if (r0 >= 0) ep.pair(r0, r1, staged.get() + r0 * es, staged.get() + (M * N0 + r0) * es, N0);
                };
                for (int64_t u = c / 16; u * 16 < e; ++u) {
                    const int64_t u0 = u * 16, u1 = std::min(N0, u0 + 16);
                    const auto n = static_cast<uint32_t>(std::min(e, u1) - std::max(c, u0));
                    if (done[u].fetch_add(n, std::memory_order_acq_rel) + n == 2 * (u1 - u0)) {
                        if (run < 0) run = u0;
                        continue;
                    }
                    flush(run, u0);
                    run = -1;
                }
                flush(run, std::min(N0, (e + 15) / 16 * 16));
            }
        }
    }, row_pieces ? row_piece(ws[0], start[count]) : stream_piece(ws[0], 16));
}

}  // namespace

bool qmm_epilogue_takes(FType, int64_t M, const QMatrix* ws, int count, bool paired) {
    if (M <= 0 || count <= 0 || count > 4 || (paired && (count != 2 || ws[0].N != ws[1].N))) return false;
    const Isa* v = isa();
    const QMatrix& w0 = ws[0];
    bool shared = v && !in_parallel_region() && w0.fmt.mode == Mode::Affine && M < kGemmMinM;
    for (int i = 0; shared && i < count; ++i) shared = same_class(w0, ws[i]) && ws[i].N > 0;
    if (!shared) return false;
    if (int8_rows(v, w0, M)) return true;
    bool q16 = v->gemv_q16 != nullptr;
    for (int i = 0; q16 && i < count; ++i) q16 = v->gemv_q16_takes(ws[i]);
    return q16;
}

bool qmm_epilogue(const void* x, FType xt, int64_t M, const QMatrix* ws, int count, bool paired, const Epilogue& ep) {
    if (!qmm_epilogue_takes(xt, M, ws, count, paired)) return false;
    const Isa* v = isa();
    const QMatrix& w0 = ws[0];
    if (int8_rows(v, w0, M)) {
        Scratch& s = scratch();
        const float* xf = prep_float(x, xt, M, w0.K, false, s);
        XQ8 xq = prep_q8_rows(xf, M, w0.K, w0.fmt.group, w0.fmt.bits == 4 && w0.K % 64 == 0, s);
        epilogue_columns(xt, M, ws, count, paired, ep, [&](const QMatrix& w, int64_t a, int64_t b, float* o, int64_t ld) {
            v->gemv_q8(xq, w, a, b, o, ld);
        }, false);
        trim(s);
        return true;
    }
    Scratch& s = scratch();
    const bool lazy = lazy_row(v, w0, M);
    XQ16 xq = lazy ? raw_q16(x, xt, w0.K, w0.fmt.group)
                   : prep_q16(prep_float(x, xt, M, w0.K, false, s), M, w0.K, w0.fmt.group, q16_planes(v, w0, M), s);
    epilogue_columns(xt, M, ws, count, paired, ep, [&](const QMatrix& w, int64_t a, int64_t b, float* o, int64_t ld) {
        v->gemv_q16(xq, w, a, b, o, ld);
    }, lazy);
    trim(s);
    return true;
}

void qmm_multi(const void* x, FType xt, int64_t M, const QMatrix* ws, void* const* outs, int count) {
    if (M <= 0 || count <= 0) return;
    const Isa* v = isa();
    const QMatrix& w0 = ws[0];
    bool shared = count > 1 && v && !in_parallel_region() && w0.fmt.mode == Mode::Affine && M < kGemmMinM;
    for (int i = 0; shared && i < count; ++i) shared = same_class(w0, ws[i]) && ws[i].N > 0;
    if (shared && int8_rows(v, w0, M)) {
        Scratch& s = scratch();
        const float* xf = prep_float(x, xt, M, w0.K, false, s);
        XQ8 xq = prep_q8_rows(xf, M, w0.K, w0.fmt.group, w0.fmt.bits == 4 && w0.K % 64 == 0, s);
        multi_columns(xt, M, ws, outs, count, [&](const QMatrix& w, int64_t a, int64_t b, float* o, int64_t ld) {
            v->gemv_q8(xq, w, a, b, o, ld);
        });
        trim(s);
        return;
    }
    bool q16 = shared && v->gemv_q16;
    for (int i = 0; q16 && i < count; ++i) q16 = v->gemv_q16_takes(ws[i]);
    if (q16) {
        Scratch& s = scratch();
        const bool lazy = lazy_row(v, w0, M);
        XQ16 xq = lazy ? raw_q16(x, xt, w0.K, w0.fmt.group)
                       : prep_q16(prep_float(x, xt, M, w0.K, false, s), M, w0.K, w0.fmt.group, q16_planes(v, w0, M), s);
        multi_columns(xt, M, ws, outs, count, [&](const QMatrix& w, int64_t a, int64_t b, float* o, int64_t ld) {
            v->gemv_q16(xq, w, a, b, o, ld);
        }, lazy);
        trim(s);
        return;
    }
    for (int i = 0; i < count; ++i) qmm(x, xt, M, ws[i], outs[i]);
}

namespace {

// Products of `count` matrices of one class, xs[i] (M rows) against ws[i], in one pass
// split as qmm_multi splits them; each product exactly as qmm would compute it. Inputs
// repeated in a row (the gate and up products of one token) are prepared once. False
// (nothing done) where qmm_multi would not share a pass either.
bool qmm_each(const void* const* xs, FType xt, int64_t M, const QMatrix* ws, void* const* outs, int count) {
    const Isa* v = isa();
    const QMatrix& w0 = ws[0];
    bool shared = count > 1 && v && !in_parallel_region() && w0.fmt.mode == Mode::Affine && M < kGemmMinM;
    for (int i = 0; shared && i < count; ++i) shared = same_class(w0, ws[i]) && ws[i].N > 0;
    if (!shared) return false;
    const bool int8 = int8_rows(v, w0, M);
    bool q16 = !int8 && v->gemv_q16 != nullptr;
    for (int i = 0; q16 && i < count; ++i) q16 = v->gemv_q16_takes(ws[i]);
    if (!int8 && !q16) return false;
    const int64_t K = w0.K, G = K / w0.fmt.group;
    // the distinct inputs: slot[i] is the one of product i
    std::vector<int> slot(static_cast<size_t>(count));
    std::vector<const void*> inputs;
    for (int i = 0; i < count; ++i) {
        if (i == 0 || xs[i] != xs[i - 1]) inputs.push_back(xs[i]);
        slot[i] = static_cast<int>(inputs.size()) - 1;
    }
    const auto n = static_cast<int64_t>(inputs.size());
    Scratch& s = scratch();
    // the distinct inputs one after another as floats, prepared as one block of rows
    auto stacked = [&] {
        float* xf = grow(s.xf, static_cast<size_t>(n * M * K));
        for (int64_t i = 0; i < n; ++i) to_float(inputs[i], xt, M * K, xf + i * M * K);
        return xf;
    };
    auto index = [&](const QMatrix& w) { return static_cast<size_t>(slot[static_cast<size_t>(&w - ws)]); };
    if (int8) {
        const XQ8 all = prep_q8_rows(stacked(), n * M, K, w0.fmt.group, w0.fmt.bits == 4 && K % 64 == 0, s);
        std::vector<XQ8> xq(static_cast<size_t>(n), all);
        for (int64_t i = 0; i < n; ++i) {
            xq[i].M = xq[i].rows = M;
            xq[i].q = all.q + i * M * K;
            xq[i].sx = all.sx + i * M * G;
            xq[i].xsum = all.xsum + i * M * G;
        }
        multi_columns(xt, M, ws, outs, count, [&](const QMatrix& w, int64_t a, int64_t b, float* o, int64_t ld) {
            v->gemv_q8(xq[index(w)], w, a, b, o, ld);
        });
        trim(s);
        return true;
    }
    const bool lazy = lazy_row(v, w0, M);
    std::vector<XQ16> xq(static_cast<size_t>(n));
    if (lazy) {
        for (int64_t i = 0; i < n; ++i) xq[i] = raw_q16(inputs[i], xt, K, w0.fmt.group);
    } else {
        const XQ16 all = prep_q16(stacked(), n * M, K, w0.fmt.group, q16_planes(v, w0, M), s);
        for (int64_t i = 0; i < n; ++i) {
            xq[i] = all;
            xq[i].id = next_preparation();
            xq[i].M = M;
            xq[i].q = all.q + i * M * K;
            xq[i].sx = all.sx + i * M * G;
            xq[i].xsum = all.xsum + i * M * G;
        }
    }
    multi_columns(xt, M, ws, outs, count, [&](const QMatrix& w, int64_t a, int64_t b, float* o, int64_t ld) {
        v->gemv_q16(xq[index(w)], w, a, b, o, ld);
    }, lazy);
    trim(s);
    return true;
}

}  // namespace

void qmm_rows(const void* const* xs, FType xt, int rows, const QMatrix* ws, int count, void* const* outs) {
    if (rows <= 0 || count <= 0) return;
    const Isa* v = isa();
    const QMatrix& w0 = ws[0];
    // single rows of these matrices take gemv_q16 unprepared (see run_qmm), which the
    // multi-row form reproduces row by row
    bool together = rows > 1 && v && v->gemv_q16_rows && !in_parallel_region() && w0.fmt.mode == Mode::Affine &&
                    !int8_rows(v, w0, 1) && lazy_row(v, w0, 1);
    for (int i = 0; together && i < count; ++i)
        together = same_class(w0, ws[i]) && ws[i].N > 0 && v->gemv_q16_takes(ws[i]) && v->gemv_q16_rows_takes(ws[i]);
    if (!together) {
        for (int r = 0; r < rows; ++r) {
            if (count == 1)
                qmm(xs[r], xt, 1, w0, outs[r]);
            else
                qmm_multi(xs[r], xt, 1, ws, outs + static_cast<size_t>(r) * count, count);
        }
        return;
    }
    Scratch& s = scratch();
    const int64_t K = w0.K;
    float* xf = grow(s.xf, static_cast<size_t>(rows * K));
    for (int r = 0; r < rows; ++r) to_float(xs[r], xt, K, xf + r * K);
    const XQ16 xq = prep_q16(xf, rows, K, w0.fmt.group, false, s);
    std::vector<int64_t> start(static_cast<size_t>(count) + 1, 0);
    for (int i = 0; i < count; ++i) start[i + 1] = start[i] + ws[i].N;
    const int64_t es = ftype_size(xt);
    const int64_t width = std::max<int64_t>(16, ((int64_t(1) << 18) / rows) / 16 * 16);
    split(start[count], 16, true, [&](int64_t a, int64_t b) {
        for (int i = 0; i < count; ++i) {
            const int64_t lo = std::max(a, start[i]) - start[i], hi = std::min(b, start[i + 1]) - start[i];
            for (int64_t c = lo; c < hi; c += width) {
                const int64_t e = std::min(hi, c + width);
                float* tile = detail::tls_f32(2, rows * (e - c));
                v->gemv_q16_rows(xq, ws[i], c, e, tile, e - c);
                for (int r = 0; r < rows; ++r)
                    store_out(tile + r * (e - c), 1, e - c, e - c,
                              static_cast<uint8_t*>(outs[static_cast<size_t>(r) * count + i]) + c * es, xt, ws[i].N);
            }
        }
    }, stream_piece(w0, 16));
    trim(s);
}

namespace {

// Prefetches rows [r0, r1) of w (weights, then their scales and biases) in steps, counting
// weight bytes in `done` until `budget`; steps below `skip` were prefetched before. False
// when the pool has work (done then tells where to resume).
bool warm_rows(const QMatrix& w, int64_t r0, int64_t r1, int64_t budget, int64_t skip, int64_t& done) {
    constexpr int64_t kStep = 8192;  // bytes of weights between checks for other work
    const int64_t row_bytes = packed_words(w.fmt, w.K) * 4;
    const int64_t G = w.K / w.fmt.group;
    const int64_t sb = G * (w.fmt.mode == Mode::Affine ? ftype_size(w.stype) : 1);
    for (int64_t r = r0; r < r1 && done < budget;) {
        const int64_t n = std::max<int64_t>(1, std::min(r1 - r, kStep / std::max<int64_t>(row_bytes, 1)));
        const int64_t bytes = n * row_bytes;
        if (done + bytes <= skip) {
            done += bytes;
            r += n;
            continue;
        }
        if (idle_interrupted()) return false;
        const char* p = reinterpret_cast<const char*>(w.w) + r * row_bytes;
        for (int64_t o = 0; o < bytes; o += 64) __builtin_prefetch(p + o, 0, 3);
        for (const void* t : {w.scales, w.biases}) {
            if (!t) continue;
            const char* q = static_cast<const char*>(t) + r * sb;
            for (int64_t o = 0; o < n * sb + 63; o += 64) __builtin_prefetch(q + o, 0, 3);
        }
        done += bytes;
        r += n;
    }
    return true;
}

}  // namespace

void set_slab_speeds(int slabs, const float* speeds) {
    if (slabs < 1 || slabs > kMaxWeighedSlabs) return;
    for (int i = 0; i < slabs; ++i) g_speeds[slabs].w[i].store(speeds[i], std::memory_order_relaxed);
}

bool warm_columns(const QMatrix* ws, int count, int part, int parts, int64_t budget, int64_t& progress) {
    // the slabs of split(): units of 16 columns over all matrices, one slab per thread
    int64_t total = 0;
    for (int i = 0; i < count; ++i) total += ws[i].N;
    const int64_t units = (total + 15) / 16;
    const int slabs = static_cast<int>(std::min<int64_t>(present_threads(parts), units));
    if (part >= slabs || units <= 1) return true;
    int64_t u0, u1;
    slab_range(units, slabs, part, u0, u1);
    int64_t col = std::min(total, u0 * 16);
    const int64_t end = std::min(total, u1 * 16);
    int64_t done = 0;
    int64_t first = 0;
    for (int i = 0; i < count && col < end; first += ws[i].N, ++i) {
        const QMatrix& w = ws[i];
        if (col >= first + w.N) continue;
        if (!warm_rows(w, col - first, std::min(w.N, end - first), budget, progress, done)) {
            progress = done;
            return false;
        }
        col = first + w.N;
    }
    progress = done;
    return true;
}

bool warm_half_rows(const void* b, int64_t N, int64_t row_bytes, int part, int parts, int64_t budget,
                    int64_t& progress) {
    // the slab of split(): units of kHalfGemvUnit rows, one slab per thread
    const int64_t units = (N + kHalfGemvUnit - 1) / kHalfGemvUnit;
    const int slabs = static_cast<int>(std::min<int64_t>(present_threads(parts), units));
    if (part >= slabs || units <= 1) return true;
    int64_t u0, u1;
    slab_range(units, slabs, part, u0, u1);
    const int64_t r0 = std::min(N, u0 * kHalfGemvUnit);
    const int64_t r1 = std::min(N, u1 * kHalfGemvUnit);
    const int64_t bytes = std::min(budget, (r1 - r0) * row_bytes);
    const char* p = static_cast<const char*>(b) + r0 * row_bytes;
    constexpr int64_t kStep = 8192;  // bytes between checks for other work
    for (int64_t o = progress; o < bytes; o += kStep) {
        if (idle_interrupted()) {
            progress = o;
            return false;
        }
        for (int64_t e = std::min(bytes, o + kStep), q = o; q < e; q += 64) __builtin_prefetch(p + q, 0, 3);
    }
    progress = bytes;
    return true;
}

void gather_qmm(const void* x, FType xt, int64_t M, const uint32_t* lhs, const uint32_t* rhs, int64_t count,
                const QMatrix& w, int64_t w_stride, int64_t s_stride, bool sorted_rhs, void* out) {
    const int es = ftype_size(xt);
    const int ss = w.fmt.mode == Mode::Affine ? ftype_size(w.stype) : 1;
    const int64_t xrow = M * w.K * es, orow = M * w.N * es;
    auto matrix = [&](uint32_t e) {
        QMatrix m = w;
        m.w = w.w + static_cast<int64_t>(e) * w_stride;
        m.scales = static_cast<const uint8_t*>(w.scales) + static_cast<int64_t>(e) * s_stride * ss;
        if (w.biases) m.biases = static_cast<const uint8_t*>(w.biases) + static_cast<int64_t>(e) * s_stride * ss;
        return m;
    };
    const auto* xb = static_cast<const uint8_t*>(x);
    auto* ob = static_cast<uint8_t*>(out);
    // runs of one matrix (consecutive equal rhs when the hint allows)
    struct Run {
        int64_t i, j;
    };
    std::vector<Run> runs;
    int64_t most = 0;
    for (int64_t i = 0; i < count;) {
        int64_t j = i + 1;
        if (sorted_rhs)
            while (j < count && rhs[j] == rhs[i]) ++j;
        runs.push_back({i, j});
        most = std::max(most, (j - i) * M);
        i = j;
    }
    // a run's activation blocks stacked into one (j - i) * M row product
    std::vector<uint8_t> stacked;
    std::vector<int64_t> at(runs.size(), -1);
    int64_t total = 0;
    for (size_t r = 0; r < runs.size(); ++r)
        if (runs[r].j - runs[r].i > 1) {
            at[r] = total;
            total += (runs[r].j - runs[r].i) * xrow;
        }
    stacked.resize(static_cast<size_t>(total));
    for (size_t r = 0; r < runs.size(); ++r)
        if (at[r] >= 0)
            for (int64_t k = runs[r].i; k < runs[r].j; ++k)
                std::memcpy(stacked.data() + at[r] + (k - runs[r].i) * xrow, xb + lhs[k] * xrow, static_cast<size_t>(xrow));
    auto src = [&](size_t r) -> const uint8_t* { return at[r] >= 0 ? stacked.data() + at[r] : xb + lhs[runs[r].i] * xrow; };
    const int threads = num_threads();
    // a few rows against each matrix (a decoding token's chosen experts): all products in
    // one pass over the columns of all matrices, each thread streaming its own stretch of
    // them as one product's threads would (where the kernels share passes; otherwise below)
    if (runs.size() > 1 && most == M && M < kGemmMinM && threads > 1 && !in_parallel_region()) {
        std::vector<QMatrix> ws;
        std::vector<void*> outs;
        std::vector<const void*> xs;
        for (const Run& r : runs) {
            ws.push_back(matrix(rhs[r.i]));
            outs.push_back(ob + r.i * orow);
            xs.push_back(xb + lhs[r.i] * xrow);
        }
        if (qmm_each(xs.data(), xt, M, ws.data(), outs.data(), static_cast<int>(runs.size()))) return;
    }
    if (in_parallel_region() || runs.size() == 1 || threads == 1 || most >= kGemvQ8MaxM) {
        // each product over the pool in turn
        for (size_t r = 0; r < runs.size(); ++r)
            qmm(src(r), xt, (runs[r].j - runs[r].i) * M, matrix(rhs[runs[r].i]), ob + runs[r].i * orow);
        return;
    }
    // few rows per matrix (decoding): all products in one parallel pass, each split into
    // column ranges, about four per thread: a thread that another program holds up keeps
    // the pass waiting for one short range only
    const int64_t parts = std::max<int64_t>(1, std::min<int64_t>((4 * threads + runs.size() - 1) / runs.size(), w.N / 16));
    const int64_t tasks = static_cast<int64_t>(runs.size()) * parts;
    std::atomic<int64_t> next{0};
    parallel_for(std::min<int64_t>(threads, tasks), 1, [&](int64_t, int64_t) {
        for (int64_t t = next.fetch_add(1, std::memory_order_relaxed); t < tasks;
             t = next.fetch_add(1, std::memory_order_relaxed)) {
            const size_t r = static_cast<size_t>(t / parts);
            const int64_t p = t % parts;
            const int64_t n0 = (w.N * p / parts) / 16 * 16, n1 = p + 1 == parts ? w.N : (w.N * (p + 1) / parts) / 16 * 16;
            qmm_cols(src(r), xt, (runs[r].j - runs[r].i) * M, matrix(rhs[runs[r].i]), ob + runs[r].i * orow, w.N, n0, n1);
        }
    });
}

void half_mm(const void* a, FType at, int64_t M, int64_t K, const void* b, FType bt, int64_t N, bool b_trans,
             int64_t ldb, void* out) {
    half_mm(a, at, M, K, K, b, bt, N, b_trans, ldb, out, at);
}

void half_mm(const void* a, FType at, int64_t M, int64_t K, int64_t lda, const void* b, FType bt, int64_t N,
             bool b_trans, int64_t ldb, void* out, FType ot) {
    if (M <= 0 || N <= 0) return;
    blas_serial();
    Scratch& s = scratch();
    const bool threaded = !in_parallel_region();
    const Isa* v = isa();
    float* outf = ot == FType::F32 ? static_cast<float*>(out) : grow(s.outf, static_cast<size_t>(M * N));
    const int as = ftype_size(at);
    if (b_trans && v && v->bf16_gemm && at == FType::BF16 && bt == FType::BF16 && M >= kHalfGemvMaxM) {
        // the activations once as bf16 pairs: K padded to even, rows to a multiple of four
        const int64_t K2 = (K + 1) / 2, Mp = (M + 3) / 4 * 4;
        uint32_t* xp = grow(s.pairs, static_cast<size_t>(Mp * K2));
        std::memset(xp + (Mp - 4) * K2, 0, static_cast<size_t>(4 * K2) * 4);
        for (int64_t m = 0; m < M; ++m) {
            xp[m * K2 + K2 - 1] = 0;
            std::memcpy(xp + m * K2, static_cast<const uint8_t*>(a) + m * lda * as, static_cast<size_t>(K) * 2);
        }
        const auto* wb = static_cast<const uint16_t*>(b);
        split(N, 48, threaded, [&](int64_t n0, int64_t n1) { v->bf16_gemm(xp, M, K, wb, ldb, n0, n1, outf + n0, N); });
        if (ot != FType::F32) store_out(outf, M, N, N, out, ot, N);
        trim(s);
        return;
    }
    if (M == 1 && b_trans && v && v->bf16_row && at == FType::BF16 && bt == FType::BF16) {
        // a single bf16 row meets the weights as it is: no conversion before the pool starts
        const auto* xb = static_cast<const uint16_t*>(a);
        const auto* wb = static_cast<const uint16_t*>(b);
        split(N, kHalfGemvUnit, threaded, [&](int64_t n0, int64_t n1) { v->bf16_row(xb, K, wb, ldb, n0, n1, outf + n0); });
        if (ot != FType::F32) store_out(outf, M, N, N, out, ot, N);
        trim(s);
        return;
    }
    float* xf = grow(s.xf, static_cast<size_t>(M * K));
    if (lda == K) {
        to_float(a, at, M * K, xf);
    } else {
        for (int64_t m = 0; m < M; ++m) to_float(static_cast<const uint8_t*>(a) + m * lda * as, at, K, xf + m * K);
    }
    const auto* bb = static_cast<const uint8_t*>(b);
    if (v && M < kHalfGemvMaxM) {
        split(N, kHalfGemvUnit, threaded,
              [&](int64_t n0, int64_t n1) { v->half_gemv(xf, M, K, b, bt, b_trans, ldb, n0, n1, outf + n0, N); });
    } else if (M < kGemmMinM) {
        split(N, 64, threaded, [&](int64_t n0, int64_t n1) {
            for (int64_t m = 0; m < M; ++m)
                for (int64_t n = n0; n < n1; ++n) {
                    float acc = 0.0f;
                    for (int64_t k = 0; k < K; ++k)
                        acc += xf[m * K + k] * load_float(b, bt, b_trans ? n * ldb + k : k * ldb + n);
                    outf[m * N + n] = acc;
                }
        });
    } else if (b_trans) {
        // each thread converts panels of its own columns and multiplies them
        const int64_t NB = 128;
        split(N, NB, threaded, [&](int64_t c0, int64_t c1) {
            float* panel = detail::tls_f32(3, NB * K);
            for (int64_t n = c0; n < c1; n += NB) {
                int64_t nb = std::min(NB, c1 - n);
                for (int64_t r = 0; r < nb; ++r) to_float(bb + (n + r) * ldb * 2, bt, K, panel + r * K);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(M), static_cast<int>(nb),
                            static_cast<int>(K), 1.0f, xf, static_cast<int>(K), panel, static_cast<int>(K), 0.0f,
                            outf + n, static_cast<int>(N));
            }
        });
    } else {
        // [K, N] rows: each thread takes column strips, converting a block of k at a time
        const int64_t NB = 128, SW = 512, KB = 256;
        split(N, NB, threaded, [&](int64_t c0, int64_t c1) {
            float* panel = detail::tls_f32(3, KB * SW);
            for (int64_t n = c0; n < c1; n += SW) {
                const int64_t w = std::min(SW, c1 - n);
                for (int64_t k = 0; k < K; k += KB) {
                    int64_t kb = std::min(KB, K - k);
                    for (int64_t r = 0; r < kb; ++r) to_float(bb + ((k + r) * ldb + n) * 2, bt, w, panel + r * w);
                    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(M), static_cast<int>(w),
                                static_cast<int>(kb), 1.0f, xf + k, static_cast<int>(K), panel, static_cast<int>(w),
                                k == 0 ? 0.0f : 1.0f, outf + n, static_cast<int>(N));
                }
            }
        });
    }
    if (ot != FType::F32) store_out(outf, M, N, N, out, ot, N);
    trim(s);
}

}  // namespace mx::kernels::quant
