/*
 * Sends each input to a few experts and adds their weighted outputs. RoutedExperts asks its
 * BiasedRouter for expert indices and weights, runs the chosen experts in one SwitchGLU, sums
 * them, and adds the shared MLP's output for the same input when there is one. Configuration
 * errors surface while the members are being initialised or in the router's constructor, before a
 * forward pass can run.
 */
#include "lm/models/blocks/routed_experts.h"

#include "lm/models/blocks/experts.h"
#include "lm/models/llm_model.h"
#include "mx/ops.h"

namespace lm::blocks {

namespace {

// Returning its argument lets the check run inside a member initialiser, before the optional count
// is dereferenced.
const ExpertRouting& routable(const ExpertRouting& r, const std::string& who) {
  if (!r.nRoutedExperts) throw InvalidConfigurationError(who + " requires nRoutedExperts");
  return r;
}

std::string blockName(const ExpertRouting& r) { return r.family == "GLM4MoE" ? r.family : r.family + "MoE"; }

}  // namespace

BiasedRouter::BiasedRouter(const ExpertRouting& r)
    : topK(static_cast<int>(r.numExpertsPerTok)),
      normTopkProb(r.normTopkProb),
      nRoutedExperts(static_cast<int>(*routable(r, r.family + "Gate").nRoutedExperts)),
      routedScalingFactor(r.routedScalingFactor),
      nGroup(static_cast<int>(r.nGroup)),
      topkGroup(static_cast<int>(r.topkGroup)),
      epsilon(r.epsilon),
      scoringFunc(r.scoringFunc),
      weight(mx::zeros({nRoutedExperts, static_cast<int>(r.hiddenSize)}, mx::float32)),
      eScoreCorrectionBias(mx::zeros({nRoutedExperts}, mx::float32)),
      typeName_(r.gateTypeName.empty() ? r.family + "Gate" : r.gateTypeName) {
  if (r.topkMethod != "noaux_tc")
    throw InvalidConfigurationError("Cannot build a " + r.family + " model from this configuration: topk_method \"" +
                                    r.topkMethod + "\" is not supported (only \"noaux_tc\")");
  register_parameter("weight", weight);
  register_parameter("e_score_correction_bias", eScoreCorrectionBias);
}

std::pair<mx::array, mx::array> BiasedRouter::operator()(const mx::array& x) const {
  auto logits = mx::astype(mx::matmul(x, mx::transpose(weight)), mx::float32);
  // Any scoringFunc other than "sigmoid" selects softmax.
  auto scores = scoringFunc == "sigmoid" ? mx::sigmoid(logits) : mx::softmax(logits, -1);
  // A single chosen expert keeps its raw score: dividing it by its own sum would make the weight
  // about 1 whatever the score.
  auto [indices, weights] = routing::biasedTopK(scores, eScoreCorrectionBias,
                                                {.k = topK,
                                                 .groups = nGroup,
                                                 .keep = topkGroup,
                                                 .normalize = topK >= 2 && normTopkProb,
                                                 .epsilon = epsilon,
                                                 .scale = routedScalingFactor});
  return {indices, weights};
}

RoutedExperts::RoutedExperts(const ExpertRouting& r)
    : numExpertsPerTok(static_cast<int>(r.numExpertsPerTok)),
      gate(std::make_shared<BiasedRouter>(routable(r, blockName(r)))),
      switchMLP(std::make_shared<SwitchGLU>(static_cast<int>(r.hiddenSize), static_cast<int>(r.moeIntermediateSize),
                                            static_cast<int>(*r.nRoutedExperts), nullptr, false)),
      typeName_(blockName(r)) {
  // Shared experts form one wider MLP: two of width 1024 become a single hidden width of 2048.
  if (r.nSharedExperts && *r.nSharedExperts > 0)
    sharedExperts = gatedMLP(r.family + "MLP", static_cast<int>(r.hiddenSize),
                             static_cast<int>(r.moeIntermediateSize * *r.nSharedExperts));
  register_module("gate", gate);
  register_module("switch_mlp", switchMLP);
  register_module("shared_experts", sharedExperts);
}

mx::array RoutedExperts::operator()(const mx::array& x) const {
  auto [indices, weights] = (*gate)(x);
  auto y = (*switchMLP)(x, indices);
  // The float32 weights can promote a half-precision sum, so it is cast back to the type y still
  // has while the right side is evaluated.
  y = mx::astype(weightedSum(y, weights), y.dtype());
  return sharedExperts ? mx::add(y, (*sharedExperts)(x)) : y;
}

}  // namespace lm::blocks
