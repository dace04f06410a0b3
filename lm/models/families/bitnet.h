#pragma once
// The Bitnet family ("bitnet"): pre-norm blocks whose seven projections are ternary
// BitLinear maps, with an extra RMS norm on the attention output and on the gated
// feed-forward activation, and a squared-ReLU gate.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/blocks/bit_linear.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

struct BitnetConfiguration {
  std::string modelType = "bitnet";
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  std::optional<int64_t> headDimensions;
  std::optional<int64_t> maxPositionEmbeddings;
  std::optional<int64_t> kvHeads;  // filled with the head count by decoding
  bool attentionBias = false;
  bool mlpBias = false;
  float ropeTheta = 10000;
  bool ropeTraditional = false;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = true;

  int64_t headDim() const;
  int64_t keyValueHeads() const { return kvHeads.value_or(attentionHeads); }

  static BitnetConfiguration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

class BitnetAttention : public mx::nn::Module {
 public:
  explicit BitnetAttention(const BitnetConfiguration& args);
  std::string type_name() const override { return "BitnetAttention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  BitnetConfiguration args;
  float scale;
  int heads, kvHeads;
  std::shared_ptr<BitLinear> qProj, kProj, vProj, oProj;
  std::shared_ptr<mx::nn::RMSNorm> attnSubNorm;
  std::shared_ptr<mx::nn::RoPE> rope;
};

class BitnetMLP : public mx::nn::Module {
 public:
  explicit BitnetMLP(const BitnetConfiguration& args);
  std::string type_name() const override { return "BitnetMLP"; }
  mx::array operator()(const mx::array& x) const;

  std::shared_ptr<BitLinear> gateProj, downProj, upProj;
  std::shared_ptr<mx::nn::RMSNorm> ffnSubNorm;
};

using BitnetTransformerBlock = blocks::PreNormLayer<BitnetAttention, BitnetMLP>;
using BitnetModelInner = blocks::DecoderStack<BitnetTransformerBlock>;

class BitnetModel : public blocks::DecoderModel<BitnetModelInner> {
 public:
  explicit BitnetModel(const BitnetConfiguration& args);
  std::string type_name() const override { return "BitnetModel"; }

  // Drops the stored rotary tables and, with tied embeddings, the "lm_head" tensors.
  WeightMap sanitize(WeightMap weights) const override;

  BitnetConfiguration configuration;
};

}  // namespace lm
