// Reductions, arg-reductions, softmax, logsumexp, scans and sorting.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

#include "array_impl.h"
#include "dispatch.h"
#include "kernels/simd.h"
#include "prims.h"
#include "strided.h"

namespace mx {

namespace {

// Starting value of an operation in the accumulator type A, chosen so that it does not influence
// the result. It is also the result of reducing nothing. Float maxima start at -inf rather than
// the lowest finite number, so that a row holding nothing but -inf reduces to -inf. For bool,
// lowest() is false and max() is true.
template <typename A>
struct ReduceTraits {
    static A init(ReduceOp op) {
        switch (op) {
            case ReduceOp::Sum: return A(0);
            case ReduceOp::Prod: return A(1);
            case ReduceOp::Max:
                if constexpr (std::is_floating_point_v<A>) return -std::numeric_limits<A>::infinity();
                else return std::numeric_limits<A>::lowest();
            case ReduceOp::Min:
                if constexpr (std::is_floating_point_v<A>) return std::numeric_limits<A>::infinity();
                else return std::numeric_limits<A>::max();
            case ReduceOp::And: return A(1);
            case ReduceOp::Or: return A(0);
        }
        return A(0);
    }
};

// One accumulation step. In the float Max and Min a NaN x replaces a number and a NaN acc is kept,
// so a NaN anywhere in the input reaches the result.
template <typename A>
inline A combine(ReduceOp op, A acc, A x) {
    if constexpr (std::is_same_v<A, bool>) {
        // For bool, Sum, Or and Max coincide as logical or, and the remaining operations as
        // logical and; the sum of two trues is true.
        switch (op) {
            case ReduceOp::Sum:
            case ReduceOp::Or:
            case ReduceOp::Max: return acc || x;
            default: return acc && x;
        }
    } else {
        switch (op) {
            case ReduceOp::Sum:
                // Signed overflow would be undefined, so the addition is done unsigned and wraps:
                // 2147483647 + 1 in int32 gives -2147483648.
                if constexpr (std::is_integral_v<A>) return A(std::make_unsigned_t<A>(acc) + std::make_unsigned_t<A>(x));
                else return acc + x;
            case ReduceOp::Prod:
                if constexpr (std::is_integral_v<A>) return wrap_mul(acc, x);
                else return acc * x;
            case ReduceOp::Max:
                if constexpr (std::is_floating_point_v<A>) return (x > acc || std::isnan(x)) && !std::isnan(acc) ? x : acc;
                else return x > acc ? x : acc;
            case ReduceOp::Min:
                if constexpr (std::is_floating_point_v<A>) return (x < acc || std::isnan(x)) && !std::isnan(acc) ? x : acc;
                else return x < acc ? x : acc;
            case ReduceOp::And: return A(acc && x);
            case ReduceOp::Or: return A(acc || x);
        }
        return acc;
    }
}

// Reduce n contiguous values.
template <typename T, typename A>
A reduce_row(ReduceOp op, const T* x, int64_t n) {
    // Float sums, maxima and minima return from the vector kernels here; other operations and
    // types end in the scalar loop at the bottom. The result has type A, and rounding to T is left
    // to the caller.
    if constexpr (std::is_same_v<T, float>) {
        const auto& t = simd::table();
        if (op == ReduceOp::Sum) return t.sum(x, n);
        if (op == ReduceOp::Max) return t.rmax(x, n);
        if (op == ReduceOp::Min) return t.rmin(x, n);
    }
    if constexpr (is_half_v<T>) {
        if (op == ReduceOp::Sum || op == ReduceOp::Max || op == ReduceOp::Min) {
            const auto& t = simd::table();
            float buf[1024];
            // Half floats are widened 1024 at a time on the stack, so long rows need no
            // allocation, and the running value stays in float. n = 2500 makes chunks of 1024,
            // 1024 and 452.
            float acc = ReduceTraits<float>::init(op);
            for (int64_t i = 0; i < n; i += 1024) {
                int64_t m = std::min<int64_t>(1024, n - i);
                const uint16_t* src = reinterpret_cast<const uint16_t*>(x + i);
                if constexpr (std::is_same_v<T, float16_t>) t.f16_to_f32(src, buf, m);
                else t.bf16_to_f32(src, buf, m);
                float part = op == ReduceOp::Sum ? t.sum(buf, m) : (op == ReduceOp::Max ? t.rmax(buf, m) : t.rmin(buf, m));
                acc = combine<float>(op, acc, part);
            }
            return acc;
        }
    }
    A acc = ReduceTraits<A>::init(op);
    for (int64_t i = 0; i < n; ++i) acc = combine<A>(op, acc, static_cast<A>(x[i]));
    return acc;
}

// Reduces the middle dimension of a dense [outer, red, inner] input into [outer, inner]. With
// inner = 1 an output is one contiguous row and goes to reduce_row; otherwise rows of inner values
// are folded into a row of accumulators, which reads memory in order instead of striding down
// columns. Accumulators have type A and are cast to T once at the end, so half floats are not
// rounded at every step.
template <typename T>
void reduce_dense(ReduceOp op, const T* in, T* out, int64_t outer, int64_t red, int64_t inner) {
    using A = compute_t<T>;
    int64_t total = outer * red * inner;
    if (inner == 1) {
        // rows of `red` contiguous values
        if (outer == 1 && red >= kParallelMin * 4 && num_threads() > 1) {
            // A single row cannot be split by output, so it is cut into one range per thread and
            // the partial results are merged in order. Slots are prefilled because rounding chunk
            // up can leave late ranges empty: 9 values over 4 parts would give ranges of 3, 3, 3
            // and 0.
            int parts = num_threads();
            std::unique_ptr<A[]> partial(new A[parts]);
            std::fill(partial.get(), partial.get() + parts, ReduceTraits<A>::init(op));
            int64_t chunk = (red + parts - 1) / parts;
            parallel_for(parts, 1, [&](int64_t b, int64_t e) {
                for (int64_t p = b; p < e; ++p) {
                    int64_t s = p * chunk, f = std::min(red, s + chunk);
                    if (s < f) partial[p] = reduce_row<T, A>(op, in + s, f - s);
                }
            });
            A acc = ReduceTraits<A>::init(op);
            for (int p = 0; p < parts; ++p) acc = combine<A>(op, acc, partial[p]);
            out[0] = cast_to<T>(acc);
            return;
        }
        auto body = [&](int64_t b, int64_t e) {
            for (int64_t o = b; o < e; ++o) out[o] = cast_to<T>(reduce_row<T, A>(op, in + o * red, red));
        };
        // Rows are grouped to about 32768 values a task: rows of 100 go 327 at a time. The inner
        // max avoids dividing by a zero row length.
        if (total >= kParallelMin && outer > 1)
            parallel_for(outer, std::max<int64_t>(1, (1 << 15) / std::max<int64_t>(red, 1)), body);
        else
            body(0, outer);
        return;
    }
    // columns: accumulate rows of `inner` values
    if constexpr (std::is_same_v<A, float> && (std::is_same_v<T, float> || is_half_v<T>)) {
        if (op == ReduceOp::Sum && total < kParallelMin) {
            // float sums through the vector loops, row after row as below
            const auto& t = simd::table();
            // buf exists just for half floats, which are widened before the float add; float rows
            // are read in place. The accumulators are reused across blocks and reset for each one.
            std::unique_ptr<float[]> acc(new float[inner]()), buf(std::is_same_v<T, float> ? nullptr : new float[inner]);
            for (int64_t o = 0; o < outer; ++o) {
                std::fill(acc.get(), acc.get() + inner, 0.0f);
                for (int64_t r = 0; r < red; ++r) {
                    const T* row = in + (o * red + r) * inner;
                    const float* rowf;
                    if constexpr (std::is_same_v<T, float>) {
                        rowf = row;
                    } else {
                        const auto* src = reinterpret_cast<const uint16_t*>(row);
                        if constexpr (std::is_same_v<T, float16_t>) t.f16_to_f32(src, buf.get(), inner);
                        else t.bf16_to_f32(src, buf.get(), inner);
                        rowf = buf.get();
                    }
                    t.add(acc.get(), rowf, acc.get(), inner);
                }
                T* dst = out + o * inner;
                if constexpr (std::is_same_v<T, float>) std::copy(acc.get(), acc.get() + inner, dst);
                else for (int64_t i = 0; i < inner; ++i) dst[i] = cast_to<T>(acc[i]);
            }
            return;
        }
    }
    // Each task allocates its own accumulator row, so blocks run in parallel without sharing
    // anything they write.
    auto body = [&](int64_t b, int64_t e) {
        std::unique_ptr<A[]> acc(new A[inner]);
        for (int64_t o = b; o < e; ++o) {
            std::fill(acc.get(), acc.get() + inner, ReduceTraits<A>::init(op));
            const T* base = in + o * red * inner;
            for (int64_t r = 0; r < red; ++r) {
                const T* row = base + r * inner;
                for (int64_t i = 0; i < inner; ++i) acc[i] = combine<A>(op, acc[i], static_cast<A>(row[i]));
            }
            T* dst = out + o * inner;
            for (int64_t i = 0; i < inner; ++i) dst[i] = cast_to<T>(acc[i]);
        }
    };
    if (total >= kParallelMin && outer > 1) {
        parallel_for(outer, 1, body);
    } else if (total >= kParallelMin && inner >= 256) {
        // one block: split the columns
        parallel_for(inner, 256, [&](int64_t b, int64_t e) {
            // A task walks all the rows but just its columns [b, e), so acc is indexed by i - b. A
            // column is still accumulated from row 0 down by one task, which keeps float results
            // equal to the serial loop.
            std::unique_ptr<A[]> acc(new A[e - b]);
            std::fill(acc.get(), acc.get() + (e - b), ReduceTraits<A>::init(op));
            for (int64_t r = 0; r < red; ++r) {
                const T* row = in + r * inner;
                for (int64_t i = b; i < e; ++i) acc[i - b] = combine<A>(op, acc[i - b], static_cast<A>(row[i]));
            }
            for (int64_t i = b; i < e; ++i) out[i] = cast_to<T>(acc[i - b]);
        });
    } else {
        body(0, outer);
    }
}

}  // namespace

// Turns a reduction over arbitrary axes into one reduce_dense call by finding outer, R and inner
// for it. The cases are tried in order: a short block in the middle, trailing axes, leading axes,
// and a transposed copy for the rest. T comes from out.dtype() and is also used to read the input,
// so the input has to have the output's dtype by now.
void Reduce::eval_cpu(const std::vector<array>& in, array& out) {
    const array& x0 = in[0];
    alloc_output(out);
    if (out.size() == 0) return;
    // Bring the reduced axes together: dense input with the reduced axes moved so that
    // they form one block, either trailing or leading the kept axes.
    int nd = static_cast<int>(x0.ndim());
    // axes_ has to hold non-negative axes without repeats: they index the mask directly, and the
    // tests below count the entries.
    std::vector<bool> red(nd, false);
    for (int a : axes_) red[a] = true;
    // Trailing block if the reduced axes are the last ones; else transpose them last.
    bool trailing = true;
    // For four dimensions and two reduced axes, trailing means axes 2 and 3 and leading means axes
    // 0 and 1. When all axes are reduced both flags hold and the trailing case is used.
    for (int i = 0; i < nd; ++i)
        if (red[i] && i < nd - static_cast<int>(axes_.size())) trailing = false;
    bool leading = true;
    for (int i = 0; i < static_cast<int>(axes_.size()); ++i)
        if (!red[i]) leading = false;
    int64_t R = 1;
    // R input values are folded into each of the K outputs. With no axes R stays 1 and each output
    // is a row of one value.
    for (int a : axes_) R *= x0.shape()[a];
    int64_t K = static_cast<int64_t>(out.size());
    // Reduced axes that are one block once axes of length 1 are left out (a weighted sum
    // over a token's chosen experts, [1, 1, k, D] over k): columns of the dense input,
    // summed in the order the transposed rows below would be, as long as those rows are
    // shorter than one vector of partial sums.
    int first = -1, last = -1;
    bool block = R < 16;
    // first and last bound the reduced axes longer than 1. A kept axis longer than 1 between them
    // would interleave kept and reduced values, so it rules the block out. Shape {2, 3, 4} over
    // axis 1 gives outer 2, R 3 and inner 4; {2, 3, 4, 5} over axes 1 and 3 fails because of axis
    // 2.
    for (int i = 0; block && i < nd; ++i) {
        if (!red[i] || x0.shape()[i] == 1) continue;
        if (first < 0) first = i;
        else
            for (int j = last + 1; j < i; ++j) block = block && (red[j] || x0.shape()[j] == 1);
        last = i;
    }
    // first is still -1 when the reduced axes all have length 1; such input goes on to the cases
    // below.
    if (block && first >= 0 && !trailing && !leading) {
        int64_t outer = 1, inner = 1;
        for (int i = 0; i < first; ++i) outer *= x0.shape()[i];
        for (int i = last + 1; i < nd; ++i) inner *= x0.shape()[i];
        array x = ensure_row_contiguous(x0);
        dispatch_all(out.dtype(), [&](auto* p) {
            using T = std::remove_pointer_t<decltype(p)>;
            reduce_dense<T>(op_, x.data<T>(), out.data<T>(), outer, R, inner);
        });
        return;
    }
    array x = x0;
    int64_t outer, inner;
    if (trailing) {
        x = ensure_row_contiguous(x0);
        outer = K;
        inner = 1;
    } else if (leading) {
        // The kept axes follow the reduced ones, so the input is already one block of R rows with
        // K columns and needs no transpose.
        x = ensure_row_contiguous(x0);
        outer = 1;
        inner = K;
    } else {
        // Kept axes go first in their original order, so that row k of the transposed input
        // belongs to output k. {2, 20, 3} over axis 1 becomes {2, 3, 20}: K = 6 rows of 20 values.
        std::vector<int> perm;
        for (int i = 0; i < nd; ++i)
            if (!red[i]) perm.push_back(i);
        for (int a : axes_) perm.push_back(a);
        Shape sh;
        Strides st;
        for (int p : perm) {
            sh.push_back(x0.shape()[p]);
            st.push_back(x0.strides()[p]);
        }
        // t is a view of x0's buffer with strides permuted like the shape; the layout flags are
        // recomputed because those of x0 describe the old axis order. The values are put in dense
        // order by ensure_row_contiguous.
        array t(sh, x0.dtype(), nullptr, {});
        t.copy_shared_buffer(x0, st, layout_flags(sh, st, x0.data_size()), x0.data_size());
        x = ensure_row_contiguous(t);
        outer = K;
        inner = 1;
    }
    // A zero-length reduced axis with a non-empty output fills it with the starting value: 0 for a
    // sum, 1 for a product, -inf for a float maximum.
    if (R == 0) {
        dispatch_all(out.dtype(), [&](auto* p) {
            using T = std::remove_pointer_t<decltype(p)>;
            T v = cast_to<T>(ReduceTraits<compute_t<T>>::init(op_));
            std::fill(out.data<T>(), out.data<T>() + out.size(), v);
        });
        return;
    }
    dispatch_all(out.dtype(), [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        reduce_dense<T>(op_, x.data<T>(), out.data<T>(), outer, R, inner);
    });
}

namespace {
// The first best of a contiguous float row [j0, j1) (a NaN beats everything, the first NaN
// stays), a chunk at a time through the vector max (min) and a search of the chunks that
// improve on the best so far.
template <typename T>
std::pair<float, int64_t> arg_scan_dense(const T* row, int64_t j0, int64_t j1, bool is_max) {
    const auto& t = simd::table();
    constexpr int64_t kChunkLen = 1024;
    float buf[kChunkLen];
    // This initial value is never compared, since the c == j0 test below accepts the first chunk
    // whatever it holds.
    float best = 0.0f;
    int64_t bi = j0;
    for (int64_t c = j0; c < j1; c += kChunkLen) {
        const int64_t n = std::min(kChunkLen, j1 - c);
        const float* v;
        if constexpr (std::is_same_v<T, float>) {
            v = row + c;
        } else if constexpr (std::is_same_v<T, bfloat16_t>) {
            t.bf16_to_f32(reinterpret_cast<const uint16_t*>(row + c), buf, n);
            v = buf;
        } else {
            t.f16_to_f32(reinterpret_cast<const uint16_t*>(row + c), buf, n);
            v = buf;
        }
        const float m = is_max ? t.rmax(v, n) : t.rmin(v, n);
        // Chunks are visited in order, so the first one with a NaN result holds the row's first
        // NaN and the scan can stop. This relies on the kernels returning NaN when a chunk
        // contains one.
        if (std::isnan(m)) {
            int64_t j = 0;
            while (!std::isnan(v[j])) ++j;
            return {v[j], c + j};
        }
        // The comparison is strict, so an equal value in a later chunk does not displace the
        // earlier index. Indices count from the start of the row, not from j0.
        if (c == j0 || (is_max ? m > best : m < best)) {
            int64_t j = 0;
            while (!(v[j] == m)) ++j;
            best = m;
            bi = c + j;
        }
    }
    return {best, bi};
}
}  // namespace

// Reads the strided input in place, without a dense copy. With the reduced axis set to length 1 in
// oshape, elem_to_loc(i, ...) gives the location of the first element of line i, and steps of st
// walk along that line.
void ArgReduce::eval_cpu(const std::vector<array>& in, array& out) {
    const array& x = in[0];
    alloc_output(out);
    uint32_t* o = out.data<uint32_t>();
    int64_t n = x.shape()[axis_];
    int64_t st = x.strides()[axis_];
    Shape oshape = x.shape();
    oshape[axis_] = 1;
    dispatch_all(x.dtype(), [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        using C = compute_t<T>;
        const T* base = x.data<T>();
        // the first best of row[j0, j1) (a NaN beats everything, the first NaN stays)
        auto scan = [&](const T* row, int64_t j0, int64_t j1) {
            if constexpr (std::is_same_v<T, float> || std::is_same_v<T, bfloat16_t> || std::is_same_v<T, float16_t>) {
                if (st == 1) return arg_scan_dense(row, j0, j1, is_max_);
            }
            // The first element is read before the loop, so the range must not be empty.
            C best = static_cast<C>(row[j0 * st]);
            int64_t bi = j0;
            for (int64_t j = j0 + 1; j < j1; ++j) {
                C v = static_cast<C>(row[j * st]);
                bool better;
                if constexpr (std::is_floating_point_v<C>) {
                    if (std::isnan(best)) break;
                    better = std::isnan(v) || (is_max_ ? v > best : v < best);
                } else {
                    better = is_max_ ? v > best : v < best;
                }
                if (better) {
                    best = v;
                    bi = j;
                }
            }
            return std::pair<C, int64_t>(best, bi);
        };
        auto body = [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) o[i] = static_cast<uint32_t>(scan(base + elem_to_loc(i, oshape, x.strides()), 0, n).second);
        };
        int64_t m = static_cast<int64_t>(out.size());
        constexpr int64_t kPiece = int64_t(1) << 14;
        // With fewer outputs than threads, splitting by output would leave threads idle, so long
        // lines are cut as well. n = 50000 makes four pieces, three of 16384 values and one of
        // 848; task t is piece t % pieces of line t / pieces.
        if (m < num_threads() && n >= 2 * kPiece) {
            // few long rows (a vocabulary's logits): pieces of each row over the pool, merged in order
            const int64_t pieces = (n + kPiece - 1) / kPiece;
            std::vector<std::pair<C, int64_t>> part(static_cast<size_t>(m * pieces));
            parallel_for(m * pieces, 1, [&](int64_t b, int64_t e) {
                for (int64_t t = b; t < e; ++t) {
                    const int64_t i = t / pieces, j0 = (t % pieces) * kPiece;
                    part[static_cast<size_t>(t)] = scan(base + elem_to_loc(i, oshape, x.strides()), j0, std::min(n, j0 + kPiece));
                }
            });
            for (int64_t i = 0; i < m; ++i) {
                auto best = part[static_cast<size_t>(i * pieces)];
                // Merging upward from piece 0 by the rules of scan gives the index a single scan
                // would: the earliest of equal values, or the first NaN.
                for (int64_t p = 1; p < pieces; ++p) {
                    const auto& c = part[static_cast<size_t>(i * pieces + p)];
                    bool better;
                    if constexpr (std::is_floating_point_v<C>) {
                        if (std::isnan(best.first)) break;
                        better = std::isnan(c.first) || (is_max_ ? c.first > best.first : c.first < best.first);
                    } else {
                        better = is_max_ ? c.first > best.first : c.first < best.first;
                    }
                    if (better) best = c;
                }
                o[i] = static_cast<uint32_t>(best.second);
            }
        } else if (m * n >= kParallelMin)
            parallel_for(m, std::max<int64_t>(1, (1 << 15) / std::max<int64_t>(n, 1)), body);
        else
            body(0, m);
    });
}

