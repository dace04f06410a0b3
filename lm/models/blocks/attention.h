#pragma once
// The attention block of the decoder families: query, key and value projections (separate,
// fused into one map, or fused per key/value group), optional normalisation of queries and
// keys, rotary positions, attention over the layer's cache, and the output projection.
// What differs between families is an option of AttentionOptions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lm/models/blocks/norms.h"
#include "lm/runtime/cache/kv_cache.h"
#include "mx/nn/layers.h"

namespace lm::blocks {

struct AttentionOptions {
  // The name the module reports (load errors name it).
  std::string typeName = "Attention";
  int hiddenSize = 0, heads = 0, kvHeads = 0, headDim = 0;
  // The score scale; 0 stands for headDim^-0.5.
  float scale = 0;
  bool bias = false;        // of the query, key and value projections
  bool outputBias = false;  // of the output projection

  enum class Layout {
    separate,  // "q_proj", "k_proj", "v_proj"
    fused,     // one map (qkvKey): all query heads, then all key heads, then all value heads
    grouped,   // one map (qkvKey): per key/value head its query heads, its key head, its value head
  };
  Layout layout = Layout::separate;
  std::string qKey = "q_proj", kKey = "k_proj", vKey = "v_proj", oKey = "o_proj", qkvKey = "qkv_proj";

  enum class Norm {
    none,
    perHead,  // RMS norms "q_norm", "k_norm" over each head
    whole,    // RMS norms "q_norm", "k_norm" over all heads of the projection at once
    perHeadLayer,  // HeadLayerNorm "q_norm", "k_norm" (a weight per head), registered after the rotation
  };
  Norm qkNorm = Norm::none;
  float normEps = 1e-6f;
  std::string qNormKey = "q_norm", kNormKey = "k_norm";
  std::string headNormTypeName = "HeadLayerNorm";  // perHeadLayer only
  // The query and key norms scale by 1 + weight (Gemma::RMSNorm).
  bool offsetNorms = false;
  // The values are normalised over each head without a weight ("v_norm").
  bool valueNorm = false;
  // An RMS norm ("norm") applied to the input before the projections.
  bool inputNorm = false;

  // Null: no rotation.
  std::shared_ptr<mx::nn::RoPE> rope;
  // The rotation's key in the module tree; empty keeps it out of the tree.
  std::string ropeKey = "rope";
  // Queries enter the attention in float32; the result returns to the values' type.
  bool float32Queries = false;
  // The scores are soft-capped, cap * tanh(score / cap): the attention is computed here
  // (queries times the scale, scores, cap, mask, softmax in float32, values) over what the
  // cache returns; a mask array must cover exactly those keys.
  std::optional<float> scoreSoftCap;
};

// The options of attention over hiddenSize features with heads query heads and kvHeads
// key/value heads of headDim features, all four maps biased when `bias`; the rest as defaulted.
AttentionOptions headsAttention(std::string typeName, int64_t hiddenSize, int64_t heads, int64_t kvHeads,
                                int64_t headDim, bool bias = false);

class Attention : public mx::nn::Module {
 public:
  explicit Attention(const AttentionOptions& options);
  std::string type_name() const override { return typeName_; }

  // x [B, L, hiddenSize] -> [B, L, hiddenSize]. queryScale, when given, multiplies the
  // rotated queries (it broadcasts against [B, heads, L, headDim]).
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache,
                       const std::optional<mx::array>& queryScale = std::nullopt) const;

  int heads, kvHeads, headDim;
  float scale;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv;  // separate layout
  std::shared_ptr<mx::nn::Linear> wqkv;        // fused and grouped layouts
  std::shared_ptr<mx::nn::Linear> wo;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm, norm;
  std::shared_ptr<HeadLayerNorm> qHeadNorm, kHeadNorm;  // perHeadLayer
  std::shared_ptr<RMSNoScale> vNorm;
  std::shared_ptr<mx::nn::RoPE> rope;

 private:
  AttentionOptions::Layout layout_;
  AttentionOptions::Norm qkNorm_;
  bool float32Queries_;
  std::optional<float> scoreSoftCap_;
  std::string typeName_;

  mx::array softCappedAttention(mx::array queries, mx::array keys, mx::array values, KVCache* cache,
                                const AttentionMaskMode& mask) const;
};

}  // namespace lm::blocks
