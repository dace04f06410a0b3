#pragma once
// The configuration keys the Llama-style decoders share: sizes, heads, norm epsilon,
// rotation and biases, read and written in one order, the checks of the network's shape
// they give, and the rotation they describe. A family's configuration adds its own keys
// around them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lm/models/blocks/checks.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm::blocks {

struct LlamaStyleKeys {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  std::optional<int64_t> headDimensions;  // "head_dim"
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;  // "num_key_value_heads", num_attention_heads when absent
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000;
  bool ropeTraditional = false;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;

  // "head_dim", or hidden_size / num_attention_heads (0 when there are no heads).
  int64_t headDim() const;

  // Reads "hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads",
  // "head_dim", "rms_norm_eps", "vocab_size", "num_key_value_heads",
  // "max_position_embeddings", "rope_theta", "rope_traditional", "rope_scaling",
  // "tie_word_embeddings", "attention_bias", "mlp_bias" in this order (DecodingError at the
  // first one missing or mistyped).
  void decodeKeys(const JSONReader& r);
  // Writes them in the same order; the optional ones only when present.
  void encodeKeys(ConfigJSON& j) const;
  // Positive hidden, intermediate and vocabulary sizes, the layer count, the head grouping,
  // the head width (named "head_dim" or "hidden_size / num_attention_heads") and its product
  // with the heads, and a positive max_position_embeddings when given.
  void checkShape(const ConfigChecks& check) const;

  // yarnOrScaledRoPE over headDim() features from rope_theta, rope_traditional,
  // rope_scaling and max_position_embeddings.
  std::shared_ptr<mx::nn::RoPE> rotation(const std::string& typeName, float twoPi) const;
  // A positive rope_theta and a rotation the layers can build (their reason as the refusal).
  void checkRotation(const ConfigChecks& check, float twoPi) const;
};

}  // namespace lm::blocks
