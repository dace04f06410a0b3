#pragma once
// FalconH1 ("falcon_h1"): every decoder layer runs grouped-query attention with rotary
// embedding and a Mamba-2 state-space mixer side by side on the same normalised input,
// adds both to the residual, then a SiLU-gated feed-forward block. The family's
// multipliers are folded into the weights once, when an unconverted checkpoint loads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mamba2.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "lm/runtime/config/decoding.h"
#include "mx/nn/layers.h"

namespace lm {

struct FalconH1Configuration {
  bool attentionBias = false;
  float attentionDropout = 0.0f;
  float attentionInMultiplier = 1.0f;
  float attentionOutMultiplier = 1.0f;
  int64_t bosTokenId = 1;
  float embeddingMultiplier = 1.0f;
  int64_t eosTokenId = 2;
  int64_t headDim = 64;
  std::string hiddenAct = "silu";
  int64_t hiddenSize = 4096;
  float initializerRange = 0.02f;
  std::optional<int64_t> intermediateSizeKey;
  float keyMultiplier = 1.0f;
  float lmHeadMultiplier = 1.0f;
  int64_t mambaChunkSize = 256;
  bool mambaConvBias = true;
  int64_t mambaDConv = 4;
  int64_t mambaDHead = 64;
  int64_t mambaDSSM = 1536;
  int64_t mambaDState = 256;
  int64_t mambaExpand = 2;
  int64_t mambaNGroups = 1;
  int64_t mambaNHeads = 128;
  bool mambaNormBeforeGate = true;
  bool mambaProjBias = false;
  bool mambaRMSNorm = false;
  bool mambaUseMLP = true;
  int64_t maxPositionEmbeddings = 8192;
  bool mlpBias = false;
  int64_t mlpExpansionFactor = 8;
  std::vector<float> mlpMultipliers = {1.0f, 1.0f};
  std::string modelType = "falcon_h1";
  int64_t numAttentionHeads = 32;
  int64_t numHiddenLayers = 32;
  int64_t numKeyValueHeads = 8;
  int64_t numLogitsToKeep = 1;
  int64_t padTokenId = 0;
  bool projectorsBias = false;
  float rmsNormEps = 1e-5f;
  bool ropeTraditional = false;
  std::optional<float> ropeScaling;
  float ropeTheta = 100000.0f;
  float ssmInMultiplier = 1.0f;
  std::vector<float> ssmMultipliers = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  float ssmOutMultiplier = 1.0f;
  bool tieWordEmbeddings = false;
  std::string torchDtype = "bfloat16";
  int64_t vocabSize = 128000;

  // "intermediate_size", or 4 x hidden_size.
  int64_t intermediateSize() const { return intermediateSizeKey.value_or(4 * hiddenSize); }
  int64_t groupsTimeStateSize() const { return mambaNGroups * mambaDState; }
  int64_t convDim() const { return mambaDSSM + 2 * groupsTimeStateSize(); }

  // Throws DecodingError for values of the wrong type.
  static FalconH1Configuration decode(const ConfigJSON& json);
  static FalconH1Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

// Per-row multipliers of the mixer's input projection: segments [I, I, GN, GN, Hs]
// filled with "ssm_multipliers" in order (stopping at the shorter list).
mx::array falconH1MupVector(const FalconH1Configuration& c);

// The attention block (q_proj, k_proj, v_proj, o_proj with rotary positions) and the
// Mamba-2 mixer side by side, then the feed-forward block down(silu(gate(x)) * up(x)).
class FalconH1DecoderLayer : public mx::nn::Module {
 public:
  explicit FalconH1DecoderLayer(const FalconH1Configuration& args);
  std::string type_name() const override { return "FalconH1DecoderLayer"; }
  // cache: the layer's [MambaCache, KVCacheSimple] list or none.
  mx::array operator()(const mx::array& x, const CacheList* cache, const AttentionMaskMode& attentionMask,
                       const std::optional<mx::array>& mambaMask) const;

  std::shared_ptr<mx::nn::RMSNorm> inputLayernorm, preFFLayernorm;
  std::shared_ptr<blocks::Attention> selfAttn;
  std::shared_ptr<blocks::Mamba2Mixer> mamba;
  std::shared_ptr<blocks::GatedMLP> feedForward;
};

class FalconH1ModelInner : public mx::nn::Module {
 public:
  explicit FalconH1ModelInner(const FalconH1Configuration& args);
  std::string type_name() const override { return "FalconH1ModelInner"; }
  // cache: one CacheList per layer, or none.
  mx::array operator()(const mx::array& inputs, const std::vector<const CacheList*>* cache) const;

  FalconH1Configuration args;
  int vocabSize, hiddenSize;
  mx::array mupVector;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<FalconH1DecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> finalLayernorm;
};

class FalconH1Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit FalconH1Model(const FalconH1Configuration& configuration);
  std::string type_name() const override { return "FalconH1Model"; }
  using LLMModel::operator();
  // Caches that are not all CacheList values are ignored (the pass runs uncached).
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  // One CacheList [MambaCache, KVCacheSimple] per layer.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // An unconverted checkpoint (convolution weights [C, 1, K]) gets its multipliers folded
  // into the weights and its convolutions reordered; a converted one passes unchanged.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::shared_ptr<FalconH1ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;
  FalconH1Configuration configuration;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
