#include "lm/runtime/layers/gemma.h"

#include "mx/fast.h"
#include "mx/nn/quantized.h"
#include "mx/ops.h"

namespace lm {

namespace Gemma {

mx::array RMSNorm::operator()(const mx::array& x) const {
  // 1 + weight and its product with the normalised value in float32, rounded once to x's
  // type: half-precision weights near zero would lose their digits in 1 + weight.
  auto w = mx::add(mx::array(1.0f), mx::astype(weight, mx::float32));
  return mx::astype(mx::fast::rms_norm(x, w, eps), x.dtype());
}

mx::array clipResidual(const mx::array& x, const mx::array& y) {
  if (x.dtype() != mx::float16) return mx::add(x, y);
  auto sum = mx::add(mx::astype(x, mx::float32), mx::astype(y, mx::float32));
  sum = mx::clip(sum, mx::array(-65504.0f), mx::array(65504.0f));
  return mx::astype(sum, mx::float16);
}

}  // namespace Gemma

namespace {

int64_t leafCount(const mx::nn::Module& leaf) {
  if (auto* ql = dynamic_cast<const mx::nn::QuantizedLinear*>(&leaf))
    return static_cast<int64_t>(ql->scales.size()) * ql->group_size();
  if (auto* qe = dynamic_cast<const mx::nn::QuantizedEmbedding*>(&leaf))
    return static_cast<int64_t>(qe->scales.size()) * qe->group_size();
  int64_t n = 0;
  for (const auto& [k, a] : mx::nn::flatten(leaf.parameters())) n += static_cast<int64_t>(a.size());
  return n;
}

}  // namespace

int64_t parameterCount(const mx::nn::Module& model) {
  // A module without children is its own only leaf.
  if (model.children().empty()) return leafCount(model);
  int64_t total = 0;
  for (const auto& [path, leaf] : mx::nn::flatten(model.leaf_modules())) total += leafCount(*leaf);
  return total;
}

}  // namespace lm
