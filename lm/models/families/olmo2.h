#pragma once
// The Olmo2 family ("olmo2"): post-norm decoder blocks (the attention and feed-forward
// outputs are normalised before they join the residual stream), query and key RMS norms
// over the whole projection, a rotary embedding with a linear position scale, a Llama 3
// frequency table or YaRN, and optional biases. Olmo3 builds on these parts.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/rope.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "lm/runtime/layers/rope.h"
#include "mx/nn/layers.h"

namespace lm {

struct Olmo2Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  std::optional<int64_t> maxPositionEmbeddings;
  float ropeTheta = 10000;
  bool ropeTraditional = false;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = true;
  bool attentionBias = false;
  bool mlpBias = false;

  int64_t headDim() const;

  static Olmo2Configuration decode(const ConfigJSON& json);
  static Olmo2Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// The Llama 3 table of a head of `dims` features (blocks::llama3Frequencies), wavelengths
// being periods times `twoPi`.
inline std::optional<std::vector<float>> olmo2Llama3Frequencies(int dims, float base, const StringOrNumberMap& scaling,
                                                                float twoPi = blocks::kTwoPiNearest) {
  return blocks::llama3Frequencies(dims, base, scaling, twoPi);
}

// The plain rotation with a position scale (1 / factor for "linear"), or the Llama 3
// table for "llama3".
class Olmo2DynamicNTKScalingRoPE : public blocks::ScaledRoPE {
 public:
  Olmo2DynamicNTKScalingRoPE(int dims, std::optional<int64_t> maxPositionEmbeddings, bool traditional, float base,
                             float scale, const std::optional<StringOrNumberMap>& ropeScaling,
                             float twoPi = blocks::kTwoPiNearest)
      : ScaledRoPE("Olmo2DynamicNTKScalingRoPE", dims, maxPositionEmbeddings, traditional, base, scale, ropeScaling,
                   twoPi) {}
};

// The rotation of one attention module: exactly one of the two is set.
struct Olmo2Rotation {
  std::shared_ptr<Olmo2DynamicNTKScalingRoPE> dynamic;
  std::shared_ptr<YarnRoPE> yarn;
  std::shared_ptr<mx::nn::RoPE> plain;  // any other rotary layer (Olmo3)
  mx::array operator()(const mx::array& x, int offset) const;
};

// The rotation "rope_scaling" asks for: YaRN for "yarn", else the dynamic module.
Olmo2Rotation olmo2Rotation(int headDim, std::optional<int64_t> maxPositionEmbeddings, bool traditional, float base,
                            const std::optional<StringOrNumberMap>& ropeScaling, float twoPi = blocks::kTwoPiNearest);

// Attention shared by Olmo2 and Olmo3: q_norm / k_norm over the whole projections.
class Olmo2Attention : public mx::nn::Module {
 public:
  Olmo2Attention(int hiddenSize, int heads, int kvHeads, int headDim, float eps, bool bias, Olmo2Rotation rotation);
  std::string type_name() const override { return "Olmo2Attention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  int nHeads, nKVHeads, headDim;
  float scale;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;
  Olmo2Rotation rotation;
};

// h + post_attention_layernorm(attn(h)), then + post_feedforward_layernorm(mlp(h)).
class Olmo2TransformerBlock : public mx::nn::Module {
 public:
  Olmo2TransformerBlock(std::shared_ptr<Olmo2Attention> attention, int hiddenSize, int intermediateSize, float eps,
                        bool mlpBias);
  std::string type_name() const override { return "Olmo2TransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<Olmo2Attention> attention;
  std::shared_ptr<blocks::GatedMLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> postAttentionLayerNorm, postFeedforwardLayerNorm;
};

class Olmo2ModelInner : public mx::nn::Module {
 public:
  explicit Olmo2ModelInner(const Olmo2Configuration& args);
  std::string type_name() const override { return "Olmo2ModelInner"; }
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Olmo2TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class Olmo2Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Olmo2Model(const Olmo2Configuration& args);
  std::string type_name() const override { return "Olmo2Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Drops "self_attn.rotary_emb.inv_freq" tensors; nothing else.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  Olmo2Configuration args;
  int vocabularySize;
  std::shared_ptr<Olmo2ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

// Removes every "self_attn.rotary_emb.inv_freq" entry.
WeightMap dropRotaryTables(WeightMap weights);

}  // namespace lm
