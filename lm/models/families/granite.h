#pragma once
// The Granite family ("granite"): pre-norm decoder layers steered by four multipliers
// (embeddings, attention score scale, residual branches, logit divisor), split-halves
// rotary positions with optional linear scaling, and an own or tied output head.
#include <cstdint>
#include <memory>
#include <optional>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"

namespace lm {

struct GraniteConfiguration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  float logitsScaling = 1;
  float attentionMultiplier = 1;
  float embeddingMultiplier = 1;
  float residualMultiplier = 1;
  int64_t maxPositionEmbeddings = 0;
  int64_t kvHeads = 0;
  bool attentionBias = false;
  bool mlpBias = false;
  float ropeTheta = 10000000;
  bool ropeTraditional = false;  // never read: always split halves
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = true;

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

  static GraniteConfiguration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

// h = x + m * attention(norm(x)); out = h + m * mlp(norm(h)), m the residual multiplier.
class GraniteTransformerBlock : public blocks::PreNormLayer<blocks::Attention, blocks::GatedMLP> {
 public:
  explicit GraniteTransformerBlock(const GraniteConfiguration& args);
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  float residualMultiplier;
};

using GraniteModelInner = blocks::DecoderStack<GraniteTransformerBlock>;

// The logits are the head's divided by logits_scaling.
class GraniteModel : public blocks::DecoderModel<GraniteModelInner> {
 public:
  explicit GraniteModel(const GraniteConfiguration& args);
  std::string type_name() const override { return "GraniteModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  GraniteConfiguration configuration;
  int vocabularySize;
  float logitsScaling;

 private:
  // args already validated.
  GraniteModel(const GraniteConfiguration& args, std::shared_ptr<GraniteModelInner> inner);
};

}  // namespace lm
