// Attention over affine-quantized keys and values as a graph primitive.
#include <sstream>
#include <stdexcept>

#include "kernels/fast/quantized_sdpa.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/primitives.h"

namespace mx::fast {
namespace {

namespace fk = mx::kernels::fast;

fk::Elem elem_for(Dtype t) {
    if (t == float32) return fk::Elem::f32;
    if (t == float16) return fk::Elem::f16;
    return fk::Elem::bf16;
}

std::string shape_text(const Shape& s) {
    std::ostringstream os;
    os << "(";
    for (size_t i = 0; i < s.size(); ++i) os << (i ? "," : "") << s[i];
    os << ")";
    return os.str();
}

class QuantizedScaledDotProductAttention : public UnaryPrimitive {
public:
    QuantizedScaledDotProductAttention(float scale, bool causal, bool has_mask, int group_size, int bits)
        : scale_(scale), causal_(causal), has_mask_(has_mask), group_size_(group_size), bits_(bits) {}

    void eval_cpu(const std::vector<array>& in, array& out) override {
        auto last_contiguous = [](const array& a) {
            return (a.shape(-1) <= 1 || a.strides(-1) == 1) ? a : ensure_row_contiguous(a);
        };
        std::vector<array> x;
        for (size_t i = 0; i < 7; ++i) x.push_back(last_contiguous(in[i]));
        fk::QuantizedSdpaArgs a;
        a.t = elem_for(out.dtype());
        a.st = elem_for(x[2].dtype());
        a.B = x[0].shape(0), a.Hq = x[0].shape(1), a.L = x[0].shape(2), a.Dk = x[0].shape(3);
        a.Hkv = x[1].shape(1), a.S = x[1].shape(2), a.Dv = x[4].shape(3) * 32 / bits_;
        a.group_size = group_size_, a.bits = bits_;
        a.q = x[0].data_ptr();
        a.kw = static_cast<const uint32_t*>(x[1].data_ptr());
        a.kscales = x[2].data_ptr(), a.kbiases = x[3].data_ptr();
        a.vw = static_cast<const uint32_t*>(x[4].data_ptr());
        a.vscales = x[5].data_ptr(), a.vbiases = x[6].data_ptr();
        for (int i = 0; i < 3; ++i) {
            a.qs[i] = x[0].strides(i);
            a.kws[i] = x[1].strides(i), a.kss[i] = x[2].strides(i), a.kbs[i] = x[3].strides(i);
            a.vws[i] = x[4].strides(i), a.vss[i] = x[5].strides(i), a.vbs[i] = x[6].strides(i);
        }
        a.scale = scale_;
        a.causal = causal_;
        if (has_mask_) {
            const array& mask = in[7];
            a.mask_kind = mask.dtype() == bool_ ? fk::MaskKind::boolean : fk::MaskKind::additive;
            a.mask = mask.data_ptr();
            for (int i = 0; i < 4; ++i) a.ms[i] = mask.strides(i);
        }
        alloc_output(out);
        a.out = out.data_ptr();
        a.os[0] = out.strides(0), a.os[1] = out.strides(1), a.os[2] = out.strides(2);
        fk::quantized_sdpa(a);
    }

