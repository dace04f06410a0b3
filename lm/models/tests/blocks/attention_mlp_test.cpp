// The attention and feed-forward blocks against plain array operations on their own weights.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/runtime/layers/masks.h"
#include "../model_test_util.h"

namespace lm::blocks {
namespace {

using modeltest::heads;
using modeltest::maxAbs;
using modeltest::maxAbsDiff;
using modeltest::merge;
using modeltest::randomWeights;
using modeltest::refAttention;
using modeltest::refLayerNorm;
using modeltest::refLinear;
using modeltest::refRMSNorm;
using modeltest::refRope;
using Layout = AttentionOptions::Layout;
using Norm = AttentionOptions::Norm;

mx::array input(int L, int D, uint64_t seed) {
  auto x = mx::random::normal({1, L, D}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
  mx::eval(x);
  return x;
}

mx::array rows(const mx::array& w, int begin, int end) { return mx::slice(w, {begin, 0}, {end, w.shape(1)}); }

// The block's output computed from its weights with plain operations.
mx::array reference(const Attention& a, const AttentionOptions& o, const mx::array& x, const mx::array& qScale) {
  const int H = o.heads, K = o.kvHeads, D = o.headDim, B = x.shape(0), L = x.shape(1);
  mx::array in = a.norm ? refRMSNorm(x, a.norm->weight, o.normEps) : x;
  mx::array q = in, k = in, v = in;
  if (o.layout == Layout::separate) {
    q = refLinear(in, *a.wq);
    k = refLinear(in, *a.wk);
    v = refLinear(in, *a.wv);
  } else {
    auto all = refLinear(in, *a.wqkv);
    if (o.layout == Layout::fused) {
      q = mx::slice(all, {0, 0, 0}, {B, L, H * D});
      k = mx::slice(all, {0, 0, H * D}, {B, L, (H + K) * D});
      v = mx::slice(all, {0, 0, (H + K) * D}, {B, L, (H + 2 * K) * D});
    } else {
      // Group g holds query heads g*G .. g*G+G-1, then key head g, then value head g.
      const int G = H / K;
      std::vector<mx::array> qs, ks, vs;
      for (int g = 0; g < K; ++g) {
        const int base = g * (G + 2) * D;
        qs.push_back(mx::slice(all, {0, 0, base}, {B, L, base + G * D}));
        ks.push_back(mx::slice(all, {0, 0, base + G * D}, {B, L, base + (G + 1) * D}));
        vs.push_back(mx::slice(all, {0, 0, base + (G + 1) * D}, {B, L, base + (G + 2) * D}));
      }
      q = mx::concatenate(qs, -1);
      k = mx::concatenate(ks, -1);
      v = mx::concatenate(vs, -1);
    }
  }
  // The norms scale by their weight, or by 1 + weight.
  auto normWeight = [&](const mx::array& w) { return o.offsetNorms ? mx::add(w, mx::array(1.0f)) : w; };
  if (o.qkNorm == Norm::whole) {
    q = refRMSNorm(q, normWeight(a.qNorm->weight), o.normEps);
    k = refRMSNorm(k, normWeight(a.kNorm->weight), o.normEps);
  }
  q = heads(q, H);
  k = heads(k, K);
  v = heads(v, K);
  if (o.qkNorm == Norm::perHead) {
    q = refRMSNorm(q, normWeight(a.qNorm->weight), o.normEps);
    k = refRMSNorm(k, normWeight(a.kNorm->weight), o.normEps);
  }
  if (o.qkNorm == Norm::perHeadLayer) {
    // [B, heads, L, D] against the weight's [heads, D]: one row of the weight per head.
    auto headNorm = [&](const mx::array& t, const mx::array& w) {
      return refLayerNorm(t, mx::expand_dims(w, 1), mx::zeros({w.shape(1)}), o.normEps);
    };
    q = headNorm(q, a.qHeadNorm->weight);
    k = headNorm(k, a.kHeadNorm->weight);
  }
  if (o.valueNorm) v = refRMSNorm(v, mx::ones({D}), o.normEps);
  if (o.rope) {
    q = refRope(q, o.rope->dims, o.rope->traditional, *o.rope->base, o.rope->scale, 0);
    k = refRope(k, o.rope->dims, o.rope->traditional, *o.rope->base, o.rope->scale, 0);
  }
  q = mx::multiply(q, qScale);
  const float scale = o.scale != 0 ? o.scale : 1.0f / std::sqrt(static_cast<float>(D));
  return refLinear(merge(refAttention(q, k, v, scale, std::nullopt, o.scoreSoftCap)), *a.wo);
}

TEST(AttentionBlockTest, EveryLayoutAndNormEqualsPlainOperationsAndCachedSteps) {
  struct Case {
    const char* name;
    AttentionOptions o;
  };
  auto base = [] {
    AttentionOptions o;
    o.hiddenSize = 24;
    o.heads = 4;
    o.kvHeads = 2;
    o.headDim = 8;
    o.normEps = 1e-5f;
    o.rope = std::make_shared<mx::nn::RoPE>(8, false, 100.0f, 1.0f);
    return o;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", base()});
  {
    auto o = base();
    o.bias = o.outputBias = true;
    o.qkNorm = Norm::perHead;
    o.scale = 0.3f;
    cases.push_back({"biases, per-head norms, own scale", o});
  }
  {
    auto o = base();
    o.qkNorm = Norm::perHeadLayer;
    o.rope = std::make_shared<mx::nn::RoPE>(8, true, 100.0f, 1.0f);
    cases.push_back({"per-head layer norms with a weight per head, traditional rotation", o});
  }
  {
    auto o = base();
    o.layout = Layout::fused;
    o.qkNorm = Norm::whole;
    o.rope = std::make_shared<mx::nn::RoPE>(4, true, 1000.0f, 0.5f);
    cases.push_back({"fused, whole-projection norms, partial traditional rotation", o});
  }
  {
    auto o = base();
    o.layout = Layout::grouped;
    o.inputNorm = true;
    o.float32Queries = true;
    cases.push_back({"grouped, input norm, float32 queries", o});
  }
  {
    auto o = base();
    o.kvHeads = 4;
    o.layout = Layout::grouped;
    o.rope = nullptr;
    cases.push_back({"grouped multi-head, no rotation", o});
  }
  {
    auto o = base();
    o.qkNorm = Norm::perHead;
    o.offsetNorms = true;
    o.scale = 0.7f;
    o.scoreSoftCap = 1.5f;  // well inside the scores' range: the cap bends them
    o.valueNorm = true;
    cases.push_back({"soft-capped scores, per-head norms scaling by 1 + weight, value norm", o});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attention a(c.o);
    modeltest::load(a, randomWeights(a, 11));
    auto x = input(7, 24, 4);
    const auto qScale = mx::array(1.25f);
    auto full = a(x, AttentionMaskMode::causal(), nullptr, qScale);
    auto expected = reference(a, c.o, x, qScale);
    EXPECT_LT(maxAbsDiff(full, expected), 1e-4f * maxAbs(expected));

    // Three positions at once, then one at a time: the same rows.
    KVCacheSimple cache;
    auto first = mx::slice(x, {0, 0, 0}, {1, 3, 24});
    auto rows3 = a(first, createAttentionMask(first, &cache), &cache, qScale);
    EXPECT_LT(maxAbsDiff(rows3, mx::slice(full, {0, 0, 0}, {1, 3, 24})), 1e-5f);
    for (int i = 3; i < 7; ++i) {
      auto step = a(mx::slice(x, {0, i, 0}, {1, i + 1, 24}), AttentionMaskMode::none(), &cache, qScale);
      EXPECT_LT(maxAbsDiff(step, mx::slice(full, {0, i, 0}, {1, i + 1, 24})), 1e-5f);
    }
  }
}

TEST(AttentionBlockTest, SoftCappedScoresTakeAMaskOfExactlyTheCachedKeys) {
  AttentionOptions o;
  o.typeName = "CappedAttention";
  o.hiddenSize = 16;
  o.heads = 4;
  o.kvHeads = 2;
  o.headDim = 4;
  o.scoreSoftCap = 2.0f;
  Attention a(o);
  modeltest::load(a, randomWeights(a, 3));
  auto x = input(4, 16, 5);
  // A causal mode and the explicit causal array give the same rows.
  auto causal = a(x, AttentionMaskMode::causal(), nullptr);
  auto explicitMask = a(x, AttentionMaskMode::array(createCausalMask(4, 0)), nullptr);
  EXPECT_EQ(maxAbsDiff(causal, explicitMask), 0.0f);
  KVCacheSimple cache;
  a(x, AttentionMaskMode::causal(), &cache);
  try {
    a(mx::slice(x, {0, 0, 0}, {1, 2, 16}), AttentionMaskMode::array(createCausalMask(2, 0)), &cache);
    ADD_FAILURE() << "a mask of 2 columns for 6 keys was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "CappedAttention: a mask of 2 columns for 6 keys");
  }
}

TEST(AttentionBlockTest, KeysNamesAndRegistrationOrder) {
  AttentionOptions o;
  o.typeName = "ToyAttention";
  o.hiddenSize = 16;
  o.heads = o.kvHeads = 2;
  o.headDim = 8;
  o.oKey = "dense";
  o.qkNorm = Norm::perHead;
  o.valueNorm = true;
  o.bias = true;
  Attention a(o);
  EXPECT_EQ(a.type_name(), "ToyAttention");
  EXPECT_EQ(modeltest::parameterNames(a),
            (std::set<std::string>{"q_proj.weight", "q_proj.bias", "k_proj.weight", "k_proj.bias", "v_proj.weight",
                                   "v_proj.bias", "dense.weight", "q_norm.weight", "k_norm.weight"}));
  std::vector<std::string> order;
  for (auto& [path, m] : a.named_modules()) order.push_back(path);
  EXPECT_EQ(order,
            (std::vector<std::string>{"", "q_proj", "k_proj", "v_proj", "dense", "q_norm", "k_norm", "v_norm"}));
  // A rotation is registered last under its key, or kept out of the tree without one.
  for (const std::string key : {"rope", "rotary", ""}) {
    SCOPED_TRACE(key);
    auto withRope = o;
    withRope.rope = std::make_shared<mx::nn::RoPE>(8);
    withRope.ropeKey = key;
    std::vector<std::string> paths;
    for (auto& [path, m] : Attention(withRope).named_modules()) paths.push_back(path);
    EXPECT_EQ(paths.back(), key.empty() ? "v_norm" : key);
  }

  // Layer norms with a weight per head come after the rotation.
  o.valueNorm = false;
  o.qkNorm = Norm::perHeadLayer;
  o.headNormTypeName = "ToyHeadNorm";
  o.rope = std::make_shared<mx::nn::RoPE>(8);
  Attention withHeadNorms(o);
  order.clear();
  for (auto& [path, m] : withHeadNorms.named_modules()) order.push_back(path);
  EXPECT_EQ(order, (std::vector<std::string>{"", "q_proj", "k_proj", "v_proj", "dense", "rope", "q_norm", "k_norm"}));
  EXPECT_EQ(withHeadNorms.qHeadNorm->type_name(), "ToyHeadNorm");
  EXPECT_EQ(modeltest::parameterShapes(withHeadNorms).at("k_norm.weight"), (mx::Shape{2, 8}));
  o.rope = nullptr;

  o.layout = Layout::grouped;
  o.qkvKey = "wqkv";
  o.oKey = "wo";
  o.qkNorm = Norm::none;
  EXPECT_EQ(modeltest::parameterNames(Attention(o)),
            (std::set<std::string>{"wqkv.weight", "wqkv.bias", "wo.weight"}));
}

TEST(MLPBlocksTest, ActivationsFormsAndOrders) {
  auto x = input(5, 12, 2);
  auto gelu = [](const mx::array& a) {
    return mx::multiply(mx::multiply(a, mx::array(0.5f)), mx::add(mx::array(1.0f), mx::erf(mx::divide(a, mx::array(std::sqrt(2.0f))))));
  };
  auto geluTanh = [](const mx::array& a) {
    auto inner = mx::multiply(mx::array(std::sqrt(2.0f / 3.14159265f)),
                              mx::add(a, mx::multiply(mx::array(0.044715f), mx::power(a, mx::array(3.0f)))));
    return mx::multiply(mx::multiply(a, mx::array(0.5f)), mx::add(mx::array(1.0f), mx::tanh(inner)));
  };
  auto relu2 = [](const mx::array& a) { return mx::square(mx::maximum(a, mx::array(0.0f))); };
  struct Case {
    Activation activation;
    std::function<mx::array(const mx::array&)> act;
  } cases[] = {{Activation::silu, modeltest::silu}, {Activation::gelu, gelu}, {Activation::geluTanh, geluTanh},
               {Activation::reluSquared, relu2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.activation));
    MLPOptions o;
    o.dims = 12;
    o.hidden = 20;
    o.bias = true;
    o.activation = c.activation;
    GatedMLP g(o);
    modeltest::load(g, randomWeights(g, 3));
    auto expected = refLinear(mx::multiply(c.act(refLinear(x, *g.gate)), refLinear(x, *g.up)), *g.down);
    EXPECT_LT(maxAbsDiff(g(x), expected), 1e-4f * maxAbs(expected));

    // The fused form with the gate rows first computes the same.
    o.gateKey = "gate_up_proj";
    FusedGatedMLP f(o);
    f.gateUp->weight = mx::concatenate({g.gate->weight, g.up->weight}, 0);
    f.gateUp->bias = mx::concatenate({*g.gate->bias, *g.up->bias}, 0);
    f.down->weight = g.down->weight;
    f.down->bias = g.down->bias;
    EXPECT_LT(maxAbsDiff(f(x), expected), 1e-4f * maxAbs(expected));

    PlainMLP p(o);
    modeltest::load(p, randomWeights(p, 4));
    auto plain = refLinear(c.act(refLinear(x, *p.up)), *p.down);
    EXPECT_LT(maxAbsDiff(p(x), plain), 1e-4f * maxAbs(plain));
  }

  // A pre-norm, other keys, and the two registration orders.
  MLPOptions o;
  o.dims = 12;
  o.hidden = 8;
  o.inputNorm = true;
  o.normEps = 1e-5f;
  o.gateKey = "w1";
  o.upKey = "w3";
  o.downKey = "w2";
  GatedMLP n(o);
  modeltest::load(n, randomWeights(n, 5));
  auto h = refRMSNorm(x, n.norm->weight, 1e-5f);
  auto expected = refLinear(mx::multiply(modeltest::silu(refLinear(h, *n.gate)), refLinear(h, *n.up)), *n.down);
  EXPECT_LT(maxAbsDiff(n(x), expected), 1e-4f * maxAbs(expected));
  auto order = [](mx::nn::Module& m) {
    std::vector<std::string> out;
    for (auto& [path, mod] : m.named_modules())
      if (!path.empty()) out.push_back(path);
    return out;
  };
  EXPECT_EQ(order(n), (std::vector<std::string>{"norm", "w1", "w2", "w3"}));
  o.inputNorm = false;
  o.order = MLPOptions::Order::gateUpDown;
  GatedMLP u(o);
  EXPECT_EQ(order(u), (std::vector<std::string>{"w1", "w3", "w2"}));
  EXPECT_EQ(u.type_name(), "MLP");
}

}  // namespace
}  // namespace lm::blocks
