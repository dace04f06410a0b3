/*
 * Builds random arrays from explicit keys: a draw is a pure function of its key and shape, so a
 * fixed key repeats the same values at any thread count. The distributions are composed as lazy
 * graphs on top of bits(), which checks the key and creates a RandomBits node that runs Threefry
 * when evaluated. Without a key from the caller, one is taken from a process-wide sequence under a
 * mutex, which advances it. Categorical draws take the argmax of logits plus Gumbel noise; a fused
 * node serves a single row and has to keep the word layout and float steps of the general path.
 */
#include "mx/random.h"
#include "kernels/simd.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>

#include "array_impl.h"
#include "dispatch.h"
#include "prims.h"
#include "mx/parallel.h"
#include "mx/transforms.h"
#include "mx/utils.h"

namespace mx {

namespace {

// Threefry-2x32 with 20 rounds.
std::pair<uint32_t, uint32_t> threefry2x32(std::pair<uint32_t, uint32_t> key, std::pair<uint32_t, uint32_t> ctr) {
    static constexpr uint32_t rot[2][4] = {{13, 15, 26, 6}, {17, 29, 16, 24}};
    const uint32_t ks[3] = {key.first, key.second, key.first ^ key.second ^ 0x1BD11BDAu};
    uint32_t x0 = ctr.first + ks[0], x1 = ctr.second + ks[1];
    // Five groups of four rounds make the 20 rounds, with a key injection after each group. Adding
    // i + 1 keeps the groups distinct: i = 0 injects ks[1] and ks[2] + 1, i = 4 injects ks[2] and
    // ks[0] + 5.
    for (int i = 0; i < 5; ++i) {
        for (uint32_t r : rot[i % 2]) {
            x0 += x1;
            // The rotation counts lie between 6 and 29, so 32 - r stays below 32, where the shift
            // would be undefined.
            x1 = (x1 << r) | (x1 >> (32 - r));
            x1 ^= x0;
        }
        x0 += ks[(i + 1) % 3];
        x1 += ks[(i + 2) % 3] + static_cast<uint32_t>(i) + 1u;
    }
    return {x0, x1};
}

}  // namespace

// Each key fills its block of bytes from counter pairs (i, i + half): the first half
// of the words from the first output, the second half from the second, an odd word
// count finishing with the pair (half, 0).
void RandomBits::eval_cpu(const std::vector<array>& in, array& out) {
    const array& keys = in[0];
    alloc_output(out);
    const size_t num_keys = keys.size() / 2;
    if (out.size() == 0 || num_keys == 0) return;
    const size_t bytes_per_key = out.nbytes() / num_keys;
    const uint32_t* kp = keys.data<uint32_t>();
    char* base = static_cast<char*>(out.data_ptr());
    // Rounding up gives a block with a tail a last, partly used word. For 10 bytes: words = 3,
    // half = 1, odd is true and off = 2, so the pair (0, 2) fills words 0 and 2, the pair (1, 0)
    // fills word 1, and word 2 is cut to 2 bytes.
    const size_t words = (bytes_per_key + 3) / 4;
    const size_t half = words / 2;
    const bool odd = words % 2 == 1;
    const size_t off = half + (odd ? 1 : 0);
    // A block may start at an address that is not a multiple of 4, hence memcpy. The last word
    // copies just the bytes that remain, which keeps the write inside this key's block.
    auto put = [&](char* blk, size_t word, uint32_t v) {
        if (4 * word + 4 <= bytes_per_key)
            std::memcpy(blk + 4 * word, &v, 4);
        else
            std::memcpy(blk + 4 * word, &v, bytes_per_key - 4 * word);
    };
    // Pairs whose two words are whole go through the vector kernel in pieces; the last
    // pair (its second word may be cut short) and the odd word one at a time.
    const size_t vec_pairs = half > 0 && bytes_per_key % 4 != 0 ? half - 1 : half;
    constexpr size_t kPiece = 4096;
    const size_t pieces = (vec_pairs + kPiece - 1) / kPiece;
    const auto tf = simd::table().threefry;
    // The key array may be strided, so logical elements 2k and 2k + 1 are located through its
    // shape and strides.
    auto key_of = [&](size_t k) {
        return std::pair<uint32_t, uint32_t>{kp[elem_to_loc(static_cast<int64_t>(2 * k), keys.shape(), keys.strides())],
                                             kp[elem_to_loc(static_cast<int64_t>(2 * k + 1), keys.shape(), keys.strides())]};
    };
    // Counters are the word indices themselves, so a piece needs nothing from the piece before it
    // and pieces can run in any order. The stack buffers are there because the two outputs belong
    // off words apart.
    auto piece = [&](size_t k, size_t p) {
        const auto key = key_of(k);
        char* blk = base + k * bytes_per_key;
        uint32_t a[256], b[256];
        const size_t end = std::min(vec_pairs, (p + 1) * kPiece);
        for (size_t i = p * kPiece; i < end; i += 256) {
            const size_t n = std::min<size_t>(256, end - i);
            tf(key.first, key.second, static_cast<uint32_t>(i), static_cast<uint32_t>(i + off), static_cast<int64_t>(n), a, b);
            std::memcpy(blk + 4 * i, a, 4 * n);
            std::memcpy(blk + 4 * (i + off), b, 4 * n);
        }
    };
    auto rest = [&](size_t k) {
        const auto key = key_of(k);
        char* blk = base + k * bytes_per_key;
        for (size_t i = vec_pairs; i < half; ++i) {
            auto r = threefry2x32(key, {static_cast<uint32_t>(i), static_cast<uint32_t>(i + off)});
            put(blk, i, r.first);
            put(blk, i + off, r.second);
        }
        if (odd) put(blk, half, threefry2x32(key, {static_cast<uint32_t>(half), 0u}).first);
    };
    // Tasks run through the pieces of key 0, then key 1 and so on: with 3 pieces a key, task 7 is
    // piece 1 of key 2. When pieces is 0 there are no tasks, so body never divides by it.
    const int64_t tasks = static_cast<int64_t>(num_keys * pieces);
    auto body = [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t) piece(static_cast<size_t>(t) / pieces, static_cast<size_t>(t) % pieces);
    };
    if (out.nbytes() >= (size_t(1) << 16) && tasks > 1)
        parallel_for(tasks, 1, body);
    else
        body(0, tasks);
    for (size_t k = 0; k < num_keys; ++k) rest(k);
}

