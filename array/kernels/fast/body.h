// Kernel bodies written once against a vector type V (simd_*.h). Each instruction-set
// file includes this inside its own target region, after the standard headers, and gets
// its own copy with internal linkage.
//
// No include guard on purpose: one inclusion per translation unit.

namespace {

using namespace mx::kernels::fast;
using mx::kernels::fast::detail::kKeyBlock;
using mx::kernels::fast::detail::SdpaTask;
using V = MX_FAST_V;
using R = V::R;
// The loops below advance by W elements for one vector load. Where W is 1 the first W-wide loop
// already consumes the last element, so the partial-vector tails are not reached.
constexpr int W = V::W;

// ---------------------------------------------------------------- normalisation

template <class T>
float sum_squares(const T* x, int64_t n) {
    // Four separate accumulators let the multiply-adds overlap instead of each waiting for the
    // previous one. With W = 8 and n = 45 the first loop takes 32 elements, the second 8, and the
    // partial load the last 5.
    R a0 = V::zero(), a1 = V::zero(), a2 = V::zero(), a3 = V::zero();
    int64_t i = 0;
    for (; i + 4 * W <= n; i += 4 * W) {
        R v0 = V::load(x + i), v1 = V::load(x + i + W), v2 = V::load(x + i + 2 * W), v3 = V::load(x + i + 3 * W);
        a0 = V::fma(v0, v0, a0);
        a1 = V::fma(v1, v1, a1);
        a2 = V::fma(v2, v2, a2);
        a3 = V::fma(v3, v3, a3);
    }
    for (; i + W <= n; i += W) {
        R v = V::load(x + i);
        a0 = V::fma(v, v, a0);
    }
    // The tail relies on a partial load filling the remaining lanes with zero, so that they add
    // nothing to the sum.
    if (i < n) {
        R v = V::load(x + i, static_cast<int>(n - i));
        a1 = V::fma(v, v, a1);
    }
    return V::hsum(V::add(V::add(a0, a1), V::add(a2, a3)));
}

// Plain sum in float, whatever T is, with the same main loop, single-vector loop and partial-load
// tail as sum_squares.
template <class T>
float sum_values(const T* x, int64_t n) {
    R a0 = V::zero(), a1 = V::zero();
    int64_t i = 0;
    for (; i + 2 * W <= n; i += 2 * W) {
        a0 = V::add(a0, V::load(x + i));
        a1 = V::add(a1, V::load(x + i + W));
    }
    for (; i + W <= n; i += W) a0 = V::add(a0, V::load(x + i));
    if (i < n) a1 = V::add(a1, V::load(x + i, static_cast<int>(n - i)));
    return V::hsum(V::add(a0, a1));
}

// Second pass of the layer norm: takes the mean found by sum_values and sums the squared distances
// from it. Subtracting first keeps the summed terms small when the mean is large compared with the
// spread.
template <class T>
float sum_centered_squares(const T* x, int64_t n, float mean) {
    R mu = V::set1(mean);
    R a0 = V::zero(), a1 = V::zero();
    int64_t i = 0;
    for (; i + 2 * W <= n; i += 2 * W) {
        R d0 = V::sub(V::load(x + i), mu), d1 = V::sub(V::load(x + i + W), mu);
        a0 = V::fma(d0, d0, a0);
        a1 = V::fma(d1, d1, a1);
    }
    for (; i + W <= n; i += W) {
        R d = V::sub(V::load(x + i), mu);
        a0 = V::fma(d, d, a0);
    }
    // The tail is scalar here because a partial load would leave zeros in the unused lanes, and
    // subtracting the mean would turn them into -mean, adding mean * mean to the sum for each of
    // them.
    float tail = 0.0f;
    for (; i < n; ++i) {
        float d = to_f32(x[i]) - mean;
        tail += d * d;
    }
    return V::hsum(V::add(a0, a1)) + tail;
}

// y = round(round(round((x - shift) * inv) * w) + b); w and b may be null.
template <class T>
void scale_row(const T* x, const T* w, const T* b, T* y, int64_t n, float shift, float inv) {
    // Each vector is loaded in full before its result is stored, so y may be the same row as x.
    // The lambda serves whole vectors (k == W) and the tail (k < W) with the same arithmetic.
    R vs = V::set1(shift), vi = V::set1(inv);
    auto one = [&](int64_t i, int k) {
        R v = k == W ? V::load(x + i) : V::load(x + i, k);
        v = V::mul(V::sub(v, vs), vi);
        // A rounding to T happens only when another step follows it; the last one is left to the
        // store. With both w and b null the value is therefore rounded just once.
        if (w) {
            v = V::template round<T>(v);
            v = V::mul(v, k == W ? V::load(w + i) : V::load(w + i, k));
        }
        if (b) {
            v = V::template round<T>(v);
            v = V::add(v, k == W ? V::load(b + i) : V::load(b + i, k));
        }
        if (k == W)
            V::store(y + i, v);
        else
            V::store(y + i, v, k);
    };
    int64_t i = 0;
    for (; i + W <= n; i += W) one(i, W);
    // The last k elements go through a partial store, so nothing past y + n is written; that
    // memory can be the start of the next output row.
    if (i < n) one(i, static_cast<int>(n - i));
}

// Input rows lie stride elements apart, while output rows are packed n apart. For the row {3, 4}
// with eps = 0 and no weights, ms is 12.5, inv about 0.283 and the result about {0.85, 1.13}. A
// positive eps keeps inv finite for a row of zeros.
template <class T>
void rms_rows_t(const void* xv, int64_t stride, const void* wv, void* outv, int64_t r0, int64_t r1, int64_t n,
                float eps) {
    const T* x = static_cast<const T*>(xv);
    const T* w = static_cast<const T*>(wv);
    T* out = static_cast<T*>(outv);
    for (int64_t r = r0; r < r1; ++r) {
        const T* xr = x + r * stride;
        float ms = sum_squares(xr, n) / static_cast<float>(n);
        float inv = 1.0f / std::sqrt(ms + eps);
        scale_row(xr, w, static_cast<const T*>(nullptr), out + r * n, n, 0.0f, inv);
    }
}

// Takes two reading passes per row, mean and then variance, before scale_row writes anything. The
// variance divides by n, not n - 1: the row {1, 3} has mean 2 and variance 1, and with eps = 0
// becomes {-1, 1} before weight and bias.
template <class T>
void ln_rows_t(const void* xv, int64_t stride, const void* wv, const void* bv, void* outv, int64_t r0, int64_t r1,
               int64_t n, float eps) {
    const T* x = static_cast<const T*>(xv);
    const T* w = static_cast<const T*>(wv);
    const T* b = static_cast<const T*>(bv);
    T* out = static_cast<T*>(outv);
    for (int64_t r = r0; r < r1; ++r) {
        const T* xr = x + r * stride;
        float mean = sum_values(xr, n) / static_cast<float>(n);
        float var = sum_centered_squares(xr, n, mean) / static_cast<float>(n);
        float inv = 1.0f / std::sqrt(var + eps);
        scale_row(xr, w, b, out + r * n, n, mean, inv);
    }
}

// Picks the element type once per range of rows, so the loops inside hold no type test. The stride
// counts elements of that type, not bytes, because it is applied after the cast.
void rms_rows(Elem t, const void* x, int64_t stride, const void* w, void* out, int64_t r0, int64_t r1, int64_t n,
              float eps) {
    switch (t) {
        case Elem::f32: return rms_rows_t<float>(x, stride, w, out, r0, r1, n, eps);
        case Elem::f16: return rms_rows_t<f16>(x, stride, w, out, r0, r1, n, eps);
        case Elem::bf16: return rms_rows_t<bf16>(x, stride, w, out, r0, r1, n, eps);
    }
}

void ln_rows(Elem t, const void* x, int64_t stride, const void* w, const void* b, void* out, int64_t r0, int64_t r1,
             int64_t n, float eps) {
    switch (t) {
        case Elem::f32: return ln_rows_t<float>(x, stride, w, b, out, r0, r1, n, eps);
        case Elem::f16: return ln_rows_t<f16>(x, stride, w, b, out, r0, r1, n, eps);
        case Elem::bf16: return ln_rows_t<bf16>(x, stride, w, b, out, r0, r1, n, eps);
    }
}

// ---------------------------------------------------------------- rotary embedding

template <class T>
void rope_rows_t(const RopeArgs& a, const float* inv_freq, int64_t i0, int64_t i1, float* table) {
    // Row i stands for one pair (b, t) with b = i / T and t = i % T. The sines and cosines depend
    // only on that pair, so they are computed once and reused for all H inner rows.
    const T* x = static_cast<const T*>(a.x);
    T* out = static_cast<T*>(a.out);
    const int64_t half = a.dims / 2;
    const int64_t dims = a.dims;
    // The table needs room for 2 * dims floats and is rewritten for each i, so threads running at
    // the same time must each pass their own.
    float* ct = table;         // cosines: half entries, or dims interleaved entries
    float* st = table + dims;  // sines (traditional: signed -s, +s per pair)
    // Negating the sine turns the rotation by theta into one by -theta, which undoes the forward
    // direction.
    const float sign = a.forward ? 1.0f : -1.0f;
    // The interleaved layout serves the pair-swapping vector path. With W == 1 the traditional
    // case runs the scalar loop further down, which reads one table entry per pair.
    const bool interleave = a.traditional && W > 1;
    for (int64_t i = i0; i < i1; ++i) {
        int64_t b = i / a.T, t = i % a.T;
        // A single offset is shared by all values of b; otherwise offsets must hold one entry for
        // each. With T = 5 and offsets {10, 20}, i = 7 gives b = 1, t = 2 and position 22 before
        // scaling.
        int32_t off = a.offsets[a.n_offsets == 1 ? 0 : b];
        // The addition is done in 64 bits, so an offset near the int32 limit does not overflow
        // when t is added.
        float pos = static_cast<float>(static_cast<int64_t>(off) + t) * a.scale;
        for (int64_t j = 0; j < half; ++j) {
            float theta = pos * inv_freq[j];
            float c = std::cos(theta), s = sign * std::sin(theta);
            if (interleave) {
                // Both lanes of a pair get the same cosine, and the sine gets opposite signs.
                // Multiplying the swapped pair (x2, x1) by (-s, s) and adding (x1, x2) * c then
                // gives (x1 * c - x2 * s, x2 * c + x1 * s).
                ct[2 * j] = ct[2 * j + 1] = c;
                st[2 * j] = -s;
                st[2 * j + 1] = s;
            } else {
                ct[j] = c;
                st[j] = s;
            }
        }
        for (int64_t h = 0; h < a.H; ++h) {
            const T* xr = x + b * a.xs[0] + h * a.xs[1] + t * a.xs[2];
            T* yr = out + b * a.os[0] + h * a.os[1] + t * a.os[2];
            // Here element j is paired with element half + j: with dims = 8 the pairs are (0, 4),
            // (1, 5), (2, 6) and (3, 7). Both inputs are loaded and both results computed before
            // either store, which keeps the rotation correct when yr is xr.
            if (!a.traditional) {
                int64_t j = 0;
                auto one = [&](int64_t j, int k) {
                    R x1 = k == W ? V::load(xr + j) : V::load(xr + j, k);
                    R x2 = k == W ? V::load(xr + half + j) : V::load(xr + half + j, k);
                    R c = k == W ? V::load(ct + j) : V::load(ct + j, k);
                    R s = k == W ? V::load(st + j) : V::load(st + j, k);
                    R y1 = V::sub(V::mul(x1, c), V::mul(x2, s));
                    R y2 = V::fma(x1, s, V::mul(x2, c));
                    if (k == W) {
                        V::store(yr + j, y1);
                        V::store(yr + half + j, y2);
                    } else {
                        V::store(yr + j, y1, k);
                        V::store(yr + half + j, y2, k);
                    }
                };
                for (; j + W <= half; j += W) one(j, W);
                if (j < half) one(j, static_cast<int>(half - j));
            } else if constexpr (W > 1) {
                int64_t j = 0;
                auto one = [&](int64_t j, int k) {
                    R xv = k == W ? V::load(xr + j) : V::load(xr + j, k);
                    R c = k == W ? V::load(ct + j) : V::load(ct + j, k);
                    R s = k == W ? V::load(st + j) : V::load(st + j, k);
                    // Pairs are neighbours in memory, so both members must fall into the same
                    // vector. This holds as long as W and dims are even, and then the tail also
                    // ends on a whole pair.
                    R y = V::fma(V::swap_pairs(xv), s, V::mul(xv, c));
                    if (k == W)
                        V::store(yr + j, y);
                    else
                        V::store(yr + j, y, k);
                };
                for (; j + W <= dims; j += W) one(j, W);
                if (j < dims) one(j, static_cast<int>(dims - j));
            } else {
                for (int64_t j = 0; j < half; ++j) {
                    float x1 = to_f32(xr[2 * j]), x2 = to_f32(xr[2 * j + 1]);
                    yr[2 * j] = from_f32<T>(x1 * ct[j] - x2 * st[j]);
                    yr[2 * j + 1] = from_f32<T>(x1 * st[j] + x2 * ct[j]);
                }
            }
            // Elements past dims are not rotated, only copied. When the row is rotated in place
            // they are already there, and memcpy must not be given overlapping ranges.
            if (dims < a.D && static_cast<const void*>(xr) != static_cast<const void*>(yr))
                std::memcpy(static_cast<void*>(yr + dims), xr + dims, sizeof(T) * (a.D - dims));
        }
    }
}

void rope_rows(const RopeArgs& a, const float* inv_freq, int64_t i0, int64_t i1, float* table) {
    switch (a.t) {
        case Elem::f32: return rope_rows_t<float>(a, inv_freq, i0, i1, table);
        case Elem::f16: return rope_rows_t<f16>(a, inv_freq, i0, i1, table);
        case Elem::bf16: return rope_rows_t<bf16>(a, inv_freq, i0, i1, table);
    }
}

// ---------------------------------------------------------------- attention

// Asks for the cache lines of one row (streams read a key block ahead of their use).
template <class T>
inline void prefetch_row(const T* p, int64_t n) {
    // Steps one 64-byte line at a time: 100 floats are 400 bytes and give 7 requests. A prefetch
    // is only a hint, so it affects speed and not results.
    const char* c = reinterpret_cast<const char*>(p);
    for (int64_t b = 0; b < n * static_cast<int64_t>(sizeof(T)); b += 64) __builtin_prefetch(c + b, 0, 3);
}

// Keys are handled in blocks of KB, which is also the row length of the score buffer p and of the
// packed keys kt, whatever the number of keys in the last block.
constexpr int KB = kKeyBlock;
constexpr int PFD = KB;  // prefetch distance in keys: one block ahead
// score_rows advances by SC * W columns and writes full tiles, so a remainder would make the last
// tile run past the end of a row of p.
static_assert(KB % (W * V::SC) == 0, "key block must hold whole score tiles");

// P[i][c] = sum_d Q[i][d] * Kt[d][c] for NR rows (stride qstride) and NC vectors of keys.
template <int NR, int NC>
inline void score_tile(const float* q, int64_t qstride, int64_t dk, const float* kt, float* p) {
    // In kt one row holds feature d of many neighbouring keys, so a single query value is
    // broadcast and multiplied with whole vectors of keys, with no horizontal sums. The loop
    // counts are template constants, which lets the unrolled loops keep acc in registers; p is
    // overwritten once at the end, not added to.
    R acc[NR][NC];
    #pragma GCC unroll 16
    for (int i = 0; i < NR; ++i)
        #pragma GCC unroll 16
        for (int c = 0; c < NC; ++c) acc[i][c] = V::zero();
    for (int64_t d = 0; d < dk; ++d) {
        R kv[NC];
        #pragma GCC unroll 16
        for (int c = 0; c < NC; ++c) kv[c] = V::load(kt + d * KB + c * W);
        #pragma GCC unroll 16
        for (int i = 0; i < NR; ++i) {
            R qv = V::set1(q[i * qstride + d]);
            #pragma GCC unroll 16
            for (int c = 0; c < NC; ++c) acc[i][c] = V::fma(qv, kv[c], acc[i][c]);
        }
    }
    #pragma GCC unroll 16
    for (int i = 0; i < NR; ++i)
        #pragma GCC unroll 16
        for (int c = 0; c < NC; ++c) V::store(p + i * KB + c * W, acc[i][c]);
}

// Computes all KB columns even for a short block. Columns past the real keys score 0 because
// pack_keys zeroed them, and sdpa_task_t replaces those scores before they are used.
template <int NR>
void score_rows(const float* q, int64_t qstride, int64_t dk, const float* kt, float* p) {
    for (int c = 0; c < KB; c += V::SC * W) score_tile<NR, V::SC>(q, qstride, dk, kt + c, p + c);
}

// Keys kb .. kb+kn transposed into kt[d][j] (KB columns, zero past kn).
template <class T>
void pack_keys(const T* kbase, int64_t kstride, int64_t kb, int kn, int64_t dk, float* kt) {
    // Works on squares of W keys by W features: load W key rows, transpose, and store one row per
    // feature. Loading also converts T to float, so longer query blocks do not repeat the
    // conversion. With W = 8 and dk = 20 the last square loads 4 features and stores rows 16 to
    // 19.
    for (int j0 = 0; j0 < KB; j0 += W) {
        for (int64_t d0 = 0; d0 < dk; d0 += W) {
            const int dn = static_cast<int>(std::min<int64_t>(W, dk - d0));
            R t[W];
            #pragma GCC unroll 16
            for (int j = 0; j < W; ++j) {
                // Keys past kn are not read from the source, since they may lie beyond the last
                // key; their columns are filled with zeros instead.
                if (j0 + j < kn) {
                    const T* kr = kbase + (kb + j0 + j) * kstride + d0;
                    t[j] = dn == W ? V::load(kr) : V::load(kr, dn);
                } else {
                    t[j] = V::zero();
                }
            }
            V::transpose(t);
            for (int d = 0; d < dn; ++d) V::store(kt + (d0 + d) * KB + j0, t[d]);
        }
    }
}

// Runs group(r0, j0) -> reduced scores of rows r0 .. r0+RG-1 and keys j0 .. j0+KG-1 (lane
// i * KG + j: row r0 + i, key j0 + j, KG = W / RG) over rows x kn scores. RG groups make W
// keys of RG rows; they are regrouped into whole row vectors of p (KB floats a row).
// Built with the bf16 target where there is one, so a bf16 group inlines into it; a float
// group uses no bf16 instruction.
template <int RG, class G>
MX_FAST_BF16_TARGET void score_groups(int64_t rows, int kn, float* p, G&& group) {
    // With W = 16 and RG = 4, KG is 4: the four groups at jt, jt + 4, jt + 8 and jt + 12 each hold
    // 4 rows by 4 keys, and the block transpose turns them into 4 vectors of 16 keys, one per row.
    constexpr int KG = W / RG;
    for (int64_t r0 = 0; r0 < rows; r0 += RG) {
        for (int jt = 0; jt < kn; jt += W) {
            R g[RG];
#pragma GCC unroll 16
            // group is called only with j0 < kn. Groups that would start past the last key are set
            // to zero instead of being computed.
            for (int gi = 0; gi < RG; ++gi) g[gi] = jt + gi * KG < kn ? group(r0, jt + gi * KG) : V::zero();
            if (jt + W <= kn) {
                V::template block_transpose<RG>(g);
#pragma GCC unroll 16
                // When rows is not a multiple of RG, the last group carries surplus rows. They are
                // dropped here because p has no space for them.
                for (int i = 0; i < RG; ++i)
                    if (r0 + i < rows) V::store(p + (r0 + i) * KB + jt, g[i]);
                continue;
            }
            // A short tile is copied group by group. With W = 16, RG = 4, kn = 22 and jt = 16, the
            // first group copies 4 keys at column 16, the second 2 keys at column 20, and the loop
            // stops. Columns from kn on keep their old contents, which the caller must overwrite.
            for (int gi = 0; gi < RG && jt + gi * KG < kn; ++gi) {
                float tmp[W];
                V::store(tmp, g[gi]);
                const int j0 = jt + gi * KG, kk = std::min(KG, kn - j0);
                for (int i = 0; i < RG && r0 + i < rows; ++i)
                    std::memcpy(p + (r0 + i) * KB + j0, tmp + i * KG, sizeof(float) * kk);
            }
        }
    }
}

// Scores of a few rows straight from row-major keys: RG rows x (W / RG) keys of dot
// products per group, reduced together. Query rows are zero-padded to dkp.
template <int RG, class T>
void scores_dot_rg(const float* qs, int64_t rows, int64_t dkp, int64_t dk, const T* kbase, int64_t kstride,
                   int64_t kb, int kn, float* p, int pf) {
    constexpr int KG = W / RG;
    const int64_t nfull = dk / W;
    const int rem = static_cast<int>(dk % W);
    // A group computes a full RG x KG set of products. Where rows or keys run out, the last real
    // one is repeated, so the reads stay inside the data and score_groups drops the surplus. With
    // 6 rows and RG = 4 the second group uses rows 4, 5, 5, 5.
    score_groups<RG>(rows, kn, p, [&](int64_t r0, int j0) {
        const float* qrow[RG];
#pragma GCC unroll 16
        for (int i = 0; i < RG; ++i) qrow[i] = qs + std::min<int64_t>(r0 + i, rows - 1) * dkp;
        const T* krow[KG];
#pragma GCC unroll 16
        for (int j = 0; j < KG; ++j) krow[j] = kbase + (kb + std::min(j0 + j, kn - 1)) * kstride;
        // The next block's keys are requested during the first row group only, as later row groups
        // read the same keys. The bound pf keeps the requests within the keys that exist.
        if (r0 == 0)
            for (int j = j0; j < std::min(j0 + KG, pf); ++j) prefetch_row(kbase + (kb + PFD + j) * kstride, dk);
        // One accumulator per row and key pair, RG * KG = W in total. slot() must place each pair
        // where reduce_lanes will put its sum into lane i * KG + j, so the two have to agree.
        R acc[W];
#pragma GCC unroll 16
        for (int i = 0; i < W; ++i) acc[i] = V::zero();
        for (int64_t dv = 0; dv < nfull; ++dv) {
#pragma GCC unroll 16
            for (int j = 0; j < KG; ++j) {
                R kv = V::load(krow[j] + dv * W);
#pragma GCC unroll 16
                for (int i = 0; i < RG; ++i) {
                    const int s = V::slot(i * KG + j);
                    acc[s] = V::fma(kv, V::load(qrow[i] + dv * W), acc[s]);
                }
            }
        }
        // The key is loaded partially because its row may end at dk. The query can be loaded
        // whole, as its row is padded with zeros; this needs dkp to reach at least dk rounded up
        // to W.
        if (rem) {
#pragma GCC unroll 16
            for (int j = 0; j < KG; ++j) {
                R kv = V::load(krow[j] + nfull * W, rem);
#pragma GCC unroll 16
                for (int i = 0; i < RG; ++i) {
                    const int s = V::slot(i * KG + j);
                    acc[s] = V::fma(kv, V::load(qrow[i] + nfull * W), acc[s]);
                }
            }
        }
        return V::reduce_lanes(acc);
    });
}

// pf: keys of the next block to prefetch (0 at the end of the range).
template <class T>
void scores_dot(const float* qs, int64_t rows, int64_t dkp, int64_t dk, const T* kbase, int64_t kstride, int64_t kb,
                int kn, float* p, int pf) {
    // For one or two rows the group is made exactly that high, so no lanes are spent on repeated
    // rows: with RG = 1 a group scores W keys of the single row. Other row counts use the default
    // group height.
    if constexpr (W >= 4) {
        if (rows == 1) return scores_dot_rg<1>(qs, rows, dkp, dk, kbase, kstride, kb, kn, p, pf);
        if (rows == 2) return scores_dot_rg<2>(qs, rows, dkp, dk, kbase, kstride, kb, kn, p, pf);
    }
    scores_dot_rg<V::RG>(qs, rows, dkp, dk, kbase, kstride, kb, kn, p, pf);
}

// The same for bf16 keys with pair dot products: query rows as bf16 bits padded to a
// multiple of 32, scores multiplied by scale after the sum.
template <int RG>
MX_FAST_BF16_TARGET void scores_dot_bf16_rg(const uint16_t* qb, int64_t rows, int64_t qstride, int64_t dk,
                                            const bf16* kbase, int64_t kstride, int64_t kb, int kn, float scale,
                                            float* p, int pf) {
    // Without bf16 dot products this body compiles to nothing and p is left unwritten, so callers
    // must test the capability first, as sdpa_task_t does.
    if constexpr (V::kHasBf16Dot) {
        constexpr int KG = W / RG;
        // One step consumes 32 bf16 values, and dpbf16 adds two products into each float lane. For
        // dk = 80 that means 2 full steps and a remainder of 16.
        const int64_t nfull = dk / 32;
        const int rem = static_cast<int>(dk % 32);
        // The scale is applied to the finished sum because the queries stay in bf16 here, where
        // scaling them would round each value again.
        const R vscale = V::set1(scale);
        score_groups<RG>(rows, kn, p, [&](int64_t r0, int j0) MX_FAST_BF16_TARGET {
            const uint16_t* qrow[RG];
#pragma GCC unroll 16
            for (int i = 0; i < RG; ++i) qrow[i] = qb + std::min<int64_t>(r0 + i, rows - 1) * qstride;
            const bf16* krow[KG];
#pragma GCC unroll 16
            for (int j = 0; j < KG; ++j) krow[j] = kbase + (kb + std::min(j0 + j, kn - 1)) * kstride;
            if (r0 == 0)
                for (int j = j0; j < std::min(j0 + KG, pf); ++j) prefetch_row(kbase + (kb + PFD + j) * kstride, dk);
            R acc[W];
#pragma GCC unroll 16
            for (int i = 0; i < W; ++i) acc[i] = V::zero();
            for (int64_t c = 0; c < nfull; ++c) {
                typename V::B qv[RG];
#pragma GCC unroll 16
                for (int i = 0; i < RG; ++i) qv[i] = V::load_bits(qrow[i] + c * 32);
#pragma GCC unroll 16
                for (int j = 0; j < KG; ++j) {
                    typename V::B kv = V::load_bits(krow[j] + c * 32);
#pragma GCC unroll 16
                    for (int i = 0; i < RG; ++i) {
                        const int s = V::slot(i * KG + j);
                        acc[s] = V::dpbf16(acc[s], kv, qv[i]);
                    }
                }
            }
            // As in the float version, only the key needs a partial load: the query rows are
            // zero-padded to a multiple of 32.
            if (rem) {
#pragma GCC unroll 16
                for (int j = 0; j < KG; ++j) {
                    typename V::B kv = V::load_bits(krow[j] + nfull * 32, rem);
#pragma GCC unroll 16
                    for (int i = 0; i < RG; ++i) {
                        const int s = V::slot(i * KG + j);
                        acc[s] = V::dpbf16(acc[s], kv, V::load_bits(qrow[i] + nfull * 32));
                    }
                }
            }
            return V::mul(V::reduce_lanes(acc), vscale);
        });
    }
}

MX_FAST_BF16_TARGET void scores_dot_bf16(const uint16_t* qb, int64_t rows, int64_t qstride, int64_t dk,
                                         const bf16* kbase, int64_t kstride, int64_t kb, int kn, float scale,
                                         float* p, int pf) {
    if (rows == 1) return scores_dot_bf16_rg<1>(qb, rows, qstride, dk, kbase, kstride, kb, kn, scale, p, pf);
    if (rows == 2) return scores_dot_bf16_rg<2>(qb, rows, qstride, dk, kbase, kstride, kb, kn, scale, p, pf);
    scores_dot_bf16_rg<V::RG>(qb, rows, qstride, dk, kbase, kstride, kb, kn, scale, p, pf);
}

// O[i][c..] += sum_j P[i][j] * Vrow_j[c..] for NR rows and NC vectors of values.
template <int NR, int NC, class VT>
inline void value_tile(const float* p, int kn, const VT* v, int64_t vstride, float* o, int64_t ostride, int pf) {
    // Starts from what is already in o, so the contributions of successive key blocks add up. The
    // caller must clear o before the first block.
    R acc[NR][NC];
    #pragma GCC unroll 16
    for (int i = 0; i < NR; ++i)
        #pragma GCC unroll 16
        for (int c = 0; c < NC; ++c) acc[i][c] = V::load(o + i * ostride + c * W);
    for (int j = 0; j < kn; ++j) {
        const VT* vr = v + j * vstride;
        // Requests the same columns of the value row one block ahead, limited to the pf rows that
        // exist there.
        if (j < pf) prefetch_row(vr + PFD * vstride, NC * W);
        R vv[NC];
        #pragma GCC unroll 16
        for (int c = 0; c < NC; ++c) vv[c] = V::load(vr + c * W);
        #pragma GCC unroll 16
        for (int i = 0; i < NR; ++i) {
            R pv = V::set1(p[i * KB + j]);
            #pragma GCC unroll 16
            for (int c = 0; c < NC; ++c) acc[i][c] = V::fma(pv, vv[c], acc[i][c]);
        }
    }
    #pragma GCC unroll 16
    for (int i = 0; i < NR; ++i)
        #pragma GCC unroll 16
        for (int c = 0; c < NC; ++c) V::store(o + i * ostride + c * W, acc[i][c]);
}

// Cuts the nvec value vectors into tiles of PC columns and finishes with one narrower tile. Only
// whole vectors are handled, so the caller must supply rows whose length is a multiple of W.
template <int NR, class VT>
void value_rows(const float* p, int kn, const VT* v, int64_t vstride, float* o, int64_t ostride, int64_t nvec, int pf) {
    int64_t c = 0;
    for (; c + V::PC <= nvec; c += V::PC) value_tile<NR, V::PC>(p, kn, v + c * W, vstride, o + c * W, ostride, pf);
    // The remainder is below PC, so a case wider than PC allows cannot be reached. The conditional
    // widths merely stop such a tile from being instantiated. The default case covers a remainder
    // of 3, which assumes PC is at most 4.
    switch (nvec - c) {
        case 0: break;
        case 1: value_tile<NR, 1>(p, kn, v + c * W, vstride, o + c * W, ostride, pf); break;
        case 2: value_tile<NR, (V::PC > 2 ? 2 : 1)>(p, kn, v + c * W, vstride, o + c * W, ostride, pf); break;
        default: value_tile<NR, (V::PC > 3 ? 3 : 1)>(p, kn, v + c * W, vstride, o + c * W, ostride, pf); break;
    }
}

// pf: rows of the next block to prefetch in the first row tile (0: none).
template <class VT>
void value_all(const float* p, int64_t rows, int kn, const VT* v, int64_t vstride, float* o, int64_t ostride,
               int64_t nvec, int pf) {
    static_assert(V::PR == 4, "value tile rows");
    int64_t r = 0;
    // pf drops to 0 after the first four rows because the following row tiles read the same value
    // rows. With fewer than four rows the loop is skipped and the switch below still receives pf.
    for (; r + 4 <= rows; r += 4, pf = 0) value_rows<4>(p + r * KB, kn, v, vstride, o + r * ostride, ostride, nvec, pf);
    switch (rows - r) {
        case 0: break;
        case 1: value_rows<1>(p + r * KB, kn, v, vstride, o + r * ostride, ostride, nvec, pf); break;
        case 2: value_rows<2>(p + r * KB, kn, v, vstride, o + r * ostride, ostride, nvec, pf); break;
        default: value_rows<3>(p + r * KB, kn, v, vstride, o + r * ostride, ostride, nvec, pf); break;
    }
}


// Computes softmax attention in one pass over the keys, a block at a time, without holding all
// scores. Each row keeps its highest score so far (m), the sum of its weights (lv) and the
// weighted sum of values (o), both relative to m. When a block raises the maximum, the older sums
// are scaled down before the new ones are added; the division by the weight sum comes last.
template <class T>
void sdpa_task_t(const SdpaArgs& a, const SdpaTask& tk) {
    static_assert(V::SR == 4, "score tile rows");
    const T* q = static_cast<const T*>(a.q);
    const T* k = static_cast<const T*>(a.k);
    const T* v = static_cast<const T*>(a.v);
    const int64_t nrep = a.Hq / a.Hkv;
    const int64_t rows = (tk.l1 - tk.l0) * nrep;
    const int64_t dk = a.Dk, dv = a.Dv;
    const int64_t dvp = detail::dv_pad(dv);
    const int64_t dkp = detail::dv_pad(dk);

    // The caller's scratch is carved up in this order, so its size must match these expressions.
    // lv reserves 16 floats a row but is addressed with a step of W, so W may not exceed 16. qb
    // follows it and is used only for bf16 dot products.
    float* qs = tk.scratch;
    float* kt = qs + rows * dkp;
    float* vsc = kt + dk * KB;
    float* p = vsc + KB * dvp;
    float* o = p + rows * KB;
    float* m = o + rows * dvp;
    float* l = m + detail::round_up(rows, 16);
    float* lv = l + detail::round_up(rows, 16);  // row sums kept as vectors until the end
    uint16_t* qb = reinterpret_cast<uint16_t*>(lv + rows * 16);

    // Query heads that share a key/value head are handled as extra rows of one task. With Hq = 8,
    // Hkv = 2 and l0 = 2, nrep is 4, and r = 5 means position 3 and query head kvh * 4 + 1.
    auto row_pos = [&](int64_t r) { return tk.l0 + r / nrep; };
    auto row_head = [&](int64_t r) { return tk.kvh * nrep + r % nrep; };

    // bf16 keys on a CPU with pair dot products: queries kept as bf16 bits.
    const bool bf16_dot = V::kHasBf16Dot && std::is_same_v<T, bf16> && tk.bf16_dot && rows <= 8;
    const int64_t dkb = detail::round_up(dk, 32);
    if (bf16_dot) {
        for (int64_t r = 0; r < rows; ++r) {
            const T* qr = q + tk.b * a.qs[0] + row_head(r) * a.qs[1] + row_pos(r) * a.qs[2];
            std::memcpy(qb + r * dkb, qr, sizeof(T) * dk);
            // All-zero bits are 0.0 in bf16, so the padded end of a query row adds nothing to a
            // dot product.
            for (int64_t d = dk; d < dkb; ++d) qb[r * dkb + d] = 0;
        }
    }

    for (int64_t r = 0; r < rows; ++r) {
        const T* qr = q + tk.b * a.qs[0] + row_head(r) * a.qs[1] + row_pos(r) * a.qs[2];
        int64_t d = 0;
        // Scaling the queries once here makes the scores come out already scaled, with no further
        // multiplication per score.
        for (; d + W <= dk; d += W) V::store(qs + r * dkp + d, V::mul(V::load(qr + d), V::set1(a.scale)));
        for (; d < dk; ++d) qs[r * dkp + d] = to_f32(qr[d]) * a.scale;
        for (int64_t d = dk; d < dkp; ++d) qs[r * dkp + d] = 0.0f;
        for (int64_t c = 0; c < dvp; ++c) o[r * dvp + c] = 0.0f;
        // -INFINITY marks a row that has not met a usable score yet; its weight and value sums
        // must then be zero.
        m[r] = -INFINITY;
        V::store(lv + r * W, V::zero());
    }

    const int64_t shift = a.S - a.L;  // causal: query at position i sees keys j <= i + shift
    int64_t k_end = tk.k1;
    // Keys from l1 + shift on are hidden even from the last query of the task, so they are not
    // scored at all. With S = 10, L = 4 and l1 = 2, shift is 6 and the loop ends before key 8. The
    // earlier queries are masked individually below.
    if (a.causal && shift >= 0) k_end = std::min(k_end, tk.l1 - 1 + shift + 1);

    // Decoding (a handful of rows) reads keys in place; longer blocks transpose them once.
    const bool few_rows = W > 1 && rows <= 8;
    // Values are read in place only when a row is a whole number of vectors and is converted at
    // most once, either because T is float or because one row tile covers all rows. Otherwise they
    // are first copied to vsc.
    const bool direct_v = dv % W == 0 && (std::is_same_v<T, float> || rows <= V::PR);
    const T* kbase = k + tk.b * a.ks[0] + tk.kvh * a.ks[1];
    const T* vbase = v + tk.b * a.vs[0] + tk.kvh * a.vs[1];

    for (int64_t kb = tk.k0; kb < k_end; kb += KB) {
        const int kn = static_cast<int>(std::min<int64_t>(KB, k_end - kb));
        // Keys (and values, read in place) of the next block are fetched while this one computes.
        const int next_n = static_cast<int>(std::clamp<int64_t>(k_end - kb - PFD, 0, KB));

        if (bf16_dot) {
            // The compile-time test is needed because the call takes bf16 keys and would not
            // compile for the other element types.
            if constexpr (std::is_same_v<T, bf16>)
                scores_dot_bf16(qb, rows, dkb, dk, kbase, a.ks[2], kb, kn, a.scale, p, next_n);
        } else if (few_rows) {
            scores_dot(qs, rows, dkp, dk, kbase, a.ks[2], kb, kn, p, next_n);
        } else {
            pack_keys(kbase, a.ks[2], kb, kn, dk, kt);
            int64_t r = 0;
            for (; r + 4 <= rows; r += 4) score_rows<4>(qs + r * dkp, dkp, dk, kt, p + r * KB);
            switch (rows - r) {
                case 0: break;
                case 1: score_rows<1>(qs + r * dkp, dkp, dk, kt, p + r * KB); break;
                case 2: score_rows<2>(qs + r * dkp, dkp, dk, kt, p + r * KB); break;
                default: score_rows<3>(qs + r * dkp, dkp, dk, kt, p + r * KB); break;
            }
        }

        for (int64_t r = 0; r < rows; ++r) {
            float* s = p + r * KB;
            const int64_t pos = row_pos(r);
            // Columns past kn hold zeros or scores of an earlier block. Setting them to -INFINITY
            // gives them no weight and lets the loops below run over whole vectors up to KB.
            for (int j = kn; j < KB; ++j) s[j] = -INFINITY;
            if (a.mask_kind != MaskKind::none) {
                const int64_t moff = tk.b * a.ms[0] + row_head(r) * a.ms[1] + pos * a.ms[2] + kb * a.ms[3];
                if (a.mask_kind == MaskKind::boolean) {
                    const uint8_t* mr = static_cast<const uint8_t*>(a.mask) + moff;
                    // Hidden keys get the lowest finite float, not -INFINITY. Next to an ordinary
                    // score their weight vanishes, but a row with every key hidden still has a
                    // finite maximum: each hidden key then weighs exp(0) = 1, and without sinks
                    // the result is the average of the values.
                    for (int j = 0; j < kn; ++j)
                        if (!mr[j * a.ms[3]]) s[j] = -FLT_MAX;
                } else {
                    const T* mr = static_cast<const T*>(a.mask) + moff;
                    for (int j = 0; j < kn; ++j) s[j] += to_f32(mr[j * a.ms[3]]);
                }
            }
            if (a.causal) {
                // For pos = 1, shift = 6 and kb = 0 this is 8, so keys 0 to 7 stay visible. A
                // value of 0 or less means the whole block is hidden, hence the clamp to 0.
                int64_t first_masked = pos + shift + 1 - kb;  // local index of the first hidden key
                for (int64_t j = std::max<int64_t>(first_masked, 0); j < kn; ++j) s[j] = -FLT_MAX;
            }

            R mx = V::set1(-INFINITY);
            for (int j = 0; j < KB; j += W) mx = V::max(mx, V::load(s + j));
            const float m_old = m[r];
            const float m_new = std::max(m_old, V::hmax(mx));
            if (m_new == -INFINITY) {  // every score so far is -inf: nothing to weigh yet
                // Going on would compute -inf minus -inf, which is NaN. The weights must still be
                // cleared, because the value step multiplies this row of p like any other.
                for (int j = 0; j < KB; ++j) s[j] = 0.0f;
                continue;
            }
            if (m_old != m_new) {
                // Moves the older sums to the new maximum: going from 1 to 3 multiplies them by
                // exp(-2), about 0.135, as if they had been computed with exp(s - 3) from the
                // start. This has to come before the value step adds the new block to o. The first
                // usable score takes alpha 0 directly.
                const float alpha = m_old == -INFINITY ? 0.0f : std::exp(m_old - m_new);
                R va = V::set1(alpha);
                V::store(lv + r * W, V::mul(V::load(lv + r * W), va));
                float* orow = o + r * dvp;
                for (int64_t c = 0; c < dvp; c += W) V::store(orow + c, V::mul(V::load(orow + c), va));
                m[r] = m_new;
            }
            R vm = V::set1(m_new);
            R sum = V::zero();
            // Overwrites the scores in p with their weights, which value_all reads next. Since
            // m_new is the maximum, the exponent is at most 0 and the exponential cannot overflow.
            for (int j = 0; j < KB; j += W) {
                R e = V::exp(V::sub(V::load(s + j), vm));
                V::store(s + j, e);
                sum = V::add(sum, e);
            }
            V::store(lv + r * W, V::add(V::load(lv + r * W), sum));
        }

        if (direct_v) {
            value_all(p, rows, kn, vbase + kb * a.vs[2], a.vs[2], o, dvp, dv / W, next_n);
        } else {
            // Converts the block's values to float once, so that several row tiles can share them,
            // and pads each row to dvp. The zero padding keeps the surplus columns of o at zero.
            // vsc was just written, so no prefetch is asked for.
            for (int j = 0; j < kn; ++j) {
                const T* vr = vbase + (kb + j) * a.vs[2];
                float* dst = vsc + j * dvp;
                int64_t c = 0;
                for (; c + W <= dv; c += W) V::store(dst + c, V::load(vr + c));
                if (c < dv) V::store(dst + c, V::load(vr + c, static_cast<int>(dv - c)), static_cast<int>(dv - c));
                for (c = dv; c < dvp; ++c) dst[c] = 0.0f;
            }
            value_all(p, rows, kn, static_cast<const float*>(vsc), dvp, o, dvp, dvp / W, 0);
        }
    }

    for (int64_t r = 0; r < rows; ++r) l[r] = V::hsum(V::load(lv + r * W));
    // The parts of a split are handed over before the division. o and l are relative to this
    // part's own m, so whoever combines parts must first bring them to a common maximum. tk.m and
    // tk.l must be set whenever tk.o is.
    if (tk.o) {  // partial sums of a split, accumulated in this thread's scratch until here
        std::memcpy(tk.o, o, sizeof(float) * rows * dvp);
        std::memcpy(tk.m, m, sizeof(float) * rows);
        std::memcpy(tk.l, l, sizeof(float) * rows);
        return;
    }

    // Normalise (sinks add weight to the denominator only) and store.
    T* out = static_cast<T*>(a.out);
    const T* sinks = static_cast<const T*>(a.sinks);
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t hq = row_head(r);
        float mr = m[r], lr = l[r], alpha = 1.0f;
        // A sink acts as one more key with score sk and a value of zero. With m = 2, l = 1.5 and
        // sk = 3, alpha is about 0.368, the weight sum becomes 1.552 and the row is multiplied by
        // 0.237. A row without any usable score gets alpha 0 and comes out as zeros.
        if (sinks) {
            float sk = to_f32(sinks[hq]);
            float mn = std::max(mr, sk);
            alpha = mr == -INFINITY ? 0.0f : std::exp(mr - mn);
            lr = lr * alpha + std::exp(sk - mn);
        }
        // One factor covers both the move to the sink's maximum and the division by the weight
        // sum, so each output is multiplied and rounded once.
        R f = V::set1(alpha / lr);
        const float* orow = o + r * dvp;
        T* dst = out + tk.b * a.os[0] + hq * a.os[1] + row_pos(r) * a.os[2];
        int64_t c = 0;
        for (; c + W <= dv; c += W) V::store(dst + c, V::mul(V::load(orow + c), f));
        // The full load stays inside the padded row of o; only the store has to stop at dv, so as
        // not to touch what follows in the output.
        if (c < dv) V::store(dst + c, V::mul(V::load(orow + c), f), static_cast<int>(dv - c));
    }
}

