#pragma once
// Qwen3.5 ("qwen3_5", "qwen3_5_moe"): a hybrid decoder whose layers are mostly gated
// delta-rule linear attention, with every full_attention_interval-th layer a gated
// softmax attention layer; dense gated MLPs or a sparse mixture of experts with a gated
// shared expert. The text network lives under "language_model" of the registered
// wrapper, which maps vision-language and plain text checkpoints onto it. The same
// blocks serve Qwen3Next (qwen3next.h).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/families/gated_delta.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "lm/runtime/layers/switch_layers.h"
#include "mx/nn/layers.h"

namespace lm {

// The sizes and switches the shared hybrid blocks are built from.
struct QwenHybridArgs {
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
  // Qwen3Next: fused input projections, and sparse layers only every decoderSparseStep-th
  // layer outside mlpOnlyLayers.
  bool fusedProjections = false;
  int decoderSparseStep = 1;
  std::vector<int64_t> mlpOnlyLayers;
  bool sparseByStep = false;

  bool isLinear(int layer) const { return (layer + 1) % fullAttentionInterval != 0; }
  bool isSparse(int layer) const;
};

struct Qwen35TextConfiguration {
  std::string modelType;
  int64_t hiddenSize = 4096;
  int64_t hiddenLayers = 32;
  int64_t intermediateSize = 14336;
  int64_t attentionHeads = 32;
  int64_t kvHeads = 8;
  int64_t linearNumValueHeads = 64;
  int64_t linearNumKeyHeads = 16;
  int64_t linearKeyHeadDim = 192;
  int64_t linearValueHeadDim = 128;
  int64_t linearConvKernelDim = 4;
  float rmsNormEps = 1e-6f;
  int64_t vocabularySize = 151936;
  float ropeTheta = 100000;
  float partialRotaryFactor = 0.25f;
  int64_t maxPositionEmbeddings = 131072;
  bool tieWordEmbeddings = false;
  bool attentionBias = false;
  std::optional<int64_t> headDim;
  std::optional<StringOrNumberMap> ropeScaling;
  int64_t fullAttentionInterval = 4;
  int64_t numExperts = 0;
  int64_t numExpertsPerTok = 0;
  int64_t decoderSparseStep = 1;
  int64_t sharedExpertIntermediateSize = 0;
  int64_t moeIntermediateSize = 0;
  bool normTopkProb = true;

  // Throws DecodingError for a value of the wrong type.
  static Qwen35TextConfiguration decode(const JSONReader& r);
  ConfigJSON encode() const;
  // Throws InvalidConfigurationError when no network can be built from the values.
  QwenHybridArgs args() const;
};

struct Qwen35Configuration {
  std::string modelType;
  Qwen35TextConfiguration textConfig;

  static Qwen35Configuration decode(const ConfigJSON& json);
  static Qwen35Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
};

// The default rotary dictionary of the family.
StringOrNumberMap qwen35DefaultRopeScaling();

// Throws InvalidConfigurationError (with `family` in the message) for arguments no
// hybrid network can be built from.
void validateHybridArgs(const QwenHybridArgs& a, const std::string& family);

// 1 + w for a zero-centred norm weight of an unconverted checkpoint; half-precision weights
// become float32 (in their own type the sum would lose w's low digits).
mx::array shiftedNormWeight(const mx::array& w);

// down(silu(gate(x)) * up(x)).
class Qwen3NextMLP : public mx::nn::Module {
 public:
  Qwen3NextMLP(int dims, int hidden);
  std::string type_name() const override { return "Qwen3NextMLP"; }
  mx::array operator()(const mx::array& x) const;
  std::shared_ptr<mx::nn::Linear> gateProj, downProj, upProj;
};

// Softmax router, the k most probable experts through SwitchGLU, plus a sigmoid-gated
// shared expert.
class Qwen35SparseMoeBlock : public mx::nn::Module {
 public:
  Qwen35SparseMoeBlock(int dims, int numExperts, int topK, int moeHidden, int sharedHidden, bool normTopkProb);
  std::string type_name() const override { return "Qwen35SparseMoeBlock"; }
  mx::array operator()(const mx::array& x) const;

