#pragma once
// The MiniCPM family ("minicpm"): a pre-norm decoder with grouped-query attention and a
// gated SiLU feed-forward block, plus an embedding scale ("scale_emb"), depth-scaled
// residual branches ("scale_depth" / sqrt(layers)) and hidden states divided by
// hidden_size / dim_model_base before the output head.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct MiniCPMConfiguration {
  std::string modelType = "minicpm";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 10000;
  std::optional<StringOrNumberMap> ropeScaling;
  int64_t maxPositionEmbeddings = 0;
  int64_t dimModelBase = 0;
  float scaleDepth = 1;
  float scaleEmb = 1;
  bool tieWordEmbeddings = false;

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }

  static MiniCPMConfiguration decode(const ConfigJSON& json);
  static MiniCPMConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// A pre-norm layer whose two residual branches are scaled by residualScale.
class MiniCPMDecoderLayer : public mx::nn::Module {
 public:
  explicit MiniCPMDecoderLayer(const MiniCPMConfiguration& args);
  std::string type_name() const override { return "MiniCPMDecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  float residualScale;  // scale_depth / sqrt(num_hidden_layers)
  std::shared_ptr<blocks::Attention> attention;
  std::shared_ptr<blocks::GatedMLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

// The layers between the embedding (its output times scaleEmb) and the final norm.
class MiniCPMModelInner : public mx::nn::Module {
 public:
  explicit MiniCPMModelInner(const MiniCPMConfiguration& args);
  std::string type_name() const override { return "MiniCPMModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  float scaleEmb;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<MiniCPMDecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class MiniCPMModel : public blocks::DecoderModel<MiniCPMModelInner> {
 public:
  explicit MiniCPMModel(const MiniCPMConfiguration& args);
  std::string type_name() const override { return "MiniCPMModel"; }

  using LLMModel::operator();
  // The final hidden states divided by hidden_size / dim_model_base before the head.
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  // Drops "lm_head.weight" with a tied head.
  WeightMap sanitize(WeightMap weights) const override;

  MiniCPMConfiguration configuration;
};

}  // namespace lm