// Inverse error function in float32 (two polynomial branches in log(1 - x^2)).
float erfinv_f32(float a) {
    // The fused step rounds 1 - a * a once, which keeps the digits that matter when |a| is close
    // to 1. At |a| = 1 the log is -inf and the result is an infinity with the sign of a; beyond 1
    // it is NaN, which fails the comparison below and passes through the second polynomial.
    float t = std::fma(a, 0.0f - a, 1.0f);
    t = std::log(t);
    float p;
    if (std::fabs(t) > 6.125f) {
        p = 3.03697567e-10f;
        p = std::fma(p, t, 2.93243101e-8f);
        p = std::fma(p, t, 1.22150334e-6f);
        p = std::fma(p, t, 2.84108955e-5f);
        p = std::fma(p, t, 3.93552968e-4f);
        p = std::fma(p, t, 3.02698812e-3f);
        p = std::fma(p, t, 4.83185798e-3f);
        p = std::fma(p, t, -2.64646143e-1f);
        p = std::fma(p, t, 8.40016484e-1f);
    } else {
        p = 5.43877832e-9f;
        p = std::fma(p, t, 1.43285448e-7f);
        p = std::fma(p, t, 1.22774793e-6f);
        p = std::fma(p, t, 1.12963626e-7f);
        p = std::fma(p, t, -5.61530760e-5f);
        p = std::fma(p, t, -1.47697632e-4f);
        p = std::fma(p, t, 2.31468678e-3f);
        p = std::fma(p, t, 1.15392581e-2f);
        p = std::fma(p, t, -2.32015476e-1f);
        p = std::fma(p, t, 8.86226892e-1f);
    }
    return a * p;
}

