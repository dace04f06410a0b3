#pragma once
// The expert block of the GLM-style families: a router whose scores (sigmoid or softmax,
// in float32) plus a learned correction bias choose the experts within the best groups,
// weighted by the unbiased scores (renormalised when asked, times the routed scaling
// factor); the chosen experts' gated MLPs (one SwitchGLU) summed with those weights, plus
// optional shared experts.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lm/models/blocks/mlp.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm::blocks {

// What the block reads from its family's configuration.
struct ExpertRouting {
  std::string family;  // the prefix of the messages and type names
  int64_t hiddenSize = 0, moeIntermediateSize = 0;
  std::optional<int64_t> nRoutedExperts, nSharedExperts;
  int64_t numExpertsPerTok = 0, nGroup = 0, topkGroup = 0;
  bool normTopkProb = false;
  float routedScalingFactor = 0;
  std::string scoringFunc, topkMethod;
  // Added to the sum of the chosen scores before they are renormalised.
  float epsilon = 0;
  // The router's type name; "<family>Gate" when empty.
  std::string gateTypeName;
};

// The router ("weight", "e_score_correction_bias").
class BiasedRouter : public mx::nn::Module {
 public:
  // Throws InvalidConfigurationError without routed experts ("<family>Gate requires
  // nRoutedExperts") or for a "topk_method" other than "noaux_tc".
  explicit BiasedRouter(const ExpertRouting& routing);
  std::string type_name() const override { return typeName_; }
  // The chosen experts [..., k] and their float32 weights.
  std::pair<mx::array, mx::array> operator()(const mx::array& x) const;

  int topK;
  bool normTopkProb;
  int nRoutedExperts;
  float routedScalingFactor;
  int nGroup, topkGroup;
  float epsilon;
  std::string scoringFunc;
  mx::array weight, eScoreCorrectionBias;

 private:
  std::string typeName_;
};

// "gate", "switch_mlp" and "shared_experts" (its MLP named "<family>MLP"); type name
// "<family>" when the family is "GLM4MoE", "<family>MoE" otherwise.
class RoutedExperts : public FeedForward {
 public:
  explicit RoutedExperts(const ExpertRouting& routing);
  std::string type_name() const override { return typeName_; }
  // x [..., D] -> [..., D] in the type of the experts' outputs.
  mx::array operator()(const mx::array& x) const override;

  int numExpertsPerTok;
  std::shared_ptr<BiasedRouter> gate;
  std::shared_ptr<SwitchGLU> switchMLP;
  std::shared_ptr<GatedMLP> sharedExperts;  // absent without shared experts

 private:
  std::string typeName_;
};

}  // namespace lm::blocks
