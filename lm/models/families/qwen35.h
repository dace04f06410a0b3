#pragma once
// Qwen3.5 ("qwen3_5", "qwen3_5_moe"): a hybrid decoder whose layers are mostly gated
// delta-rule linear attention, with every full_attention_interval-th layer a gated
// softmax attention layer; dense gated MLPs or a sparse mixture of experts with a gated
// shared expert. The text network lives under "language_model" of the registered
// wrapper, which maps vision-language and plain text checkpoints onto it. The network is
// the delta-rule hybrid decoder of the model blocks.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/delta_hybrid.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"
#include "mx/nn/layers.h"

namespace lm {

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
  blocks::DeltaHybridArgs args() const;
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

class Qwen35TextModel : public blocks::DeltaHybridModel {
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
