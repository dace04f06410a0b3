#pragma once
// Pieces of the expert-family tests beyond model_test_util.h: their random weights,
// quantized checkpoints and a plain per-token computation of routed experts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/models/llm_model_factory.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "mx/transforms.h"
#include "../model_test_util.h"

namespace lm::moe {

using modeltest::expectCachedEqualsFull;
using modeltest::load;
using modeltest::loadError;
using modeltest::loadFolder;
using modeltest::maxAbs;
using modeltest::maxAbsDiff;
using modeltest::merged;
using modeltest::parameterShapes;
using modeltest::silu;
using modeltest::tokens;
using modeltest::writeFolder;

// Every parameter redrawn: matrices uniform in +-0.3, norm weights in [0.5, 1.5],
// embeddings normal, every other one-dimensional parameter (router biases too) in +-0.2;
// modeltest::randomWeights instead takes the +-0.2 range for every ".bias".
inline WeightMap randomWeights(const mx::nn::Module& m, uint64_t seed) {
  WeightMap out;
  uint64_t n = 0;
  for (const auto& [k, v] : mx::nn::flatten(m.parameters())) {
    auto key = mx::random::key(seed * 7919 + n++);
    const bool norm = k.find("norm") != std::string::npos && k.ends_with(".weight");
    mx::array a = norm ? mx::random::uniform(0.5f, 1.5f, v.shape(), mx::float32, key)
                  : k.find("embed") != std::string::npos
                      ? mx::random::normal(v.shape(), mx::float32, 0.0f, 1.0f, key)
                  : v.ndim() == 1 ? mx::random::uniform(-0.2f, 0.2f, v.shape(), mx::float32, key)
                                  : mx::random::uniform(-0.3f, 0.3f, v.shape(), mx::float32, key);
    out.emplace(k, a);
  }
  return out;
}

// Building the family's model from the configuration fails with InvalidConfigurationError
// naming `key`.
template <class Model, class Configuration>
void expectRefused(const ConfigJSON& config, const std::string& key) {
  try {
    Model m(Configuration::decode(config));
    ADD_FAILURE() << "built";
  } catch (const InvalidConfigurationError& e) {
    EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << e.what();
  }
}

// The elements in row-major order, as floats.
inline std::vector<float> floatValues(const mx::array& a) {
  auto f = mx::contiguous(mx::astype(a, mx::float32));
  mx::eval(f);
  return {f.data<float>(), f.data<float>() + f.size()};
}

// Every weight of a linear map, expert layer or embedding whose input width is a multiple
// of 32, quantized as converted checkpoints store it ("<p>.weight" packed, "<p>.scales",
// "<p>.biases" in affine mode); `dequantized` receives the same tensors with the values
// the quantized ones stand for.
inline WeightMap quantizedCheckpoint(const WeightMap& w, const std::string& mode, WeightMap* dequantized = nullptr) {
  const int group = mode == "affine" ? 32 : 0, bits = 4;
  WeightMap out;
  for (const auto& [k, v] : w) {
    const bool q = k.ends_with(".weight") && v.ndim() >= 2 && v.shape(-1) % 32 == 0 &&
                   k.find("norm") == std::string::npos;
    if (!q) {
      out.emplace(k, v);
      if (dequantized) dequantized->insert_or_assign(k, v);
      continue;
    }
    auto parts = group ? mx::quantize(v, group, bits, mode) : mx::quantize(v, std::nullopt, std::nullopt, mode);
    const std::string p = k.substr(0, k.size() - 7);
    out.emplace(p + ".weight", parts[0]);
    out.emplace(p + ".scales", parts[1]);
    if (parts.size() > 2) out.emplace(p + ".biases", parts[2]);
    if (dequantized) {
      auto back = group ? mx::dequantize(parts[0], parts[1], parts[2], group, bits, mode)
                        : mx::dequantize(parts[0], parts[1], std::nullopt, std::nullopt, std::nullopt, mode,
                                         mx::float32);
      dequantized->insert_or_assign(k, mx::astype(back, mx::float32));
    }
  }
  return out;
}

// Expert e of the layer applied to one row x [D]: down_e(silu(gate_e x) * up_e x).
inline mx::array expertOutput(const SwitchGLU& s, int e, const mx::array& x) {
  auto w = [&](const SwitchLinear& l) { return mx::take(l.weight, e, 0); };
  auto g = mx::matmul(w(*s.gateProj), x), u = mx::matmul(w(*s.upProj), x);
  return mx::matmul(w(*s.downProj), mx::multiply(silu(g), u));
}

// Router output of one token: the experts chosen and their weights.
using Route = std::pair<std::vector<int>, std::vector<float>>;

// Each token's output from its own choice: `route` turns the token's router logits
// (float, one per expert) into the chosen experts and their weights.
inline mx::array routedReference(const mx::nn::Linear& gate, const SwitchGLU& experts, const mx::array& x,
                                 const std::function<Route(const std::vector<float>&)>& route) {
  const int L = x.shape(1), D = x.shape(2);
  std::vector<mx::array> rows;
  for (int t = 0; t < L; ++t) {
    auto row = mx::reshape(mx::slice(x, {0, t, 0}, {1, t + 1, D}), {D});
    auto logits = mx::astype(mx::matmul(gate.weight, row), mx::float32);
    mx::eval(logits);
    std::vector<float> l(logits.data<float>(), logits.data<float>() + logits.size());
    auto [chosen, w] = route(l);
    auto out = mx::zeros({D});
    for (size_t j = 0; j < chosen.size(); ++j)
      out = mx::add(out, mx::multiply(expertOutput(experts, chosen[j], row), mx::array(w[j])));
    rows.push_back(out);
  }
  return mx::reshape(mx::stack(rows, 0), {1, L, D});
}

// The k indices of the largest values.
inline std::vector<int> topK(const std::vector<float>& v, int k) {
  std::vector<int> order(v.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return v[a] > v[b]; });
  order.resize(k);
  return order;
}