// FP8 E4M3 (finite variant: no infinities, 0x7f/0xff are nan).
float fp8_e4m3_to_float(uint8_t v) {
    // One sign bit, four exponent bits with a bias of 7, three fraction bits. 0x38 gives 1.0, 0x01
    // gives 2^-9, and the largest finite value, 0x7e, is 1.75 * 2^8 = 448.
    uint32_t sign = v >> 7, exp = (v >> 3) & 0xf, man = v & 7;
    float r;
    if (exp == 0xf && man == 7)
        r = std::numeric_limits<float>::quiet_NaN();
    else if (exp == 0)
        r = std::ldexp(static_cast<float>(man), -9);
    else
        r = std::ldexp(1.0f + static_cast<float>(man) / 8.0f, static_cast<int>(exp) - 7);
    return sign ? -r : r;
}

namespace random {

namespace {

// State behind the draws made without a key. Both methods hold the mutex for their whole body, so
// concurrent callers get successive keys and a reseed falls between two draws.
struct KeySequence {
    std::mutex m;
    array key_ = mx::random::key(0);
    array next() {
        std::lock_guard<std::mutex> lk(m);
        auto parts = mx::random::split(key_);
        // One child becomes the new state and the other goes to the caller, so the state itself is
        // not handed out as a key.
        key_ = parts.first;
        // Evaluating here cuts the lazy graph; otherwise key_ would carry a chain of one split per
        // draw since the last seed.
        eval(key_);
        return parts.second;
    }
    void seed(uint64_t s) {
        std::lock_guard<std::mutex> lk(m);
        key_ = mx::random::key(s);
    }
};

// The local static is initialised once even under concurrent first calls, and the object is never
// deleted, so it stays usable while other statics are destroyed at exit. The first seed is the
// clock in seconds; seed() makes draws repeatable.
KeySequence& sequence() {
    static KeySequence* ks = [] {
        auto* k = new KeySequence();
        k->seed(static_cast<uint64_t>(std::time(nullptr)));
        return k;
    }();
    return *ks;
}

// A key from the caller leaves the shared sequence where it was.
array get_key(const std::optional<array>& k) { return k ? *k : sequence().next(); }

}  // namespace

void seed(uint64_t s) { sequence().seed(s); }

// The high half goes first: seed 7 gives {0, 7} and 2^32 + 7 gives {1, 7}.
array key(uint64_t seed) {
    uint32_t k1 = static_cast<uint32_t>(seed >> 32);
    uint32_t k2 = static_cast<uint32_t>(seed);
    return array({k1, k2});
}

array bits(const Shape& shape, int width, const std::optional<array>& key_in, StreamOrDevice) {
    auto key = get_key(key_in);
    if (key.dtype() != uint32) {
        std::ostringstream msg;
        msg << "[bits] Expected key type uint32 but received " << key.dtype() << ".";
        throw std::invalid_argument(msg.str());
    }
    if (key.shape() != Shape{2}) {
        std::ostringstream msg;
        msg << "[bits] Expected key shape (2) but received " << key.shape() << ".";
        throw std::invalid_argument(msg.str());
    }
    // bool_ marks an unsupported width here and is never an output type.
    Dtype dt = width == 4 ? uint32 : width == 2 ? uint16 : width == 1 ? uint8 : bool_;
    if (dt == bool_) throw std::invalid_argument("[bits] Bit width must be in {1, 2, 4} but got " + std::to_string(width) + ".");
    detail::check_shape(shape);
    return array(shape, dt, std::make_shared<RandomBits>(width), {key});
}

// The two rows of a {2, 2} draw become child keys, reshaped to {2} because bits() accepts no other
// key shape.
std::pair<array, array> split(const array& key, StreamOrDevice s) {
    auto out = mx::split(random::split(key, 2, s), 2, 0, s);
    return {reshape(out[0], {2}, s), reshape(out[1], {2}, s)};
}

// Child keys are plain random words of the parent: bits({2 * num}, 4, key) yields the same words,
// so a key that has been split should not also be drawn from.
array split(const array& key, int num, StreamOrDevice s) { return bits({num, 2}, 4, key, s); }

namespace {
// Largest value below 1 in the target type: 0.99951171875 for float16, 0.99609375 for bfloat16,
// otherwise the float32 neighbour of 1. Capping with it before the cast keeps the cast from
// rounding up to 1.
float below_one(Dtype d) {
    if (d == float16) return static_cast<float>(float16_t::from_bits(0x3bff));
    if (d == bfloat16) return static_cast<float>(bfloat16_t::from_bits(0x3f7f));
    return std::nextafter(1.0f, 0.0f);
}
}  // namespace

array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype, const std::optional<array>& key,
              StreamOrDevice s) {
    if (!issubdtype(dtype, floating))
        throw std::invalid_argument("[uniform] Can only generate uniform numbers with real floating point type.");
    auto lo = astype(low, dtype);
    auto hi = astype(high, dtype);
    auto range = subtract(hi, lo);
    // low and high may broadcast up to shape but not enlarge it: shape {3} with a low of shape {2,
    // 3} throws.
    auto out_shape = broadcast_shapes(shape, range.shape());
    if (out_shape != shape) {
        std::ostringstream msg;
        msg << "[uniform] Cannot generate random values of shape " << shape << " from broadcasted shape " << out_shape << ".";
        throw std::invalid_argument(msg.str());
    }
    auto upper = array(below_one(dtype), float32);
    // 2^32 - 1 is not a float32 value and rounds to 2^32. Words from 2^32 - 128 upward round to
    // 2^32 as well and would give exactly 1, which is why the minimum with upper is needed.
    auto maxval = array(static_cast<float>(std::numeric_limits<uint32_t>::max()), float32);
    auto out = bits(shape, 4, key, s);
    auto u = divide(astype(out, float32), maxval);
    u = astype(minimum(u, upper), dtype);
    return add(multiply(range, u), lo, s);
}

