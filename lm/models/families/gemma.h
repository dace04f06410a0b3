#pragma once
// The Gemma family ("gemma"): pre-norm decoder blocks with grouped-query attention and
// rotary positions, a GELU-gated feed-forward network (the tanh approximation unless the
// configuration names the exact one), RMS norms scaling by 1 + weight, embeddings scaled
// by sqrt(hidden_size) and an output head tied to the embedding table.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/gemma_keys.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/layers/gemma.h"

namespace lm {

struct GemmaConfiguration : blocks::GemmaSizeKeys {
  std::string modelType;
  std::optional<float> _ropeTheta;
  std::optional<bool> _ropeTraditional;

  float ropeTheta() const { return _ropeTheta.value_or(10000.0f); }
  bool ropeTraditional() const { return _ropeTraditional.value_or(false); }

  // Throws DecodingError for a missing or mistyped key.
  static GemmaConfiguration decode(const ConfigJSON& json);
  static GemmaConfiguration decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }
  // The eleven keys; "rope_theta", "rope_traditional" and "hidden_activation" only when present.
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

using GemmaTransformerBlock = blocks::PreNormLayer<blocks::Attention, blocks::GatedMLP, Gemma::RMSNorm>;
using GemmaModelInner = blocks::DecoderStack<GemmaTransformerBlock, Gemma::RMSNorm>;

class GemmaModel : public blocks::DecoderModel<GemmaModelInner> {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit GemmaModel(const GemmaConfiguration& args);
  std::string type_name() const override { return "GemmaModel"; }

  // Always NoSystemMessageGenerator: the Gemma templates have no system role.
  std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;

  int vocabularySize;
  std::string modelType;
};

}  // namespace lm
