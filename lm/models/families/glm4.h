#pragma once
// The GLM4 family ("glm4"): sandwich-normalised decoder layers (four RMS norms), rotary
// positions on a fraction of each head's features, a fused gate/up projection, and an own
// output head (or the embedding table when the checkpoint ties them).
#include <cstdint>
#include <memory>
#include <string>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"

namespace lm {

struct GLM4Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  bool attentionBias = false;
  int64_t headDim = 0;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  float partialRotaryFactor = 1;
  float ropeTheta = 10000;
  bool ropeTraditional = true;
  bool tieWordEmbeddings = false;
  int64_t maxPositionEmbeddings = 32768;
  std::string modelType;

  // "head_dim" when at least 1, else hidden_size / num_attention_heads.
  int64_t headSize() const;
  // The rotated features of each head: trunc(float(D) * partial_rotary_factor).
  double rotaryWidth() const;

  static GLM4Configuration decode(const ConfigJSON& json);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// The sandwich-norm layer: h = x + postSelfAttn(attention(input(x))),
// out = h + postMlp(mlp(postAttention(h))).
class GLM4DecoderLayer : public mx::nn::Module {
 public:
  explicit GLM4DecoderLayer(const GLM4Configuration& args);
  std::string type_name() const override { return "GLM4DecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<blocks::Attention> attention;
  std::shared_ptr<blocks::FusedGatedMLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm, postSelfAttnLayerNorm, postMlpLayerNorm;
};

using GLM4ModelInner = blocks::DecoderStack<GLM4DecoderLayer>;

class GLM4Model : public blocks::DecoderModel<GLM4ModelInner> {
 public:
  explicit GLM4Model(const GLM4Configuration& args);
  std::string type_name() const override { return "GLM4Model"; }

  // With a tied head drops every "lm_head." tensor.
  WeightMap sanitize(WeightMap weights) const override;

  GLM4Configuration configuration;
  std::string modelType;
};

}  // namespace lm
