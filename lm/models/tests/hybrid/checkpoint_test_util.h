#pragma once
// Checks shared by the tests of the expert and state-space hybrids: a network's own
// parameters written as a bf16 or 4-bit checkpoint, a reference holding exactly what the
// loaded model holds, and the prompt fed in windows against one pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../model_test_util.h"
#include "hybrid_test_util.h"

namespace lm::hybridtest {

// Logits of the whole prompt in one pass equal those of the prompt fed in windows of
// `window` tokens through one cache list.
inline void expectChunkedPrefillMatches(LanguageModel& model, const std::vector<int32_t>& ids, int window,
                                        float tol = 2e-4f) {
  auto full = model(tokens(ids), nullptr);
  auto cache = model.newCache(nullptr);
  std::vector<mx::array> pieces;
  for (size_t at = 0; at < ids.size(); at += static_cast<size_t>(window)) {
    const size_t end = std::min(ids.size(), at + static_cast<size_t>(window));
    pieces.push_back(model(tokens({ids.begin() + at, ids.begin() + end}), &cache));
  }
  EXPECT_LT(maxAbsDiff(full, mx::concatenate(pieces, 1)), tol);
}

// Logits of the prompt fed one token at a time through fresh caches.
inline mx::array stepwiseLogits(LanguageModel& model, const std::vector<int32_t>& ids) {
  auto cache = model.newCache(nullptr);
  std::vector<mx::array> pieces;
  for (auto id : ids) pieces.push_back(model(tokens({id}), &cache));
  return mx::concatenate(pieces, 1);
}

// A loaded model against the reference that holds the values it should hold. Quantized
// products of several rows round the activations to 8 bits, so a quantized model is
// compared one token at a time (exact on the packed weights) and checked only there;
// plain weights also give the same logits in one pass, fed in windows and step by step.
inline void expectLoadedMatchesReference(LanguageModel& loaded, LanguageModel& reference,
                                         const std::vector<int32_t>& ids, bool quantized, float tol = 2e-3f) {
  if (quantized) {
    auto a = stepwiseLogits(loaded, ids), b = stepwiseLogits(reference, ids);
    EXPECT_LT(maxAbsDiff(a, b), tol * std::max(modeltest::maxAbs(b), 1.0f));
    return;
  }
  EXPECT_LT(maxAbsDiff(loaded(tokens(ids), nullptr), reference(tokens(ids), nullptr)), 1e-4f);
  for (int split : {1, static_cast<int>(ids.size()) / 2}) expectCachedDecodingMatches(loaded, ids, split, tol);
  for (int window : {3, 4}) expectChunkedPrefillMatches(loaded, ids, window, tol);
}

// The checkpoint as stored (bf16, or 4-bit in groups of 32 with float32 scales) and the
// reference values the loaded model must hold.
struct StoredCheckpoint {
  WeightMap stored, reference;
};

inline StoredCheckpoint storedCheckpoint(const WeightMap& weights, bool quantized) {
  if (quantized) return {modeltest::quantized(weights), modeltest::roundTripped(weights)};
  auto half = modeltest::astype(weights, mx::bfloat16);
  return {half, half};
}

// The model's parameters replaced by the given ones (all of them must be known).
inline void assign(mx::nn::Module& m, const WeightMap& w) {
  std::vector<std::pair<std::string, mx::array>> items(w.begin(), w.end());
  m.update(mx::nn::unflatten(items), mx::nn::VerifyUpdate::all);
  mx::nn::eval(m);
}

}  // namespace lm::hybridtest