void sdpa_task(const SdpaArgs& a, const SdpaTask& tk) {
    switch (a.t) {
        case Elem::f32: return sdpa_task_t<float>(a, tk);
        case Elem::f16: return sdpa_task_t<f16>(a, tk);
        case Elem::bf16: return sdpa_task_t<bf16>(a, tk);
    }
}

// ---------------------------------------------------------------- 1-D convolution

template <class T>
float dot(const T* x, const T* w, int64_t n) {
    // Both operands of the tail are loaded partially, so neither is read past n, and an empty
    // range gives 0.
    R a0 = V::zero(), a1 = V::zero();
    int64_t i = 0;
    for (; i + 2 * W <= n; i += 2 * W) {
        a0 = V::fma(V::load(x + i), V::load(w + i), a0);
        a1 = V::fma(V::load(x + i + W), V::load(w + i + W), a1);
    }
    for (; i + W <= n; i += W) a0 = V::fma(V::load(x + i), V::load(w + i), a0);
    if (i < n) {
        int k = static_cast<int>(n - i);
        a1 = V::fma(V::load(x + i, k), V::load(w + i, k), a1);
    }
    return V::hsum(V::add(a0, a1));
}

// The indexing fixes the layouts: x by batch, position, channel; w by output channel, tap, input
// channel of the group; out by batch, position, channel. Row i combines batch i / lout with output
// position i % lout, so any split of the range writes separate rows.
template <class T>
void conv1d_rows_t(const Conv1dArgs& a, int64_t lout, const float* wt, int64_t i0, int64_t i1) {
    const T* x = static_cast<const T*>(a.x);
    const T* w = static_cast<const T*>(a.w);
    T* out = static_cast<T*>(a.out);
    const int64_t cig = a.Cin / a.groups, cog = a.Cout / a.groups;
    for (int64_t i = i0; i < i1; ++i) {
        const int64_t n = i / lout, t = i % lout;
        T* yr = out + i * a.Cout;
        // With stride 2 and pad_lo 1, output 0 starts at input position -1 and output 3 at
        // position 5. A negative start means the kernel overlaps the padding.
        const int64_t start = t * a.stride - a.pad_lo;
        if (wt) {  // depthwise: vectors over channels
            const int64_t C = a.Cout;
            int64_t c = 0;
            // Output channel c reads input channel c, which requires Cin to equal Cout. wt holds
            // the weights of one tap for neighbouring channels side by side, so a vector of
            // channels can be loaded at once.
            auto one = [&](int64_t c, int kw) {
                R acc = V::zero();
                for (int64_t kk = 0; kk < a.K; ++kk) {
                    int64_t pos = start + kk * a.dilation;
                    // Taps that land outside the input are skipped, which equals padding with
                    // zeros and keeps the reads inside the batch item.
                    if (pos < 0 || pos >= a.L) continue;
                    const T* xr = x + (n * a.L + pos) * a.Cin + c;
                    R xv = kw == W ? V::load(xr) : V::load(xr, kw);
                    R wv = kw == W ? V::load(wt + kk * C + c) : V::load(wt + kk * C + c, kw);
                    acc = V::fma(xv, wv, acc);
                }
                if (kw == W)
                    V::store(yr + c, acc);
                else
                    V::store(yr + c, acc, kw);
            };
            for (; c + W <= C; c += W) one(c, W);
            if (c < C) one(c, static_cast<int>(C - c));
            continue;
        }
        for (int64_t co = 0; co < a.Cout; ++co) {
            // With Cin = 4, Cout = 6 and 2 groups, cig is 2 and cog is 3, so output channel 4
            // belongs to group 1 and reads input channels 2 and 3.
            const int64_t g = co / cog;
            float acc = 0.0f;
            for (int64_t kk = 0; kk < a.K; ++kk) {
                int64_t pos = start + kk * a.dilation;
                if (pos < 0 || pos >= a.L) continue;
                acc += dot(x + (n * a.L + pos) * a.Cin + g * cig, w + (co * a.K + kk) * cig, cig);
            }
            // The taps are summed in float and converted to T only here, so narrow types are
            // rounded once per output.
            yr[co] = from_f32<T>(acc);
        }
    }
}

// wt stays float for each element type, and a non-null wt selects the depthwise path whatever
// a.groups says, so it must be passed only for a depthwise kernel.
void conv1d_rows(const Conv1dArgs& a, int64_t lout, const float* wt, int64_t i0, int64_t i1) {
    switch (a.t) {
        case Elem::f32: return conv1d_rows_t<float>(a, lout, wt, i0, i1);
        case Elem::f16: return conv1d_rows_t<f16>(a, lout, wt, i0, i1);
        case Elem::bf16: return conv1d_rows_t<bf16>(a, lout, wt, i0, i1);
    }
}

}  // namespace

// Defines the table of this instruction set.
#define MX_FAST_DEFINE_TABLE(fn, label) \
    const Table& fn() {                 \
        static const Table t{label, rms_rows, ln_rows, rope_rows, sdpa_task, conv1d_rows}; \
        return t;                       \
    }
