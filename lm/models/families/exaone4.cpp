/*
 * Builds the Exaone4 decoder, in which a repeating letter pattern decides layer by layer whether
 * attention is local or global. The configuration answers that question through isLocal, and the
 * answer steers three things: whether a layer gets a rope, whether its mask slides, and which
 * cache newCache gives it. A missing pattern is a third case, distinct from both letters, and the
 * helpers resolve it differently. Validation runs before the stack is built, since the pattern and
 * the sizes are used unchecked afterwards.
 */
#include "lm/models/families/exaone4.h"

#include <algorithm>
#include <limits>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/rope.h"

namespace lm {

namespace {
// Clamps before narrowing so the cast to int cannot wrap: -5 becomes 0, and 3000000000 becomes
// 2147483647.
int ropePositions(int64_t maxPositionEmbeddings) {
  return static_cast<int>(std::clamp<int64_t>(maxPositionEmbeddings, 0, std::numeric_limits<int32_t>::max()));
}
}  // namespace

// The pattern repeats over the layers: with "LLLG", layer 3 is global, and layer 5 maps to index 1
// and is local. The empty case returns early because the modulo would otherwise divide by zero.
// Any letter other than 'L' counts as global.
std::optional<bool> Exaone4Configuration::isLocal(int64_t layer) const {
  if (!slidingWindowPattern) return std::nullopt;
  const auto& s = *slidingWindowPattern;
  if (s.empty()) return false;
  return s[static_cast<size_t>(layer % static_cast<int64_t>(s.size()))] == 'L';
}

Exaone4Configuration Exaone4Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Exaone4Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.headDim = r.decode<int64_t>("head_dim");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings");
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.slidingWindow = r.decodeIfPresent<int64_t>("sliding_window");
  // Published configurations write the pattern either as letters ("LLLG") or as its period
  // (4): every period-th layer global, the others local.
  if (r.contains("sliding_window_pattern") && r.json().at("sliding_window_pattern").is_number()) {
    const auto period = r.decode<int64_t>("sliding_window_pattern");
    // The range test comes before the string is built, as a period of 0 would turn period - 1 into
    // a huge length. Period 4 expands to "LLLG", and period 1 to "G", which makes every layer
    // global.
    if (period < 1 || period > 4096) r.corrupted("sliding_window_pattern", "sliding_window_pattern must be between 1 and 4096");
    c.slidingWindowPattern = std::string(static_cast<size_t>(period - 1), 'L') + "G";
  } else {
    c.slidingWindowPattern = r.decodeIfPresent<std::string>("sliding_window_pattern");
  }
  return c;
}

ConfigJSON Exaone4Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["head_dim"] = headDim;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  // A pattern read as a number is written back as letters, so 4 comes out as "LLLG", which decodes
  // to the same layers.
  if (slidingWindowPattern) j["sliding_window_pattern"] = *slidingWindowPattern;
  return j;
}

void Exaone4Configuration::validateForConstruction() const {
  blocks::ConfigChecks check("Exaone4");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.positive("head_dim", headDim);
  check.headSize(headDim);
  check.product("the number of heads times the head size", {attentionHeads, headDim});
  check.positiveNumber("rope_theta", ropeTheta);
  if (slidingWindowPattern && slidingWindowPattern->empty()) check.fail("sliding_window_pattern must not be empty");
  if (slidingWindow) check.positive("sliding_window", *slidingWindow);
  blocks::linearRopeScale(ropeScaling);
  // Trial build of the rope with the same arguments attentionOptions uses later; the result is
  // discarded. It turns an std::invalid_argument about the scaling settings into a configuration
  // failure here, rather than midway through building the layers. Other exception types pass
  // through.
  try {
    initializeRope(static_cast<int>(headDim), ropeTheta, false, ropeScaling, ropePositions(maxPositionEmbeddings));
  } catch (const std::invalid_argument& e) {
    check.fail(e.what());
  }
}

// ---------------------------------------------------------------- modules

namespace {

blocks::AttentionOptions attentionOptions(const Exaone4Configuration& c, std::optional<bool> local) {
  auto o = blocks::headsAttention("Exaone4Attention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim);
  o.qkNorm = blocks::AttentionOptions::Norm::perHead;
  o.normEps = c.rmsNormEps;
  // Without a pattern the layer rotates, hence the true default; only a layer the pattern marks as
  // global is left without a rope.
  if (local.value_or(true))
    o.rope = initializeRope(o.headDim, c.ropeTheta, false, c.ropeScaling, ropePositions(c.maxPositionEmbeddings));
  return o;
}

blocks::SlidingPattern slidingPattern(const Exaone4Configuration& c) {
  blocks::SlidingPattern p;
  // Here a missing pattern counts as not local, the opposite default to the rope choice, so a
  // window alone makes no layer slide. The second operand tests that a window is set, not its
  // size. With "LLLG", a window and 5 layers the flags are true, true, true, false, true.
  for (int64_t i = 0; i < c.hiddenLayers; ++i) p.sliding.push_back(c.isLocal(i).value_or(false) && c.slidingWindow);
  if (c.slidingWindow) p.window = static_cast<int>(*c.slidingWindow);
  return p;
}

std::shared_ptr<Exaone4ModelInner> stack(const Exaone4Configuration& c) {
  const int H = static_cast<int>(c.hiddenSize);
  // Makes a new module per call, so the two norms of a layer and the final norm never share
  // weights.
  auto norm = [&] { return std::make_shared<mx::nn::RMSNorm>(H, c.rmsNormEps); };
  const blocks::MLPOptions mlp{.typeName = "Exaone4MLP", .dims = H, .hidden = static_cast<int>(c.intermediateSize)};
  std::vector<std::shared_ptr<Exaone4TransformerBlock>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Exaone4TransformerBlock>(
        "Exaone4TransformerBlock", std::make_shared<Exaone4Attention>(c, c.isLocal(i)),
        std::make_shared<blocks::GatedMLP>(mlp), norm(), norm()));
  return std::make_shared<Exaone4ModelInner>(
      blocks::StackOptions{.typeName = "Exaone4ModelInner",
                           .modelName = "Exaone4Model",
                           .cacheCount = blocks::CacheCount::atLeast,
                           .pattern = slidingPattern(c)},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), H), std::move(layers), norm());
}

}  // namespace

// Without a pattern this flag is false although the layer does rotate, so it cannot be used to
// tell whether a rope is present.
Exaone4Attention::Exaone4Attention(const Exaone4Configuration& args, std::optional<bool> local)
    : Attention(attentionOptions(args, local)), isLocal(local.value_or(false)) {}

// ---------------------------------------------------------------- model

Exaone4Model::Exaone4Model(const Exaone4Configuration& args)
    : DecoderModel{stack(blocks::validated(args)),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args),
      pattern(slidingPattern(args)) {}

// The flag list has one entry per layer, so it supplies the cache count. Each layer starts with a
// growing cache, and slidingLayerCaches then applies the same pattern the stack was built with,
// which keeps masks and caches in agreement.
KVCacheList Exaone4Model::newCache(const GenerateParameters*) const {
  KVCacheList growing;
  for (size_t i = 0; i < pattern.sliding.size(); ++i) growing.push_back(std::make_shared<KVCacheSimple>());
  return blocks::slidingLayerCaches(pattern, std::move(growing));
}

WeightMap Exaone4Model::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) blocks::erasePrefixed(weights, "lm_head.");
  return weights;
}

}  // namespace lm
