// Fused operations as graph primitives over the kernels of kernels/fast.
#include "mx/fast.h"

#include <cfloat>
#include <cmath>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "kernels/fast/kernels.h"
#include "mx/ops.h"
#include "mx/primitives.h"

namespace mx::fast {
namespace {

namespace fk = mx::kernels::fast;

// Must list exactly the dtypes that elem_of maps. The public functions use it to choose the dtype
// a primitive runs in, so a type added here but not there would pass graph construction and then
// throw during evaluation.
bool has_kernel_type(Dtype t) { return t == float32 || t == float16 || t == bfloat16; }

// Callers reach this with a dtype already filtered through has_kernel_type, so the throw only
// catches a primitive built with some other dtype.
fk::Elem elem_of(Dtype t) {
    if (t == float32) return fk::Elem::f32;
    if (t == float16) return fk::Elem::f16;
    if (t == bfloat16) return fk::Elem::bf16;
    throw std::invalid_argument(std::string("[fast] unsupported dtype ") + dtype_name(t));
}

// Streams the arguments in order, with no separators, into one string. It builds the error
// messages below, which mix text, numbers and shapes.
template <typename... A>
std::string str(const A&... a) {
    std::ostringstream os;
    (os << ... << a);
    return os.str();
}

// Formats a shape for error messages: {2, 3, 4} becomes "(2,3,4)", and the shape of a scalar
// becomes "()".
std::string shape_str(const Shape& s) {
    std::ostringstream os;
    os << "(";
    for (size_t i = 0; i < s.size(); ++i) os << (i ? "," : "") << s[i];
    os << ")";
    return os.str();
}

// Axes 0 .. ndim-2 of a shape (the rows of a last-axis operation).
std::vector<int> leading_axes(const array& a) {
    // Needs at least one dimension, since ndim - 1 is used as a length; the public norm functions
    // reject scalars before a primitive exists. A [2, 3, 4] array gives {0, 1}, and a vector gives
    // an empty list.
    std::vector<int> axes(a.ndim() - 1);
    std::iota(axes.begin(), axes.end(), 0);
    return axes;
}

// ---------------------------------------------------------------- rms_norm / layer_norm

// Row-contiguous x: in[0] itself, else a dense copy kept in `dense`.
const array& dense_rows(const array& in, std::optional<array>& dense) {
    // The size test also turns away arrays whose buffer holds a different number of elements than
    // their shape, so that input and output can share one buffer element for element. The returned
    // reference may point into `dense`, which the caller must therefore keep alive until the
    // kernel has run.
    if (in.flags().row_contiguous && in.data_size() == in.size()) return in;
    dense = ensure_row_contiguous(in);
    return *dense;
}

// The row kernels may write over their input: reuse its buffer when nothing else holds it.
void out_buffer(const array& x, array& out) {
    // Takes x as chosen by dense_rows, so a temporary dense copy is a candidate for reuse as well
    // as the original input. After a donation x and out have the same data pointer.
    if (!try_donate(x, out)) alloc_output(out);
}

// Scales each last-axis row by 1 / sqrt(mean(x^2) + eps), then by the optional weight. Inputs are
// x and, if has_weight_ is set, the weight, both already cast to the output dtype by rms_norm
// below.
class RMSNorm : public UnaryPrimitive {
public:
    RMSNorm(float eps, bool has_weight) : eps_(eps), has_weight_(has_weight) {}