namespace {

// Row-wise softmax / logsumexp over float rows.
void softmax_row_f32(const float* x, float* y, int64_t n) {
    const auto& t = simd::table();
    // Subtracting the row maximum makes the largest exponent 0, so finite rows cannot overflow and
    // their sum is at least 1. {1000, 1000} gives m = 1000, exponentials 1 and 1, s = 2 and
    // outputs of 0.5.
    float m = t.rmax(x, n);
    if (std::isinf(m) && m < 0) {
        // all -inf: uniform over nothing; mirror exp(x - max) = nan
        for (int64_t i = 0; i < n; ++i) y[i] = std::numeric_limits<float>::quiet_NaN();
        return;
    }
    float s = t.exp_sum(x, m, y, n);
    t.scale(y, 1.0f / s, n);
}

// Widens half floats with the vector conversions so that the float kernels can serve them; other
// types are cast value by value, which narrows double to float.
template <typename T>
void rows_as_float(const T* x, float* buf, int64_t n) {
    const auto& t = simd::table();
    if constexpr (std::is_same_v<T, float16_t>) t.f16_to_f32(reinterpret_cast<const uint16_t*>(x), buf, n);
    else if constexpr (std::is_same_v<T, bfloat16_t>) t.bf16_to_f32(reinterpret_cast<const uint16_t*>(x), buf, n);
    else for (int64_t i = 0; i < n; ++i) buf[i] = static_cast<float>(x[i]);
}

// Counterpart of rows_as_float: rounds float results to the row's own type.
template <typename T>
void float_to_rows(const float* buf, T* y, int64_t n) {
    const auto& t = simd::table();
    if constexpr (std::is_same_v<T, float16_t>) t.f32_to_f16(buf, reinterpret_cast<uint16_t*>(y), n);
    else if constexpr (std::is_same_v<T, bfloat16_t>) t.f32_to_bf16(buf, reinterpret_cast<uint16_t*>(y), n);
    else for (int64_t i = 0; i < n; ++i) y[i] = static_cast<T>(buf[i]);
}

}  // namespace

