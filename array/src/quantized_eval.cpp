// CPU evaluation of the quantization primitives and their gradients.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "mx/ops.h"
#include "mx/parallel.h"
#include "mx/quantized.h"
#include "kernels/simd.h"
#include "prims.h"
#include "quantized_prims.h"

namespace mx {

namespace q = kernels::quant;

const char* quant_mode_name(q::Mode m) {
    switch (m) {
        case q::Mode::Affine: return "affine";
        case q::Mode::Mxfp4: return "mxfp4";
        case q::Mode::Mxfp8: return "mxfp8";
        case q::Mode::Nvfp4: return "nvfp4";
    }
    return "affine";
}

namespace {

bool same_format(const q::Format& a, const q::Format& b) {
    return a.mode == b.mode && a.bits == b.bits && a.group == b.group;
}

q::FType ftype(Dtype t) {
    if (t == float16) return q::FType::F16;
    if (t == bfloat16) return q::FType::BF16;
    if (t == float32) return q::FType::F32;
    throw std::invalid_argument(std::string("[quantized] Unsupported float type ") + dtype_name(t) + ".");
}

uint8_t* bytes(const array& a) { return static_cast<uint8_t*>(a.data_ptr()); }

// True when each matrix of the last two axes is dense in C order (batch strides free).
bool dense_matrices(const array& a) {
    int64_t rows = a.shape(-2), cols = a.shape(-1);
    return (cols <= 1 || a.strides(-1) == 1) && (rows <= 1 || a.strides(-2) == cols);
}

array dense_matrix_view(const array& a) { return dense_matrices(a) ? a : ensure_row_contiguous(a); }

// Element offset of matrix b (flat over the leading axes) of a.
int64_t matrix_offset(const array& a, int64_t b) {
    Shape batch(a.shape().begin(), a.shape().end() - 2);
    Strides st(a.strides().begin(), a.strides().end() - 2);
    return batch.empty() ? 0 : elem_to_loc(b, batch, st);
}

q::QMatrix qmatrix(const q::Format& f, bool transpose, const array& w, const array& scales, const array* biases,
                   int64_t N, int64_t K) {
    q::QMatrix m;
    m.w = w.data<uint32_t>();
    m.scales = scales.data_ptr();
    m.biases = biases ? biases->data_ptr() : nullptr;
    m.stype = f.mode == q::Mode::Affine ? ftype(scales.dtype()) : q::FType::F32;
    m.fmt = f;
    m.N = N;
    m.K = K;
    m.transpose = transpose;
    return m;
}

void zero_fill(array& out) { std::memset(out.data_ptr(), 0, out.nbytes()); }

// Flattens x's leading axes, scatter-adds the rows `g` (one [rows, cols] block per index)
// into a zero array of x's shape at `idx`.
array scatter_blocks(const array& g, const array& idx, const Shape& x_shape, Dtype t) {
    int64_t rows = x_shape[x_shape.size() - 2], cols = x_shape.back();
    int64_t B = 1;
    for (size_t i = 0; i + 2 < x_shape.size(); ++i) B *= x_shape[i];
    int count = static_cast<int>(idx.size());
    int block = static_cast<int>(rows * cols);
    auto vals = reshape(astype(g, t), {count, block});
    auto ix = reshape(idx, {count, 1});
    auto acc = scatter_add_axis(zeros({static_cast<int>(B), block}, t), ix, vals, 0);
    return reshape(acc, x_shape);
}

}  // namespace

void check_gather_indices(const array& idx, int64_t limit, const char* tag, const char* what) {
    const uint32_t* p = idx.data<uint32_t>();
    for (size_t i = 0; i < idx.size(); ++i)
        if (static_cast<int64_t>(p[i]) >= limit)
            throw std::invalid_argument(std::string("[") + tag + "] " + what + " " + std::to_string(p[i]) +
                                        " is out of range for " + std::to_string(limit) + " matrices.");
}

// ---------------------------------------------------------------- quantize / dequantize

void Quantize::eval_cpu(const std::vector<array>& in, std::vector<array>& out) {
    array w = ensure_row_contiguous(in[0]);
    for (auto& o : out) alloc_output(o);
    const int64_t K = w.shape(-1);
    if (w.size() == 0 || K == 0) return;
    const int64_t rows = static_cast<int64_t>(w.size()) / K;
    const int64_t words = q::packed_words(f_, K), G = K / f_.group;
    const q::FType t = ftype(w.dtype());
    const int64_t es = static_cast<int64_t>(w.itemsize()), ss = static_cast<int64_t>(out[1].itemsize());
    const uint8_t* src = bytes(w);
    auto* wq = out[0].data<uint32_t>();
    uint8_t* sc = bytes(out[1]);
    uint8_t* bi = out.size() > 2 ? bytes(out[2]) : nullptr;
    parallel_for(rows, std::max<int64_t>(1, 32768 / K), [&](int64_t a, int64_t b) {
        q::quantize(src + a * K * es, t, b - a, K, f_, wq + a * words, sc + a * G * ss, bi ? bi + a * G * ss : nullptr);
    });
}

bool Quantize::is_equivalent(const Primitive& o) const {
    auto* p = dynamic_cast<const Quantize*>(&o);
    return p && same_format(p->f_, f_);
}

void Dequantize::eval_cpu(const std::vector<array>& in, array& out) {
    array w = ensure_row_contiguous(in[0]);
    array sc = ensure_row_contiguous(in[1]);
    array bi = in.size() > 2 ? ensure_row_contiguous(in[2]) : sc;
    alloc_output(out);
    const int64_t cols = out.shape(-1);
    if (out.size() == 0 || cols == 0) return;
    const int64_t rows = static_cast<int64_t>(out.size()) / cols;
    const int64_t words = q::packed_words(f_, cols), G = cols / f_.group;
    const int64_t ss = static_cast<int64_t>(sc.itemsize()), os = static_cast<int64_t>(out.itemsize());
    const q::FType st = f_.mode == q::Mode::Affine ? ftype(sc.dtype()) : q::FType::F32;
    const q::FType ot = ftype(out.dtype());
    const bool affine = in.size() > 2;
    parallel_for(rows, std::max<int64_t>(1, 32768 / cols), [&](int64_t a, int64_t b) {
        q::dequantize(w.data<uint32_t>() + a * words, bytes(sc) + a * G * ss, affine ? bytes(bi) + a * G * ss : nullptr,
                      st, b - a, cols, f_, bytes(out) + a * cols * os, ot);
    });
}

bool Dequantize::is_equivalent(const Primitive& o) const {
    auto* p = dynamic_cast<const Dequantize*>(&o);
    return p && same_format(p->f_, f_);
}

// ---------------------------------------------------------------- quantized_matmul

void QuantizedMatmul::eval_cpu(const std::vector<array>& in, array& out) {
    alloc_output(out);
    if (out.size() == 0) return;
    const bool affine = f_.mode == q::Mode::Affine;
    const int64_t K = in[0].shape(-1), N = out.shape(-1);
    if (K == 0) return zero_fill(out);
    const q::FType xt = ftype(out.dtype());
    const int64_t es = static_cast<int64_t>(out.itemsize());
    if (in[1].ndim() == 2) {
        array x = ensure_row_contiguous(in[0]);
        array w = ensure_row_contiguous(in[1]), sc = ensure_row_contiguous(in[2]);
        array bi = affine ? ensure_row_contiguous(in[3]) : sc;
        const int64_t M = static_cast<int64_t>(x.size()) / K;
        q::qmm(x.data_ptr(), xt, M, qmatrix(f_, transpose_, w, sc, affine ? &bi : nullptr, N, K), out.data_ptr());
        return;
    }
    // One product per matrix of the (broadcast) batch; views with stride-0 batch axes are
    // read in place.
    array x = dense_matrix_view(in[0]);
    array w = dense_matrix_view(in[1]), sc = dense_matrix_view(in[2]);
    array bi = affine ? dense_matrix_view(in[3]) : sc;
    const int64_t M = x.shape(-2);
    const int64_t B = static_cast<int64_t>(out.size()) / (M * N);
    const int64_t ss = static_cast<int64_t>(sc.itemsize());
    auto one = [&](int64_t b) {
        q::QMatrix m = qmatrix(f_, transpose_, w, sc, affine ? &bi : nullptr, N, K);
        m.w += matrix_offset(w, b);
        m.scales = bytes(sc) + matrix_offset(sc, b) * ss;
        if (affine) m.biases = bytes(bi) + matrix_offset(bi, b) * ss;
        q::qmm(bytes(x) + matrix_offset(x, b) * es, xt, M, m, bytes(out) + b * M * N * es);
    };
    // Small matrices: the batch over the pool; large ones: each product over the pool.
    if (B >= num_threads() || M * N * K < (int64_t(1) << 22)) {
        parallel_for(B, 1, [&](int64_t a, int64_t e) {
            for (int64_t b = a; b < e; ++b) one(b);
        });
    } else {
        for (int64_t b = 0; b < B; ++b) one(b);
    }
}

namespace detail {
void eval_quantized_matmuls(const QuantizedMatmul& p, const std::vector<const std::vector<array>*>& inputs,
                            const std::vector<array*>& outputs) {
    auto& prim = const_cast<QuantizedMatmul&>(p);
    const array& x0 = (*inputs[0])[0];
    const int64_t K = x0.shape(-1);
    bool together = K > 0 && inputs.size() > 1;
    for (size_t i = 0; together && i < inputs.size(); ++i)
        together = outputs[i]->size() > 0 && outputs[i]->dtype() == outputs[0]->dtype() && (*inputs[i])[1].ndim() == 2;
    if (!together) {
        for (size_t i = 0; i < inputs.size(); ++i) prim.eval_cpu(*inputs[i], *outputs[i]);
        return;
    }
    const bool affine = p.f_.mode == q::Mode::Affine;
    array x = ensure_row_contiguous(x0);
    const int64_t M = static_cast<int64_t>(x.size()) / K;
    std::vector<array> keep;  // contiguous copies live until the products are done
    std::vector<q::QMatrix> ms;
    std::vector<void*> outs;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& in = *inputs[i];
        array w = ensure_row_contiguous(in[1]), sc = ensure_row_contiguous(in[2]);
        array bi = affine ? ensure_row_contiguous(in[3]) : sc;
        alloc_output(*outputs[i]);
        ms.push_back(qmatrix(p.f_, p.transpose_, w, sc, affine ? &bi : nullptr, outputs[i]->shape(-1), K));
        outs.push_back(outputs[i]->data_ptr());
        keep.insert(keep.end(), {w, sc, bi});
    }
    q::qmm_multi(x.data_ptr(), ftype(outputs[0]->dtype()), M, ms.data(), outs.data(), static_cast<int>(ms.size()));
}

namespace {
std::atomic<uint64_t> g_merged{0};
}  // namespace

uint64_t merged_product_evaluations() { return g_merged.load(std::memory_order_relaxed); }

bool eval_quantized_matmul_rows(const QuantizedMatmul& p,
                                const std::vector<std::vector<const std::vector<array>*>>& inputs,
                                const std::vector<std::vector<array*>>& outputs) {
    const size_t rows = inputs.size();
    if (rows < 2 || outputs.size() != rows || inputs[0].empty()) return false;
    const size_t count = inputs[0].size();
    const bool affine = p.f_.mode == q::Mode::Affine;
    const size_t nw = affine ? 4 : 3;
    if (!p.transpose_) return false;
    const array& x00 = (*inputs[0][0])[0];
    const int64_t K = x00.shape(-1);
    const Dtype t = x00.dtype();
    if (K <= 0 || (t != float32 && t != bfloat16 && t != float16)) return false;
    std::vector<q::QMatrix> ms(count);
    for (size_t i = 0; i < count; ++i) {
        const auto& in = *inputs[0][i];
        if (in.size() < nw || in[1].ndim() != 2) return false;
        for (size_t j = 1; j < nw; ++j)
            if (!in[j].is_available() || !in[j].flags().row_contiguous) return false;
        ms[i] = qmatrix(p.f_, true, in[1], in[2], affine ? &in[3] : nullptr, in[1].shape(0), K);
    }
    for (size_t r = 0; r < rows; ++r) {
        if (inputs[r].size() != count || outputs[r].size() != count) return false;
        for (size_t i = 0; i < count; ++i) {
            const auto& in = *inputs[r][i];
            const array& x = in[0];
            if (in.size() < nw || x.dtype() != t || x.shape(-1) != K || static_cast<int64_t>(x.size()) != K ||
                !x.is_available() || outputs[r][i]->dtype() != t ||
                static_cast<int64_t>(outputs[r][i]->size()) != ms[i].N)
                return false;
            if (x.desc().get() != (*inputs[r][0])[0].desc().get()) return false;  // one input per row
            for (size_t j = 1; j < nw; ++j)
                if (in[j].data_ptr() != (*inputs[0][i])[j].data_ptr()) return false;
        }
    }
    std::vector<array> xs;
    std::vector<const void*> xp;
    std::vector<void*> outs;
    xs.reserve(rows);
    for (size_t r = 0; r < rows; ++r) {
        xs.push_back(ensure_row_contiguous((*inputs[r][0])[0]));
        xp.push_back(xs.back().data_ptr());
        for (size_t i = 0; i < count; ++i) {
            alloc_output(*outputs[r][i]);
            outs.push_back(outputs[r][i]->data_ptr());
        }
    }
    q::qmm_rows(xp.data(), ftype(t), static_cast<int>(rows), ms.data(), static_cast<int>(count), outs.data());
    g_merged.fetch_add(1, std::memory_order_relaxed);
    return true;
}

namespace {

// Applies Binary's float loop (fn over a and b) to n values of type t, as Binary evaluates
// dense operands: halves widened to float, the result rounded back.
void binary_values(simd::BinaryF32 fn, Dtype t, const void* a, const void* b, void* out, int64_t n) {
    if (t == float32) {
        fn(static_cast<const float*>(a), static_cast<const float*>(b), static_cast<float*>(out), n);
        return;
    }
    const auto& tb = simd::table();
    const bool bf = t == bfloat16;
    constexpr int64_t kChunk = 1024;
    float fa[kChunk], fb[kChunk], fo[kChunk];
    const auto* pa = static_cast<const uint16_t*>(a);
    const auto* pb = static_cast<const uint16_t*>(b);
    auto* po = static_cast<uint16_t*>(out);
    for (int64_t i = 0; i < n; i += kChunk) {
        const int64_t m = std::min(kChunk, n - i);
        (bf ? tb.bf16_to_f32 : tb.f16_to_f32)(pa + i, fa, m);
        (bf ? tb.bf16_to_f32 : tb.f16_to_f32)(pb + i, fb, m);
        fn(fa, fb, fo, m);
        (bf ? tb.f32_to_bf16 : tb.f32_to_f16)(fo, po + i, m);
    }
}

// out[m, c] = op(other[m, c], product[m, c]) (operands swapped with product_first), or
// op(product0[m, c], product1[m, c]) for a pair, over [M, N] row-major arrays of type t.
struct BinaryEpilogue : q::Epilogue {
    simd::BinaryF32 fn = nullptr;
    Dtype t = float32;
    int64_t M = 1, N = 0;
    const uint8_t* other = nullptr;
    bool product_first = false;
    uint8_t* out = nullptr;
    void one(int, int64_t c0, int64_t c1, const void* vals, int64_t ld) const override {
        const int64_t es = t.size();
        for (int64_t m = 0; m < M; ++m) {
            const uint8_t* v = static_cast<const uint8_t*>(vals) + m * ld * es;
            const uint8_t* o = other + (m * N + c0) * es;
            binary_values(fn, t, product_first ? v : o, product_first ? o : v, out + (m * N + c0) * es, c1 - c0);
        }
    }
    void pair(int64_t c0, int64_t c1, const void* v0, const void* v1, int64_t ld) const override {
        const int64_t es = t.size();
        for (int64_t m = 0; m < M; ++m)
            binary_values(fn, t, static_cast<const uint8_t*>(v0) + m * ld * es, static_cast<const uint8_t*>(v1) + m * ld * es,
                          out + (m * N + c0) * es, c1 - c0);
    }
};

// The QMatrix of a 2-D product's inputs when they can be read in place.
bool product_matrix(const QuantizedMatmul& p, const std::vector<array>& in, q::QMatrix& m) {
    const bool affine = p.f_.mode == q::Mode::Affine;
    if (!p.transpose_ || in.size() < (affine ? 4u : 3u) || in[1].ndim() != 2) return false;
    for (size_t j = 1; j < (affine ? 4u : 3u); ++j)
        if (!in[j].is_available() || !in[j].flags().row_contiguous) return false;
    const int64_t K = in[0].shape(-1);
    if (K <= 0) return false;
    m = qmatrix(p.f_, true, in[1], in[2], affine ? &in[3] : nullptr, in[1].shape(0), K);
    return true;
}

std::atomic<uint64_t> g_fused{0};

}  // namespace

uint64_t fused_product_evaluations() { return g_fused.load(std::memory_order_relaxed); }

bool eval_quantized_matmul_binary(const QuantizedMatmul& p, const std::vector<array>& first,
                                  const std::vector<array>* second, const array* other, bool product_first, BinaryOp op,
                                  array& out) {
    q::QMatrix ms[2];
    if (!product_matrix(p, first, ms[0]) || (second && !product_matrix(p, *second, ms[1]))) return false;
    const array& x0 = first[0];
    const int64_t K = x0.shape(-1), N = out.shape(-1);
    if (out.size() == 0 || N != ms[0].N || (second && N != ms[1].N) || x0.dtype() != out.dtype()) return false;
    if (other && (other->dtype() != out.dtype() || other->shape() != out.shape() || !other->flags().row_contiguous))
        return false;
    simd::BinaryF32 fn = simd::binary_f32(op);
    if (!fn || (out.dtype() != float32 && out.dtype() != bfloat16 && out.dtype() != float16)) return false;
    array x = ensure_row_contiguous(x0);
    const int64_t M = static_cast<int64_t>(x.size()) / K;
    if (M * N != static_cast<int64_t>(out.size())) return false;
    if (!q::qmm_epilogue_takes(ftype(out.dtype()), M, ms, second ? 2 : 1, second != nullptr)) return false;
    if (!(other && other->dtype() == out.dtype() && try_donate(*other, out))) alloc_output(out);
    BinaryEpilogue ep;
    ep.fn = fn;
    ep.t = out.dtype();
    ep.N = N;
    ep.M = M;
    ep.other = other ? static_cast<const uint8_t*>(other->data_ptr()) : nullptr;
    ep.product_first = product_first;
    ep.out = static_cast<uint8_t*>(out.data_ptr());
    q::qmm_epilogue(x.data_ptr(), ftype(out.dtype()), M, ms, second ? 2 : 1, second != nullptr, ep);
    g_fused.fetch_add(1, std::memory_order_relaxed);
    return true;
}

namespace {
struct WarmTask {
    int count;
    q::QMatrix ms[4];
};
static_assert(sizeof(WarmTask) <= kIdleTaskBytes);

constexpr int64_t kWarmBytes = int64_t(384) << 10;  // per worker: well inside its L2

bool run_warm(const void* arg, int worker, int threads, int64_t& progress) {
    const auto* t = static_cast<const WarmTask*>(arg);
    return q::warm_columns(t->ms, t->count, worker, threads, kWarmBytes, progress);
}
}  // namespace

namespace {
struct HalfWarmTask {
    const void* w;
    int64_t N, row_bytes;
};

bool run_half_warm(const void* arg, int worker, int threads, int64_t& progress) {
    const auto* t = static_cast<const HalfWarmTask*>(arg);
    return q::warm_half_rows(t->w, t->N, t->row_bytes, worker, threads, kWarmBytes, progress);
}
}  // namespace

void warm_half_matmul(const array& w) {
    if (num_threads() < 2 || w.ndim() != 2 || !w.is_available() || !w.flags().row_contiguous) return;
    HalfWarmTask t{w.data_ptr(), w.shape(0), int64_t(w.shape(1)) * int64_t(w.itemsize())};
    post_idle(run_half_warm, &t, sizeof(t));
}

void warm_quantized_matmuls(const QuantizedMatmul& p, const std::vector<const std::vector<array>*>& inputs) {
    if (!p.transpose_ || inputs.empty() || inputs.size() > 4 || num_threads() < 2) return;
    const array& x = (*inputs[0])[0];
    const int64_t K = x.shape(-1);
    if (K <= 0 || static_cast<int64_t>(x.size()) / K > 8) return;  // prefill products are compute-bound
    WarmTask t{};
    t.count = static_cast<int>(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i)
        if (!product_matrix(p, *inputs[i], t.ms[i])) return;
    post_idle(run_warm, &t, offsetof(WarmTask, ms) + inputs.size() * sizeof(q::QMatrix));  // the matrices in use
}
}  // namespace detail

