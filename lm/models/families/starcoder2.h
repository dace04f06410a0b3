#pragma once
// The Starcoder2 family ("starcoder2"): pre-norm decoder blocks with layer norms (weight
// and bias), biased attention projections, a plain two-layer GELU MLP ("c_fc", "c_proj")
// and, by default, the tied embedding table as output head. With "sliding_window" every
// layer attends to that many most recent positions (rotating caches).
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

struct Starcoder2Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 16384;
  float normEpsilon = 1e-5f;
  std::string normType = "layer_norm";  // stored only
  int64_t vocabularySize = 49152;
  float ropeTheta = 100000.0f;
  bool tieWordEmbeddings = true;
  std::string hiddenAct = "gelu_pytorch_tanh";
  std::optional<int64_t> slidingWindow;  // every layer's window; none attends to all
  bool useBias = true;                   // biases of the attention and MLP projections
  std::optional<StringOrNumberMap> ropeScaling;

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }
  // The rotary embedding "rope_scaling" asks for (InvalidConfigurationError when it cannot).
  std::shared_ptr<mx::nn::RoPE> makeRope() const;

  static Starcoder2Configuration decode(const ConfigJSON& json);
  static Starcoder2Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// c_proj(gelu(c_fc(x))) with the tanh-approximated GELU or the exact one.
class Starcoder2MLP : public blocks::PlainMLP {
 public:
  Starcoder2MLP(int dimensions, int hiddenDimensions, bool tanhGelu = true, bool bias = true);
};

using Starcoder2TransformerBlock = blocks::PreNormLayer<blocks::Attention, Starcoder2MLP, mx::nn::LayerNorm>;
using Starcoder2ModelInner = blocks::DecoderStack<Starcoder2TransformerBlock, mx::nn::LayerNorm>;

// With a sliding window, one rotating cache of that size per layer.
class Starcoder2Model : public blocks::DecoderModel<Starcoder2ModelInner> {
 public:
  explicit Starcoder2Model(const Starcoder2Configuration& args);
  std::string type_name() const override { return "Starcoder2Model"; }

  Starcoder2Configuration configuration;
};

}  // namespace lm
