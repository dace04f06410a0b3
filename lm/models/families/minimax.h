#pragma once
// The MiniMax family ("minimax"): pre-norm decoder blocks of grouped-query attention
// (optional RMS norms of queries and keys over all heads at once, partial rotary
// embedding) and a sparse expert block with a sigmoid router whose correction bias only
// chooses the experts. Checkpoints may carry 128 x 128 block-scaled weights and
// per-expert tensors, rewritten by sanitize.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm {

struct MiniMaxConfiguration {
  std::string modelType;
  int64_t hiddenSize = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t numExpertsPerTok = 0;
  int64_t numLocalExperts = 0;
  int64_t sharedIntermediateSize = 0;
  int64_t hiddenLayers = 0;
  float rmsNormEps = 0;
  float ropeTheta = 0;
  int64_t rotaryDim = 0;
  int64_t vocabularySize = 0;
  bool tieWordEmbeddings = false;
  std::string scoringFunc;
  std::optional<int64_t> headDim;
  bool useQkNorm = false;

  // "head_dim", or hidden_size / num_attention_heads (0 without heads).
  int64_t resolvedHeadDim() const;

  // Every key but "head_dim" is required; throws DecodingError.
  static MiniMaxConfiguration decode(const ConfigJSON& json);
  static MiniMaxConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;

  // Throws InvalidConfigurationError when no network can be built from the values.
  void validateForConstruction() const;
};

class MiniMaxSparseMoeBlock : public blocks::FeedForward {
 public:
  explicit MiniMaxSparseMoeBlock(const MiniMaxConfiguration& args);
  std::string type_name() const override { return "MiniMaxSparseMoeBlock"; }
  // x [B, L, D] -> [B, L, D].
  mx::array operator()(const mx::array& x) const override;

  int numExpertsPerTok;
  std::shared_ptr<mx::nn::Linear> gate;
  std::shared_ptr<SwitchGLU> switchMLP;
  mx::array eScoreCorrectionBias;
};

class MiniMaxDecoderLayer : public mx::nn::Module {
 public:
  explicit MiniMaxDecoderLayer(const MiniMaxConfiguration& args);
  std::string type_name() const override { return "MiniMaxDecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  std::shared_ptr<blocks::Attention> selfAttn;
  std::shared_ptr<MiniMaxSparseMoeBlock> blockSparseMoe;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

using MiniMaxModelInner = blocks::DecoderStack<MiniMaxDecoderLayer>;

class MiniMaxModel : public blocks::DecoderModel<MiniMaxModelInner> {
 public:
  // Throws InvalidConfigurationError for a configuration no network can be built from.
  explicit MiniMaxModel(const MiniMaxConfiguration& args);
  std::string type_name() const override { return "MiniMaxModel"; }

  // Drops a tied head, dequantizes block-scaled weights ("weight_scale_inv") and stacks
  // per-expert "w1"/"w2"/"w3" tensors into the switch layers.
  WeightMap sanitize(WeightMap weights) const override;

  // weight [m, n] times its per-128 x 128-block scales [ceil(m/128), ceil(n/128)], in the
  // weight's element type. Throws std::runtime_error for a weight of fewer than two axes.
  static mx::array dequantizeBlockFP8(const mx::array& weight, const mx::array& scaleInv);

  MiniMaxConfiguration configuration;
};

}  // namespace lm