    void eval_cpu(const std::vector<array>& in, array& out) override {
        std::optional<array> dense;
        const array& x = dense_rows(in[0], dense);
        std::optional<array> w;
        // The kernel gets the weight as a bare pointer with no stride, so a strided or broadcast
        // weight has to be made dense first. Holding it in `w` keeps that copy alive through the
        // call.
        if (has_weight_) w = ensure_row_contiguous(in[1]);
        out_buffer(x, out);
        const int64_t n = x.shape(-1);
        // All leading axes collapse into one row count: a [2, 3, 4] input gives n = 4 and rows =
        // 6. An empty last axis gives zero rows instead of a division by zero.
        const int64_t rows = n ? static_cast<int64_t>(x.size()) / n : 0;
        fk::rms_norm(elem_of(out.dtype()), x.data_ptr(), n, w ? w->data_ptr() : nullptr, out.data_ptr(), rows, n,
                     eps_);
    }

    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cot,
                           const std::vector<int>& argnums, const std::vector<array>&) override {
        // The gradient is computed in float32 whatever the input dtype, and each result is cast
        // back to the dtype of its primal. In float16 the squares would overflow early: 256 * 256
        // is already above the largest finite value, 65504.
        const array x = astype(primals[0], float32);
        const array g = astype(cot[0], float32);
        // Without a weight there is no primals[1] to read; a scalar 1 broadcasts and lets the same
        // formulas serve both cases.
        const array w = has_weight_ ? astype(primals[1], float32) : array(1.0f);
        const array n = rsqrt(add(mean(square(x), -1, true), array(eps_)));
        const array gw = multiply(g, w);
        std::vector<array> out;
        for (int a : argnums) {
            if (a == 0) {
                // With y = w * x * n and n = (mean(x^2) + eps)^(-1/2), the gradient is gw * n - x
                // * mean(gw * x) * n^3; the second term comes from x changing the norm of its own
                // row. For x = [1, 7], g = [1, 0], no weight and eps near 0, n is 0.2 and t is
                // 0.5, giving [0.196, -0.028].
                array t = mean(multiply(gw, x), -1, true);
                array dx = subtract(multiply(gw, n), multiply(multiply(x, t), multiply(n, multiply(n, n))));
                out.push_back(astype(dx, primals[0].dtype()));
            } else {
                // One weight vector serves every row, so its gradient is summed over all the
                // leading axes, which leaves the weight's own 1-D shape.
                array dw = sum(multiply(g, multiply(x, n)), leading_axes(x), false);
                out.push_back(astype(dw, primals[1].dtype()));
            }
        }
        return out;
    }

    // Parameters are compared exactly. has_weight_ has to take part because it decides how many
    // inputs eval_cpu and vjp read.
    bool is_equivalent(const Primitive& other) const override {
        auto* o = dynamic_cast<const RMSNorm*>(&other);
        return o && o->eps_ == eps_ && o->has_weight_ == has_weight_;
    }
    const char* name() const override { return "RMSNorm"; }

private:
    float eps_;
    // Must agree with the inputs the node was built with: it alone decides whether input 1 is
    // read.
    bool has_weight_;
};

// Centres each last-axis row on its mean, divides by sqrt(variance + eps), then applies the
// optional weight and bias. The two flags describe which optional inputs follow x, in the order
// weight, bias.
class LayerNorm : public UnaryPrimitive {
public:
    LayerNorm(float eps, bool has_weight, bool has_bias) : eps_(eps), has_weight_(has_weight), has_bias_(has_bias) {}

    void eval_cpu(const std::vector<array>& in, array& out) override {
        std::optional<array> dense;
        const array& x = dense_rows(in[0], dense);
        // Optional inputs are packed without gaps, so the bias is input 2 when there is a weight
        // and input 1 when there is not. layer_norm must push them in this same order.
        size_t i = 1;
        std::optional<array> w, b;
        if (has_weight_) w = ensure_row_contiguous(in[i++]);
        if (has_bias_) b = ensure_row_contiguous(in[i++]);
        out_buffer(x, out);
        const int64_t n = x.shape(-1);
        const int64_t rows = n ? static_cast<int64_t>(x.size()) / n : 0;
        fk::layer_norm(elem_of(out.dtype()), x.data_ptr(), n, w ? w->data_ptr() : nullptr, b ? b->data_ptr() : nullptr,
                       out.data_ptr(), rows, n, eps_);
    }

    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cot,
                           const std::vector<int>& argnums, const std::vector<array>&) override {
        const array x = astype(primals[0], float32);
        const array g = astype(cot[0], float32);
        const array w = has_weight_ ? astype(primals[1], float32) : array(1.0f);
        const array mu = mean(x, -1, true);
        const array xc = subtract(x, mu);
        // This is the population variance (divided by the row length, not by length - 1), taken
        // from the centred values that the gradient terms use again.
        const array var = mean(square(xc), -1, true);
        const array n = rsqrt(add(var, array(eps_)));
        std::vector<array> out;
        for (int a : argnums) {
            if (a == 0) {
                // The gradient is (wg - mean(wg)) * n - xc * mean(wg * xc) * n^3: the first term
                // accounts for the mean, the second for the variance. For x = [1, 3], g = [1, 0],
                // no weight and eps near 0, both terms are [0.5, -0.5] and cancel, as they should,
                // since a centred and scaled pair stays at -1 and 1.
                array wg = multiply(w, g);
                array t2 = multiply(subtract(wg, mean(wg, -1, true)), n);
                array t1 = multiply(multiply(xc, mean(multiply(wg, xc), -1, true)), multiply(n, multiply(n, n)));
                out.push_back(astype(subtract(t2, t1), primals[0].dtype()));
            } else if (a == 1 && has_weight_) {
                out.push_back(astype(sum(multiply(g, multiply(xc, n)), leading_axes(x), false), primals[1].dtype()));
            } else {
                // Reached for the bias alone, at index 2 after a weight or index 1 without one,
                // hence primals[a] rather than a fixed index. The bias is simply added to each
                // row, so its gradient is the cotangent summed over the rows.
                out.push_back(astype(sum(g, leading_axes(x), false), primals[a].dtype()));
            }
        }
        return out;
    }

