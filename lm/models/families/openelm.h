#pragma once
// The OpenELM family ("openelm"): a pre-norm decoder with layer-wise scaling. The query
// and key/value head counts and the feed-forward widths grow from the first layer to the
// last: the per-layer lists of the file, else derived from the layer count, the model and
// head widths, the multipliers and the query groups. One fused "qkv_proj" and one fused "proj_1" per layer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lm/models/blocks/attention.h"
#include "lm/models/blocks/mlp.h"
#include "lm/models/blocks/stack.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/config/decoding.h"

namespace lm {

// v rounded to a multiple of divisor (at least `minimum`, default the divisor), never
// more than 10% below v; every step in float. Absent when a step is not finite or
// leaves the 64-bit range.
std::optional<int64_t> openElmMakeDivisible(float v, int64_t divisor, std::optional<float> minimum = std::nullopt);

// a, a + step, ... below b (b itself when hit exactly), each a fused multiply-add
// rounded to two decimals; [a] for an infinite step, empty for a negative one.
std::vector<float> openElmStride(float a, float b, float step);

struct OpenElmConfiguration {
  std::string modelType;
  int64_t headDimensions = 0;
  int64_t numTransformerLayers = 0;
  int64_t modelDim = 0;
  int64_t vocabularySize = 0;
  int64_t ffnDimDivisor = 0;
  std::vector<float> ffnMultipliers;  // derived per layer
  bool ffnWithGlu = true;
  bool normalizeQkProjections = true;
  bool shareInputOutputLayers = true;

  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000;
  bool ropeTraditional = false;
  int numGqaGroups = 4;
  std::vector<float> qkvMultiplier = {0.5f, 1.0f};

  std::vector<int64_t> numQueryHeads;  // derived per layer
  std::vector<int64_t> kvHeads;        // derived per layer

  // The feed-forward width of a layer; absent when it has no finite value in range.
  std::optional<int64_t> ffnWidth(size_t layer) const;

  // Derives the per-layer lists. Throws DecodingError for missing keys or wrong types
  // and InvalidConfigurationError when the lists cannot be derived.
  static OpenElmConfiguration decode(const ConfigJSON& json);
  static OpenElmConfiguration decode(std::string_view bytes);
  ConfigJSON encode() const;
  void validateForConstruction() const;
};

// h = x + attn(attn_norm(x)); out = h + ffn(ffn_norm(h)): the attention of one fused
// "qkv_proj" with optional per-head query/key norms, the gated MLP of one fused "proj_1".
using OpenELMTransformerDecoderLayer = blocks::PreNormLayer<blocks::Attention, blocks::FusedGatedMLP>;
using OpenELMModelInner = blocks::DecoderStack<OpenELMTransformerDecoderLayer>;

// The stack is "transformer"; the head "lm_head" unless the embeddings are shared.
class OpenELMModel : public blocks::DecoderModel<OpenELMModelInner> {
 public:
  explicit OpenELMModel(const OpenElmConfiguration& args);
  std::string type_name() const override { return "OpenELMModel"; }

  OpenElmConfiguration configuration;
  int vocabularySize;
};

}  // namespace lm
