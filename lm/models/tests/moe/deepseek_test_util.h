#pragma once
// Checkpoint forms of the DeepSeek-style expert families' tests: stacked experts written
// back per expert, and 4-bit checkpoints of a network with their dequantized reference.
#include <functional>
#include <string>
#include <utility>

#include "moe_test_util.h"
#include "mx/quantized.h"

namespace lm::moe {

// "<layer>.switch_mlp.<proj>.<kind>" [E, ...] as "<layer>.experts.<e>.<proj>.<kind>".
inline WeightMap perExpert(const WeightMap& stacked) {
  WeightMap out;
  for (const auto& [k, v] : stacked) {
    const auto pos = k.find(".switch_mlp.");
    if (pos == std::string::npos) {
      out.emplace(k, v);
      continue;
    }
    for (int e = 0; e < v.shape(0); ++e)
      out.emplace(k.substr(0, pos) + ".experts." + std::to_string(e) + "." + k.substr(pos + 12),
                  mx::contiguous(mx::take(v, e, 0)));
  }
  return out;
}

// Every ".weight" that `quantized` accepts packed at `bits` in groups of `group` (with
// ".scales" and ".biases"); `reference` gets the dequantized values of the same tensors.
inline WeightMap quantizedCheckpoint(const WeightMap& weights, int group, int bits,
                                     const std::function<bool(const std::string&)>& quantized,
                                     WeightMap& reference) {
  WeightMap out;
  reference = weights;
  for (const auto& [k, v] : weights) {
    if (!k.ends_with(".weight") || !quantized(k)) {
      out.emplace(k, v);
      continue;
    }
    auto q = mx::quantize(v, group, bits);
    reference.insert_or_assign(k, mx::dequantize(q[0], q[1], q[2], group, bits));
    const std::string base = k.substr(0, k.size() - 7);
    out.emplace(base + ".weight", q[0]);
    out.emplace(base + ".scales", q[1]);
    out.emplace(base + ".biases", q[2]);
  }
  return out;
}

inline WeightMap converted(const WeightMap& w, mx::Dtype type) {
  WeightMap out;
  for (const auto& [k, v] : w) out.emplace(k, mx::astype(v, type));
  return out;
}

inline WeightMap flatParameters(const mx::nn::Module& m) {
  WeightMap out;
  for (const auto& [k, v] : mx::nn::flatten(m.parameters())) out.emplace(k, v);
  return out;
}

// Writes the checkpoint as a model folder, loads it through the factory and returns the
// model with the largest logit difference to `reference` (relative to the reference's
// largest logit, at least 1) over 6 tokens fed one at a time through caches: single-row
// steps keep the quantized products' activations at 16 bits.
template <class Model>
std::pair<ModelContext, float> loadAndCompare(const testing::TempFolder& t, const std::string& name,
                                              const ConfigJSON& config, const WeightMap& checkpoint,
                                              LanguageModel& reference, int vocab) {
  auto context = loadFolder(t, writeFolder(t, name, config, checkpoint));
  EXPECT_NE(dynamic_cast<Model*>(context.model.get()), nullptr);
  auto ids = tokens(6, vocab, 2);
  auto loadedCache = context.model->newCache(nullptr), referenceCache = reference.newCache(nullptr);
  float worst = 0;
  for (int i = 0; i < 6; ++i) {
    auto step = mx::slice(ids, {0, i}, {1, i + 1});
    auto a = (*context.model)(step, &loadedCache), b = reference(step, &referenceCache);
    worst = std::max(worst, maxAbsDiff(a, b) / std::max(maxAbs(b), 1.0f));
  }
  return {std::move(context), worst};
}

}  // namespace lm::moe
