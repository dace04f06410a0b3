#pragma once
// The AfMoE family ("afmoe"): layers alternate between sliding-window attention (rotary,
// rotating cache) and full attention without any position encoding, as "layer_types"
// says. Attention output is gated by a sigmoid of its own projection; queries and keys
// are normalised per head; each layer has four norms. The first "num_dense_layers" layers
// are dense, the others route with a selection-only expert bias, optional group limit
// and a fixed route scale, plus shared experts. Embeddings may be scaled by sqrt(width).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/mlp.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm {

struct AfMoEConfiguration {
  std::string modelType = "afmoe";
  int64_t vocabularySize = 200192;
  int64_t hiddenSize = 2048;
  int64_t intermediateSize = 6144;
  int64_t moeIntermediateSize = 1024;
  int64_t hiddenLayers = 32;
  int64_t attentionHeads = 32;
  int64_t kvHeads = 4;
  int64_t headDim = 64;
  int64_t maxPositionEmbeddings = 131072;
  float rmsNormEps = 1e-5f;
  float ropeTheta = 10000.0f;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = false;
  int64_t numExperts = 128;
  int64_t numExpertsPerToken = 8;
  int64_t numSharedExperts = 1;
  int64_t numDenseLayers = 2;
  bool routeNorm = true;
  float routeScale = 2.826f;
  std::string scoreFunc = "sigmoid";
  int64_t nGroup = 1;
  int64_t topkGroup = 1;
  std::vector<std::string> layerTypes;
  int64_t slidingWindow = 2048;
  bool mupEnabled = true;

  bool isSliding(size_t layer) const { return layer < layerTypes.size() && layerTypes[layer] == "sliding_attention"; }
  // 1 / "factor" for a "linear" "type", else 1.
  float ropePositionScale() const;

  // Only "layer_types" is required; throws DecodingError.
  static AfMoEConfiguration decode(const ConfigJSON& json);
  static AfMoEConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;

  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

class AfMoEAttention : public mx::nn::Module {
 public:
  AfMoEAttention(const AfMoEConfiguration& args, bool isLocalAttention);
  std::string type_name() const override { return "AfMoEAttention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  int nHeads, nKVHeads, headDim;
  bool isLocalAttention;
  float scale;
  std::shared_ptr<mx::nn::Linear> qProj, kProj, vProj, oProj, gateProj;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;
  std::shared_ptr<mx::nn::RoPE> rope;  // sliding layers only
};

class AfMoERouter : public mx::nn::Module {
 public:
  AfMoERouter(int hiddenSize, int numExperts);
  std::string type_name() const override { return "MoERouter"; }

  std::shared_ptr<mx::nn::Linear> gate;
};

class AfMoEMoE : public mx::nn::Module {
 public:
  explicit AfMoEMoE(const AfMoEConfiguration& args);
  std::string type_name() const override { return "AfMoEMoE"; }
  mx::array operator()(const mx::array& x) const;
  // The chosen experts [B, L, k] and their float32 weights.
  std::pair<mx::array, mx::array> route(const mx::array& x) const;

  int numExperts, numExpertsPerTok;
  bool routeNorm;
  float routeScale;
  std::string scoreFunc;
  int nGroup, topkGroup;
  std::shared_ptr<AfMoERouter> router;
  mx::array expertBias;
  std::shared_ptr<SwitchGLU> experts;
  std::shared_ptr<blocks::GatedMLP> sharedExperts;  // absent without shared experts
};

class AfMoEDecoderLayer : public mx::nn::Module {
 public:
  AfMoEDecoderLayer(const AfMoEConfiguration& args, int layerIdx, bool useSliding);
  std::string type_name() const override { return "AfMoEDecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  bool useSliding;
  int layerIdx;
  std::shared_ptr<AfMoEAttention> selfAttn;
  std::shared_ptr<blocks::GatedMLP> dense;  // one of dense and moe, under "mlp"
  std::shared_ptr<AfMoEMoE> moe;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm, preMlpLayerNorm, postMlpLayerNorm;
};

class AfMoEModelInner : public mx::nn::Module {
 public:
  explicit AfMoEModelInner(const AfMoEConfiguration& args);
  std::string type_name() const override { return "AfMoEModelInner"; }
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<AfMoEDecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  int slidingWindow;
  bool mupEnabled;
  int hiddenSize;
  size_t faIdx = 0;
  std::optional<size_t> swaIdx;
};

class AfMoEModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit AfMoEModel(const AfMoEConfiguration& args);
  std::string type_name() const override { return "AfMoEModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  // One cache per layer_types entry: rotating (sliding_window, nothing pinned) for
  // sliding layers, unbounded for the others; the parameters are not consulted.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Drops rotary tables and a tied head; stacks per-expert tensors.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  AfMoEConfiguration configuration;
  int vocabularySize;
  std::vector<bool> layerUsesSliding;
  std::shared_ptr<AfMoEModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
