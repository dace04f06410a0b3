#pragma once
// The mixture-of-experts pieces the expert families share: the rules by which a router picks
// and weighs experts (named strategies over the router's scores), the weighted sum of the
// chosen experts' outputs, the construction checks of group-limited routing, and the
// checkpoint conversions of expert tensors (per-expert tensors stacked into the switch
// layers' layout, block-scaled 8-bit weights dequantized).
#include <cstdint>
#include <optional>
#include <string>

#include "lm/models/blocks/mlp.h"
#include "lm/models/llm_model.h"
#include "mx/array.h"

namespace lm::blocks {

// The experts a router chose for each row and their weights, both [..., k].
struct ExpertChoice {
  mx::array indices;
  mx::array weights;
};

// The k indices of the largest entries along the last axis (argpartition order).
mx::array topKIndices(const mx::array& scores, int k);
// scores [..., E] with the experts of all but the `keep` best of `groups` equal groups set
// to 0; a group's score is the sum of its two largest entries. Unchanged with fewer than two
// groups or when every group is kept.
mx::array dropWeakGroups(const mx::array& scores, int groups, int keep);
// y [..., k, D] of the chosen experts weighted by weights [..., k] and summed over k.
mx::array weightedSum(const mx::array& y, const mx::array& weights);

namespace routing {

// Probabilities over all experts (softmax of the logits), the k most probable, weighted by
// their probabilities, renormalised over the k when asked.
ExpertChoice softmaxTopK(const mx::array& logits, int k, bool normalize);

// The k largest logits, weighted by the softmax over those k.
ExpertChoice topKSoftmax(const mx::array& logits, int k);

// Scores (sigmoid or softmax of the logits, computed by the family) plus an optional
// correction bias choose the experts, within the `keep` best of `groups` groups; the chosen
// experts are weighted by their plain scores, divided by their sum (plus epsilon, when not
// 0) when normalize is set, and times scale.
struct BiasedOptions {
  int k = 1;
  int groups = 1, keep = 1;
  bool normalize = false;
  float epsilon = 0;
  float scale = 1;
};
ExpertChoice biasedTopK(const mx::array& scores, const std::optional<mx::array>& bias, const BiasedOptions& o);

}  // namespace routing

// The SiLU-gated MLP of shared experts and dense layers in the expert families: no
// biases, maps registered "gate_proj", "up_proj", "down_proj".
std::shared_ptr<GatedMLP> gatedMLP(const std::string& typeName, int dims, int hidden);

// The construction checks of a group-limited router (InvalidConfigurationError naming the
// key): n_routed_experts positive, 1 <= k <= experts and, with two or more groups, groups
// that divide the experts, 1 <= keep <= groups and, when groups are dropped, at least two
// experts per group (a group's score sums two entries).
void checkGroupRouting(const std::string& family, int64_t experts, int64_t k, int64_t groups, int64_t keep);

// Stacks "<prefix>.<e>.<name>.<suffix>" (e < experts) into "<target>.<suffix>" when expert 0
// is present; a missing later expert throws std::runtime_error "The checkpoint lacks the
// expert tensor <key>".
void stackExpertTensors(WeightMap& weights, const std::string& prefix, const std::string& name,
                        const std::string& target, const std::string& suffix, int64_t experts);
// Every kind ("weight", "scales", "biases", "bias") of "gate_proj", "down_proj" and "up_proj"
// of "model.layers.<layer>.mlp.experts.<e>" into "model.layers.<layer>.mlp.switch_mlp".
void stackLayerExperts(WeightMap& weights, int64_t layer, int64_t experts);
// Removes every entry whose name begins with "model.layers.<index>" (a stored prediction
// layer after the last decoder layer: regular layers have smaller indices, and none of them
// begins so).
void eraseLayer(WeightMap& weights, int64_t index);

// A weight [m, n] stored in 8 bits with one inverse scale per 128 x 128 block: the
// dequantized weight in the stored weight's type. `exactGrid`: the scales must be exactly
// [ceil(m / 128), ceil(n / 128)]; otherwise they must cover the weight. Other shapes throw
// std::runtime_error.
mx::array dequantizeBlockScaled(const mx::array& weight, const mx::array& scaleInverse, bool exactGrid);
// MXFP4 blocks uint8 [..., G, Bk] (two E2M1 codes a byte, low nibble first) with their
// scales uint8 [..., G] (biased exponents) -> bfloat16 [..., G * Bk * 2]. Throws
// std::runtime_error when the shapes disagree.
mx::array dequantizeMXFP4(const mx::array& blocks, const mx::array& scales);
// A checkpoint with every "<name>weight_scale_inv" entry folded into its weight
// "<name>weight" by dequantizeBlockScaled (the weight first promoted to the common type of
// weight and scales when `promote` is set); a scale without its weight is dropped, and a
// weight that a scale dequantized replaces the stored one.
WeightMap dequantizeBlockScaledWeights(const WeightMap& weights, bool exactGrid, bool promote = false);

}  // namespace lm::blocks
