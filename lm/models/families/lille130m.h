#pragma once
// The Lille130m family ("lille-130m"): a small decoder whose attention and feed-forward
// modules normalise their own inputs, with one fused query-key-value projection cut by
// feature ranges, interleaved rotary positions, a feed-forward width derived from the
// hidden size, logits from the embedding table, and everything under "transformer".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "mx/nn/layers.h"

namespace lm {

struct Lille130mConfiguration {
  std::string modelType;
  int64_t blockSize = 0;
  float layerNormEps = 0;
  int64_t hiddenSize = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t hiddenLayers = 0;
  float ropeTheta = 0;
  int64_t vocabularySize = 0;
  bool tieWordEmbeddings = true;  // never read: always tied

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }
  // max(1, 256 * round(float(8 * hidden / 3) / 256)), halves away from zero.
  int64_t feedForwardWidth() const;

  static Lille130mConfiguration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// x + attention(x), then + feedForward(x): both normalise their own inputs.
class Lille130mBlock : public mx::nn::Module {
 public:
  explicit Lille130mBlock(const Lille130mConfiguration& args);
  std::string type_name() const override { return "Lille130mBlock"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<blocks::Attention> attention;   // "qkv_proj", "out_proj", "norm"
  std::shared_ptr<blocks::GatedMLP> feedForward;  // "norm", "gate_proj", "up_proj", "down_proj"
};

using Lille130mModelInner = blocks::DecoderStack<Lille130mBlock>;

class Lille130mModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Lille130mModel(const Lille130mConfiguration& args);
  std::string type_name() const override { return "Lille130mModel"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Drops every tensor whose name holds "rotary_emb".
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  Lille130mConfiguration configuration;
  int vocabularySize;
  std::shared_ptr<Lille130mModelInner> transformer;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
