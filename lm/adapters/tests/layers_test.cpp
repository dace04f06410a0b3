/*
 * Checks the four adapter layer kinds on small random layers, without a model or files. The
 * parameterized fixture builds a plain or quantized base, wraps it through from() and keeps the
 * full-precision weight, so that outputs can be compared with a separately written formula. The
 * same fixture covers fusing, freezing and reverting. Two further tests cover tensor shapes,
 * wrapping twice and the quantized formats.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "lm/adapters/lora_layers.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace lm {
namespace {

using mx::array;

// kIn is a multiple of the group sizes used below (16, 32 and 64), so a weight row splits into
// whole groups.
constexpr int kIn = 64, kOut = 32, kRank = 4;
constexpr float kScale = 2.5f;

float maxAbsDiff(const array& a, const array& b) {
  // Both sides go to float32, so layers with different dtypes can be compared.
  auto d = mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))));
  mx::eval(d);
  return d.item<float>();
}

std::vector<std::string> flatKeys(const mx::nn::ModuleParameters& p) {
  std::vector<std::string> keys;
  for (auto& [k, v] : mx::nn::flatten(p)) keys.push_back(k);
  // Sorted, so that two key lists compare equal whatever order flatten gives.
  std::sort(keys.begin(), keys.end());
  return keys;
}

struct Kind {
  const char* name;
  bool quantized;
  bool dora;
};

// plain is the unquantized layer, base the one that gets wrapped and layer the adapter under test.
// For the unquantized kinds base and plain are the same object.
class AdapterLayers : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    mx::random::seed(7);
    plain = std::make_shared<mx::nn::Linear>(kIn, kOut, true);
    // A random bias makes a bias that was wrongly rescaled or dropped show up in the outputs.
    plain->bias = mx::random::normal({kOut}, mx::float32);
    if (GetParam().quantized) {
      auto q = std::make_shared<mx::nn::QuantizedLinear>(*plain, 32, 8, "affine");
      base = q;
      // The reference works on the weights the quantized layer really holds.
      weight = mx::dequantize(q->weight, q->scales, q->biases, 32, 8, "affine");
    } else {
      base = plain;
      weight = plain->weight;
    }
    // base is passed as a Linear, so from() has to find out at run time that it is quantized.
    layer = GetParam().dora ? DoRALinear::from(*base, kRank, kScale) : LoRALinear::from(*base, kRank, kScale);
    x = mx::random::normal({2, 3, kIn}, mx::float32);
  }

  // Random adapter tensors in place of the fresh ones (zero B would hide the term).
  void randomizeAdapter() {
    // Only the tensors named here change; lora_a keeps the random start from the constructor. m
    // lies between 0.5 and 1.5, so it stays clear of zero.
    mx::nn::ModuleParameters p;
    p["lora_b"] = mx::nn::NestedItem<array>(mx::random::normal({kRank, kOut}, mx::float32));
    if (GetParam().dora)
      p["m"] = mx::nn::NestedItem<array>(mx::add(mx::random::uniform({kOut}), array(0.5f)));
    layer->update(p, mx::nn::VerifyUpdate::no_unused_keys | mx::nn::VerifyUpdate::shape_mismatch);
  }

  // Looks the tensor up by its registered name, which also works where only the Linear base is
  // known. An unknown name throws and fails the test.
  array param(const std::string& key) {
    for (auto& [k, a] : mx::nn::flatten(layer->parameters()))
      if (k == key) return a;
    throw std::runtime_error("no parameter " + key);
  }

  std::shared_ptr<mx::nn::Linear> plain, base, layer;
  array weight = array(0.0f), x = array(0.0f);
};

// y = x W^T + b + s (x A) B for LoRA; for DoRA the output before the bias is rescaled
// per row to m / |W + s B^T A^T|.
array reference(const array& x, const array& w, const array& bias, const array& a, const array& b, float s,
                const std::optional<array>& m) {
  // Uses none of the layer code, so a mistake in doraForward is not repeated here.
  array low = mx::multiply(array(s), mx::matmul(mx::matmul(x, a), b));
  array y = mx::add(mx::matmul(x, mx::transpose(w)), low);
  if (m) {
    array adapted = mx::add(w, mx::multiply(array(s), mx::matmul(mx::transpose(b), mx::transpose(a))));
    array norms = mx::sqrt(mx::sum(mx::square(adapted), 1));
    y = mx::multiply(y, mx::divide(*m, norms));
  }
  return mx::add(y, bias);
}

TEST_P(AdapterLayers, ForwardMatchesThePlainFormula) {
  // Fresh: B is zero (and DoRA's magnitude is the base row norm), so the base output.
  EXPECT_LT(maxAbsDiff((*layer)(x), (*base)(x)), 1e-4f);

  randomizeAdapter();
  std::optional<array> m;
  if (GetParam().dora) m = param("m");
  auto expected = reference(x, weight, *plain->bias, param("lora_a"), param("lora_b"), kScale, m);
  // The limit grows with the largest expected output and has a fixed part for small ones: a
  // largest value of 10 allows 0.03 + 0.002 = 0.032.
  EXPECT_LT(maxAbsDiff((*layer)(x), expected), 3e-3f * maxAbsDiff(expected, mx::zeros_like(expected)) + 2e-3f);
}

TEST_P(AdapterLayers, FusedEqualsUnfused) {
  randomizeAdapter();
  // layer is held as a Linear, so reaching fused() needs a cast sideways to LoRALayer; the
  // reference form throws if it fails.
  auto fused = dynamic_cast<LoRALayer&>(*layer).fused();
  EXPECT_EQ(dynamic_cast<LoRALayer*>(fused.get()), nullptr);
  // The fused layer must be quantized exactly when the base was.
  EXPECT_EQ(dynamic_cast<mx::nn::QuantizedLinear*>(fused.get()) != nullptr, GetParam().quantized);
  auto unfused = (*layer)(x);
  // Requantizing the adapted weight costs a little precision: compare against the spread.
  auto spread = maxAbsDiff(unfused, mx::zeros_like(unfused));
  // For quantized kinds the limit is 5% of the largest output, so 20 allows a difference of 1.
  EXPECT_LT(maxAbsDiff((*fused)(x), unfused), GetParam().quantized ? 0.05f * spread : 1e-3f);
}

TEST_P(AdapterLayers, OnlyAdapterTensorsStayTrainable) {
  std::vector<std::string> adapterKeys = {"lora_a", "lora_b"};
  if (GetParam().dora) adapterKeys.push_back("m");
  std::sort(adapterKeys.begin(), adapterKeys.end());
  EXPECT_EQ(flatKeys(layer->trainable_parameters()), adapterKeys);

  // Naming the adapter tensors explicitly does not freeze them.
  layer->unfreeze();
  layer->freeze(true, std::vector<std::string>{"lora_a", "weight"});
  auto keys = flatKeys(layer->trainable_parameters());
  EXPECT_TRUE(std::count(keys.begin(), keys.end(), "lora_a"));
  EXPECT_FALSE(std::count(keys.begin(), keys.end(), "weight"));

  // Reverting gives the wrapped tensors back, without the adapter.
  auto reverted = dynamic_cast<LoRALayer&>(*layer).reverted();
  EXPECT_EQ(dynamic_cast<LoRALayer*>(reverted.get()), nullptr);
  EXPECT_EQ(flatKeys(reverted->parameters()), flatKeys(base->parameters()));
  // Exactly zero, since the reverted layer is built from the same tensors with no arithmetic on
  // them.
  EXPECT_EQ(maxAbsDiff((*reverted)(x), (*base)(x)), 0.0f);
}

// The two flags are quantized, then dora. The names become the test suffixes.
INSTANTIATE_TEST_SUITE_P(Kinds, AdapterLayers,
                         ::testing::Values(Kind{"lora", false, false}, Kind{"qlora", true, false},
                                           Kind{"dora", false, true}, Kind{"qdora", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AdapterLayerShapes, QuantizedBasesKeepTheirModeAndLogicalWidth) {
  mx::random::seed(3);
  mx::nn::Linear plain(kIn, kOut, false);
  auto q = std::make_shared<mx::nn::QuantizedLinear>(plain, 32, 4, "mxfp4");
  auto lora = LoRALinear::from(*q, kRank, 1.0f);
  auto ql = std::dynamic_pointer_cast<QLoRALinear>(lora);
  ASSERT_TRUE(ql);
  // The widths must be the logical ones: 64 values of 4 bits fill only 8 words of 32 bits, so the
  // packed weight has 8 columns, not 64.
  EXPECT_EQ(ql->loraA.shape(), (mx::Shape{kIn, kRank}));
  EXPECT_EQ(ql->loraB.shape(), (mx::Shape{kRank, kOut}));

  auto dora = DoRALinear::from(*q, kRank, 1.0f);
  ASSERT_TRUE(std::dynamic_pointer_cast<QDoRALinear>(dora));
  auto reverted = std::dynamic_pointer_cast<mx::nn::QuantizedLinear>(dynamic_cast<LoRALayer&>(*dora).reverted());
  ASSERT_TRUE(reverted);
  EXPECT_EQ(reverted->mode(), "mxfp4");
  // Equal ids mean the very same array, not one quantized a second time.
  EXPECT_EQ(reverted->weight.id(), q->weight.id());

  // Wrapping an adapter again builds a fresh one over its weight and bias.
  auto twice = LoRALinear::from(*lora, kRank, 1.0f);
  ASSERT_TRUE(std::dynamic_pointer_cast<QLoRALinear>(twice));
  auto x = mx::random::normal({1, kIn}, mx::float32);
  // The new wrapper has a zero B, so it must give the output of the original quantized layer.
  EXPECT_LT(maxAbsDiff((*twice)(x), (*q)(x)), 1e-5f);
}

TEST(AdapterLayerShapes, FusingIntoAQuantizedLayerKeepsItsFormat) {
  struct Format {
    const char* mode;
    int groupSize, bits;
  };
  // Group size and bits differ between the formats, so a fused layer that fell back on fixed
  // settings would fail one of the checks below.
  for (const Format& f : {Format{"affine", 64, 4}, Format{"mxfp4", 32, 4}, Format{"mxfp8", 32, 8},
                          Format{"nvfp4", 16, 4}}) {
    for (bool dora : {false, true}) {
      SCOPED_TRACE(std::string(f.mode) + (dora ? " dora" : " lora"));
      mx::random::seed(11);
      mx::nn::Linear plain(kIn, kOut, true);
      mx::nn::QuantizedLinear q(plain, f.groupSize, f.bits, f.mode);
      auto layer = dora ? DoRALinear::from(q, kRank, 0.5f) : LoRALinear::from(q, kRank, 0.5f);
      mx::nn::ModuleParameters p;
      // B is kept small, so the adapter only nudges the weight. For DoRA m is left alone and still
      // holds the base row norms.
      p["lora_b"] = mx::nn::NestedItem<array>(mx::multiply(mx::random::normal({kRank, kOut}), array(0.05f)));
      layer->update(p, mx::nn::VerifyUpdate::no_unused_keys | mx::nn::VerifyUpdate::shape_mismatch);
      auto fused = std::dynamic_pointer_cast<mx::nn::QuantizedLinear>(dynamic_cast<LoRALayer&>(*layer).fused());
      ASSERT_TRUE(fused);
      EXPECT_EQ(fused->mode(), f.mode);
      EXPECT_EQ(fused->group_size(), f.groupSize);
      EXPECT_EQ(fused->bits(), f.bits);
      // biases are the quantization offsets, present only for affine; bias on the next line is the
      // layer's own and must survive in every format.
      EXPECT_EQ(fused->biases.has_value(), std::string(f.mode) == "affine");
      ASSERT_TRUE(fused->bias);
      auto x = mx::random::normal({2, kIn}, mx::float32);
      auto unfused = (*layer)(x);
      // Within the format's own rounding of the adapted weight.
      EXPECT_LT(maxAbsDiff((*fused)(x), unfused), 0.15f * maxAbsDiff(unfused, mx::zeros_like(unfused)));
    }
  }
}

}  // namespace
}  // namespace lm
