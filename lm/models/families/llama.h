#pragma once
// The Llama family ("llama", "mistral"): pre-norm decoder layers with grouped-query
// attention, rotary positions (optionally the Llama 3 frequency table), a gated SiLU
// feed-forward network and RMS norms; the output head is its own linear map or the tied
// embedding table.
#include <cstdint>
#include <memory>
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

// The Llama-style keys (tie_word_embeddings true when absent).
struct LlamaConfiguration : blocks::LlamaStyleKeys {
  // "sliding_window" of a "mistral" configuration: every layer attends to that many most
  // recent positions (Llama configurations have no window).
  std::optional<int64_t> slidingWindow;

  // Throws DecodingError: missing required keys, wrong types, and a "rope_scaling" the
  // family refuses (dataCorrupted at "rope_scaling").
  static LlamaConfiguration decode(const ConfigJSON& json);
  static LlamaConfiguration decode(std::string_view bytes);
  // The Llama-style keys, then the window of a "mistral" configuration.
  ConfigJSON encode() const;

  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

// The rope type a "rope_scaling" map names: its "type" entry, else its "rope_type" entry,
// when that entry is a string; "default" otherwise.
inline std::string llamaRopeType(const std::optional<StringOrNumberMap>& scaling) { return blocks::ropeType(scaling); }

// The Llama 3 per-pair position divisors for a head of `dims` features: the table of
// "rope_scaling" {"factor", "low_freq_factor" (1), "high_freq_factor" (4),
// "original_max_position_embeddings" (8192)}, all arithmetic in float. Absent when an
// entry is not a number.
inline std::optional<std::vector<float>> llama3RopeFrequencies(int dims, float base, const StringOrNumberMap& scaling) {
  return blocks::llama3Frequencies(dims, base, scaling, blocks::kTwoPiDown);
}

// Rotary embedding over the whole head, with the Llama 3 table when the configuration
// asks for it and a position scale of 1 / factor for "linear" scaling.
class LlamaDynamicNTKScalingRoPE : public blocks::ScaledRoPE {
 public:
  LlamaDynamicNTKScalingRoPE(int dims, std::optional<int64_t> maxPositionEmbeddings, bool traditional, float base,
                             const std::optional<StringOrNumberMap>& ropeScaling)
      : ScaledRoPE("LlamaDynamicNTKScalingRoPE", dims, maxPositionEmbeddings, traditional, base,
                   blocks::ropeTypeLinearScale(ropeScaling), ropeScaling, blocks::kTwoPiDown) {}
};

class LlamaAttention : public blocks::Attention {
 public:
  explicit LlamaAttention(const LlamaConfiguration& args);

  // The rotation of the attention block, with its Llama entries.
  std::shared_ptr<LlamaDynamicNTKScalingRoPE> rope;
};

// down(silu(gate(x)) * up(x)).
class LlamaMLP : public blocks::GatedMLP {
 public:
  LlamaMLP(int dimensions, int hiddenDimensions, bool bias)
      : GatedMLP({.typeName = "LlamaMLP", .dims = dimensions, .hidden = hiddenDimensions, .bias = bias}) {}
};

using LlamaTransformerBlock = blocks::PreNormLayer<LlamaAttention, LlamaMLP>;
using LlamaModelInner = blocks::DecoderStack<LlamaTransformerBlock>;

class LlamaModel : public blocks::DecoderModel<LlamaModelInner> {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit LlamaModel(const LlamaConfiguration& args);
  std::string type_name() const override { return "LlamaModel"; }

  // Drops the rotary tables some checkpoints carry ("self_attn.rotary_emb.inv_freq") and,
  // with a tied head, any "lm_head" tensors.
  WeightMap sanitize(WeightMap weights) const override;
  // DefaultMessageGenerator when the chat template renders a system message, else
  // NoSystemMessageGenerator.
  std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) const override;

  LlamaConfiguration args;
  int vocabularySize;

 private:
  // args already validated.
  LlamaModel(const LlamaConfiguration& args, std::shared_ptr<LlamaModelInner> inner);
};

}  // namespace lm
