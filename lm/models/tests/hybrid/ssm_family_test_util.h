#pragma once
// Helpers of the state-space family tests: parameters drawn away from their placeholder
// values, 4-bit checkpoints written as converted community checkpoints store them, and
// prefill in several windows against one pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hybrid_test_util.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/quantized.h"
#include "mx/quantized.h"
#include "mx/random.h"

namespace lm::ssmtest {

inline bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Decay rates, time-step biases, skip weights, norms and router tensors drawn at random
// (their placeholders are constants that would hide mistakes).
inline void randomize(mx::nn::Module& m, uint64_t seed) {
  std::vector<std::pair<std::string, mx::array>> changed;
  int i = 0;
  for (auto& [k, v] : hybridtest::parametersOf(m)) {
    auto kk = mx::random::key(seed * 7919 + static_cast<uint64_t>(i++));
    auto u = [&, &v = v](float lo, float hi) { return mx::random::uniform(mx::array(lo), mx::array(hi), v.shape(), mx::float32, kk); };
    if (endsWith(k, "A_log"))
      changed.emplace_back(k, u(-1.5f, 0.5f));
    else if (endsWith(k, "dt_bias") || endsWith(k, ".D"))
      changed.emplace_back(k, u(-1.0f, 1.0f));
    else if (k.find("norm") != std::string::npos && endsWith(k, "weight"))
      changed.emplace_back(k, u(0.7f, 1.3f));
    else if (endsWith(k, "gate.weight"))
      changed.emplace_back(k, u(-1.0f, 1.0f));
    else if (endsWith(k, "e_score_correction_bias"))
      changed.emplace_back(k, u(-0.2f, 0.2f));
  }
  m.update(mx::nn::unflatten(changed), mx::nn::VerifyUpdate::none);
}

inline WeightMap astype(const WeightMap& w, mx::Dtype t) {
  WeightMap out;
  for (const auto& [k, v] : w) out.insert_or_assign(k, mx::astype(v, t));
  return out;
}

// The model's tensors with every linear map, embedding and expert layer whose input
// width is a multiple of the group size packed at `bits` bits, with its scales and
// biases, as converted checkpoints store them.
inline WeightMap quantizedCheckpoint(mx::nn::Module& model, int groupSize = 32, int bits = 4) {
  WeightMap stored = hybridtest::parametersOf(model);
  for (const auto& [path, module] : model.named_modules()) {
    const bool layer = dynamic_cast<const mx::nn::Linear*>(module.get()) ||
                       dynamic_cast<const mx::nn::Embedding*>(module.get()) ||
                       dynamic_cast<const SwitchLinear*>(module.get());
    if (!layer) continue;
    auto it = stored.find(path + ".weight");
    if (it == stored.end() || it->second.shape(-1) % groupSize != 0) continue;
    auto parts = mx::quantize(it->second, groupSize, bits);
    it->second = parts[0];
    stored.insert_or_assign(path + ".scales", parts[1]);
    stored.insert_or_assign(path + ".biases", parts[2]);
  }
  return stored;
}

// The layers of `model` that the stored checkpoint quantized, quantized in place with
// the stored values: the reference a quantized folder must reproduce exactly.
inline void quantizeLike(mx::nn::Module& model, const WeightMap& stored, int groupSize = 32, int bits = 4) {
  mx::nn::quantize(model, groupSize, bits, "affine",
                   [&](const std::string& path, mx::nn::Module&) -> std::optional<mx::nn::QuantizationSettings> {
                     if (!stored.count(path + ".scales")) return std::nullopt;
                     return mx::nn::QuantizationSettings{groupSize, bits, "affine"};
                   });
  model.update(mx::nn::unflatten(std::vector<std::pair<std::string, mx::array>>(stored.begin(), stored.end())),
               mx::nn::VerifyUpdate::all);
}

inline mx::array columns(const mx::array& a, int from, int to) {
  return mx::slice(a, {0, from, 0}, {a.shape(0), to, a.shape(2)});
}

// The prompt fed in windows of the given sizes through one cache gives the logits of
// the whole prompt in one pass.
inline void expectWindowsMatch(LanguageModel& model, const std::vector<int32_t>& ids, const std::vector<int>& windows,
                               float tol = 2e-4f) {
  auto full = model(hybridtest::tokens(ids), nullptr);
  mx::eval(full);
  auto cache = model.newCache(nullptr);
  int at = 0;
  for (int w : windows) {
    auto part = model(hybridtest::tokens({ids.begin() + at, ids.begin() + at + w}), &cache);
    EXPECT_LT(hybridtest::maxAbsDiff(part, columns(full, at, at + w)), tol) << "window at " << at;
    at += w;
  }
  EXPECT_EQ(at, static_cast<int>(ids.size()));
}

}  // namespace lm::ssmtest