    bool is_equivalent(const Primitive& other) const override {
        auto* o = dynamic_cast<const LayerNorm*>(&other);
        return o && o->eps_ == eps_ && o->has_weight_ == has_weight_ && o->has_bias_ == has_bias_;
    }
    const char* name() const override { return "LayerNorm"; }

private:
    float eps_;
    bool has_weight_, has_bias_;
};

// Call only once x is known to have a last axis. The rank test comes first so that size() can then
// be read as the length of the vector.
void check_norm_param(const char* op, const char* what, const array& p, const array& x) {
    if (p.ndim() != 1)
        throw std::invalid_argument(str("[", op, "] ", what, " must have 1 dimension but has ", p.ndim(), " dimensions."));
    if (static_cast<int64_t>(p.size()) != x.shape(-1))
        throw std::invalid_argument(str("[", op, "] ", what,
                                        " must have the same size as the last dimension of x but has ", p.size(),
                                        " elements."));
}

// ---------------------------------------------------------------- rope

class RoPE : public UnaryPrimitive {
public:
    // `forward` picks the direction of the rotation. The public rope always builds with true; vjp
    // builds the same node with the flag flipped.
    RoPE(int dims, bool traditional, float base, float scale, bool forward, bool has_freqs)
        : dims_(dims), traditional_(traditional), base_(base), scale_(scale), forward_(forward), has_freqs_(has_freqs) {}

    void eval_cpu(const std::vector<array>& in, array& out) override {
        std::optional<array> dense;
        // A copy is made only if the strides cannot be expressed as the kernel's four axes. A
        // transposed input often still can, because the batch, head and position strides are
        // passed separately.
        if (!viewable(in[0])) dense = ensure_row_contiguous(in[0]);
        const array& x = dense ? *dense : in[0];
        const Shape& sh = x.shape();
        const int nd = static_cast<int>(sh.size());
        fk::RopeArgs a;
        a.t = elem_of(x.dtype());
        a.B = sh[0];
        a.T = sh[nd - 2];
        a.D = sh[nd - 1];
        a.H = 1;
        // Every axis between the batch and the last two counts as heads. A [2, 3, 4, 5, 8] input
        // gives B = 2, H = 12, T = 5, D = 8, and a 3-D input has no such axis, so H stays 1.
        for (int i = 1; i < nd - 2; ++i) a.H *= sh[i];
        a.xs[0] = x.strides(0);
        a.xs[1] = 0;
        // The last assignment wins, so the merged head axis steps by the stride of its innermost
        // axis longer than 1. A dense [2, 3, 4, 5, 8] input gives 40. If all middle axes have
        // length 1 the stride stays 0, which is harmless because H is then 1.
        for (int i = 1; i < nd - 2; ++i)
            if (sh[i] > 1) a.xs[1] = x.strides(i);
        a.xs[2] = x.strides(nd - 2);

        // The output is written with the dense strides set just below, so x may be overwritten in
        // place only if its own layout is row-contiguous; otherwise elements would be written over
        // others not yet read.
        if (!(x.flags().row_contiguous && try_donate(x, out))) alloc_output(out);
        a.os[0] = a.H * a.T * a.D;
        a.os[1] = a.T * a.D;
        a.os[2] = a.D;
        a.x = x.data_ptr();
        a.out = out.data_ptr();

        const array& off = in[1];
        // The offset array may be strided, so its values are gathered into a plain vector. A
        // scalar has no strides and uses 0, which is enough for its single element. The arguments
        // keep a raw pointer to this vector, so it must stay in scope until the kernel returns.
        std::vector<int32_t> offsets(off.size());
        const int32_t* op = off.data<int32_t>();
        const int64_t ostride = off.ndim() ? off.strides(0) : 0;
        for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = op[static_cast<int64_t>(i) * ostride];
        a.offsets = offsets.data();
        a.n_offsets = static_cast<int64_t>(offsets.size());

        // Declared outside the branch for the same lifetime reason: a.freqs points into it when
        // fk::rope runs.
        std::vector<float> freqs;
        if (has_freqs_) {
            const array& f = in[2];
            const float* fp = f.data<float>();
            freqs.resize(f.size());
            for (size_t i = 0; i < freqs.size(); ++i) freqs[i] = fp[static_cast<int64_t>(i) * f.strides(0)];
            a.freqs = freqs.data();
        }
        a.dims = dims_;
        a.traditional = traditional_;
        a.forward = forward_;
        a.base = base_;
        a.scale = scale_;
        fk::rope(a);
    }

    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cot,
                           const std::vector<int>& argnums, const std::vector<array>&) override {
        // Only x can be differentiated; the result is therefore a single gradient, matching
        // argnums of just 0.
        for (int a : argnums)
            if (a != 0) throw std::invalid_argument("[RoPE::vjp] vjp for offset or frequencies not supported");
        std::vector<array> inputs{cot[0], primals[1]};
        if (has_freqs_) inputs.push_back(primals[2]);
        // A rotation is orthogonal, so multiplying by its transpose is the same as rotating back
        // by the same angles. The gradient is thus this primitive applied to the cotangent with
        // the direction reversed and the same offsets and frequencies, and it can itself be
        // differentiated in the same way.
        auto back = std::make_shared<RoPE>(dims_, traditional_, base_, scale_, !forward_, has_freqs_);
        return {array(cot[0].shape(), cot[0].dtype(), back, std::move(inputs))};
    }

    bool is_equivalent(const Primitive& other) const override {
        auto* o = dynamic_cast<const RoPE*>(&other);
        // forward_ has to be compared too, otherwise a rotation and its gradient would count as
        // the same operation.
        return o && o->dims_ == dims_ && o->traditional_ == traditional_ && o->base_ == base_ &&
               o->scale_ == scale_ && o->forward_ == forward_ && o->has_freqs_ == has_freqs_;
    }
    const char* name() const override { return "RoPE"; }