array uniform(const Shape& shape, Dtype dtype, const std::optional<array>& key, StreamOrDevice s) {
    return uniform(array(0.0, dtype), array(1.0, dtype), shape, dtype, key, s);
}

array normal(const Shape& shape, Dtype dtype, const std::optional<array>& loc, const std::optional<array>& scale,
             const std::optional<array>& key, StreamOrDevice s) {
    if (!issubdtype(dtype, floating))
        throw std::invalid_argument("[normal] Can only generate uniform numbers with floating point type.");
    // Starting one step above -1 keeps a zero word away from erfinv(-1) = -inf. At the top, high -
    // low rounds to 2, and 2 * 0.99999994 - 0.99999994 is still 0.99999994, so erfinv stays finite
    // there too.
    auto low = array(std::nextafter(-1.0f, 0.0f), float32);
    auto high = array(1.0f, float32);
    auto samples = uniform(low, high, shape, float32, key, s);
    auto applied = array(std::sqrt(2.0f), dtype);
    if (scale) applied = multiply(applied, astype(*scale, dtype));
    samples = astype(erfinv(samples), dtype);
    samples = multiply(applied, samples);
    if (loc) samples = add(astype(*loc, dtype), samples);
    return samples;
}

array randint(const array& low, const array& high, const Shape& shape, Dtype dtype, const std::optional<array>& key,
              StreamOrDevice s) {
    if (issubdtype(dtype, inexact)) throw std::invalid_argument("[randint] randint only accepts integer dtypes and bool.");
    // Bounds are 64-bit integers whose difference may wrap. For uint64 with low 0 and high 2^64 -
    // 1, hi is -1 as int64, range is -1, and the cast to uint64 restores 2^64 - 1.
    auto lo = astype(low, int64);
    auto hi = astype(high, int64);
    auto range = subtract(hi, lo);
    auto out_shape = broadcast_shapes(shape, range.shape());
    if (out_shape != shape) {
        std::ostringstream msg;
        msg << "[randint] Cannot generate random values of shape " << shape << " from broadcasted shape " << out_shape << ".";
        throw std::invalid_argument(msg.str());
    }
    // The emptiness test follows the signedness of dtype: as int64, that same high would compare
    // below low.
    auto cmp = issubdtype(dtype, unsignedinteger) ? uint64 : int64;
    auto empty = less_equal(astype(high, cmp), astype(low, cmp));
    // Where high <= low the range becomes 1, so the remainder is 0 and the element is low, with no
    // division by zero.
    auto safe_range = where(empty, array(uint64_t(1), uint64), astype(range, uint64));
    array raw(0);
    if (dtype == int64 || dtype == uint64) {
        auto k = get_key(key);
        auto [k1, k2] = split(k);
        auto lo_bits = bits(shape, 4, k1);
        auto hi_bits = bits(shape, 4, k2);
        raw = bitwise_or(left_shift(astype(hi_bits, uint64), array(uint64_t(32), uint64)), astype(lo_bits, uint64));
    } else {
        raw = astype(bits(shape, 4, key), uint64);
    }
    // With low 5, high 8 and raw 10 the offset is 10 % 3 = 1 and the result 6. A negative low
    // works through unsigned wrap-around: -3 plus 2 is 2^64 - 1, which casts back to -1.
    auto offset = remainder(raw, safe_range);
    return astype(add(astype(lo, uint64), offset), dtype, s);
}