std::vector<array> QuantizedMatmul::vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                                        const std::vector<int>& argnums, const std::vector<array>&) {
    std::vector<array> r;
    const bool affine = f_.mode == q::Mode::Affine;
    for (int a : argnums) {
        if (a != 0)
            throw std::invalid_argument("[QuantizedMatmul] The gradient is only defined with respect to the input x.");
        std::optional<array> bi;
        if (affine) bi = primals[3];
        r.push_back(quantized_matmul(cotangents[0], primals[1], primals[2], bi, !transpose_, f_.group, f_.bits,
                                     quant_mode_name(f_.mode)));
    }
    return r;
}

bool QuantizedMatmul::is_equivalent(const Primitive& o) const {
    auto* p = dynamic_cast<const QuantizedMatmul*>(&o);
    return p && same_format(p->f_, f_) && p->transpose_ == transpose_;
}

// ---------------------------------------------------------------- gather_qmm

void GatherQMM::eval_cpu(const std::vector<array>& in, array& out) {
    const bool affine = f_.mode == q::Mode::Affine;
    const size_t ni = affine ? 4 : 3;
    array x = ensure_row_contiguous(in[0]);
    array w = ensure_row_contiguous(in[1]), sc = ensure_row_contiguous(in[2]);
    array bi = affine ? ensure_row_contiguous(in[3]) : sc;
    array lhs = ensure_row_contiguous(in[ni]), rhs = ensure_row_contiguous(in[ni + 1]);
    const int64_t M = x.shape(-2), K = x.shape(-1), N = out.shape(-1);
    const int64_t nx = M * K == 0 ? 0 : static_cast<int64_t>(x.size()) / (M * K);
    const int64_t wmat = int64_t(w.shape(-2)) * w.shape(-1);
    const int64_t nw = wmat == 0 ? 0 : static_cast<int64_t>(w.size()) / wmat;
    check_gather_indices(lhs, nx, "gather_qmm", "lhs index");
    check_gather_indices(rhs, nw, "gather_qmm", "rhs index");
    alloc_output(out);
    if (out.size() == 0) return;
    if (K == 0) return zero_fill(out);
    q::QMatrix m = qmatrix(f_, transpose_, w, sc, affine ? &bi : nullptr, N, K);
    const int64_t s_stride = int64_t(sc.shape(-2)) * sc.shape(-1);
    // consecutive equal rhs indices always form one stacked product, whatever the hint
    q::gather_qmm(x.data_ptr(), ftype(out.dtype()), M, lhs.data<uint32_t>(), rhs.data<uint32_t>(),
                  static_cast<int64_t>(lhs.size()), m, wmat, s_stride, true, out.data_ptr());
}