private:
    // The kernel reads x as [B, H, T, D] with D contiguous and the middle axes merged.
    static bool viewable(const array& x) {
        const Shape& sh = x.shape();
        const int nd = static_cast<int>(sh.size());
        // A last axis of length 1 is never stepped along, so its stride does not matter.
        if (sh[nd - 1] > 1 && x.strides(nd - 1) != 1) return false;
        int64_t expect = -1;
        // Walks the middle axes from the inside out, each stride having to equal the inner stride
        // times the inner length. With strides 160 and 40 for lengths 3 and 4, 40 * 4 = 160 and
        // the axes merge into 12 heads. Axes of length 1 are skipped because their stride is never
        // used, and -1 marks that no axis has been seen yet.
        for (int i = nd - 3; i >= 1; --i) {
            if (sh[i] == 1) continue;
            if (expect >= 0 && x.strides(i) != expect) return false;
            expect = x.strides(i) * sh[i];
        }
        return true;
    }

    int dims_;
    bool traditional_;
    float base_, scale_;
    bool forward_, has_freqs_;
};

// ---------------------------------------------------------------- attention

// Explicit attention with ops (float32), as used for gradients: returns the probabilities
// P [B, Hkv, nrep, L, S] and the grouped views of q, k, v.
struct Explicit {
    // Shapes are q5 [B, Hkv, nrep, L, D], k5 [B, Hkv, 1, S, D] and v5 [B, Hkv, 1, S, Dv]. The axis
    // of length 1 lets matmul broadcast one key/value head over the nrep query heads that share
    // it.
    array q5, k5, v5, p;
    std::optional<array> keep;  // positions that take part (boolean and causal masks)
};