void Softmax::eval_cpu(const std::vector<array>& in, array& out) {
    array x = ensure_row_contiguous(in[0]);
    alloc_output(out);
    if (out.size() == 0) return;
    // Normalisation runs over the last axis and the other axes just number the rows. A scalar
    // counts as one row of one value.
    int64_t n = x.shape().empty() ? 1 : x.shape().back();
    int64_t rows = static_cast<int64_t>(x.size()) / std::max<int64_t>(n, 1);
    dispatch_all(out.dtype(), [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (is_float_v<T>) {
            const T* src = x.data<T>();
            T* dst = out.data<T>();
            auto body = [&](int64_t b, int64_t e) {
                // Declared outside the row loop so that a task reuses their memory; they stay
                // empty for float and double.
                std::vector<float> buf, res;
                for (int64_t r = b; r < e; ++r) {
                    if constexpr (std::is_same_v<T, float>) {
                        softmax_row_f32(src + r * n, dst + r * n, n);
                    } else if constexpr (std::is_same_v<T, double>) {
                        // double has its own loop because the float kernels would drop precision.
                        // yr holds the exponentials first and is then divided by their sum.
                        const double* xr = src + r * n;
                        double* yr = dst + r * n;
                        double m = *std::max_element(xr, xr + n);
                        double s = 0;
                        for (int64_t i = 0; i < n; ++i) s += (yr[i] = std::exp(xr[i] - m));
                        for (int64_t i = 0; i < n; ++i) yr[i] /= s;
                    } else {
                        buf.resize(n);
                        res.resize(n);
                        rows_as_float(src + r * n, buf.data(), n);
                        softmax_row_f32(buf.data(), res.data(), n);
                        float_to_rows(res.data(), dst + r * n, n);
                    }
                }
            };
            if (static_cast<int64_t>(x.size()) >= kParallelMin / 4 && rows > 1)
                parallel_for(rows, std::max<int64_t>(1, (1 << 14) / n), body);
            else
                body(0, rows);
        }
    });
}

