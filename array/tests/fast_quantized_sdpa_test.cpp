// Attention over quantized keys and values against dequantizing them and running the
// float attention: widths, groups, grouped heads, masks, a cache-like strided history,
// every instruction set, and the refusals.
#include <gtest/gtest.h>

#include <string>

#include "kernels/fast/kernels.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace {

using namespace mx;
namespace fk = mx::kernels::fast;

float max_abs_diff(const array& a, const array& b) {
    return max(abs(subtract(astype(a, float32), astype(b, float32)))).item<float>();
}

struct Case {
    int bits, group, Hq, Hkv, L, S, D;
    const char* mask;  // "", "causal", "bool", "add"
    Dtype type;
};

TEST(FastQuantizedSdpa, MatchesDequantizedAttention) {
    const Case cases[] = {
        {8, 64, 8, 2, 1, 600, 64, "", float32},       // grouped heads, several key ranges
        {4, 32, 4, 4, 1, 77, 64, "", float32},        // a history shorter than a block
        {2, 128, 2, 1, 1, 130, 128, "bool", float32},
        {3, 32, 4, 2, 1, 70, 96, "add", float32},
        {5, 64, 2, 2, 3, 90, 64, "causal", float32},  // several queries at the end of the history
        {6, 32, 4, 1, 2, 300, 32, "causal", float32},
        {8, 32, 4, 2, 1, 513, 64, "bool", bfloat16},  // half-precision queries and scales
        {4, 64, 8, 2, 1, 257, 128, "", float16},
    };
    std::vector<std::string> isas;
    for (const char* n : {"avx512", "avx2", "scalar"})
        if (fk::set_isa(n)) isas.push_back(n);
    int seed = 0;
    for (const Case& c : cases) {
        ++seed;
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " group " + std::to_string(c.group) + " mask " + c.mask);
        auto q = astype(random::normal({1, c.Hq, c.L, c.D}, float32, 0, 1, random::key(seed)), c.type);
        // The history lives at the front of a longer buffer, as in a cache.
        auto kf = astype(random::normal({1, c.Hkv, c.S + 40, c.D}, float32, 0, 1, random::key(100 + seed)), c.type);
        auto vf = astype(random::normal({1, c.Hkv, c.S + 40, c.D}, float32, 0, 1, random::key(200 + seed)), c.type);
        auto kq = quantize(kf, c.group, c.bits), vq = quantize(vf, c.group, c.bits);
        auto cut = [&](const array& a) { return slice(a, {0, 0, 0, 0}, {1, c.Hkv, c.S, a.shape(3)}); };
        for (auto* parts : {&kq, &vq})
            for (auto& p : *parts) p = cut(p);
        auto kd = dequantize(kq[0], kq[1], kq[2], c.group, c.bits), vd = dequantize(vq[0], vq[1], vq[2], c.group, c.bits);
        std::string mode = c.mask;
        std::optional<array> mask;
        if (mode == "bool") {
            mask = greater(random::uniform({1, 1, c.L, c.S}, float32, random::key(300 + seed)), array(0.3f));
            mode = "array";
        } else if (mode == "add") {
            mask = astype(random::normal({c.L, c.S}, float32, 0, 1, random::key(400 + seed)), c.type);
            mode = "array";
        }
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
        auto expected = fast::scaled_dot_product_attention(astype(q, float32), astype(kd, float32), astype(vd, float32),
                                                           scale, mode, mask ? std::optional<array>(astype(*mask, mask->dtype() == bool_ ? bool_ : float32)) : std::nullopt);
        eval(expected);
        const float tol = c.type == float32 ? 2e-5f : 2e-2f;
        for (const auto& isa : isas) {
            SCOPED_TRACE(isa);
            ASSERT_TRUE(fk::set_isa(isa.c_str()));
            auto y = fast::quantized_scaled_dot_product_attention(q, kq[0], kq[1], kq[2], vq[0], vq[1], vq[2], scale,
                                                                  mode, mask, c.group, c.bits);
            eval(y);
            EXPECT_EQ(y.dtype(), c.type);
            ASSERT_EQ(y.shape(), (Shape{1, c.Hq, c.L, c.D}));
            EXPECT_LT(max_abs_diff(y, expected), tol);
        }
    }
    fk::set_isa("");
}

TEST(FastQuantizedSdpa, RefusesMismatchedInputs) {
    auto q = zeros({1, 4, 1, 64});
    auto k = quantize(zeros({1, 2, 8, 64}), 64, 4);
    auto call = [&](const array& qq, int group, int bits) {
        return fast::quantized_scaled_dot_product_attention(qq, k[0], k[1], k[2], k[0], k[1], k[2], 1.0f, "", {}, group,
                                                            bits);
    };
    EXPECT_NO_THROW(eval(call(q, 64, 4)));
    EXPECT_THROW(call(q, 64, 8), std::invalid_argument);            // packed width does not match the bits
    EXPECT_THROW(call(q, 64, 7), std::invalid_argument);            // no such width
    EXPECT_THROW(call(zeros({1, 3, 1, 64}), 64, 4), std::invalid_argument);  // heads do not group
    EXPECT_THROW(call(zeros({1, 4, 1, 32}), 64, 4), std::invalid_argument);  // head size differs
}

}  // namespace