// Expects inputs that passed the checks in scaled_dot_product_attention: Hq divisible by Hkv, a
// mask already broadcast to [B, Hq, L, S], and never a causal flag together with a mask, since the
// mask would be ignored.
Explicit explicit_attention(const array& q, const array& k, const array& v, float scale, bool causal,
                            const std::optional<array>& mask, const std::optional<array>& sinks) {
    const int B = q.shape(0), Hq = q.shape(1), L = q.shape(2), D = q.shape(3);
    const int Hkv = k.shape(1), S = k.shape(2);
    // Consecutive query heads share a key/value head: with Hq = 8 and Hkv = 2, nrep is 4 and heads
    // 0 to 3 use key head 0.
    const int nrep = Hq / Hkv;
    array q5 = reshape(astype(q, float32), {B, Hkv, nrep, L, D});
    array k5 = expand_dims(astype(k, float32), 2);
    array v5 = expand_dims(astype(v, float32), 2);
    array scores = multiply(matmul(q5, swapaxes(k5, -1, -2)), array(scale));
    std::optional<array> keep;
    if (causal) {
        // Queries are aligned with the end of the keys, as when earlier keys come from a cache.
        // With L = 2 and S = 5 the queries sit at positions 3 and 4, so the first sees keys 0 to 3
        // and the second sees all five.
        array qi = expand_dims(arange(S - L, S, int32), 1);
        array kj = expand_dims(arange(0, S, int32), 0);
        keep = greater_equal(qi, kj);
    } else if (mask) {
        array m = reshape(*mask, {B, Hkv, nrep, L, S});
        if (m.dtype() == bool_)
            keep = m;
        else
            scores = add(scores, astype(m, float32));
    }
    // Dropped positions get the lowest finite float32, so their softmax weight vanishes beside any
    // ordinary score.
    if (keep) scores = where(*keep, scores, array(-FLT_MAX));
    if (sinks) {
        // Each head's sink score becomes an extra key column in front of the S real ones. It is
        // added after masking, so a mask never removes it.
        array sk = broadcast_to(reshape(astype(*sinks, float32), {1, Hkv, nrep, 1, 1}), {B, Hkv, nrep, L, 1});
        array p = softmax(concatenate({sk, scores}, -1), -1, true);
        // Cuts the sink column off again after the softmax. The sink takes its share of the
        // probability but has no value vector, so with sinks the rows of p sum to less than 1.
        return Explicit{q5, k5, v5, slice(p, {0, 0, 0, 0, 1}, {B, Hkv, nrep, L, S + 1}), keep};
    }
    return Explicit{q5, k5, v5, softmax(scores, -1, true), keep};
}

// Attention over [B, H, length, D] inputs, where several query heads may share one key/value head.
// Evaluation goes to the fused kernel, while gradients are rebuilt from ordinary graph operations
// through explicit_attention. Inputs are q, k, v, then the mask and the sinks if present.
class ScaledDotProductAttention : public UnaryPrimitive {
public:
    ScaledDotProductAttention(float scale, bool causal, bool has_mask, bool has_sinks)
        : scale_(scale), causal_(causal), has_mask_(has_mask), has_sinks_(has_sinks) {}

