#pragma once
// The plain expert block: a router ("gate", a linear map without bias) picks k of the
// experts for each token, whose gated SiLU MLPs ("switch_mlp", one SwitchGLU) are summed with
// the router's weights.
#include <memory>
#include <string>

#include "lm/models/blocks/mlp.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm::blocks {

struct SwitchExpertsOptions {
  // The name the module reports (load errors name it).
  std::string typeName = "SwitchExperts";
  int dims = 0, hidden = 0, experts = 0, k = 1;
  bool bias = false;  // of the experts' maps
  enum class Rule {
    softmaxTopK,  // routing::softmaxTopK: the k most probable, renormalised when `normalize`
    topKSoftmax,  // routing::topKSoftmax: the k largest logits, softmax over those
  };
  Rule rule = Rule::softmaxTopK;
  bool normalize = false;
};

class SwitchExperts : public FeedForward {
 public:
  explicit SwitchExperts(const SwitchExpertsOptions& options);
  std::string type_name() const override { return typeName_; }
  // x [..., dims] -> [..., dims].
  mx::array operator()(const mx::array& x) const override;

  int numExperts, topK;
  std::shared_ptr<mx::nn::Linear> gate;
  std::shared_ptr<SwitchGLU> switchMLP;

 private:
  SwitchExpertsOptions::Rule rule_;
  bool normalize_;
  std::string typeName_;
};

}  // namespace lm::blocks
