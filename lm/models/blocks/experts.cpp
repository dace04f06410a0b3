/*
 * Turns router scores into a choice of experts with weights, and converts expert and quantized
 * checkpoint tensors into stacked or dequantized form. The routing strategies take their indices
 * from topKIndices, which cuts gradients off, and gather weights from the scores, so gradients
 * reach the router through the weights alone. biasedTopK also runs dropWeakGroups, whose need for
 * two experts in a group is what checkGroupRouting enforces. The stacking and erasing functions
 * edit a name-to-tensor map in place, while dequantizeBlockScaledWeights builds a new one.
 */
#include "lm/models/blocks/experts.h"

#include <stdexcept>
#include <vector>

#include "lm/models/blocks/checks.h"
#include "mx/ops.h"
#include "mx/quantized.h"

namespace lm::blocks {

mx::array topKIndices(const mx::array& scores, int k) {
  // Negating the scores makes the partition at k - 1 put the k largest first, so k must lie
  // between 1 and the axis length. For [0.1, 0.7, 0.2] and k = 2 the slice holds 1 and 2, in
  // either order.
  auto order = mx::argpartition(mx::negative(scores), k - 1, -1);
  mx::Shape stop = order.shape();
  stop.back() = k;
  return mx::stop_gradient(mx::slice(order, mx::Shape(stop.size(), 0), stop));
}

mx::array dropWeakGroups(const mx::array& scores, int groups, int keep) {
  // Leaving early also keeps drop at 1 or more below, which the partition index drop - 1 needs.
  if (groups < 2 || keep >= groups) return scores;
  const int drop = groups - keep;
  auto grouped = mx::unflatten(scores, -1, {groups, -1});
  auto groupScores = mx::sum(mx::topk(grouped, 2, -1), -1, true);  // [..., groups, 1]
  // These sums are not negated, so the weakest groups come first. With 8 experts, 4 groups and
  // keep = 2, grouped is [..., 4, 2], drop is 2 and the slice is [..., 2, 1].
  auto order = mx::argpartition(groupScores, drop - 1, -2);
  mx::Shape stop = order.shape();
  stop[stop.size() - 2] = drop;
  auto dropped = mx::slice(order, mx::Shape(stop.size(), 0), stop);
  mx::Shape wide = dropped.shape();
  // Repeats each dropped group's index across all its experts, so that put_along_axis writes a
  // zero to every one of them.
  wide.back() = grouped.shape(-1);
  dropped = mx::stop_gradient(mx::broadcast_to(dropped, wide));
  grouped = mx::put_along_axis(grouped, dropped, mx::zeros(wide, grouped.dtype()), -2);
  return mx::flatten(grouped, -2, -1);
}

mx::array weightedSum(const mx::array& y, const mx::array& weights) {
  // The extra last axis lets one weight per expert broadcast over that expert's D outputs.
  return mx::sum(mx::multiply(y, mx::expand_dims(weights, -1)), -2);
}

namespace routing {

ExpertChoice softmaxTopK(const mx::array& logits, int k, bool normalize) {
  auto probabilities = mx::softmax(logits, -1, true);
  auto indices = topKIndices(probabilities, k);
  // Probabilities 0.5, 0.3, 0.2 with k = 2 give weights 0.5 and 0.3, which sum to less than 1;
  // normalize makes them 0.625 and 0.375.
  auto weights = mx::take_along_axis(probabilities, indices, -1);
  if (normalize) weights = mx::divide(weights, mx::sum(weights, -1, true));
  return {indices, weights};
}

ExpertChoice topKSoftmax(const mx::array& logits, int k) {
  auto indices = topKIndices(logits, k);
  // The softmax runs after the gather, so the weights sum to 1 without a division.
  return {indices, mx::softmax(mx::take_along_axis(logits, indices, -1), -1, true)};
}

ExpertChoice biasedTopK(const mx::array& scores, const std::optional<mx::array>& bias, const BiasedOptions& o) {
  auto choice = dropWeakGroups(bias ? mx::add(scores, *bias) : scores, o.groups, o.keep);
  auto indices = topKIndices(choice, o.k);
  // Gathered from scores and not from choice: the bias and the group zeroing decide which experts
  // run, but never enter their weights.
  auto weights = mx::take_along_axis(scores, indices, -1);
  if (o.normalize) {
    auto total = mx::sum(weights, -1, true);
    if (o.epsilon != 0) total = mx::add(total, mx::array(o.epsilon));
    weights = mx::divide(weights, total);
  }
  return {indices, mx::multiply(weights, mx::array(o.scale))};
}

}  // namespace routing

std::shared_ptr<GatedMLP> gatedMLP(const std::string& typeName, int dims, int hidden) {
  return std::make_shared<GatedMLP>(
      MLPOptions{.typeName = typeName, .dims = dims, .hidden = hidden, .order = MLPOptions::Order::gateUpDown});
}

void checkGroupRouting(const std::string& family, int64_t experts, int64_t k, int64_t groups, int64_t keep) {
  const ConfigChecks check(family);
  check.positive("n_routed_experts", experts);
  if (k < 1 || k > experts)
    check.fail("num_experts_per_tok must be between 1 and n_routed_experts (" + std::to_string(experts) + "), got " +
               std::to_string(k));
  // The checks below divide by groups, so 0 must leave here along with 1.
  if (groups < 2) return;
  if (experts % groups != 0)
    check.fail("n_routed_experts (" + std::to_string(experts) + ") must be a multiple of n_group (" +
               std::to_string(groups) + ")");
  if (keep < 1 || keep > groups)
    check.fail("topk_group must be between 1 and n_group (" + std::to_string(groups) + "), got " +
               std::to_string(keep));
  // Eight experts in 8 groups fail with keep = 4 but pass with keep = 8, because dropWeakGroups
  // then returns before it takes the two largest of a group.
  if (keep < groups && experts / groups < 2)
    check.fail("each of the n_group (" + std::to_string(groups) + ") expert groups needs at least two experts");
}

void stackExpertTensors(WeightMap& weights, const std::string& prefix, const std::string& name,
                        const std::string& target, const std::string& suffix, int64_t experts) {
  auto key = [&](int64_t e) { return prefix + "." + std::to_string(e) + "." + name + "." + suffix; };
  // stackLayerExperts tries every kind of tensor, so a kind that expert 0 does not have leaves the
  // map untouched.
  if (!weights.count(key(0))) return;
  std::vector<mx::array> parts;
  parts.reserve(static_cast<size_t>(experts));
  for (int64_t e = 0; e < experts; ++e) {
    auto it = weights.find(key(e));
    if (it == weights.end()) throw std::runtime_error("The checkpoint lacks the expert tensor " + key(e));
    parts.push_back(it->second);
  }
  // Erasing waits until every expert has been found, so the throw above leaves the map as it was;
  // parts keeps the arrays alive meanwhile.
  for (int64_t e = 0; e < experts; ++e) weights.erase(key(e));
  weights.insert_or_assign(target + "." + suffix, mx::stack(parts, 0));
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

mx::array dequantizeBlockScaled(const mx::array& weight, const mx::array& scaleInverse, bool exactGrid) {
  constexpr int bs = 128;
  if (exactGrid && weight.ndim() != 2)
    throw std::runtime_error("A block-scaled weight must have two axes, got " + std::to_string(weight.ndim()));
  if (!exactGrid && (weight.ndim() != 2 || scaleInverse.ndim() != 2))
    throw std::runtime_error("A block-scaled weight and its scales must have two axes each");
  const int m = weight.shape(0), n = weight.shape(1);
  int rows = 0, cols = 0;
  if (exactGrid) {
    // The outer % bs adds nothing when a side already divides evenly: m = 300 gives (300 + 84) /
    // 128 = 3, m = 256 gives 2.
    rows = (m + (bs - m % bs) % bs) / bs;
    cols = (n + (bs - n % bs) % bs) / bs;
    if (scaleInverse.ndim() != 2 || scaleInverse.shape(0) != rows || scaleInverse.shape(1) != cols)
      throw std::runtime_error("A block scale of a [" + std::to_string(m) + ", " + std::to_string(n) +
                               "] weight must have the shape [" + std::to_string(rows) + ", " + std::to_string(cols) +
                               "]");
  } else {
    rows = scaleInverse.shape(0);
    cols = scaleInverse.shape(1);
    // Widened to 64 bits so that the product cannot overflow before the comparison.
    if (static_cast<int64_t>(rows) * bs < m || static_cast<int64_t>(cols) * bs < n)
      throw std::runtime_error("Block scales [" + std::to_string(rows) + ", " + std::to_string(cols) +
                               "] do not cover a [" + std::to_string(m) + ", " + std::to_string(n) + "] weight");
  }
  // Padding to whole blocks allows the view [rows, 128, cols, 128], in which each scale broadcasts
  // over its own block; element (130, 5) falls in block (1, 0). The slice at the end cuts the
  // padding off again.
  auto w = mx::pad(weight, {{0, rows * bs - m}, {0, cols * bs - n}});
  w = mx::multiply(mx::reshape(w, {rows, bs, cols, bs}), mx::reshape(scaleInverse, {rows, 1, cols, 1}));
  w = mx::reshape(w, {rows * bs, cols * bs});
  return mx::astype(mx::slice(w, {0, 0}, {m, n}), weight.dtype());
}

mx::array dequantizeMXFP4(const mx::array& blocks, const mx::array& scales) {
  auto shapeText = [](const mx::Shape& s) {
    std::string t = "[";
    for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
  };
  mx::Shape groups = blocks.shape();
  if (!groups.empty()) groups.pop_back();
  if (blocks.ndim() < 2 || groups != scales.shape())
    throw std::runtime_error("MXFP4 blocks " + shapeText(blocks.shape()) + " do not match their scales " +
                             shapeText(scales.shape()));
  const int G = blocks.shape(-2), Bk = blocks.shape(-1);
  // The check above guarantees two axes or more, so groups has a last entry to leave out.
  mx::Shape out(groups.begin(), groups.end() - 1);
  out.push_back(G * Bk * 2);
  auto bytes = mx::astype(blocks, mx::uint8), exps = mx::astype(scales, mx::uint8);
  if (Bk == 16) {
    // A group of 32 codes with one exponent byte is the array library's mxfp4 layout:
    // 16 bytes make four words, low nibbles first.
    mx::Shape flat(groups.begin(), groups.end() - 1);
    flat.push_back(G * 16);
    // A view reinterprets the bytes as they lie in memory, hence the contiguous copy first.
    auto packed = mx::view(mx::contiguous(mx::reshape(bytes, flat)), mx::uint32);
    return mx::dequantize(packed, exps, std::nullopt, 32, 4, "mxfp4", mx::bfloat16);
  }
  // The top bit of a code is its sign and the lower three select the magnitude, so codes 7 and 15
  // are 6 and -6.
  const float codes[16] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f,
                           -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
  auto table = mx::astype(mx::array(codes, {16}, mx::float32), mx::bfloat16);
  auto rows = mx::reshape(bytes, {-1, Bk});
  auto low = mx::astype(mx::bitwise_and(rows, mx::array(15, mx::uint8)), mx::int32);
  auto high = mx::astype(mx::right_shift(rows, mx::array(4, mx::uint8)), mx::int32);
  // Stacking on a new last axis interleaves the two codes of each byte. Byte 0x72 gives codes 2
  // and 7, so 1.0 then 6.0; a scale byte of 128 means 2^1 and makes them 2.0 and 12.0.
  auto values = mx::reshape(mx::stack({mx::take(table, low), mx::take(table, high)}, -1), {-1, 2 * Bk});
  auto exponent = mx::reshape(mx::subtract(mx::astype(exps, mx::float32), mx::array(127.0f)), {-1, 1});
  values = mx::multiply(mx::power(mx::array(2.0f), exponent), values);
  return mx::astype(mx::reshape(values, out), mx::bfloat16);
}

WeightMap dequantizeBlockScaledWeights(const WeightMap& weights, bool exactGrid, bool promote) {
  WeightMap converted;
  for (const auto& [name, tensor] : weights) {
    if (name.find("weight_scale_inv") == std::string::npos) {
      converted.emplace(name, tensor);  // keeps a dequantized form stored first
      continue;
    }
    std::string weightName = name;
    for (size_t p; (p = weightName.find("_scale_inv")) != std::string::npos;) weightName.erase(p, 10);
    auto it = weights.find(weightName);
    if (it == weights.end()) continue;
    // dequantizeBlockScaled casts back to the type it is given, so promoting first decides the
    // precision of the result.
    auto weight = promote ? mx::astype(it->second, mx::promote_types(it->second.dtype(), tensor.dtype())) : it->second;
    // Replaces the raw weight if that entry came first; with the emplace above, the result does
    // not depend on the map's order.
    converted.insert_or_assign(weightName, dequantizeBlockScaled(weight, tensor, exactGrid));
  }
  return converted;
}

}  // namespace lm::blocks
