#pragma once
// The SmolLM3 family ("smollm3"): Llama-shaped decoder blocks in which a configurable
// subset of layers uses no position embedding at all ("no_rope_layers", or every
// "no_rope_layer_interval"-th layer).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/llama_keys.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/rope.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"

namespace lm {

// "model_type", then the Llama-style keys (tie_word_embeddings true when absent; a
// "rope_scaling" map is kept, never applied).
struct SmolLM3Configuration : blocks::LlamaStyleKeys {
  std::string modelType = "smollm3";
  int64_t noRopeLayerInterval = 4;
  // One flag per layer: 0 = no position embedding.
  std::vector<int64_t> noRopeLayers;

  // Throws DecodingError; also dataCorrupted at "no_rope_layer_interval" when the list
  // must be derived from an interval of 0.
  static SmolLM3Configuration decode(const ConfigJSON& json);
  static SmolLM3Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;

  // Entry i is 0 when (i + 1) is a multiple of the interval, else 1. The interval must not
  // be 0 when layers > 0 (std::invalid_argument).
  static std::vector<int64_t> deriveNoRopeLayers(int64_t layers, int64_t interval);
};

// The identity rotation of the layers without position embedding.
using blocks::NoPE;

using SmolLM3TransformerBlock = blocks::PreNormLayer<blocks::Attention, blocks::GatedMLP>;
using SmolLM3ModelInner = blocks::DecoderStack<SmolLM3TransformerBlock>;

class SmolLM3Model : public blocks::DecoderModel<SmolLM3ModelInner> {
 public:
  explicit SmolLM3Model(const SmolLM3Configuration& args);
  std::string type_name() const override { return "SmolLM3Model"; }

  // Drops "self_attn.rotary_emb.inv_freq" tables and, with tied embeddings, "lm_head.weight".
  WeightMap sanitize(WeightMap weights) const override;

  SmolLM3Configuration configuration;
};

}  // namespace lm
