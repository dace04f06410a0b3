/*
 * Normalises mixer outputs and attention head features through the fast norm kernels. The weights
 * start as ones, so a new layer only normalises and, in the gated form, gates. The gated norm
 * fixes at construction whether its gate acts before or after the kernel.
 */
#include "lm/models/blocks/norms.h"

#include <utility>

#include "mx/activations.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace lm::blocks {

GatedRMSNorm::GatedRMSNorm(const GatedRMSNormOptions& o)
    : weight(mx::ones({o.dims})), eps(o.eps), gate_(o.gate), groupSize_(o.groupSize), typeName_(o.typeName) {
  register_parameter("weight", weight);
}

mx::array GatedRMSNorm::operator()(const mx::array& y, const mx::array& gate) const {
  using Gate = GatedRMSNormOptions::Gate;
  switch (gate_) {
    case Gate::before: return mx::fast::rms_norm(mx::nn::silu_multiply(gate, y), weight, eps);
    case Gate::after: return mx::nn::silu_multiply(gate, mx::fast::rms_norm(y, weight, eps));
    case Gate::beforeGrouped: break;
  }
  auto x = mx::nn::silu_multiply(gate, y);
  const mx::Shape shape = x.shape();
  // The last axis splits into groups, so 8 channels with groupSize 4 become [..., 2, 4]; groupSize
  // must divide the channel count.
  mx::Shape grouped(shape.begin(), shape.end() - 1);
  grouped.push_back(-1);
  grouped.push_back(groupSize_);
  // The kernel gets ones because the weight spans all channels, not one group; it is applied once
  // the shape is restored.
  auto normed = mx::fast::rms_norm(mx::reshape(x, grouped), mx::ones({groupSize_}, x.dtype()), eps);
  return mx::multiply(mx::reshape(normed, shape), weight);
}

HeadLayerNorm::HeadLayerNorm(std::string typeName, int heads, int headDim, float eps_)
    : weight(mx::ones({heads, headDim})), eps(eps_), typeName_(std::move(typeName)) {
  register_parameter("weight", weight);
}

mx::array HeadLayerNorm::operator()(const mx::array& x) const {
  auto n = mx::fast::layer_norm(mx::astype(x, mx::float32), std::nullopt, std::nullopt, eps);
  return mx::astype(mx::multiply(n, mx::astype(weight, mx::float32)), x.dtype());
}

mx::array RMSNoScale::operator()(const mx::array& x) const { return mx::fast::rms_norm(x, std::nullopt, eps); }

}  // namespace lm::blocks
