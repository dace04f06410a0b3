#pragma once
// Qwen3Next ("qwen3_next"): the delta-rule hybrid decoder (as Qwen3.5) with fused
// linear-attention projections grouped per key head, sparse layers every decoder_sparse_step-th layer
// outside mlp_only_layers, and checkpoints whose per-expert tensors are stacked at load.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/delta_hybrid.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"

namespace lm {

struct Qwen3NextConfiguration {
  std::string modelType = "qwen3_next";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t linearNumValueHeads = 0;
  int64_t linearNumKeyHeads = 0;
  int64_t linearKeyHeadDim = 0;
  int64_t linearValueHeadDim = 0;
  int64_t linearConvKernelDim = 0;
  int64_t numExperts = 0;
  int64_t numExpertsPerTok = 0;
  int64_t decoderSparseStep = 0;
  int64_t sharedExpertIntermediateSize = 0;
  std::vector<int64_t> mlpOnlyLayers;
  int64_t moeIntermediateSize = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 1000000;
  float partialRotaryFactor = 1.0f;
  int64_t maxPositionEmbeddings = 32768;
  bool normTopkProb = false;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;
  std::optional<int64_t> headDim;
  std::optional<StringOrNumberMap> ropeScaling;
  int64_t fullAttentionInterval = 4;

  // Throws DecodingError: missing required keys, wrong types.
  static Qwen3NextConfiguration decode(const ConfigJSON& json);
  static Qwen3NextConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  blocks::DeltaHybridArgs args() const;
};

class Qwen3NextModel : public blocks::DeltaHybridModel {
 public:
  explicit Qwen3NextModel(const Qwen3NextConfiguration& configuration);
  std::string type_name() const override { return "Qwen3NextModel"; }
  // Drops a tied head and "mtp." tensors; for unconverted checkpoints stacks the
  // per-expert tensors into "switch_mlp", reorders [C, 1, K] convolution weights and
  // shifts the zero-centred norms by one. Throws std::invalid_argument when an expert's
  // tensor is missing from a stack.
  WeightMap sanitize(WeightMap weights) const override;

  Qwen3NextConfiguration configuration;
};

}  // namespace lm