// Computes log(sum(exp(x))) over the last axis as m + log(sum(exp(x - m))), with m the row
// maximum, so large inputs do not overflow: {1000, 1000} gives 1000 + log(2), about 1000.693. The
// input needs at least one dimension, since shape().back() is read unconditionally.
void LogSumExp::eval_cpu(const std::vector<array>& in, array& out) {
    array x = ensure_row_contiguous(in[0]);
    alloc_output(out);
    int64_t n = x.shape().back();
    int64_t rows = static_cast<int64_t>(out.size());
    dispatch_all(out.dtype(), [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (is_float_v<T>) {
            const T* src = x.data<T>();
            T* dst = out.data<T>();
            auto body = [&](int64_t b, int64_t e) {
                std::vector<float> buf(n), tmp(n);
                const auto& t = simd::table();
                for (int64_t r = b; r < e; ++r) {
                    rows_as_float(src + r * n, buf.data(), n);
                    float m = t.rmax(buf.data(), n);
                    float v;
                    // Such a maximum is already the answer; for an infinite m the subtraction
                    // would form inf - inf, which is NaN.
                    if (std::isinf(m) || std::isnan(m))
                        v = m;
                    else
                        v = m + std::log(t.exp_sum(buf.data(), m, tmp.data(), n));
                    dst[r] = cast_to<T>(v);
                }
            };
            if (static_cast<int64_t>(x.size()) >= kParallelMin && rows > 1)
                parallel_for(rows, std::max<int64_t>(1, (1 << 14) / n), body);
            else
                body(0, rows);
        }
    });
}

