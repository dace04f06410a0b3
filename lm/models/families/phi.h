#pragma once
// The Phi family ("phi"): parallel blocks (one layer norm feeds both the attention and
// the MLP), biased linear maps everywhere, a partial rotary embedding, attention with
// float32 queries and a tanh-approximated GELU MLP ("fc1", "fc2").
#include <cstdint>
#include <string_view>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/parallel.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"

namespace lm {

struct PhiConfiguration {
  int64_t maxPositionalEmbeddings = 0;
  int64_t vocabularySize = 0;
  int64_t hiddenSize = 0;
  int64_t attentionHeads = 0;
  int64_t hiddenLayers = 0;
  int64_t kvHeads = 0;
  float partialRotaryFactor = 0;
  int64_t intermediateSize = 0;
  float layerNormEps = 0;
  float ropeTheta = 10000.0f;

  int64_t headDim() const { return attentionHeads > 0 ? hiddenSize / attentionHeads : 0; }
  // partial_rotary_factor * head size in float, truncated toward zero.
  int64_t rotaryWidth() const;

  static PhiConfiguration decode(const ConfigJSON& json);
  static PhiConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// fc2(gelu_approx(fc1(x))).
class PhiMLP : public blocks::PlainMLP {
 public:
  explicit PhiMLP(const PhiConfiguration& args);
};

// attention(norm(x)) + mlp(norm(x)) + x.
using PhiDecoderLayer = blocks::ParallelLayer<blocks::Attention, PhiMLP>;
using PhiModelInner = blocks::DecoderStack<PhiDecoderLayer, mx::nn::LayerNorm>;

class PhiModel : public blocks::DecoderModel<PhiModelInner> {
 public:
  explicit PhiModel(const PhiConfiguration& args);
  std::string type_name() const override { return "PhiModel"; }

  PhiConfiguration configuration;
  int vocabularySize;
};

}  // namespace lm