array bernoulli(const array& p, const Shape& shape, const std::optional<array>& key, StreamOrDevice s) {
    if (!issubdtype(p.dtype(), floating))
        throw std::invalid_argument("[bernoulli] bernoulli probability `p` must be a float type.");
    // One float step above 2^32, which is 2^32 + 512. Words converted to float reach 2^32 at most,
    // so p = 1 is true for every word, while p = 0 gives a threshold of 0 that no word is below.
    auto upper = array(std::nextafter(static_cast<float>(std::numeric_limits<uint32_t>::max()),
                                      std::numeric_limits<float>::max()),
                       float32);
    auto res = less(astype(bits(shape, 4, key), float32), multiply(astype(p, float32), upper), s);
    if (res.shape() != shape)
        throw std::invalid_argument("[bernoulli] shape of `p` is incompatible with argument `shape`.");
    return res;
}
array bernoulli(const array& p, const std::optional<array>& key, StreamOrDevice s) { return bernoulli(p, p.shape(), key, s); }
array bernoulli(const std::optional<array>& key, StreamOrDevice s) { return bernoulli(array(0.5f), key, s); }

array truncated_normal(const array& lower, const array& upper, const Shape& shape, Dtype dtype,
                       const std::optional<array>& key, StreamOrDevice s) {
    if (!issubdtype(dtype, floating))
        throw std::invalid_argument("[trunc_normal] trunc_normal only accepts floating point dtypes.");
    auto sqrt2 = array(std::sqrt(2.0f), dtype);
    auto lo = astype(lower, dtype), hi = astype(upper, dtype);
    // Mapping the bounds through erf turns the truncated normal into a uniform draw between a and
    // b, so an element costs one random word and nothing is rejected.
    auto a = erf(divide(lo, sqrt2));
    auto b = erf(divide(hi, sqrt2));
    auto u = uniform(a, b, shape, dtype, key);
    auto out = multiply(sqrt2, erfinv(u));
    // Rounding can push a value past a bound, and a distant bound makes erf round to 1, where
    // erfinv is infinite; clamping brings both back into range.
    return maximum(minimum(hi, out), lo, s);
}

array gumbel(const Shape& shape, Dtype dtype, const std::optional<array>& key, StreamOrDevice s) {
    // uniform stays below 1, so -log(u) is positive and the largest noise is about 16.6 in
    // float32. u = 0 gives -inf.
    return negative(log(negative(log(uniform(shape, dtype, key)))), s);
}