// The group limit of one token's selection values: groups of consecutive experts ranked
// by the sum of their two largest members; all members of the groups outside the best
// `keep` set to 0.
inline void zeroWeakGroups(std::vector<float>& sel, int groups, int keep) {
  const int size = static_cast<int>(sel.size()) / groups;
  std::vector<float> score;
  for (int g = 0; g < groups; ++g) {
    std::vector<float> members(sel.begin() + g * size, sel.begin() + (g + 1) * size);
    auto best = topK(members, 2);
    score.push_back(members[best[0]] + members[best[1]]);
  }
  auto kept = topK(score, keep);
  for (int g = 0; g < groups; ++g)
    if (std::find(kept.begin(), kept.end(), g) == kept.end())
      std::fill(sel.begin() + g * size, sel.begin() + (g + 1) * size, 0.0f);
}

// Causal attention written out: q [1, H, L, d] against k [1, K, L, d] and v [1, K, L, dv]
// (each key/value head serving H / K consecutive query heads); optional per-head sink
// logits join each softmax row and are dropped after it. Returns [1, L, H * dv].
inline mx::array referenceAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                                    const std::optional<mx::array>& sinks = std::nullopt) {
  const int H = q.shape(1), L = q.shape(2), rep = H / k.shape(1);
  auto scores = mx::multiply(mx::matmul(q, mx::transpose(mx::repeat(k, rep, 1), {0, 1, 3, 2})), mx::array(scale));
  auto rows = mx::reshape(mx::arange(L, mx::int32), {L, 1}), cols = mx::reshape(mx::arange(L, mx::int32), {1, L});
  scores = mx::where(mx::less_equal(cols, rows), scores, mx::array(-1e30f));
  if (sinks) {
    auto col = mx::broadcast_to(mx::reshape(mx::astype(*sinks, mx::float32), {1, H, 1, 1}), {1, H, L, 1});
    scores = mx::slice(mx::softmax(mx::concatenate({scores, col}, -1), -1), {0, 0, 0, 0}, {1, H, L, L});
  } else {
    scores = mx::softmax(scores, -1);
  }
  auto o = mx::matmul(scores, mx::repeat(v, rep, 1));
  return mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {1, L, -1});
}

// x [1, H, L, D] with its first `dims` features rotated (pairs j, j + dims / 2) by the
// angle p * base^(-2j / dims) at position p; the rest unchanged.
inline mx::array referenceRotation(const mx::array& x, int dims, float base) {
  const int H = x.shape(1), L = x.shape(2), D = x.shape(3), half = dims / 2;
  std::vector<float> angles;
  for (int p = 0; p < L; ++p)
    for (int j = 0; j < half; ++j) angles.push_back(p * std::pow(base, -2.0f * j / dims));
  auto t = mx::array(angles.data(), {L, half}, mx::float32);
  auto x1 = mx::slice(x, {0, 0, 0, 0}, {1, H, L, half}), x2 = mx::slice(x, {0, 0, 0, half}, {1, H, L, dims});
  std::vector<mx::array> parts = {mx::subtract(mx::multiply(x1, mx::cos(t)), mx::multiply(x2, mx::sin(t))),
                                  mx::add(mx::multiply(x1, mx::sin(t)), mx::multiply(x2, mx::cos(t)))};
  if (dims < D) parts.push_back(mx::slice(x, {0, 0, 0, dims}, {1, H, L, D}));
  return mx::concatenate(parts, -1);
}

}  // namespace lm::moe
