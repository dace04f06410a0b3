/*
 * Routes tokens through a set of experts: the gate's logits become expert indices and weights, the
 * indices tell SwitchGLU which experts to run, and the weights scale their outputs in the sum.
 */
#include "lm/models/blocks/switch_experts.h"

#include "lm/models/blocks/experts.h"

namespace lm::blocks {

SwitchExperts::SwitchExperts(const SwitchExpertsOptions& o)
    : numExperts(o.experts),
      topK(o.k),
      gate(std::make_shared<mx::nn::Linear>(o.dims, o.experts, false)),
      switchMLP(std::make_shared<SwitchGLU>(o.dims, o.hidden, o.experts, nullptr, o.bias)),
      rule_(o.rule),
      normalize_(o.normalize),
      typeName_(o.typeName) {
  register_module("gate", gate);
  register_module("switch_mlp", switchMLP);
}

mx::array SwitchExperts::operator()(const mx::array& x) const {
  const auto logits = (*gate)(x);
  // Only softmaxTopK receives normalize_; under topKSoftmax the option has no effect.
  auto [indices, weights] = rule_ == SwitchExpertsOptions::Rule::softmaxTopK
                                ? routing::softmaxTopK(logits, topK, normalize_)
                                : routing::topKSoftmax(logits, topK);
  return weightedSum((*switchMLP)(x, indices), weights);
}

}  // namespace lm::blocks
