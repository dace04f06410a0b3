// Gemma's RMS norm and residual clip, and the parameter count.
#include <gtest/gtest.h>

#include <cmath>

#include "cache_test_util.h"
#include "lm/runtime/layers/gemma.h"
#include "mx/nn/quantized.h"
#include "mx/ops.h"
#include "mx/random.h"

using namespace lm;

TEST(GemmaRMSNorm, ScalesByOnePlusWeight) {
  Gemma::RMSNorm fresh(2, 0.0f);
  const double r = std::sqrt(12.5);
  auto two = lmt::values(fresh(mx::array({3.0f, 4.0f})));
  EXPECT_NEAR(two[0], 3 / r * 2, 1e-6);
  EXPECT_NEAR(two[1], 4 / r * 2, 1e-6);
  Gemma::RMSNorm zero(2, 0.0f);
  zero.weight = mx::zeros({2});
  auto v = lmt::values(zero(mx::array({3.0f, 4.0f})));
  EXPECT_NEAR(v[0], 3 / r, 1e-6);
  EXPECT_NEAR(v[1], 4 / r, 1e-6);
  std::vector<std::string> keys;
  for (auto& [k, a] : mx::nn::flatten(fresh.parameters())) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>{"weight"});
}

TEST(GemmaRMSNorm, HalfPrecisionScalesInFloat32AndRoundsOnce) {
  // bfloat16 weights near zero: 1 + weight and the product stay in float32.
  mx::random::seed(3);
  Gemma::RMSNorm norm(64, 1e-6f);
  norm.weight = mx::astype(mx::multiply(mx::random::normal({64}), mx::array(0.05f)), mx::bfloat16);
  auto x = mx::astype(mx::random::normal({3, 64}), mx::bfloat16);
  auto xf = mx::astype(x, mx::float32);
  auto scaled = mx::multiply(mx::multiply(xf, mx::rsqrt(mx::add(mx::mean(mx::square(xf), -1, true), mx::array(1e-6f)))),
                             mx::add(mx::array(1.0f), mx::astype(norm.weight, mx::float32)));
  auto want = lmt::values(mx::astype(mx::astype(scaled, mx::bfloat16), mx::float32));
  auto out = norm(x);
  EXPECT_EQ(out.dtype(), mx::bfloat16);
  auto got = lmt::values(mx::astype(out, mx::float32));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], std::fabs(want[i]) * 1e-5 + 1e-7) << i;
}

TEST(GemmaClipResidual, StaysFiniteInHalfPrecision) {
  auto h = mx::astype(mx::array({60000.0f, -60000.0f, 1.5f}), mx::float16);
  auto sum = Gemma::clipResidual(h, h);
  EXPECT_EQ(sum.dtype(), mx::float16);
  EXPECT_EQ(lmt::values(sum), (std::vector<double>{65504, -65504, 3}));
  auto f = mx::array({60000.0f});
  EXPECT_EQ(lmt::values(Gemma::clipResidual(f, f)), std::vector<double>{120000});
  auto b = mx::astype(mx::array({60000.0f}), mx::bfloat16);
  EXPECT_GT(lmt::values(Gemma::clipResidual(b, b))[0], 65504);
}

TEST(ParameterCount, QuantizedLayersCountTheirUnquantizedSize) {
  for (int bits : {4, 8}) {
    mx::nn::QuantizedLinear q(4096, 4096, false, 64, bits);
    EXPECT_EQ(parameterCount(q), 4096LL * 4096) << bits;
  }
  struct Net : mx::nn::Module {
    Net() {
      register_module("proj", proj);
      register_module("norm", norm);
      register_module("embed", embed);
    }
    std::shared_ptr<mx::nn::Linear> proj = std::make_shared<mx::nn::Linear>(8, 4, true);
    std::shared_ptr<Gemma::RMSNorm> norm = std::make_shared<Gemma::RMSNorm>(4, 1e-6f);
    std::shared_ptr<mx::nn::QuantizedEmbedding> embed = std::make_shared<mx::nn::QuantizedEmbedding>(10, 64, 32, 4);
  } net;
  EXPECT_EQ(parameterCount(net), 8 * 4 + 4 + 4 + 10 * 64);
}