  bool normTopkProb;
  int numExperts, topK;
  std::shared_ptr<mx::nn::Linear> gate;
  std::shared_ptr<SwitchGLU> switchMLP;
  std::shared_ptr<Qwen3NextMLP> sharedExpert;
  std::shared_ptr<mx::nn::Linear> sharedExpertGate;
};

// Full attention with a per-head sigmoid output gate, per-head q/k norms and partial
// rotary embedding.
class Qwen35Attention : public mx::nn::Module {
 public:
  explicit Qwen35Attention(const QwenHybridArgs& a);
  std::string type_name() const override { return "Qwen35Attention"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const;

  int attentionHeads, kvHeads, headDim;
  float scale;
  std::shared_ptr<mx::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;
  std::shared_ptr<mx::nn::RoPE> rope;
};

// Linear attention with separate projections "in_proj_qkv", "in_proj_z", "in_proj_b",
// "in_proj_a".
class Qwen35GatedDeltaNet : public GatedDeltaNetBase {
 public:
  explicit Qwen35GatedDeltaNet(const QwenHybridArgs& a);
  std::string type_name() const override { return "Qwen35GatedDeltaNet"; }
  virtual mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, ArraysCache* cache) const;

  std::shared_ptr<mx::nn::Linear> inProjQKV, inProjZ, inProjB, inProjA;

 protected:
  struct Fused {};
  Qwen35GatedDeltaNet(Fused, const QwenHybridArgs& a);
};

// Linear attention with the fused projections "in_proj_qkvz" and "in_proj_ba", grouped
// per key head.
class Qwen3NextGatedDeltaNet : public Qwen35GatedDeltaNet {
 public:
  explicit Qwen3NextGatedDeltaNet(const QwenHybridArgs& a);
  std::string type_name() const override { return "Qwen3NextGatedDeltaNet"; }
  mx::array operator()(const mx::array& x, const std::optional<mx::array>& mask, ArraysCache* cache) const override;

  // (q, k, v, z, b, a) from the fused projections.
  std::vector<mx::array> unpackFusedProjections(const mx::array& mixedQKVZ, const mx::array& mixedBA) const;

  std::shared_ptr<mx::nn::Linear> inProjQKVZ, inProjBA;
};

class Qwen35DecoderLayer : public mx::nn::Module {
 public:
  Qwen35DecoderLayer(const QwenHybridArgs& a, int layerIdx);
  std::string type_name() const override { return "Qwen35DecoderLayer"; }
  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, const std::optional<mx::array>& ssmMask,
                       KVCache* cache) const;

  bool isLinear;
  std::shared_ptr<Qwen35Attention> selfAttn;
  std::shared_ptr<Qwen35GatedDeltaNet> linearAttn;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
  std::shared_ptr<Qwen3NextMLP> mlp;               // dense layers
  std::shared_ptr<Qwen35SparseMoeBlock> moe;       // sparse layers (key "mlp")
};

class Qwen35TextModelInner : public mx::nn::Module {
 public:
  explicit Qwen35TextModelInner(const QwenHybridArgs& a);
  std::string type_name() const override { return "Qwen35TextModelInner"; }
  // Token ids [B, S] -> normalised hidden states.
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Qwen35DecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  int ssmIdx = 0, faIdx = 0;
};

// The shared root of both hybrid families: inner model, optional head, caches.
class QwenHybridModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit QwenHybridModel(const QwenHybridArgs& a);
  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  // A MambaCache per linear layer, a KVCacheSimple per full-attention layer.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  QwenHybridArgs hybrid;
  int vocabularySize;
  std::shared_ptr<Qwen35TextModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // absent with tied embeddings

 private:
  std::vector<int> kvHeads_;
};

class Qwen35TextModel : public QwenHybridModel {
 public:
  explicit Qwen35TextModel(const Qwen35TextConfiguration& configuration);
  std::string type_name() const override { return "Qwen35TextModel"; }
  // Drops "mtp." tensors and a tied head; reorders [C, 1, K] convolution weights; shifts
  // the zero-centred norms by one when the checkpoint is unconverted. Idempotent.
  WeightMap sanitize(WeightMap weights) const override;

  Qwen35TextConfiguration configuration;
};

// The registered wrapper: the text model under "language_model".
class Qwen35Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Qwen35Model(const Qwen35Configuration& configuration);
  std::string type_name() const override { return "Qwen35Model"; }
  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // Drops vision tensors, maps "model.language_model" to "language_model.model" and
  // prefixes the rest with "language_model.", then the text model's rewrites.
  WeightMap sanitize(WeightMap weights) const override;
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  int vocabularySize;
  std::shared_ptr<Qwen35TextModel> languageModel;

 protected:
  WeightMap mapKeys(WeightMap weights) const;

 private:
  std::vector<int> kvHeads_;
};

// Also splits fused per-layer expert tensors ("experts.gate_up_proj", "experts.down_proj").
class Qwen35MoEModel : public Qwen35Model {
 public:
  using Qwen35Model::Qwen35Model;
  std::string type_name() const override { return "Qwen35MoEModel"; }
  WeightMap sanitize(WeightMap weights) const override;
};

}  // namespace lm
