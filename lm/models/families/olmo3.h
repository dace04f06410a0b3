#pragma once
// The Olmo3 family ("olmo3"): post-norm decoder layers (the attention and feed-forward
// outputs are normalised before they join the residual stream) with query and key RMS norms
// over the whole projection, in interleaved sliding-window and full-attention layers. Full
// layers honour "rope_scaling" and keep every position; sliding layers rotate plainly and
// keep a rotating window of "sliding_window" positions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/post_norm.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/config/string_or_number.h"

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

using Olmo3TransformerBlock = blocks::PostNormLayer<blocks::Attention, blocks::GatedMLP>;

// The layers under two masks: full layers see every position, sliding layers the last
// sliding_window ones.
class Olmo3ModelInner : public mx::nn::Module {
 public:
  explicit Olmo3ModelInner(const Olmo3Configuration& args);
  std::string type_name() const override { return "Olmo3ModelInner"; }
  mx::array operator()(const mx::array& inputs, const KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Olmo3TransformerBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  int slidingWindow;
  std::vector<std::string> layerTypes;
  // The first sliding and the first full layer (their caches give the masks' offsets).
  size_t swaIdx = 0, gaIdx = 0;
  std::vector<bool> full;
};

class Olmo3Model : public blocks::DecoderModel<Olmo3ModelInner> {
 public:
  explicit Olmo3Model(const Olmo3Configuration& args);
  std::string type_name() const override { return "Olmo3Model"; }

  // One cache per "layer_types" entry: growing for full layers, rotating of
  // sliding_window positions (keep 0) for the others. The parameters are not consulted.
  KVCacheList newCache(const GenerateParameters* parameters) const override;
  // Drops "self_attn.rotary_emb.inv_freq" tensors; nothing else.
  WeightMap sanitize(WeightMap weights) const override;

  Olmo3Configuration args;
  int vocabularySize;
};

}  // namespace lm
