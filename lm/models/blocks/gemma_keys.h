#pragma once
// The configuration keys Gemma and Gemma2 share: the eight required sizes read and written
// in one order, the checks of the network's shape they give, and the blocks they size (the
// GELU-gated MLP and the (1 + weight) norms). A family's configuration adds its own keys
// around them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/mlp.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/layers/gemma.h"

namespace lm::blocks {

struct GemmaSizeKeys {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t headDimensions = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  std::optional<std::string> hiddenActivation;

  // "hidden_activation" is the tanh-approximated GELU, as it is when absent.
  bool tanhGelu() const;

  // Reads "hidden_size", "num_hidden_layers", "intermediate_size", "num_attention_heads",
  // "head_dim", "rms_norm_eps", "vocab_size", "num_key_value_heads" in this order, all
  // required (DecodingError at the first one missing or mistyped).
  void decodeSizes(const JSONReader& r);
  // Writes them in the same order.
  void encodeSizes(ConfigJSON& j) const;
  // Positive hidden, intermediate and vocabulary sizes and head counts, the layer count,
  // the head grouping, "head_dim" and its product with the heads.
  void checkShape(const ConfigChecks& check) const;

  // The attention block's sizes (its other options left as they are).
  AttentionOptions attention(const std::string& typeName) const;
  // down(gelu(gate(x)) * up(x)) named "GemmaMLP", with the GELU "hidden_activation" names.
  std::shared_ptr<GatedMLP> mlp() const;
  std::shared_ptr<Gemma::RMSNorm> norm() const;
};

}  // namespace lm::blocks
