/*
 * Works out layer-by-layer widths for an OpenELM decoder and builds the model from them. Decoding
 * expands the multipliers into one value per layer, rounds the resulting query widths to whole
 * groups of heads, and lets head counts stored in the file replace the derived ones. Feed-forward
 * widths are not stored; they are recomputed from the multipliers whenever validation or
 * construction needs them. Validation must come before construction, since the builders index the
 * per-layer lists and read the optional width without checking.
 */
#include "lm/models/families/openelm.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"

namespace lm {

namespace {

// A float truncated towards zero, when it is finite and fits.
std::optional<int64_t> truncated(float v) {
  // Casting NaN or an infinity to an integer is undefined, so both are turned away first.
  if (!std::isfinite(v)) return std::nullopt;
  const float t = std::trunc(v);
  // The bound is the largest float below 2^63. Values from there on are refused, since the cast
  // would be undefined once 2^63 is reached.
  if (t < -9.2233715e18f || t >= 9.2233715e18f) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace

// Adding half a divisor before truncating rounds to the nearest multiple. With v = 640 and divisor
// 256, g is (128 + 640) / 256 = 3 and the result is 768. A divisor of 0 makes g infinite or NaN,
// so the result is absent.
std::optional<int64_t> openElmMakeDivisible(float v, int64_t divisor, std::optional<float> minimum) {
  const float e = static_cast<float>(divisor);
  const float minValue = minimum.value_or(e);
  const float g = (e * 0.5f + v) / e;
  const auto k = truncated(g);
  if (!k) return std::nullopt;
  int64_t r = 0;
  if (__builtin_mul_overflow(divisor, *k, &r)) return std::nullopt;
  // Small inputs would round down to nothing: v = 100 with divisor 256 gives k = 0, and the
  // minimum lifts the result to 256.
  float w = minValue <= static_cast<float>(r) ? static_cast<float>(r) : minValue;
  // Moves up one multiple when rounding down lost more than a tenth. For v = 370 and divisor 256
  // the nearest multiple is 256, which is below 333, so the result becomes 512.
  if (w < v * 0.9f) w = w + e;
  return truncated(w);
}

std::vector<float> openElmStride(float a, float b, float step) {
  std::vector<float> out;
  // A zero step would repeat a without ever reaching b, so it gives an empty list, as does NaN.
  if (std::isnan(step) || step <= 0) return out;
  // The bound on k stops a tiny step from growing the list without limit.
  for (int64_t k = 0; k <= blocks::ConfigChecks::kMaxLayers + 1; ++k) {
    // The first value is a itself, not a product, because 0 times an infinite step would be NaN.
    // decode relies on this for a single layer, where the step is divided by a span of 0.
    const float x = k == 0 ? a : std::fmaf(static_cast<float>(k), step, a);
    if (x < b) {
      out.push_back(x);
      continue;
    }
    if (x == b) out.push_back(x);
    break;
  }
  // Rounding waits until the list is complete, so the comparisons with b use exact steps. From 0.5
  // to 1 in steps of 0.125 the list becomes 0.5, 0.63, 0.75, 0.88, 1.
  for (float& x : out) x = std::round(x * 100.0f) / 100.0f;
  return out;
}

// ---------------------------------------------------------------- configuration

std::optional<int64_t> OpenElmConfiguration::ffnWidth(size_t layer) const {
  if (layer >= ffnMultipliers.size()) return std::nullopt;
  // The default minimum applies, so a layer is at least one divisor wide. A model width of 1280
  // with multiplier 0.5 and divisor 256 gives 768.
  return openElmMakeDivisible(static_cast<float>(modelDim) * ffnMultipliers[layer], ffnDimDivisor);
}

OpenElmConfiguration OpenElmConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  OpenElmConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.headDimensions = r.decode<int64_t>("head_dim");
  c.numTransformerLayers = r.decode<int64_t>("num_transformer_layers");
  c.modelDim = r.decode<int64_t>("model_dim");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.ffnDimDivisor = r.decode<int64_t>("ffn_dim_divisor");

  // These checks run during decoding, not only at construction, because the layer count sizes the
  // lists below and the head size and group count are used as divisors.
  blocks::ConfigChecks limits("OpenELM");
  const int64_t n = c.numTransformerLayers;
  limits.layers("num_transformer_layers", n);
  limits.positive("head_dim", c.headDimensions);
  limits.positive("model_dim", c.modelDim);
  c.numGqaGroups = r.decode<int>("num_gqa_groups", c.numGqaGroups);
  limits.positive("num_gqa_groups", c.numGqaGroups);
  const float span = static_cast<float>(n - 1);
  // A multiplier entry: one number for every layer, a pair [first, last] spread over the
  // layers, or one value per layer.
  auto perLayer = [&](const char* key, std::vector<float> fallback) {
    std::vector<float> v = fallback;
    if (r.contains(key)) {
      const ConfigJSON& j = r.json().at(key);
      // A single number is repeated n times, which is why n had to be bounded beforehand.
      v = j.is_number() ? std::vector<float>(static_cast<size_t>(n), r.decode<float>(key))
                        : r.decode<std::vector<float>>(key);
    }
    // A list that is not a pair is taken as one value per layer, and its length is checked after
    // both lists are made. With two layers a pair already has one value per layer, so it is kept
    // without rounding.
    if (v.size() != 2 || n == 2) return v;
    // Only a rising pair can use openElmStride, which needs a positive step. Falling or equal
    // pairs are interpolated below: [4, 2] over five layers gives 4, 3.5, 3, 2.5, 2. With one
    // layer the first value is used, avoiding 0 / 0.
    if (v[1] > v[0]) return openElmStride(v[0], v[1], (v[1] - v[0]) / span);
    std::vector<float> spread;
    for (int64_t i = 0; i < n; ++i)
      spread.push_back(std::round((n > 1 ? v[0] + (v[1] - v[0]) * static_cast<float>(i) / span : v[0]) * 100.0f) /
                       100.0f);
    return spread;
  };
  c.qkvMultiplier = r.decodeIfPresent<std::vector<float>>("qkv_multipliers").value_or(c.qkvMultiplier);
  const auto qMultipliers = perLayer("qkv_multipliers", {0.5f, 1.0f});
  c.ffnMultipliers = perLayer("ffn_multipliers", {0.5f, 4.0f});
  if (static_cast<int64_t>(qMultipliers.size()) != n || static_cast<int64_t>(c.ffnMultipliers.size()) != n)
    limits.fail("the layer-wise multipliers do not give one entry per layer");
  // Rounding the query width to a multiple of groups times head size makes both divisions below
  // come out even. With 4 groups and a head size of 64 the divisor is 256, so a width of 768 gives
  // 12 query heads and 3 key/value heads.
  const int64_t divisor = c.numGqaGroups * c.headDimensions;
  for (int64_t i = 0; i < n; ++i) {
    const auto width =
        openElmMakeDivisible(static_cast<float>(c.modelDim) * qMultipliers[static_cast<size_t>(i)], divisor);
    if (!width) limits.fail("the query width of layer " + std::to_string(i) + " is out of range");
    const int64_t heads = *width / c.headDimensions;
    c.numQueryHeads.push_back(heads);
    c.kvHeads.push_back(heads / c.numGqaGroups);
  }
  // Checkpoints carry the per-layer head counts they were built with.
  if (r.contains("num_query_heads")) c.numQueryHeads = r.decode<std::vector<int64_t>>("num_query_heads");
  // Stored lists replace the derived ones without a length check here; validateForConstruction
  // compares them with the layer count. The derivation above has already run, so the multipliers
  // must be usable even when both lists are given.
  if (r.contains("num_kv_heads")) c.kvHeads = r.decode<std::vector<int64_t>>("num_kv_heads");
  c.ffnWithGlu = r.decode<bool>("ffn_with_glu", true);
  c.normalizeQkProjections = r.decode<bool>("normalize_qk_projections", true);
  c.shareInputOutputLayers = r.decode<bool>("share_input_output_layers", true);
  return c;
}

OpenElmConfiguration OpenElmConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

// Writes the expanded per-layer lists, not the pairs they came from. The query multipliers are
// left out because decode takes the head counts from num_query_heads and num_kv_heads when they
// are present.
ConfigJSON OpenElmConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["head_dim"] = headDimensions;
  j["num_transformer_layers"] = numTransformerLayers;
  j["model_dim"] = modelDim;
  j["vocab_size"] = vocabularySize;
  j["ffn_dim_divisor"] = ffnDimDivisor;
  j["ffn_multipliers"] = ffnMultipliers;
  j["num_gqa_groups"] = numGqaGroups;
  j["num_query_heads"] = numQueryHeads;
  j["num_kv_heads"] = kvHeads;
  j["ffn_with_glu"] = ffnWithGlu;
  j["normalize_qk_projections"] = normalizeQkProjections;
  j["share_input_output_layers"] = shareInputOutputLayers;
  return j;
}

void OpenElmConfiguration::validateForConstruction() const {
  blocks::ConfigChecks limits("OpenELM");
  limits.positive("vocab_size", vocabularySize);
  limits.positive("model_dim", modelDim);
  limits.layers("num_transformer_layers", numTransformerLayers);
  // Equal lengths are settled first, since the loop below and the layer builders index all three
  // lists with one layer number.
  if (numQueryHeads.size() != static_cast<size_t>(numTransformerLayers) || kvHeads.size() != numQueryHeads.size() ||
      ffnMultipliers.size() != numQueryHeads.size())
    limits.fail("the per-layer lists must have one entry per layer");
  for (size_t i = 0; i < numQueryHeads.size(); ++i) {
    const std::string layer = "layer " + std::to_string(i);
    limits.heads(numQueryHeads[i], kvHeads[i], "the query heads of " + layer, "the key/value heads of " + layer);
    limits.headSize(headDimensions, "head_dim");
    // The fused projection holds queries, keys and values side by side, hence the key/value heads
    // count twice: 12 + 2 * 3 = 18 heads, or 1152 values at a head size of 64.
    limits.product("the attention heads times head_dim", {numQueryHeads[i] + 2 * kvHeads[i], headDimensions});
    // Halving the limit leaves room for the fused input projection, which is twice this width. A
    // missing width is rejected here so that ffn can dereference it.
    const auto width = ffnWidth(i);
    if (!width || *width < 1 || *width > blocks::ConfigChecks::kMaxSize / 2)
      limits.fail("ffn_dim_divisor " + std::to_string(ffnDimDivisor) + " gives no feed-forward width for " + layer);
  }
}

// ---------------------------------------------------------------- module tree

namespace {

std::shared_ptr<blocks::Attention> attention(const OpenElmConfiguration& c, size_t layer) {
  auto o = blocks::headsAttention("MultiHeadCausalAttention", c.modelDim, c.numQueryHeads[layer], c.kvHeads[layer],
                                  c.headDimensions);
  o.layout = blocks::AttentionOptions::Layout::fused;
  o.oKey = "out_proj";
  // The norm works on each head separately, so its size follows head_dim and stays the same while
  // the head count changes between layers.
  if (c.normalizeQkProjections) o.qkNorm = blocks::AttentionOptions::Norm::perHead;
  o.normEps = c.rmsNormEps;
  // The rotation settings come from the defaults in the struct; decode reads no keys for them.
  o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, c.ropeTraditional, c.ropeTheta, 1.0f);
  return std::make_shared<blocks::Attention>(o);
}

// Gated whatever "ffn_with_glu" says.
std::shared_ptr<blocks::FusedGatedMLP> ffn(const OpenElmConfiguration& c, size_t layer) {
  // ffnWidth recomputes the value that validateForConstruction accepted, so the optional holds a
  // number by the time it is read here.
  return std::make_shared<blocks::FusedGatedMLP>(blocks::MLPOptions{.typeName = "FeedForwardNetwork",
                                                                    .dims = static_cast<int>(c.modelDim),
                                                                    .hidden = static_cast<int>(*c.ffnWidth(layer)),
                                                                    .gateKey = "proj_1",
                                                                    .downKey = "proj_2"});
}

std::shared_ptr<OpenELMModelInner> stack(const OpenElmConfiguration& c) {
  const int H = static_cast<int>(c.modelDim);
  auto norm = [&] { return std::make_shared<mx::nn::RMSNorm>(H, c.rmsNormEps); };
  // These names replace the default child names of a layer and must match the checkpoint's weight
  // paths.
  const blocks::LayerKeys keys{
      .attention = "attn", .mlp = "ffn", .inputNorm = "attn_norm", .postAttentionNorm = "ffn_norm"};
  std::vector<std::shared_ptr<OpenELMTransformerDecoderLayer>> layers;
  // The index is passed on because head counts and feed-forward widths differ between layers. Each
  // norm() call makes a separate module.
  for (size_t i = 0; i < static_cast<size_t>(c.numTransformerLayers); ++i)
    layers.push_back(std::make_shared<OpenELMTransformerDecoderLayer>("OpenELMTransformerDecoderLayer", attention(c, i),
                                                                      ffn(c, i), norm(), norm(), keys));
  // The last norm() is the one applied after all layers, separate from the two inside each layer.
  return std::make_shared<OpenELMModelInner>(
      blocks::StackOptions{
          .typeName = "OpenELMModelInner", .modelName = "OpenELMModel", .embedKey = "token_embeddings"},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), H), std::move(layers), norm());
}

}  // namespace

// ---------------------------------------------------------------- model

OpenELMModel::OpenELMModel(const OpenElmConfiguration& args)
    // Braces: the configuration is validated before anything is built from it.
    : DecoderModel{stack(blocks::validated(args)),
                   blocks::untiedHead(args.shareInputOutputLayers, args.modelDim, args.vocabularySize),
                   std::vector<int>(args.kvHeads.begin(), args.kvHeads.end()), std::nullopt, "transformer"},
      configuration(args),
      vocabularySize(static_cast<int>(args.vocabularySize)) {}

}  // namespace lm
