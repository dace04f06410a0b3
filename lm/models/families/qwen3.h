#pragma once
// The Qwen3 family ("qwen3"): pre-norm decoder blocks with grouped-query attention whose
// queries and keys are RMS-normalised per head before the rotary embedding, a gated SiLU
// MLP and RMS norms; the output head is its own linear map or the tied embedding table.
#include <cstdint>
#include <optional>
#include <string_view>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"

namespace lm {

struct Qwen3Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 1000000.0f;
  int64_t headDim = 0;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;  // "attention_bias": biases of the four attention projections
  int64_t maxPositionEmbeddings = 32768;

  // Throws DecodingError for missing required keys and wrong types.
  static Qwen3Configuration decode(const ConfigJSON& json);
  static Qwen3Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

// Grouped-query attention whose queries and keys are RMS-normalised per head before the
// rotation; "attention_bias" gives all four projections a bias.
class Qwen3Attention : public blocks::Attention {
 public:
  explicit Qwen3Attention(const Qwen3Configuration& args);
};

using Qwen3TransformerBlock = blocks::PreNormLayer<Qwen3Attention, blocks::GatedMLP>;
using Qwen3ModelInner = blocks::DecoderStack<Qwen3TransformerBlock>;

class Qwen3Model : public blocks::DecoderModel<Qwen3ModelInner> {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit Qwen3Model(const Qwen3Configuration& args);
  std::string type_name() const override { return "Qwen3Model"; }

  // With tied embeddings drops "lm_head.weight"; nothing else changes.
  WeightMap sanitize(WeightMap weights) const override;

  Qwen3Configuration configuration;
};

}  // namespace lm