std::vector<array> GatherQMM::vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                                  const std::vector<int>& argnums, const std::vector<array>&) {
    const bool affine = f_.mode == q::Mode::Affine;
    const size_t ni = affine ? 4 : 3;
    std::vector<array> r;
    for (int a : argnums) {
        if (a != 0)
            throw std::invalid_argument("[GatherQMM] The gradient is only defined with respect to the input x.");
        std::optional<array> bi;
        if (affine) bi = primals[3];
        // per index: the cotangent times the transposed matrix, summed into its x block
        auto g = gather_qmm(cotangents[0], primals[1], primals[2], bi, std::nullopt, primals[ni + 1], !transpose_,
                            f_.group, f_.bits, quant_mode_name(f_.mode));
        r.push_back(scatter_blocks(g, primals[ni], primals[0].shape(), primals[0].dtype()));
    }
    return r;
}

bool GatherQMM::is_equivalent(const Primitive& o) const {
    auto* p = dynamic_cast<const GatherQMM*>(&o);
    return p && same_format(p->f_, f_) && p->transpose_ == transpose_ && p->sorted_ == sorted_;
}

// ---------------------------------------------------------------- gather_mm (gradients)

std::vector<array> GatherMM::vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                                 const std::vector<int>& argnums, const std::vector<array>&) {
    const array &a = primals[0], &b = primals[1], &li = primals[2], &ri = primals[3];
    const array& c = cotangents[0];
    std::vector<array> r;
    for (int n : argnums) {
        if (n == 0) {
            auto g = gather_mm(c, swapaxes(b, -1, -2), std::nullopt, ri);
            r.push_back(scatter_blocks(g, li, a.shape(), a.dtype()));
        } else if (n == 1) {
            auto g = gather_mm(swapaxes(a, -1, -2), c, li, std::nullopt);
            r.push_back(scatter_blocks(g, ri, b.shape(), b.dtype()));
        } else {
            throw std::invalid_argument("[GatherMM] Cannot calculate the gradient with respect to the indices.");
        }
    }
    return r;
}

bool GatherMM::is_equivalent(const Primitive& o) const {
    auto* p = dynamic_cast<const GatherMM*>(&o);
    return p && p->sorted_ == sorted_;
}

}  // namespace mx