    bool is_equivalent(const Primitive& other) const override {
        auto* o = dynamic_cast<const QuantizedScaledDotProductAttention*>(&other);
        return o && o->scale_ == scale_ && o->causal_ == causal_ && o->has_mask_ == has_mask_ &&
               o->group_size_ == group_size_ && o->bits_ == bits_;
    }
    const char* name() const override { return "QuantizedScaledDotProductAttention"; }

private:
    float scale_;
    bool causal_, has_mask_;
    int group_size_, bits_;
};

}  // namespace

array quantized_scaled_dot_product_attention(const array& queries, const array& keys, const array& key_scales,
                                             const array& key_biases, const array& values, const array& value_scales,
                                             const array& value_biases, const float scale,
                                             const std::string& mask_mode, std::optional<array> mask_arr,
                                             int group_size, int bits, StreamOrDevice s) {
    const char* op = "[quantized_scaled_dot_product_attention] ";
    for (const array* t : {&queries, &keys, &key_scales, &key_biases, &values, &value_scales, &value_biases})
        if (t->ndim() != 4)
            throw std::invalid_argument(std::string(op) + "input with shape " + shape_text(t->shape()) +
                                        " expected to be rank 4");
    if (mask_mode != "" && mask_mode != "causal" && mask_mode != "array")
        throw std::invalid_argument(std::string(op) + "invalid mask_mode " + mask_mode);
    const bool causal = mask_mode == "causal";
    if (causal && mask_arr) throw std::invalid_argument(std::string(op) + "no mask array goes with mask_mode 'causal'");
    if (mask_mode == "array" && !mask_arr) throw std::invalid_argument(std::string(op) + "mask_mode 'array' needs a mask array");
    if (mask_arr && mask_arr->ndim() > 4)
        throw std::invalid_argument(std::string(op) + "the mask has more than 4 axes");
    const bool bits_ok = bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
    if (!bits_ok || (group_size != 32 && group_size != 64 && group_size != 128))
        throw std::invalid_argument(std::string(op) + "unsupported bits " + std::to_string(bits) + " or group size " +
                                    std::to_string(group_size));
    if (keys.dtype() != uint32 || values.dtype() != uint32)
        throw std::invalid_argument(std::string(op) + "packed keys and values must be uint32");
    const int B = queries.shape(0), Hq = queries.shape(1), L = queries.shape(2), Dk = queries.shape(3);
    const int Hkv = keys.shape(1), S = keys.shape(2);
    if (Hkv == 0 || Hq % Hkv != 0)
        throw std::invalid_argument(std::string(op) + "query heads must be a multiple of key/value heads");
    if (Dk % group_size != 0 || static_cast<int64_t>(keys.shape(3)) * 32 != static_cast<int64_t>(Dk) * bits)
        throw std::invalid_argument(std::string(op) + "keys of shape " + shape_text(keys.shape()) +
                                    " do not hold queries of size " + std::to_string(Dk) + " at " +
                                    std::to_string(bits) + " bits");
    const int Dv = static_cast<int>(static_cast<int64_t>(values.shape(3)) * 32 / bits);
    if (static_cast<int64_t>(Dv) * bits != static_cast<int64_t>(values.shape(3)) * 32 || Dv % group_size != 0)
        throw std::invalid_argument(std::string(op) + "values of shape " + shape_text(values.shape()) +
                                    " do not fit groups of " + std::to_string(group_size));
    const Shape kg{B, Hkv, S, Dk / group_size}, vg{B, Hkv, S, Dv / group_size};
    for (const array* t : {&keys, &values})
        if (t->shape(0) != B || t->shape(1) != Hkv || t->shape(2) != S)
            throw std::invalid_argument(std::string(op) + "keys and values must share batch, heads and length");
    if (key_scales.shape() != kg || key_biases.shape() != kg || value_scales.shape() != vg ||
        value_biases.shape() != vg)
        throw std::invalid_argument(std::string(op) + "scales and biases must hold one entry per group");
    if (!issubdtype(queries.dtype(), floating) || !issubdtype(key_scales.dtype(), floating))
        throw std::invalid_argument(std::string(op) + "queries and scales must be floating point");
    const Dtype qt = queries.dtype() == float16 || queries.dtype() == bfloat16 ? queries.dtype() : float32;
    const Dtype st = key_scales.dtype() == float16 || key_scales.dtype() == bfloat16 ? key_scales.dtype() : float32;
    std::vector<array> inputs{astype(queries, qt, s),       keys, astype(key_scales, st, s), astype(key_biases, st, s),
                              values, astype(value_scales, st, s), astype(value_biases, st, s)};
    if (mask_arr) {
        array m = mask_arr->dtype() == bool_ ? *mask_arr : astype(*mask_arr, qt, s);
        inputs.push_back(broadcast_to(m, {B, Hq, L, S}, s));
    }
    array out(Shape{B, Hq, L, Dv}, qt,
              std::make_shared<QuantizedScaledDotProductAttention>(scale, causal, mask_arr.has_value(), group_size, bits),
              std::move(inputs));
    return qt == queries.dtype() ? out : astype(out, queries.dtype(), s);
}

}  // namespace mx::fast
