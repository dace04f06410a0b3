#pragma once
// The Olmo3 family ("olmo3"): the Olmo2 post-norm network with interleaved sliding-window
// and full-attention layers. Full layers honour "rope_scaling" and keep every position;
// sliding layers rotate plainly and keep a rotating window of "sliding_window" positions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/families/olmo2.h"

namespace lm {

struct Olmo3Configuration {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t intermediateSize = 0;
  int64_t attentionHeads = 0;
  std::optional<int64_t> headDimensions;
  float rmsNormEps = 0;
  int64_t vocabularySize = 0;
  int64_t kvHeads = 0;
  int64_t maxPositionEmbeddings = 0;
  int64_t slidingWindow = 0;
  float ropeTheta = 10000;
  bool attentionBias = false;
  std::vector<std::string> layerTypes;
  std::optional<StringOrNumberMap> ropeScaling;
  bool tieWordEmbeddings = false;

  int64_t headDim() const;
  // Only "full_attention" makes a full layer.
  bool isFull(size_t layer) const { return layer < layerTypes.size() && layerTypes[layer] == "full_attention"; }

  // A missing "layer_types" becomes three sliding layers before each full one.
  static Olmo3Configuration decode(const ConfigJSON& json);
  static Olmo3Configuration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

class Olmo3ModelInner : public mx::nn::Module {
 public:
  explicit Olmo3ModelInner(const Olmo3Configuration& args);
  std::string type_name() const override { return "Olmo3ModelInner"; }
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Olmo2TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  int slidingWindow;
  std::vector<std::string> layerTypes;
  size_t swaIdx = 0, gaIdx = 0;
  std::vector<bool> full;
};

class Olmo3Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Olmo3Model(const Olmo3Configuration& args);
  std::string type_name() const override { return "Olmo3Model"; }

  using LLMModel::operator();
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // One cache per "layer_types" entry: growing for full layers, rotating of
  // sliding_window positions (keep 0) for the others. The parameters are not consulted.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  WeightMap sanitize(WeightMap weights) const override { return dropRotaryTables(std::move(weights)); }
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override;

  Olmo3Configuration args;
  int vocabularySize;
  std::shared_ptr<Olmo3ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
