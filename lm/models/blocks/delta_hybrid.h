#pragma once
// The decoder of the gated delta-rule hybrids (Qwen3.5, Qwen3Next): every
// fullAttentionInterval-th layer a gated softmax attention layer, the others gated
// delta-rule linear attention; after each a dense gated MLP or the routed experts with a
// sigmoid-gated shared expert. The families decode their configurations into
// DeltaHybridArgs and add their checkpoint conversions; the modules keep the type names the
// first of them gave.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/models/blocks/gated_delta.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/string_or_number.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm::blocks {

// The sizes and switches the hybrid decoder is built from.
struct DeltaHybridArgs {
  int hiddenSize = 0, hiddenLayers = 0, intermediateSize = 0, attentionHeads = 0, kvHeads = 0, headDim = 0;
  int linearNumValueHeads = 0, linearNumKeyHeads = 0, linearKeyHeadDim = 0, linearValueHeadDim = 0,
      linearConvKernelDim = 0;
  float rmsNormEps = 1e-6f;
  int vocabularySize = 0;
  float ropeTheta = 100000, partialRotaryFactor = 0.25f;
  int maxPositionEmbeddings = 0;
  bool tieWordEmbeddings = false, attentionBias = false;
  std::optional<StringOrNumberMap> ropeScaling;
  int fullAttentionInterval = 4;
  int numExperts = 0, numExpertsPerTok = 0, sharedExpertIntermediateSize = 0, moeIntermediateSize = 0;
  bool normTopkProb = true;
  // The linear layers' input projections grouped per key head ("in_proj_qkvz", "in_proj_ba").
  bool fusedProjections = false;
  // Sparse layers only every decoderSparseStep-th layer outside mlpOnlyLayers (otherwise
  // every layer is sparse once there are experts).
  int decoderSparseStep = 1;
  std::vector<int64_t> mlpOnlyLayers;
  bool sparseByStep = false;

  bool isLinear(int layer) const { return (layer + 1) % fullAttentionInterval != 0; }
  bool isSparse(int layer) const;
};

// Throws InvalidConfigurationError (with `family` in the message) for arguments no
// hybrid network can be built from.
void checkDeltaHybrid(const DeltaHybridArgs& a, const std::string& family);

// A count within int range, or InvalidConfigurationError "Cannot build a <family> model
// from this configuration: <key> is out of range (<v>)".
int narrowCount(int64_t v, const char* key, const std::string& family);

// 1 + w for a zero-centred norm weight of an unconverted checkpoint; half-precision weights
// become float32 (in their own type the sum would lose w's low digits).
mx::array shiftedNormWeight(const mx::array& w);
// Whether a checkpoint key names one of the zero-centred norms of an unconverted
// checkpoint (the layer norms, the final norm, the query and key norms).
bool isShiftedNorm(const std::string& key);
// A convolution weight stored [C, 1, K] (to become [C, K, 1]).
bool convNeedsReorder(const std::string& key, const mx::array& a);

// Full attention with a per-head sigmoid output gate ("q_proj" gives queries and gate),
// per-head q/k norms and partial rotary embedding.
class GatedAttention : public mx::nn::Module {
 public:
  explicit GatedAttention(const DeltaHybridArgs& a);
  std::string type_name() const override { return "Qwen35Attention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  int attentionHeads, kvHeads, headDim;
  float scale;
  std::shared_ptr<mx::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;
  std::shared_ptr<mx::nn::RoPE> rope;
};

// Softmax router ("gate"), the k most probable experts through SwitchGLU ("switch_mlp"),
// plus a shared expert ("shared_expert") gated by sigmoid("shared_expert_gate").
class SharedExpertMoE : public FeedForward {
 public:
  SharedExpertMoE(int dims, int numExperts, int topK, int moeHidden, int sharedHidden, bool normTopkProb);
  std::string type_name() const override { return "Qwen35SparseMoeBlock"; }
  mx::array operator()(const mx::array& x) const override;

  bool normTopkProb;
  int numExperts, topK;
  std::shared_ptr<mx::nn::Linear> gate;
  std::shared_ptr<SwitchGLU> switchMLP;
  std::shared_ptr<GatedMLP> sharedExpert;
  std::shared_ptr<mx::nn::Linear> sharedExpertGate;
};

class DeltaHybridLayer : public mx::nn::Module {
 public:
  DeltaHybridLayer(const DeltaHybridArgs& a, int layerIdx);
  std::string type_name() const override { return "Qwen35DecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, const std::optional<mx::array>& ssmMask,
                       KVCache* cache) const;

  bool isLinear;
  std::shared_ptr<GatedAttention> selfAttn;
  std::shared_ptr<GatedDeltaNet> linearAttn;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
  std::shared_ptr<GatedMLP> mlp;         // dense layers
  std::shared_ptr<SharedExpertMoE> moe;  // sparse layers (key "mlp")
};

class DeltaHybridStack : public mx::nn::Module {
 public:
  explicit DeltaHybridStack(const DeltaHybridArgs& a);
  std::string type_name() const override { return "Qwen35TextModelInner"; }
  // Token ids [B, S] -> normalised hidden states.
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DeltaHybridLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  int ssmIdx = 0, faIdx = 0;
};

// The language model around the stack: "model", an optional "lm_head", the caches.
class DeltaHybridModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit DeltaHybridModel(const DeltaHybridArgs& a);
  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  // A MambaCache per linear layer, a KVCacheSimple per full-attention layer.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  DeltaHybridArgs hybrid;
  int vocabularySize;
  std::shared_ptr<DeltaHybridStack> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm::blocks
