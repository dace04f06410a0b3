#pragma once
// Pieces shared by the DeepSeek-style expert families (DeepseekV3, GLM4MoE, GLM4MoELite):
// the feed-forward interface of a layer (dense MLP or expert block), the gated SiLU MLP,
// group-limited expert selection, the weighted sum of the chosen experts and the
// stacking of per-expert checkpoint tensors.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lm/models/llm_model.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm::deepseek {

// The feed-forward part of a decoder layer: the dense MLP or an expert block.
class FeedForward : public mx::nn::Module {
 public:
  virtual mx::array operator()(const mx::array& x) const = 0;
};

// down_proj(silu(gate_proj(x)) * up_proj(x)), no biases.
class GatedMLP : public FeedForward {
 public:
  GatedMLP(std::string typeName, int hiddenSize, int intermediateSize);
  std::string type_name() const override { return typeName_; }
  mx::array operator()(const mx::array& x) const override;

  int hiddenSize, intermediateSize;
  std::shared_ptr<mx::nn::Linear> gateProj, upProj, downProj;

 private:
  std::string typeName_;
};

// scores [..., E] with the experts of all but the `keepGroups` best of `groups` equal
// groups set to 0; a group's score is the sum of its two largest entries. Unchanged when
// no group is dropped.
mx::array dropWeakGroups(const mx::array& scores, int groups, int keepGroups);

// The k indices of the largest entries along the last axis, in no particular order.
mx::array topKIndices(const mx::array& scores, int k);

// y [..., k, D] of the chosen experts weighted by weights [..., k] and summed over k.
mx::array weightedSum(const mx::array& y, const mx::array& weights);

// Stacks "model.layers.<layer>.mlp.experts.<e>.<proj>.<kind>" (e < experts; kinds
// "weight", "scales", "biases" and "bias") into
// "model.layers.<layer>.mlp.switch_mlp.<proj>.<kind>" for every projection and kind whose
// expert 0 is present; a missing later expert throws std::runtime_error.
void stackLayerExperts(WeightMap& weights, int64_t layer, int64_t experts);

// Removes every entry whose name begins with "model.layers." and the index in decimal
// (the stored multi-token-prediction block after the last decoder layer; indices of
// regular layers are smaller, so none of them matches).
void eraseLayer(WeightMap& weights, int64_t index);

// The construction checks of a group-limited router (InvalidConfigurationError naming the
// key): 1 <= k <= experts and, with two or more groups, groups that divide the experts,
// 1 <= keepGroups <= groups and, when groups are dropped, at least two experts per group
// (a group's score sums two entries).
void checkRouting(const std::string& family, int64_t experts, int64_t k, int64_t groups, int64_t keepGroups);

}  // namespace lm::deepseek