namespace {
// One draw from a row of logits in one pass: the random bits, the uniform and Gumbel
// transforms and the argmax of logits + noise, computed value for value as the separate
// operations do (same float steps, the same vector log), without the five intermediate
// arrays of the vocabulary's size.
class GumbelArgmax : public UnaryPrimitive {
public:
    const char* name() const override { return "GumbelArgmax"; }
    void eval_cpu(const std::vector<array>& in, array& out) override {
        const array x = ensure_row_contiguous(in[0]);
        const uint32_t* kp = in[1].data<uint32_t>();
        const uint32_t k0 = kp[elem_to_loc(0, in[1].shape(), in[1].strides())];
        const uint32_t k1 = kp[elem_to_loc(1, in[1].shape(), in[1].strides())];
        alloc_output(out);
        const int64_t n = static_cast<int64_t>(x.size());
        // This is the RandomBits layout for n four-byte words. Changing it on one side alone would
        // make a fixed key give different samples on the two paths.
        const int64_t half = n / 2, off = half + n % 2;
        const auto& t = simd::table();
        struct Best {
            float v;
            int64_t i;
        };
        // Ties go to the lower index, so the winner does not depend on the order of comparison.
        // That matters because the candidates from j and j + off are visited interleaved.
        auto better = [](const Best& a, const Best& b) {  // a before b: the first NaN, else the first max
            if (std::isnan(a.v) || std::isnan(b.v)) return std::isnan(a.v) && (!std::isnan(b.v) || a.i < b.i);
            return a.v > b.v || (a.v == b.v && a.i < b.i);
        };
        dispatch_all(x.dtype(), [&](auto* tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            if constexpr (std::is_same_v<T, float> || std::is_same_v<T, bfloat16_t> || std::is_same_v<T, float16_t>) {
                const T* lg = x.data<T>();
                const float upper = std::nextafter(1.0f, 0.0f);
                const float maxval = static_cast<float>(std::numeric_limits<uint32_t>::max());
                // values of elements [e, e + m) from their bits
                auto values = [&](const uint32_t* bits, int64_t e, int64_t m, float* v) {
                    for (int64_t j = 0; j < m; ++j) v[j] = std::min(static_cast<float>(bits[j]) / maxval, upper);
                    t.log(v, v, m);
                    for (int64_t j = 0; j < m; ++j) v[j] = -v[j];
                    t.log(v, v, m);
                    for (int64_t j = 0; j < m; ++j) v[j] = -v[j] + static_cast<float>(lg[e + j]);
                };
                auto best_of = [&](const float* v, int64_t e, int64_t m) {
                    // The kernel yields just the value, so a second pass finds its first position.
                    // The searches have no bound check: they rely on rmax returning an element of
                    // v, or NaN if v contains one.
                    const float mx = t.rmax(v, m);
                    int64_t j = 0;
                    if (std::isnan(mx))
                        while (!std::isnan(v[j])) ++j;
                    else
                        while (!(v[j] == mx)) ++j;
                    return Best{v[j], e + j};
                };
                constexpr int64_t kPiece = 4096, kLanes = 256;
                const int64_t pieces = (half + kPiece - 1) / kPiece;
                // Slot p belongs to piece p, so tasks write without locking; the extra slot is for
                // the odd word. Index n means no candidate and loses ties to real indices, so a
                // row of -inf still yields a valid index.
                std::vector<Best> part(static_cast<size_t>(pieces) + 1, Best{-INFINITY, n});
                parallel_for(pieces, 1, [&](int64_t p0, int64_t p1) {
                    uint32_t a[kLanes], b[kLanes];
                    float va[kLanes], vb[kLanes];
                    for (int64_t p = p0; p < p1; ++p) {
                        Best best{-INFINITY, n};
                        const int64_t end = std::min(half, (p + 1) * kPiece);
                        for (int64_t j = p * kPiece; j < end; j += kLanes) {
                            const int64_t m = std::min(kLanes, end - j);
                            t.threefry(k0, k1, static_cast<uint32_t>(j), static_cast<uint32_t>(j + off), m, a, b);
                            values(a, j, m, va);
                            values(b, j + off, m, vb);
                            for (const Best& c : {best_of(va, j, m), best_of(vb, j + off, m)})
                                if (better(c, best)) best = c;
                        }
                        part[static_cast<size_t>(p)] = best;
                    }
                });
                if (n % 2) {  // the odd word: the pair (half, 0)
                    uint32_t a, b;
                    float v;
                    t.threefry(k0, k1, static_cast<uint32_t>(half), 0u, 1, &a, &b);
                    values(&a, half, 1, &v);
                    part.back() = Best{v, half};
                }
                Best best{-INFINITY, n};
                for (const Best& c : part)
                    if (c.i < n && (best.i == n || better(c, best))) best = c;
                out.data<uint32_t>()[0] = static_cast<uint32_t>(best.i);
            }
        });
    }
};

array categorical_impl(const array& logits, int axis, const Shape& shape, const std::optional<array>& key) {
    const bool one_row = logits.ndim() == 1 || (logits.ndim() == 2 && logits.shape(0) == 1);
    const Dtype dt = logits.dtype();
    if (one_row && axis == static_cast<int>(logits.ndim()) - 1 && detail::shape_size(shape) == 1 &&
        static_cast<int>(shape.size()) == static_cast<int>(logits.ndim()) - 1 && logits.size() > 0 &&
        (dt == float32 || dt == bfloat16 || dt == float16)) {
        auto k = get_key(key);
        // An unusable key takes the general path, where bits() raises its usual error.
        if (k.dtype() != uint32 || k.shape() != Shape{2})
            return argmax(add(gumbel(logits.shape(), float32, k), logits), axis, false);
        return array(shape, uint32, std::make_shared<GumbelArgmax>(), {logits, k});
    }
    auto gshape = shape;
    // Extra leading sample dimensions in shape move the class axis right. For logits {5, 2}, axis
    // 0 and shape {3, 2}: offset = 0 + 2 - 2 + 1 = 1, the noise is {3, 5, 2}, and the argmax over
    // axis 1 gives {3, 2}.
    auto offset = axis + static_cast<int>(shape.size()) - static_cast<int>(logits.ndim()) + 1;
    gshape.insert(gshape.begin() + offset, logits.shape(axis));
    auto g = gumbel(gshape, float32, key);
    return argmax(add(g, logits), offset, false);
}
int valid_axis(int axis, int ndim) {
    int ax = axis < 0 ? axis + ndim : axis;
    if (ax < 0 || ax >= ndim) {
        std::ostringstream msg;
        msg << "[categorical] Invalid axis " << axis << " for logits with " << ndim << " dimensions.";
        throw std::invalid_argument(msg.str());
    }
    return ax;
}
}  // namespace

