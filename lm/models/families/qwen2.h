#pragma once
// The Qwen2 family ("qwen2", "acereason"): pre-norm decoder layers with grouped-query
// attention whose query/key/value projections carry biases (the output projection none),
// the head size taken from the width, a gated SiLU MLP and RMS norms; the rotary layout
// and a linear position scale come from the configuration.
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

struct Qwen2Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 1000000.0f;
  bool ropeTraditional = false;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = false;

  // hidden_size / num_attention_heads (0 without heads).
  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

  static Qwen2Configuration decode(const ConfigJSON& json);
  static Qwen2Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

using Qwen2TransformerBlock = blocks::PreNormLayer<blocks::Attention, blocks::GatedMLP>;
using Qwen2ModelInner = blocks::DecoderStack<Qwen2TransformerBlock>;

class Qwen2Model : public blocks::DecoderModel<Qwen2ModelInner> {
 public:
  explicit Qwen2Model(const Qwen2Configuration& args);
  std::string type_name() const override { return "Qwen2Model"; }

  // Drops "self_attn.rotary_emb.inv_freq" tables and, with tied embeddings, "lm_head.weight".
  WeightMap sanitize(WeightMap weights) const override;

  Qwen2Configuration configuration;
};

}  // namespace lm
