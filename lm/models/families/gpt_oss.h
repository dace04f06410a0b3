#pragma once
// The GPT-OSS family ("gpt_oss"): every layer an expert layer; layers alternate between
// sliding-window attention (rotating cache) and full attention. Attention has biased
// projections, YaRN rotation and learned per-head sink logits; the router takes the top
// k logits first and softmaxes over those; experts use a clamped SwiGLU. Checkpoints
// carry fused, interleaved gate/up expert tensors, possibly as MXFP4 blocks.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "lm/runtime/layers/rope.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm {

struct GPTOSSConfiguration {
  std::string modelType;
  int64_t hiddenLayers = 0;
  int64_t localExperts = 0;
  int64_t expertsPerToken = 0;
  int64_t vocabularySize = 0;
  float rmsNormEps = 0;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t headDim = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t slidingWindow = 0;
  float ropeTheta = 150000.0f;
  std::optional<StringOrNumberMap> ropeScaling;
  std::optional<std::vector<std::string>> layerTypes;

  // "layer_types", or sliding/full pairs for num_hidden_layers / 2 pairs.
  std::vector<std::string> resolvedLayerTypes() const;

  static GPTOSSConfiguration decode(const ConfigJSON& json);
  static GPTOSSConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;

  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

// Grouped-query attention with biased projections, YaRN rotation and sink logits.
class GPTOSSAttentionBlock : public mx::nn::Module {
 public:
  explicit GPTOSSAttentionBlock(const GPTOSSConfiguration& args);
  std::string type_name() const override { return "AttentionBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  // Whether the sinks take part: computed on the first call, then kept.
  bool sinksActive() const;

  int headDim, numAttentionHeads, numKeyValueHeads, numKeyValueGroups;
  float smScale;
  mx::array sinks;
  std::shared_ptr<mx::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<YarnRoPE> rope;

 private:
  mutable std::once_flag sinksOnce_;
  mutable bool cachedSinksActive_ = false;
};

// Experts with biased projections and the clamped SwiGLU.
class SwiGLUSwitchGLU : public mx::nn::Module {
 public:
  SwiGLUSwitchGLU(int inputDims, int hiddenDims, int numExperts);
  std::string type_name() const override { return "SwiGLUSwitchGLU"; }
  // x [..., D], indices [..., k] -> [..., k, D]; from 64 index entries on, rows are
  // sorted by expert first.
  mx::array operator()(const mx::array& x, const mx::array& indices) const;

  std::shared_ptr<SwitchLinear> gateProj, upProj, downProj;
  int inputDims, hiddenDims, numExperts;
};

// (min(g, 7) * sigmoid(1.702 * min(g, 7))) * (clip(u, -7, 7) + 1), float32 limits.
mx::array clampedSwiGLU(const mx::array& up, const mx::array& gate);

class GPTOSSMLPBlock : public mx::nn::Module {
 public:
  explicit GPTOSSMLPBlock(const GPTOSSConfiguration& args);
  std::string type_name() const override { return "MLPBlock"; }
  mx::array operator()(const mx::array& x) const;

  int hiddenSize, numLocalExperts, numExpertsPerTok;
  std::shared_ptr<SwiGLUSwitchGLU> experts;
  std::shared_ptr<mx::nn::Linear> router;
};

class GPTOSSTransformerBlock : public mx::nn::Module {
 public:
  explicit GPTOSSTransformerBlock(const GPTOSSConfiguration& args);
  std::string type_name() const override { return "GPTOSSTransformerBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<GPTOSSAttentionBlock> selfAttn;
  std::shared_ptr<GPTOSSMLPBlock> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class GPTOSSModelInner : public mx::nn::Module {
 public:
  explicit GPTOSSModelInner(const GPTOSSConfiguration& args);
  std::string type_name() const override { return "GPTOSSModelInner"; }
  // A given mask is used by every layer; otherwise each kind of layer gets its own.
  mx::array operator()(const mx::array& inputs, const std::optional<AttentionMaskMode>& mask, KVCacheList* cache,
                       const std::optional<mx::array>& inputEmbeddings = std::nullopt) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  std::vector<std::string> layerTypes;
  std::vector<std::shared_ptr<GPTOSSTransformerBlock>> layers;
  int windowSize;
  size_t slidingAttentionIndex = 0, fullAttentionIndex = 0;
};

class GPTOSSModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit GPTOSSModel(const GPTOSSConfiguration& args);
  std::string type_name() const override { return "GPTOSSModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;

  // Full layers: unbounded caches; the others: rotating caches of sliding_window
  // positions. The parameters' maximum cache size is not applied.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // MXFP4 blocks to bfloat16, fused gate/up split into even (gate) and odd (up) rows; the
  // published bfloat16 layout (gate_up_proj [E, D, 2I] split by columns, down_proj
  // [E, I, D]) is transposed into the same form.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  // blocks uint8 [..., G, Bk] (two E2M1 codes a byte, low nibble first), scales uint8
  // [..., G] (biased exponents) -> bfloat16 [..., G * Bk * 2]. Throws std::runtime_error
  // when the shapes disagree.
  static mx::array dequantizeMXFP4Blocks(const mx::array& blocks, const mx::array& scales);

  std::string modelType;
  int vocabularySize;
  std::shared_ptr<GPTOSSModelInner> model;
  GPTOSSConfiguration configuration;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