// Running reduction along axis_ on the layout [outer, n, inner]. A step needs the one before it,
// so work is split over outer blocks and a single block is scanned serially. The accumulator keeps
// type A and just the stored copy is cast to T, so half floats gain no extra rounding per step.
void Scan::eval_cpu(const std::vector<array>& in, array& out) {
    array x = ensure_row_contiguous(in[0]);
    alloc_output(out);
    if (out.size() == 0) return;
    int64_t n = x.shape()[axis_];
    int64_t inner = 1, outer = 1;
    for (size_t i = axis_ + 1; i < x.ndim(); ++i) inner *= x.shape()[i];
    for (int i = 0; i < axis_; ++i) outer *= x.shape()[i];
    dispatch_all(out.dtype(), [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        using A = compute_t<T>;
        const T* src = x.data<T>();
        T* dst = out.data<T>();
        ReduceOp rop = op_ == ScanOp::Sum ? ReduceOp::Sum
                     : op_ == ScanOp::Prod ? ReduceOp::Prod
                     : op_ == ScanOp::Max ? ReduceOp::Max
                                          : ReduceOp::Min;
        if (inner == 1 && rop == ReduceOp::Sum) {
            // one running sum along each row: a plain loop
            auto rows = [&](int64_t b, int64_t e) {
                for (int64_t o = b; o < e; ++o) {
                    const T* sr = src + o * n;
                    T* dr = dst + o * n;
                    A acc = ReduceTraits<A>::init(rop);
                    for (int64_t jj = 0; jj < n; ++jj) {
                        // Reversing changes the walking order, while a result is still stored at
                        // its element's position. For {1, 2, 3}: inclusive 1, 3, 6; exclusive 0,
                        // 1, 3; reversed inclusive 6, 5, 3; reversed exclusive 5, 3, 0.
                        const int64_t j = reverse_ ? n - 1 - jj : jj;
                        if (inclusive_) {
                            acc = combine<A>(ReduceOp::Sum, acc, static_cast<A>(sr[j]));
                            dr[j] = cast_to<T>(acc);
                        } else {
                            // Storing before adding shifts the sums by one: the first position
                            // visited gets 0 and the last input enters no output.
                            dr[j] = cast_to<T>(acc);
                            acc = combine<A>(ReduceOp::Sum, acc, static_cast<A>(sr[j]));
                        }
                    }
                }
            };
            if (static_cast<int64_t>(out.size()) >= kParallelMin && outer > 1)
                parallel_for(outer, 1, rows);
            else
                rows(0, outer);
            return;
        }
        auto body = [&](int64_t b, int64_t e) {
            // One accumulator per column lets a step process a whole row of neighbouring values
            // instead of striding along each line. Products, maxima and minima with inner = 1 also
            // come here, with a single accumulator.
            std::unique_ptr<A[]> acc(new A[inner]);
            for (int64_t o = b; o < e; ++o) {
                const T* s = src + o * n * inner;
                T* d = dst + o * n * inner;
                std::fill(acc.get(), acc.get() + inner, ReduceTraits<A>::init(rop));
                for (int64_t jj = 0; jj < n; ++jj) {
                    int64_t j = reverse_ ? n - 1 - jj : jj;
                    const T* sr = s + j * inner;
                    T* dr = d + j * inner;
                    if (inclusive_) {
                        for (int64_t i = 0; i < inner; ++i) {
                            acc[i] = combine<A>(rop, acc[i], static_cast<A>(sr[i]));
                            dr[i] = cast_to<T>(acc[i]);
                        }
                    } else {
                        // For a float maximum, the first row stored in this mode is -inf.
                        for (int64_t i = 0; i < inner; ++i) {
                            dr[i] = cast_to<T>(acc[i]);
                            acc[i] = combine<A>(rop, acc[i], static_cast<A>(sr[i]));
                        }
                    }
                }
            }
        };
        if (static_cast<int64_t>(out.size()) >= kParallelMin && outer > 1)
            parallel_for(outer, 1, body);
        else
            body(0, outer);
    });
}

