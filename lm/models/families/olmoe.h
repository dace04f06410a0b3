#pragma once
// The OlmoE family ("olmoe"): a pre-norm mixture-of-experts decoder. Each layer's router
// picks the top k experts per token (softmax, optionally renormalised), which run as one
// gathered gated MLP; queries and keys are RMS-normalised over the whole projection.
// Per-expert checkpoint tensors are stacked into the gathered layout at load.
#include <cstdint>
#include <optional>
#include <string_view>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/llama_keys.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/blocks/switch_experts.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"

namespace lm {

// The Llama-style keys (tie_word_embeddings true when absent), then "num_experts", "num_experts_per_tok" and "norm_topk_prob" (false).
struct OlmoEConfiguration : blocks::LlamaStyleKeys {
  int64_t numExperts = 0;
  int64_t numExpertsPerToken = 0;
  bool normTopkProb = false;

  static OlmoEConfiguration decode(const ConfigJSON& json);
  static OlmoEConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

using OlmoETransformerBlock = blocks::PreNormLayer<blocks::Attention, blocks::SwitchExperts>;
using OlmoEModelInner = blocks::DecoderStack<OlmoETransformerBlock>;

class OlmoEModel : public blocks::DecoderModel<OlmoEModelInner> {
 public:
  explicit OlmoEModel(const OlmoEConfiguration& args);
  std::string type_name() const override { return "OlmoEModel"; }

  // Stacks "model.layers.{l}.mlp.experts.{e}.{proj}.{weight,scales,biases}" into
  // "model.layers.{l}.mlp.switch_mlp.{proj}.*"; throws std::invalid_argument when an
  // expert's tensor is missing. Everything else passes unchanged.
  WeightMap sanitize(WeightMap weights) const override;

  OlmoEConfiguration configuration;
  int vocabularySize;
};

}  // namespace lm