    void eval_cpu(const std::vector<array>& in, array& out) override {
        // The kernel takes strides for the first three axes only, so just the last one has to be
        // contiguous. Heads split off by a transpose are read as they lie, without a copy.
        auto last_contiguous = [](const array& a) {
            return (a.shape(-1) <= 1 || a.strides(-1) == 1) ? a : ensure_row_contiguous(a);
        };
        const array q = last_contiguous(in[0]);
        const array k = last_contiguous(in[1]);
        const array v = last_contiguous(in[2]);
        fk::SdpaArgs a;
        a.t = elem_of(out.dtype());
        a.B = q.shape(0), a.Hq = q.shape(1), a.L = q.shape(2), a.Dk = q.shape(3);
        a.Hkv = k.shape(1), a.S = k.shape(2), a.Dv = v.shape(3);
        for (int i = 0; i < 3; ++i) {
            a.qs[i] = q.strides(i);
            a.ks[i] = k.strides(i);
            a.vs[i] = v.strides(i);
        }
        a.q = q.data_ptr(), a.k = k.data_ptr(), a.v = v.data_ptr();
        a.scale = scale_;
        a.causal = causal_;
        // Mask and sinks are found by position, so this order must match the order in which
        // scaled_dot_product_attention pushes them, and vjp walks it the same way.
        size_t next = 3;
        if (has_mask_) {
            const array& mask = in[next++];
            a.mask_kind = mask.dtype() == bool_ ? fk::MaskKind::boolean : fk::MaskKind::additive;
            a.mask = mask.data_ptr();
            // All four mask strides are passed on, so a broadcast mask, with stride 0 along its
            // repeated axes, is read without being expanded.
            for (int i = 0; i < 4; ++i) a.ms[i] = mask.strides(i);
        }
        std::optional<array> sinks;
        if (has_sinks_) {
            sinks = ensure_row_contiguous(in[next++]);
            a.sinks = sinks->data_ptr();
        }
        // The output is stored position-major ([B, L, Hq, Dv] in memory), so the usual
        // transpose to [B, L, Hq * Dv] that follows costs nothing.
        const Strides st{a.L * a.Hq * a.Dv, a.Dv, a.Hq * a.Dv, 1};
        out.set_data(allocator::malloc(out.nbytes()), out.size(), st, layout_flags(out.shape(), st, out.size()));
        a.out = out.data_ptr();
        a.os[0] = st[0], a.os[1] = st[1], a.os[2] = st[2];
        fk::sdpa(a);
    }

    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cot,
                           const std::vector<int>& argnums, const std::vector<array>&) override {
        // Checked before any graph is built. Indices 0 to 2 are q, k and v; anything from 3 on is
        // a mask or sinks.
        for (int a : argnums)
            if (a >= 3)
                throw std::invalid_argument(
                    "[scaled_dot_product_attention] Does not support VJP with respect to mask or attention sinks.");
        const array& q = primals[0];
        const array& k = primals[1];
        const array& v = primals[2];
        std::optional<array> mask, sinks;
        size_t next = 3;
        if (has_mask_) mask = primals[next++];
        if (has_sinks_) sinks = primals[next++];
        Explicit e = explicit_attention(q, k, v, scale_, causal_, mask, sinks);
        const int B = q.shape(0), Hq = q.shape(1), L = q.shape(2), Dv = v.shape(3);
        const int Hkv = k.shape(1), nrep = Hq / Hkv;
        array g5 = reshape(astype(cot[0], float32), {B, Hkv, nrep, L, Dv});
        // Gradient with respect to the probabilities: the output is p times v, so this is g times
        // v transposed, shape [B, Hkv, nrep, L, S].
        array dp = matmul(g5, swapaxes(e.v5, -1, -2));
        // The softmax gradient, p * (dp - sum(p * dp)), without forming a Jacobian. It stays
        // correct with sinks although p lacks their column: a sink contributes nothing to the
        // output, so its dp is 0 and adds nothing to the sum.
        array ds = multiply(e.p, subtract(dp, sum(multiply(e.p, dp), -1, true)));
        // A dropped score was replaced by a constant, so no gradient may flow back to it, even
        // where its probability is not exactly zero.
        if (e.keep) ds = where(*e.keep, ds, array(0.0f));
        std::vector<array> out;
        for (int a : argnums) {
            if (a == 0) {
                // Scores are scale * q * k transposed, so the scale appears again in the gradients
                // of q and k but not in that of v. The reshape folds the group axes back into Hq
                // heads.
                array dq = multiply(matmul(ds, e.k5), array(scale_));
                out.push_back(astype(reshape(dq, q.shape()), q.dtype()));
            } else if (a == 1) {
                // Each key head served nrep query heads, so their contributions are summed over
                // axis 2, giving back [B, Hkv, S, D]. The value gradient below does the same.
                array dk = multiply(sum(matmul(swapaxes(ds, -1, -2), e.q5), 2, false), array(scale_));
                out.push_back(astype(dk, k.dtype()));
            } else {
                array dv = sum(matmul(swapaxes(e.p, -1, -2), g5), 2, false);
                out.push_back(astype(dv, v.dtype()));
            }
        }
        return out;
    }

    bool is_equivalent(const Primitive& other) const override {
        auto* o = dynamic_cast<const ScaledDotProductAttention*>(&other);
        return o && o->scale_ == scale_ && o->causal_ == causal_ && o->has_mask_ == has_mask_ &&
               o->has_sinks_ == has_sinks_;
    }
    const char* name() const override { return "ScaledDotProductAttention"; }

private:
    float scale_;
    bool causal_, has_mask_, has_sinks_;
};

}  // namespace

array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice s) {
    if (x.ndim() == 0)
        throw std::invalid_argument(
            "[rms_norm] Input must have at least 1 dimension but got input with 0 dimensions.");
    if (weight) check_norm_param("rms_norm", "weight", *weight, x);
    // An integer x is accepted when the weight's dtype promotes the pair to a floating type;
    // without a weight x itself must be floating.
    const Dtype out_type = weight ? promote_types(x.dtype(), weight->dtype()) : x.dtype();
    if (!issubdtype(out_type, floating))
        throw std::invalid_argument(str("[rms_norm] Received unsupported type ", dtype_name(out_type), "."));
    // Floating types without a kernel are computed in float32, and the result is cast back to the
    // promoted type at the end.
    const Dtype kt = has_kernel_type(out_type) ? out_type : float32;
    std::vector<array> inputs{astype(x, kt, s)};
    if (weight) inputs.push_back(astype(*weight, kt, s));
    array out(x.shape(), kt, std::make_shared<RMSNorm>(eps, weight.has_value()), std::move(inputs));
    return kt == out_type ? out : astype(out, out_type, s);
}