namespace {

// NaN sorts after every number and NaNs are equal to each other. A plain < would make NaN
// equivalent to every number, which breaks the strict weak ordering that std::sort and
// std::nth_element require.
template <typename C>
inline bool sort_less(C a, C b) {
    if constexpr (std::is_floating_point_v<C>) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
    }
    return a < b;
}

// A stable argsort of float values by LSD radix passes over order-preserving keys (the
// order of sort_less: -0 equals +0, every NaN equal and last), 11 bits a pass; passes
// where every key has the same digit are skipped.
void radix_argsort(const float* vals, int64_t n, uint32_t* out) {
    // Three passes of 11 bits cover 33 bits, so the last pass has 10 significant ones. Positions
    // are uint32, so n has to fit in that type.
    constexpr int kBits = 11, kBuckets = 1 << kBits, kPasses = 3;
    // scratch kept per thread for rows up to a million values (fresh pages cost more than
    // the sort), allocated per call beyond
    thread_local std::vector<uint32_t> kept;
    std::vector<uint32_t> local;
    // The kept vector grows to the largest row seen and does not shrink; being thread_local, it is
    // not shared by concurrent tasks. It holds two key arrays and one index array, with out as the
    // second index array: 12 MiB at 2^20 values.
    std::vector<uint32_t>& scratch = n <= (int64_t(1) << 20) ? kept : local;
    if (scratch.size() < static_cast<size_t>(3 * n)) scratch.resize(static_cast<size_t>(3 * n));
    uint32_t* const key = scratch.data();
    uint32_t* const key2 = key + n;
    uint32_t* const idx2 = key2 + n;
    // every pass's digit counts in one read of the keys
    std::vector<int64_t> count(static_cast<size_t>(kPasses) * kBuckets, 0);
    for (int64_t j = 0; j < n; ++j) {
        float v = vals[j];
        uint32_t u;
        std::memcpy(&u, &v, 4);
        // Both zeros compare equal to 0.0f and get the bits of +0, so they keep their original
        // order.
        if (v == 0.0f) u = 0;
        // Setting the top bit of positives and inverting negatives makes unsigned order match
        // float order. -2 becomes 0x3FFFFFFF, -1 becomes 0x407FFFFF, 0 becomes 0x80000000, 1
        // becomes 0xBF800000 and +inf becomes 0xFF800000, still below the NaN key.
        const uint32_t k = std::isnan(v) ? 0xFFFFFFFFu : (u & 0x80000000u) ? ~u : (u | 0x80000000u);
        key[j] = k;
        out[j] = static_cast<uint32_t>(j);
        // Digit counts do not depend on the order of the keys, so they stay valid after earlier
        // passes have moved them.
        for (int p = 0; p < kPasses; ++p) ++count[static_cast<size_t>(p) * kBuckets + ((k >> (p * kBits)) & (kBuckets - 1))];
    }
    uint32_t* k_in = key;
    uint32_t* k_out = key2;
    uint32_t* i_in = out;
    uint32_t* i_out = idx2;
    for (int p = 0; p < kPasses; ++p) {
        int64_t* c = count.data() + static_cast<size_t>(p) * kBuckets;
        // Skipping also skips the swap, so the next pass still reads the current buffers. If all
        // passes are skipped, out keeps the positions 0 to n - 1 written above.
        if (*std::max_element(c, c + kBuckets) == n) continue;  // one digit for all
        int64_t at = 0;
        // Turns counts into start positions: counts 2, 0, 3 become 0, 2, 2.
        for (int d = 0; d < kBuckets; ++d) {
            const int64_t m = c[d];
            c[d] = at;
            at += m;
        }
        const int shift = p * kBits;
        for (int64_t j = 0; j < n; ++j) {
            // Reading in order and advancing the bucket after each placement keeps equal digits in
            // their incoming order. Later passes depend on this to preserve what earlier ones
            // sorted.
            const int64_t to = c[(k_in[j] >> shift) & (kBuckets - 1)]++;
            k_out[to] = k_in[j];
            i_out[to] = i_in[j];
        }
        std::swap(k_in, k_out);
        std::swap(i_in, i_out);
    }
    // Each executed pass swaps the buffers, so after an odd number of them the result is in idx2
    // and has to be copied.
    if (i_in != out) std::memcpy(out, i_in, static_cast<size_t>(n) * 4);
}

}  // namespace

