#pragma once
// The Olmo2 family ("olmo2"): post-norm decoder blocks (the attention and feed-forward
// outputs are normalised before they join the residual stream), query and key RMS norms
// over the whole projection, a rotary embedding with a linear position scale, a Llama 3
// frequency table or YaRN, and optional biases.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/llama_keys.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/post_norm.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"

namespace lm {

// The Llama-style keys (tie_word_embeddings true when absent).
struct Olmo2Configuration : blocks::LlamaStyleKeys {
  static Olmo2Configuration decode(const ConfigJSON& json);
  static Olmo2Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// h + post_attention_layernorm(attn(h)), then + post_feedforward_layernorm(mlp(h)); the
// attention normalises queries and keys over the whole projection.
using Olmo2TransformerBlock = blocks::PostNormLayer<blocks::Attention, blocks::GatedMLP>;
using Olmo2ModelInner = blocks::DecoderStack<Olmo2TransformerBlock>;

class Olmo2Model : public blocks::DecoderModel<Olmo2ModelInner> {
 public:
  explicit Olmo2Model(const Olmo2Configuration& args);
  std::string type_name() const override { return "Olmo2Model"; }

  // Drops "self_attn.rotary_emb.inv_freq" tensors; nothing else.
  WeightMap sanitize(WeightMap weights) const override;

  Olmo2Configuration args;
  int vocabularySize;
};

}  // namespace lm
