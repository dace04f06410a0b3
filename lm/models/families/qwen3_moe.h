#pragma once
// The Qwen3MoE family ("qwen3_moe"): the Qwen3 network in which selected layers replace
// the MLP by routed experts: a softmax router picks the top k experts of each token and
// their gated MLPs (one SwitchGLU) are summed with the router's scores.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/blocks/switch_experts.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"

namespace lm {

struct Qwen3MoEConfiguration {
  std::string modelType = "qwen3_moe";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t numExperts = 0;
  int64_t numExpertsPerToken = 0;
  int64_t decoderSparseStep = 0;
  std::vector<int64_t> mlpOnlyLayers;
  int64_t moeIntermediateSize = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t headDim = 0;
  float ropeTheta = 1000000.0f;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;  // "attention_bias"
  int64_t maxPositionEmbeddings = 32768;
  bool normTopkProb = false;
  std::optional<StringOrNumberMap> ropeScaling;

  // Whether layer i gets the routed experts.
  bool isSparse(int64_t layer) const;

  static Qwen3MoEConfiguration decode(const ConfigJSON& json);
  static Qwen3MoEConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// A pre-norm layer whose feed-forward part is the routed experts
// ("Qwen3MoESparseMoeBlock", a blocks::SwitchExperts) or the dense gated MLP; the module
// tree lists it after the norms.
using Qwen3MoeDecoderLayer = blocks::PreNormLayer<blocks::Attention, blocks::FeedForward>;
using Qwen3MoEModelInner = blocks::DecoderStack<Qwen3MoeDecoderLayer>;

class Qwen3MoEModel : public blocks::DecoderModel<Qwen3MoEModelInner> {
 public:
  explicit Qwen3MoEModel(const Qwen3MoEConfiguration& args);
  std::string type_name() const override { return "Qwen3MoEModel"; }

  // Drops a tied "lm_head.weight" and stacks per-expert projections
  // ("mlp.experts.<e>.<proj>.{weight,scales,biases}") into "mlp.switch_mlp.<proj>.*".
  WeightMap sanitize(WeightMap weights) const override;

  Qwen3MoEConfiguration configuration;
};

}  // namespace lm