// Orders the lines along axis_ and writes values or uint32 positions, depending on kind_. A line
// is gathered into a contiguous buffer, ordered there and written back with the same stride, so
// the axis need not be last. Dispatch goes by the input type, since out is uint32 for the index
// kinds.
void Sort::eval_cpu(const std::vector<array>& in, array& out) {
    array x = ensure_row_contiguous(in[0]);
    alloc_output(out);
    if (out.size() == 0) return;
    int64_t n = x.shape()[axis_];
    int64_t inner = 1, outer = 1;
    for (size_t i = axis_ + 1; i < x.ndim(); ++i) inner *= x.shape()[i];
    for (int i = 0; i < axis_; ++i) outer *= x.shape()[i];
    int64_t lines = outer * inner;
    bool arg = kind_ == SortKind::ArgSort || kind_ == SortKind::ArgPartition;
    dispatch_all(x.dtype(), [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        using C = compute_t<T>;
        const T* src = x.data<T>();
        auto body = [&](int64_t b, int64_t e) {
            std::unique_ptr<C[]> vbuf(new C[n]);
            C* vals = vbuf.get();
            std::vector<uint32_t> idx(n);
            for (int64_t l = b; l < e; ++l) {
                int64_t o = l / inner, i = l % inner;
                int64_t base = o * n * inner + i;
                for (int64_t j = 0; j < n; ++j) vals[j] = static_cast<C>(src[base + j * inner]);
                if (!arg) {
                    // A partition fixes just position kth_, with nothing greater before it and
                    // nothing smaller after it; the order within either side is unspecified. kth_
                    // has to lie between 0 and n - 1.
                    if (kind_ == SortKind::Sort)
                        std::sort(vals, vals + n, sort_less<C>);
                    else
                        std::nth_element(vals, vals + kth_, vals + n, sort_less<C>);
                    T* d = out.data<T>();
                    for (int64_t j = 0; j < n; ++j) d[base + j * inner] = cast_to<T>(vals[j]);
                } else {
                    std::iota(idx.begin(), idx.end(), 0u);
                    // Sorting moves the indices while vals stays put, so a comparison looks up
                    // both values.
                    auto cmp = [&](uint32_t a, uint32_t c) { return sort_less<C>(vals[a], vals[c]); };
                    if constexpr (std::is_same_v<C, float>) {
                        // The radix sort is stable and orders like sort_less, so it gives the same
                        // indices as the stable_sort below, and the 2048 limit affects speed
                        // alone.
                        if (kind_ == SortKind::ArgSort && n >= 2048) {
                            uint32_t* d = out.data<uint32_t>();
                            radix_argsort(vals, n, idx.data());
                            for (int64_t j = 0; j < n; ++j) d[base + j * inner] = idx[j];
                            continue;
                        }
                    }
                    // Stability keeps equal values, NaNs included, in ascending position. A
                    // partition of indices gives no such promise.
                    if (kind_ == SortKind::ArgSort)
                        std::stable_sort(idx.begin(), idx.end(), cmp);
                    else
                        std::nth_element(idx.begin(), idx.begin() + kth_, idx.end(), cmp);
                    uint32_t* d = out.data<uint32_t>();
                    for (int64_t j = 0; j < n; ++j) d[base + j * inner] = idx[j];
                }
            }
        };
        // A task covers about 16384 values: lines of 100 go 163 at a time, and a line longer than
        // 16384 gets a grain of 1.
        if (static_cast<int64_t>(x.size()) >= kParallelMin && lines > 1)
            parallel_for(lines, std::max<int64_t>(1, (1 << 14) / std::max<int64_t>(n, 1)), body);
        else
            body(0, lines);
    });
}

}  // namespace mx