array categorical(const array& logits, int axis, const Shape& shape, const std::optional<array>& key, StreamOrDevice) {
    axis = valid_axis(axis, static_cast<int>(logits.ndim()));
    auto reduced = logits.shape();
    reduced.erase(reduced.begin() + axis);
    // shape has to include the batch dimensions: logits {2, 5} over axis 1 accept {2} or {3, 2}
    // but not {1}.
    if (broadcast_shapes(shape, reduced) != shape) {
        std::ostringstream msg;
        msg << "[categorical] Requested shape " << shape << " is not broadcast compatible with reduced logits shape" << reduced << ".";
        throw std::invalid_argument(msg.str());
    }
    return categorical_impl(logits, axis, shape, key);
}

array categorical(const array& logits_in, int axis, int num_samples, const std::optional<array>& key, StreamOrDevice) {
    axis = valid_axis(axis, static_cast<int>(logits_in.ndim()));
    // The trailing axis of length 1 broadcasts over the samples: logits {B, V} with axis 1 become
    // {B, V, 1} and the result is {B, num_samples}. The axis is resolved before this, as a
    // negative one would otherwise count from the added dimension.
    auto logits = expand_dims(logits_in, -1);
    auto shape = logits.shape();
    shape.erase(shape.begin() + axis);
    shape.back() = num_samples;
    return categorical_impl(logits, axis, shape, key);
}

array categorical(const array& logits, int axis, const std::optional<array>& key, StreamOrDevice) {
    axis = valid_axis(axis, static_cast<int>(logits.ndim()));
    auto shape = logits.shape();
    shape.erase(shape.begin() + axis);
    return categorical_impl(logits, axis, shape, key);
}

array permutation(const array& x, int axis, const std::optional<array>& key, StreamOrDevice s) {
    return take(x, permutation(x.shape(axis), key), axis, s);
}

// Sorting x random words and keeping the positions gives each of 0 to x - 1 once, even if two
// words are equal.
array permutation(int x, const std::optional<array>& key, StreamOrDevice s) { return argsort(bits({x}, key), s); }

}  // namespace random
}  // namespace mx