array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps,
                 StreamOrDevice s) {
    if (x.ndim() == 0)
        throw std::invalid_argument(
            "[layer_norm] Input must have at least 1 dimension but got input with 0 dimensions.");
    if (weight) check_norm_param("layer_norm", "weight", *weight, x);
    if (bias) check_norm_param("layer_norm", "bias", *bias, x);
    Dtype out_type = x.dtype();
    if (weight) out_type = promote_types(out_type, weight->dtype());
    // The bias dtype takes part in promotion only alongside a weight; with a bias alone the result
    // keeps the dtype of x and the bias is cast to match.
    if (weight && bias) out_type = promote_types(out_type, bias->dtype());
    if (!issubdtype(out_type, floating))
        throw std::invalid_argument(str("[layer_norm] Received unsupported type ", dtype_name(out_type), "."));
    const Dtype kt = has_kernel_type(out_type) ? out_type : float32;
    std::vector<array> inputs{astype(x, kt, s)};
    if (weight) inputs.push_back(astype(*weight, kt, s));
    if (bias) inputs.push_back(astype(*bias, kt, s));
    array out(x.shape(), kt, std::make_shared<LayerNorm>(eps, weight.has_value(), bias.has_value()),
              std::move(inputs));
    return kt == out_type ? out : astype(out, out_type, s);
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs, StreamOrDevice s) {
    if (x.ndim() < 3)
        throw std::invalid_argument(
            str("[rope] Input must have at least 3 dimensions but got input with ", x.ndim(), " dimensions."));
    if (!issubdtype(x.dtype(), floating))
        throw std::invalid_argument(str("[rope] Input must be a floating type but got ", dtype_name(x.dtype()), "."));
    if (offset.ndim() > 1)
        throw std::invalid_argument(
            str("[rope] offset must have at most one dimension but has shape ", shape_str(offset.shape()), "."));
    // One offset serves the whole batch, or each batch entry has its own. A vector of length 1 is
    // treated like a scalar for any batch size.
    if (offset.size() != 1 && static_cast<int64_t>(offset.size()) != x.shape(0))
        throw std::invalid_argument(str("[rope] offset must be a scalar or vector with ", x.shape(0),
                                        " elements but has shape ", shape_str(offset.shape()), "."));
    if (!issubdtype(offset.dtype(), integer))
        throw std::invalid_argument(
            str("[rope] offset must be an integer but got type ", dtype_name(offset.dtype()), "."));
    if (dims <= 0) throw std::invalid_argument(str("[rope] dims must be positive but got ", dims, "."));
    // Features are rotated in pairs, so dims must be even; it is also why freqs needs dims / 2
    // entries, 4 for dims = 8.
    if (dims % 2 != 0) throw std::invalid_argument(str("[rope] dims must be even but got ", dims, "."));
    if (dims > x.shape(-1))
        throw std::invalid_argument(str("[rope] dims must not exceed the input's last dimension (", x.shape(-1),
                                        ") but got ", dims, "."));
    // Together these two checks require exactly one source of frequencies.
    if (freqs && base) throw std::invalid_argument("[rope] Only one of base or freqs can have a value.");
    if (!freqs && !base) throw std::invalid_argument("[rope] Neither base nor freqs has a value.");
    if (freqs && (freqs->ndim() != 1 || freqs->shape(0) != dims / 2))
        throw std::invalid_argument(str("[rope] freqs must be one dimensional with size ", dims / 2,
                                        " but got shape ", shape_str(freqs->shape()), "."));
    const Dtype kt = has_kernel_type(x.dtype()) ? x.dtype() : float32;
    std::vector<array> inputs{astype(x, kt, s), astype(offset, int32, s)};
    if (freqs) inputs.push_back(astype(*freqs, float32, s));
    array out(x.shape(), kt,
              std::make_shared<RoPE>(dims, traditional, base.value_or(1.0f), scale, true, freqs.has_value()),
              std::move(inputs));
    return kt == x.dtype() ? out : astype(out, x.dtype(), s);
}

array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs, StreamOrDevice s) {
    return rope(x, dims, traditional, base, scale, array(offset, int32), freqs, s);
}

