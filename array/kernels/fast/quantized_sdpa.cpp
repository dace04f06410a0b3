// Splits the quantized attention over key/value heads and key ranges, then merges the
// partial softmax sums of each range.
#include "kernels/fast/quantized_sdpa.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "mx/parallel.h"

namespace mx::kernels::fast {
namespace {

using detail::QsdpaTask;

using TaskFn = void (*)(const QuantizedSdpaArgs&, const QsdpaTask&);

// The same instruction set as the other fused kernels (set_isa included).
TaskFn task_fn() {
    const std::string isa = isa_name();
    // A prefix test, so longer names that begin with avx512 match too. Names other than these and
    // avx2 get the scalar task.
    if (isa.rfind("avx512", 0) == 0) return detail::qsdpa_task_avx512;
    if (isa == "avx2") return detail::qsdpa_task_avx2;
    return detail::qsdpa_task_scalar;
}

// offset counts elements of T, not bytes. The sums stay float until here, so each output element
// is narrowed once, after the division by the row sum.
template <class T>
void store_row(void* out, int64_t offset, const float* v, float inv, int64_t n) {
    T* o = static_cast<T*>(out) + offset;
    for (int64_t i = 0; i < n; ++i) o[i] = from_f32<T>(v[i] * inv);
}

}  // namespace

void quantized_sdpa(const QuantizedSdpaArgs& a) {
    const bool bits_ok = a.bits == 2 || a.bits == 3 || a.bits == 4 || a.bits == 5 || a.bits == 6 || a.bits == 8;
    const bool group_ok = a.group_size == 32 || a.group_size == 64 || a.group_size == 128;
    // Whole groups of at least 32 codes let the tasks step through a head by full vectors without
    // a tail, with one scale and one bias per vector.
    if (!bits_ok || !group_ok || a.Dk <= 0 || a.Dv <= 0 || a.Dk % a.group_size != 0 || a.Dv % a.group_size != 0)
        throw std::invalid_argument("[quantized_sdpa] unsupported bits " + std::to_string(a.bits) + ", group size " +
                                    std::to_string(a.group_size) + " or head sizes " + std::to_string(a.Dk) + ", " +
                                    std::to_string(a.Dv));
    if (a.Hkv <= 0 || a.Hq % a.Hkv != 0)
        throw std::invalid_argument("[quantized_sdpa] query heads must be a multiple of key/value heads");
    // S = 0 is not caught here: it gives one empty range per head, and the merge then writes zeros
    // to the output.
    if (a.B <= 0 || a.Hq <= 0 || a.L <= 0) return;
    const int64_t nrep = a.Hq / a.Hkv, rows = nrep * a.L;
    // Key ranges of at least 256 positions, enough of them to keep every thread busy.
    const int64_t heads = a.B * a.Hkv;
    // Two tasks per thread, rounded up per head: 8 threads and 4 heads want 4 ranges. With S =
    // 1000 the next line allows 3, and span 334 gives 0-334, 334-668 and 668-1000.
    const int64_t want = std::max<int64_t>(1, (2 * num_threads() + heads - 1) / heads);
    const int64_t chunks = std::max<int64_t>(1, std::min<int64_t>(want, a.S / 256));
    const int64_t span = a.S > 0 ? (a.S + chunks - 1) / chunks : 0;
    // One task's slice holds rows x Dv sums, then the rows' maxima, then the rows' sums of
    // weights. The merge below indexes the same layout by hand, so change both together.
    const int64_t per = rows * (a.Dv + 2);
    std::vector<float> partial(static_cast<size_t>(heads * chunks * per));
    const TaskFn fn = task_fn();
    const int64_t scratch_floats = detail::qsdpa_scratch_floats(rows, a.Dk, a.Dv);
    parallel_for(heads * chunks, 1, [&](int64_t i0, int64_t i1) {
        std::vector<float> scratch(static_cast<size_t>(scratch_floats));
        for (int64_t i = i0; i < i1; ++i) {
            const int64_t head = i / chunks, c = i % chunks;
            QsdpaTask t;
            t.b = head / a.Hkv;
            t.kvh = head % a.Hkv;
            // Rounding span up can push the last ranges past S; the clamp shortens or empties
            // them.
            t.k0 = std::min(a.S, c * span);
            t.k1 = std::min(a.S, (c + 1) * span);
            float* p = partial.data() + i * per;
            t.o = p;
            t.m = p + rows * a.Dv;
            t.l = t.m + rows;
            t.scratch = scratch.data();
            fn(a, t);
        }
    });
    // Merge the ranges of each row and normalise into the output.
    parallel_for(heads, 1, [&](int64_t h0, int64_t h1) {
        std::vector<float> acc(static_cast<size_t>(a.Dv));
        for (int64_t head = h0; head < h1; ++head) {
            const int64_t b = head / a.Hkv, kvh = head % a.Hkv;
            for (int64_t r = 0; r < rows; ++r) {
                float m = -INFINITY;
                // Each range scaled its weights by its own maximum. Relative to the largest one
                // the factors exp(mc - m) are at most 1 and cannot overflow: maxima 2 and 3 give
                // factors 0.368 and 1.
                for (int64_t c = 0; c < chunks; ++c) m = std::max(m, partial[(head * chunks + c) * per + rows * a.Dv + r]);
                std::fill(acc.begin(), acc.end(), 0.0f);
                float l = 0.0f;
                for (int64_t c = 0; c < chunks; ++c) {
                    const float* p = partial.data() + (head * chunks + c) * per;
                    const float mc = p[rows * a.Dv + r];
                    // An empty range, or one whose scores are all -inf, has nothing to add. If all
                    // ranges are like that, m is -inf too and mc - m would be NaN.
                    if (mc == -INFINITY) continue;
                    const float w = std::exp(mc - m);
                    l += w * p[rows * a.Dv + rows + r];
                    for (int64_t d = 0; d < a.Dv; ++d) acc[d] += w * p[r * a.Dv + d];
                }
                // A row that sees no key at all averages nothing: zeros.
                const float inv = l > 0.0f ? 1.0f / l : 0.0f;
                // Rows run over the heads of the group first, then over positions, as load_queries
                // laid them out. With nrep 4 and kvh 3, row 6 is position 1 of query head 14.
                const int64_t pos = r / nrep, qh = kvh * nrep + r % nrep;
                const int64_t off = b * a.os[0] + qh * a.os[1] + pos * a.os[2];
                switch (a.t) {
                    case Elem::bf16: store_row<bf16>(a.out, off, acc.data(), inv, a.Dv); break;
                    case Elem::f16: store_row<f16>(a.out, off, acc.data(), inv, a.Dv); break;
                    default: store_row<float>(a.out, off, acc.data(), inv, a.Dv); break;
                }
            }
        }
    });
}

}  // namespace mx::kernels::fast
