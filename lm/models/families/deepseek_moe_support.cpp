/*
 * Implements the tensor operations of group-limited expert routing, along with the checkpoint and
 * configuration helpers around them. A router first zeroes the weak groups, then picks the top k
 * indices, and the outputs of those experts are finally combined by weight. The selection steps
 * rely on the ranges that checkRouting enforces, so it has to run before a router is built.
 */
#include "lm/models/families/deepseek_moe_support.h"

#include <stdexcept>

#include "lm/models/families/decoder_support.h"
#include "lm/models/families/minimax.h"
#include "mx/nn/activations.h"
#include "mx/ops.h"

namespace lm::deepseek {

GatedMLP::GatedMLP(std::string typeName, int hiddenSize, int intermediateSize)
    : hiddenSize(hiddenSize),
      intermediateSize(intermediateSize),
      gateProj(std::make_shared<mx::nn::Linear>(hiddenSize, intermediateSize, false)),
      upProj(std::make_shared<mx::nn::Linear>(hiddenSize, intermediateSize, false)),
      downProj(std::make_shared<mx::nn::Linear>(intermediateSize, hiddenSize, false)),
      typeName_(std::move(typeName)) {
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

mx::array GatedMLP::operator()(const mx::array& x) const {
  return (*downProj)(mx::nn::silu_multiply((*gateProj)(x), (*upProj)(x)));
}

// With scores [0.1, 0.2, 0.9, 0.3], two groups and one kept, the group sums are 0.3 and 1.2, so
// the first group goes and the result is [0, 0, 0.9, 0.3].
mx::array dropWeakGroups(const mx::array& scores, int groups, int keepGroups) {
  if (groups < 2 || keepGroups >= groups) return scores;
  const int drop = groups - keepGroups;
  auto grouped = mx::unflatten(scores, -1, {groups, -1});
  auto groupScores = mx::sum(mx::topk(grouped, 2, -1), -1, true);  // [..., groups, 1]
  // Puts the weakest groups first, in no set order. The early return guarantees drop >= 1, so drop
  // - 1 is a valid position.
  auto order = mx::argpartition(groupScores, drop - 1, -2);
  mx::Shape stop = order.shape();
  stop[stop.size() - 2] = drop;
  auto dropped = mx::slice(order, mx::Shape(stop.size(), 0), stop);
  mx::Shape wide = dropped.shape();
  wide.back() = grouped.shape(-1);
  // The group index is repeated for each expert in the group, because put_along_axis takes one
  // index per entry written.
  dropped = mx::stop_gradient(mx::broadcast_to(dropped, wide));
  grouped = mx::put_along_axis(grouped, dropped, mx::zeros(wide, grouped.dtype()), -2);
  return mx::flatten(grouped, -2, -1);
}

mx::array topKIndices(const mx::array& scores, int k) {
  // Negating brings the largest scores to the front: [0.1, 0.9, 0.5] with k = 2 yields indices 1
  // and 2. It needs k between 1 and the axis length.
  auto order = mx::argpartition(mx::negative(scores), k - 1, -1);
  mx::Shape stop = order.shape();
  stop.back() = k;
  return mx::stop_gradient(mx::slice(order, mx::Shape(stop.size(), 0), stop));
}

mx::array weightedSum(const mx::array& y, const mx::array& weights) {
  return mx::sum(mx::multiply(y, mx::expand_dims(weights, -1)), -2);
}

void stackLayerExperts(WeightMap& weights, int64_t layer, int64_t experts) {
  const std::string p = "model.layers." + std::to_string(layer) + ".mlp";
  for (const char* proj : {"gate_proj", "down_proj", "up_proj"})
    for (const char* kind : {"weight", "scales", "biases", "bias"})
      stackExpertTensors(weights, p + ".experts", proj, p + ".switch_mlp." + proj, kind, experts);
}

void eraseLayer(WeightMap& weights, int64_t index) {
  const std::string prefix = "model.layers." + std::to_string(index);
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.starts_with(prefix) ? weights.erase(it) : std::next(it);
}

void checkRouting(const std::string& family, int64_t experts, int64_t k, int64_t groups, int64_t keepGroups) {
  decoder::Limits limits(family);
  limits.size("n_routed_experts", experts);
  if (k < 1 || k > experts)
    limits.fail("num_experts_per_tok must be between 1 and n_routed_experts (" + std::to_string(experts) + "), got " +
                std::to_string(k));
  // Leaving here for fewer than two groups also keeps zero out of the remainder and division
  // below.
  if (groups < 2) return;
  if (experts % groups != 0)
    limits.fail("n_routed_experts (" + std::to_string(experts) + ") must be a multiple of n_group (" +
                std::to_string(groups) + ")");
  if (keepGroups < 1 || keepGroups > groups)
    limits.fail("topk_group must be between 1 and n_group (" + std::to_string(groups) + "), got " +
                std::to_string(keepGroups));
  if (keepGroups < groups && experts / groups < 2)
    limits.fail("each of the n_group (" + std::to_string(groups) + ") expert groups needs at least two experts");
}

}  // namespace lm::deepseek
