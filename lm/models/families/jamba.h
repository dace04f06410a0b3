#pragma once
// Jamba ("jamba", also "jamba_3b"): decoder layers that are either grouped-query attention
// without positional encoding or a first-generation Mamba mixer (selective scan with
// RMS-normalised time step, B and C, run position by position); each layer ends in a dense
// gated MLP or, with two or more experts, in the layers i with i mod
// "expert_layer_period" = "expert_layer_offset", a top-k routed expert block.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/selective_scan.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm {

struct JambaConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t hiddenLayers = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t attnLayerOffset = 0;
  int64_t attnLayerPeriod = 0;
  int64_t expertLayerOffset = 0;
  int64_t expertLayerPeriod = 0;
  int64_t mambaDConv = 0;
  int64_t mambaDState = 0;
  int64_t mambaExpand = 0;
  int64_t numExperts = 0;
  int64_t numExpertsPerTok = 0;
  float rmsNormEps = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t vocabularySize = 0;
  std::optional<int64_t> mambaDtRankKey;
  bool mambaProjBias = false;
  bool mambaConvBias = true;
  std::optional<std::vector<std::string>> layersBlockTypeKey;
  bool tieWordEmbeddings = true;

  // ceil(hidden_size / 16) unless given.
  int64_t mambaDtRank() const;
  // "layers_block_type", or "attention" where i mod period = offset and "mamba" elsewhere.
  std::vector<std::string> layersBlockType() const;
  // Whether layer i ends in the routed experts.
  bool isSparseLayer(int64_t layer) const;

  // Throws DecodingError for missing required keys and wrong types.
  static JambaConfiguration decode(const ConfigJSON& json);
  static JambaConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

// The routed experts: softmax over all router logits; the k largest probabilities weigh
// their experts (not renormalised).
class JambaSparseMoeBlock : public blocks::FeedForward {
 public:
  explicit JambaSparseMoeBlock(const JambaConfiguration& args);
  std::string type_name() const override { return "JambaSparseMoeBlock"; }
  mx::array operator()(const mx::array& x) const override;

  int numExpertsPerTok;
  std::shared_ptr<mx::nn::Linear> router;
  std::shared_ptr<SwitchGLU> switchMLP;
};

// Attention without positions or the selective-scan mixer, then the dense gated MLP or
// the routed experts.
class JambaDecoderLayer : public mx::nn::Module {
 public:
  JambaDecoderLayer(const JambaConfiguration& args, const std::string& layerType, int layerIdx);
  std::string type_name() const override { return "JambaDecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  bool isAttn, isSparseMoe;
  std::shared_ptr<blocks::Attention> selfAttn;
  std::shared_ptr<blocks::SelectiveScanMixer> mamba;
  std::shared_ptr<blocks::FeedForward> feedForward;
  std::shared_ptr<mx::nn::RMSNorm> inputLayernorm, preFfLayernorm;
};

class JambaModelInner : public mx::nn::Module {
 public:
  explicit JambaModelInner(const JambaConfiguration& args);
  std::string type_name() const override { return "JambaModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<JambaDecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> finalLayernorm;
  // The first attention and the first Mamba layer (absent when there is none).
  std::optional<size_t> attnIdx, ssmIdx;
};

class JambaModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit JambaModel(const JambaConfiguration& configuration);
  std::string type_name() const override { return "JambaModel"; }
  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  // A KVCacheSimple per attention layer, a MambaCache per Mamba layer.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // [I, 1, K] convolution weights to [I, K, 1]; a tied head dropped; per-expert tensors
  // ("feed_forward.experts.<e>.<proj>" or "block_sparse_moe.experts.<e>.w1|w2|w3") stacked
  // into "feed_forward.switch_mlp", a "block_sparse_moe.gate" renamed to
  // "feed_forward.router". A missing expert throws std::runtime_error.
  WeightMap sanitize(WeightMap weights) const override;
  // The attention layers only.
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  std::string modelType;
  JambaConfiguration config;
  std::shared_ptr<JambaModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
