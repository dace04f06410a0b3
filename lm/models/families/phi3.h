#pragma once
// The Phi3 family ("phi3"): pre-norm RMS-normalised decoder blocks with fused projections
// ("qkv_proj", "gate_up_proj"), an optional partial rotary embedding and, for long-context
// checkpoints, the short/long factor rotary embedding.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "mx/nn/layers.h"

namespace lm {

// The "rope_scaling" object of Phi3-style configurations; every entry optional.
struct RopeScalingWithFactorArrays {
  std::optional<std::vector<float>> longFactor;
  std::optional<std::vector<float>> shortFactor;
  std::optional<float> factor;
  std::optional<std::string> type;
  std::optional<float> longMScale;
  std::optional<float> shortMScale;

  static RopeScalingWithFactorArrays decode(const JSONReader& r);
  ConfigJSON encode() const;
};

template <>
struct JSONDecoding<RopeScalingWithFactorArrays> {
  static RopeScalingWithFactorArrays decode(const ConfigJSON& value, const CodingPath& path) {
    return RopeScalingWithFactorArrays::decode(JSONReader(value, path));
  }
};

struct Phi3Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float ropeTheta = 10000.0f;
  bool ropeTraditional = false;
  std::optional<RopeScalingWithFactorArrays> ropeScaling;
  float partialRotaryFactor = 1.0f;
  int64_t maxPositionEmbeddings = 0;
  int64_t originalMaxPositionEmbeddings = 0;
  bool tieWordEmbeddings = false;
  std::optional<int64_t> slidingWindow;  // "sliding_window" (2047 in the 4k-context models)

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }
  // The window every layer attends within: sliding_window when it is shorter than
  // max_position_embeddings (a longer one never drops a position the model is made for).
  std::optional<int> attentionWindow() const;
  // partial_rotary_factor * head size in float, truncated toward zero (-1 when not finite).
  int64_t ropeDim() const;
  // "su" or "longrope" scaling with both factor lists.
  bool usesLongRope() const;

  static Phi3Configuration decode(const ConfigJSON& json);
  static Phi3Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

class Phi3Attention : public mx::nn::Module {
 public:
  explicit Phi3Attention(const Phi3Configuration& args);
  std::string type_name() const override { return "Phi3Attention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  Phi3Configuration args;
  float scale;
  int heads, kvHeads, headDim, ropeDim;
  std::shared_ptr<mx::nn::Linear> wqkv, wo;
  // The plain rotary embedding or a SuScaledRoPE, fixed when built.
  std::shared_ptr<mx::nn::RoPE> rope;
};

// down(silu(gate) * up) with [gate, up] = halves of gate_up_proj(x).
class Phi3MLP : public mx::nn::Module {
 public:
  Phi3MLP(int dimensions, int hiddenDimensions);
  std::string type_name() const override { return "Phi3MLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<mx::nn::Linear> gate_up, down;
};

class Phi3TransformerBlock : public mx::nn::Module {
 public:
  explicit Phi3TransformerBlock(const Phi3Configuration& args);
  std::string type_name() const override { return "Phi3TransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<Phi3Attention> attention;
  std::shared_ptr<Phi3MLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class Phi3ModelInner : public mx::nn::Module {
 public:
  explicit Phi3ModelInner(const Phi3Configuration& args);
  std::string type_name() const override { return "Phi3ModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Phi3TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  std::optional<int> window;
};

class Phi3Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Phi3Model(const Phi3Configuration& args);
  std::string type_name() const override { return "Phi3Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  std::vector<int> kvHeads() const override { return kvHeads_; }
  // With an attention window, one rotating cache of that size per layer.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  Phi3Configuration args;
  int vocabularySize;
  std::shared_ptr<Phi3ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