array scaled_dot_product_attention(const array& queries, const array& keys, const array& values, const float scale,
                                   const std::string& mask_mode, std::optional<array> mask_arr,
                                   const std::optional<array>& sinks, StreamOrDevice s) {
    for (const array* t : {&queries, &keys, &values})
        if (t->ndim() != 4)
            throw std::invalid_argument(str("[scaled_dot_product_attention] input with shape ", shape_str(t->shape()),
                                            " expected to be rank 4"));
    if (mask_mode != "" && mask_mode != "causal" && mask_mode != "array")
        throw std::invalid_argument(str("[scaled_dot_product_attention] Invalid mask_mode ", mask_mode,
                                        ". mask_mode must be 'causal', 'array' or ''."));
    // Once these checks pass, the causal flag and the presence of mask_arr alone decide the
    // masking.
    const bool causal = mask_mode == "causal";
    if (causal && mask_arr)
        throw std::invalid_argument(
            "[scaled_dot_product_attention] Invalid mask_arr for mask_mode 'causal'. No array mask should be passed.");
    if (mask_mode == "array" && !mask_arr)
        throw std::invalid_argument("[scaled_dot_product_attention] mask_mode 'array' needs a mask array.");
    if (mask_arr && mask_arr->ndim() > 4)
        throw std::invalid_argument(str("[scaled_dot_product_attention] the mask with shape ",
                                        shape_str(mask_arr->shape()), " expected to have at most rank 4."));
    const int B = queries.shape(0);
    for (const array* t : {&keys, &values})
        if (t->shape(0) != B)
            throw std::invalid_argument(
                str("[scaled_dot_product_attention] mismatching batch dimension for input with shape ",
                    shape_str(t->shape()), "."));
    // Queries and keys must agree because they are multiplied together. The last dimension of the
    // values is free and sets that of the output.
    if (queries.shape(-1) != keys.shape(-1))
        throw std::invalid_argument(str(
            "[scaled_dot_product_attention] query, keys expected to have matching last dimension; found query shape ",
            shape_str(queries.shape()), " for keys shape ", shape_str(keys.shape()), "."));
    const int hq = queries.shape(1), hkv = keys.shape(1);
    if (values.shape(1) != hkv)
        throw std::invalid_argument(str(
            "[scaled_dot_product_attention] keys, values expected to have matching n_kv_heads; found keys with n_heads ",
            hkv, " for values with n_heads ", values.shape(1), "."));
    if (keys.shape(2) != values.shape(2))
        throw std::invalid_argument(str("[scaled_dot_product_attention] keys and values must have the same length; "
                                        "found ",
                                        keys.shape(2), " and ", values.shape(2), "."));
    // Zero is tested first, since the remainder by hkv would otherwise divide by zero.
    if (hkv == 0 || hq % hkv != 0)
        throw std::invalid_argument(
            str("[scaled_dot_product_attention] n_heads must be a multiple of n_kv_heads, found n_heads ", hq,
                " for n_kv_heads ", hkv, "."));
    const Dtype final_type = promote_types(promote_types(queries.dtype(), keys.dtype()), values.dtype());
    if (!issubdtype(final_type, floating))
        throw std::invalid_argument(
            str("[scaled_dot_product_attention] Received unsupported type ", dtype_name(final_type), "."));
    const Dtype kt = has_kernel_type(final_type) ? final_type : float32;

    std::vector<array> inputs{astype(queries, kt, s), astype(keys, kt, s), astype(values, kt, s)};
    if (mask_arr) {
        array m = *mask_arr;
        // A boolean mask keeps its dtype, which is how eval_cpu later tells it from an additive
        // one. An additive mask must not be wider than the result: a float32 mask with float16
        // inputs is rejected, while a float16 mask with float32 inputs is cast up.
        if (m.dtype() != bool_) {
            if (promote_types(m.dtype(), final_type) != final_type)
                throw std::invalid_argument(str(
                    "[scaled_dot_product_attention] Mask type must promote to output type ", dtype_name(final_type),
                    "."));
            m = astype(m, kt, s);
        }
        // Broadcasting to the full [B, Hq, L, S] lets callers pass a smaller mask such as [L, S],
        // and gives the primitive the four axes it relies on.
        Shape ms{B, hq, queries.shape(2), keys.shape(2)};
        inputs.push_back(broadcast_to(m, ms, s));
    }
    if (sinks) {
        if (promote_types(sinks->dtype(), final_type) != final_type)
            throw std::invalid_argument(str("[scaled_dot_product_attention] Type of sinks must promote to output type ",
                                            dtype_name(final_type), "."));
        // One sink score per query head, not per key/value head.
        if (sinks->ndim() != 1 || sinks->shape(0) != hq)
            throw std::invalid_argument(str("[scaled_dot_product_attention] Received invalid shape for sinks ",
                                            shape_str(sinks->shape()), "."));
        inputs.push_back(astype(*sinks, kt, s));
    }
    Shape out_shape{B, hq, queries.shape(2), values.shape(3)};
    array out(std::move(out_shape), kt,
              std::make_shared<ScaledDotProductAttention>(scale, causal, mask_arr.has_value(), sinks.has_value()),
              std::move(inputs));
    return kt == final_type ? out : astype(out, final_type, s);
}

}  // namespace mx::fast
