#pragma once
// The MiMo family ("mimo"): a pre-norm decoder with grouped-query attention, biased
// query/key/value projections, a plain rotary embedding with an optional linear position
// scale and a gated SiLU feed-forward block. Multi-token-prediction layers that
// checkpoints carry under "model.mtp_layers." are never built; their weights are dropped.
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

struct MiMoConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 32768;
  float ropeTheta = 10000;
  bool ropeTraditional = false;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = false;
  int64_t numNextnPredictLayers = 2;

  // hidden_size / num_attention_heads (0 without heads); "head_dim" is not read.
  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }
  // 1 / factor for "type" "linear" with a "factor", else 1. Throws
  // InvalidConfigurationError when that factor is not a number.
  float ropeScale() const;

  static MiMoConfiguration decode(const ConfigJSON& json);
  static MiMoConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

using MiMoTransformerBlock = blocks::PreNormLayer<blocks::Attention, blocks::GatedMLP>;
using MiMoModelInner = blocks::DecoderStack<MiMoTransformerBlock>;

class MiMoModel : public blocks::DecoderModel<MiMoModelInner> {
 public:
  explicit MiMoModel(const MiMoConfiguration& args);
  std::string type_name() const override { return "MiMoModel"; }

  // Drops a tied "lm_head.weight", rotary tables and every "model.mtp_layers." tensor.
  WeightMap sanitize(WeightMap weights) const override;

  MiMoConfiguration configuration;
};

}  // namespace lm
