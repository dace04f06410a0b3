/*
 * Decodes and checks a configuration, then builds and runs a decoder whose normalisation is a
 * plain function instead of a module with weights. Token embeddings are normalised, passed through
 * the blocks with one shared mask, and normalised again before the output head. Inside a block,
 * attention and MLP each read a normalised input and add their result to the stream. Rotary
 * periods are computed once per attention module, and the cache offset keeps positions continuous
 * between calls.
 */
#include "lm/models/families/nanochat.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace lm {

NanoChatConfiguration NanoChatConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  NanoChatConfiguration c;
  c.modelType = r.decode<std::string>("model_type", "nanochat");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  // Defaults to one key/value head per query head, so num_attention_heads must already be decoded.
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.rmsNormEps = r.decode<float>("rms_norm_eps", 1e-5f);
  c.logitsSoftcap = r.decode<float>("logits_softcap", 15.0f);
  return c;
}

NanoChatConfiguration NanoChatConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON NanoChatConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["vocab_size"] = vocabularySize;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["intermediate_size"] = intermediateSize;
  j["rope_theta"] = ropeTheta;
  j["rms_norm_eps"] = rmsNormEps;
  j["logits_softcap"] = logitsSoftcap;
  return j;
}

// Runs ahead of network construction, where these 64-bit values are narrowed to int. The product
// check covers the width of the query projection, heads times head size.
void NanoChatConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("NanoChat");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.heads(attentionHeads, kvHeads);
  const std::string headSize = "hidden_size / num_attention_heads";
  check.headSize(headDim(), headSize);
  check.product("the attention heads times " + headSize, {attentionHeads, headDim()});
  check.positiveNumber("rope_theta", ropeTheta);
}

// For [3, 4] the mean square is 12.5, so the result is about [0.85, 1.13]. A positive eps sits
// inside the root and keeps an all-zero vector at zero instead of dividing by zero. It is created
// in the type of x to avoid promoting half precision.
mx::array nanoChatNorm(const mx::array& x, float eps) {
  auto meanSquare = mx::mean(mx::square(x), -1, true);
  return mx::multiply(x, mx::rsqrt(mx::add(meanSquare, mx::array(eps, x.dtype()))));
}

// Works through logarithms: k = ln(theta) / half, and entry i is -exp(i * k). With dims 8 and
// theta 10000, half is 4 and the table is about -1, -10, -100, -1000. The minus sign reverses the
// direction of rotation, so dropping it would break agreement with trained weights.
std::vector<float> nanoChatRopeFrequencies(int dims, float theta) {
  const int half = dims / 2;
  const float k = static_cast<float>(std::log(static_cast<double>(theta)) / static_cast<double>(half));
  std::vector<float> freqs(static_cast<size_t>(half));
  for (int i = 0; i < half; ++i) freqs[static_cast<size_t>(i)] = -std::exp(static_cast<float>(i) * k);
  return freqs;
}

NanoChatAttention::NanoChatAttention(const NanoChatConfiguration& args)
    : numHeads(static_cast<int>(args.attentionHeads)),
      numKVHeads(static_cast<int>(args.kvHeads)),
      headDim(static_cast<int>(args.headDim())),
      eps(args.rmsNormEps),
      _ropeFreqs(mx::zeros({1})) {
  const int H = static_cast<int>(args.hiddenSize);
  // The usual attention factor 1 / sqrt(headDim); a head of 64 features gives 0.125.
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  c_q = std::make_shared<mx::nn::Linear>(H, numHeads * headDim, false);
  c_k = std::make_shared<mx::nn::Linear>(H, numKVHeads * headDim, false);
  c_v = std::make_shared<mx::nn::Linear>(H, numKVHeads * headDim, false);
  c_proj = std::make_shared<mx::nn::Linear>(numHeads * headDim, H, false);
  const auto table = nanoChatRopeFrequencies(headDim, args.ropeTheta);
  // Replaces the one-element placeholder from the initializer list. The table is left out of the
  // registrations below, so no checkpoint key is expected for it.
  _ropeFreqs = mx::array(table.data(), {static_cast<int>(table.size())}, mx::float32);
  register_module("c_q", c_q);
  register_module("c_k", c_k);
  register_module("c_v", c_v);
  register_module("c_proj", c_proj);
}

// Projects and splits into heads, rotates and normalises queries and keys, then attends and merges
// the heads back. Values are neither rotated nor normalised.
mx::array NanoChatAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto q = blocks::splitHeads((*c_q)(x), numHeads);
  auto k = blocks::splitHeads((*c_k)(x), numKVHeads);
  auto v = blocks::splitHeads((*c_v)(x), numKVHeads);
  // Must be read before attentionWithCacheUpdate, which appends the new keys and values. After 10
  // cached tokens the next one is rotated as position 10.
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  // The base is nullopt because mx::fast::rope accepts either a base or a table of periods, not
  // both. Queries and keys need the same offset and table, or their relative positions would no
  // longer match.
  q = nanoChatNorm(mx::fast::rope(q, headDim, false, std::nullopt, 1.0f, offset, _ropeFreqs), eps);
  k = nanoChatNorm(mx::fast::rope(k, headDim, false, std::nullopt, 1.0f, offset, _ropeFreqs), eps);
  return (*c_proj)(blocks::mergeHeads(attentionWithCacheUpdate(q, k, v, cache, scale, mask)));
}

NanoChatBlock::NanoChatBlock(const NanoChatConfiguration& args)
    : eps(args.rmsNormEps),
      attn(std::make_shared<NanoChatAttention>(args)),
      mlp(std::make_shared<blocks::PlainMLP>(blocks::MLPOptions{.typeName = "NanoChatMLP",
                                                                .dims = static_cast<int>(args.hiddenSize),
                                                                .hidden = static_cast<int>(args.intermediateSize),
                                                                .activation = blocks::Activation::reluSquared,
                                                                .upKey = "c_fc",
                                                                .downKey = "c_proj"})) {
  // The norms hold no weights, so attention and MLP are the only children to register.
  register_module("attn", attn);
  register_module("mlp", mlp);
}

mx::array NanoChatBlock::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*attn)(nanoChatNorm(x, eps), mask, cache));
  return mx::add(h, (*mlp)(nanoChatNorm(h, eps)));
}

NanoChatModelInner::NanoChatModelInner(const NanoChatConfiguration& args)
    : eps(args.rmsNormEps),
      wte(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                              static_cast<int>(args.hiddenSize))) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) h.push_back(std::make_shared<NanoChatBlock>(args));
  register_module("wte", wte);
  register_modules("h", h);
}

// The embeddings are normalised before the first block, in addition to the norm inside each block
// and the final one. The blocks are all of one kind, so a single mask built from the first cache
// serves them all.
mx::array NanoChatModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  cache = blocks::layerCaches("NanoChatModel", cache, h.size());
  auto x = nanoChatNorm((*wte)(inputs), eps);
  const auto mask = createAttentionMask(x, blocks::cacheAt(cache, 0));
  for (size_t i = 0; i < h.size(); ++i) x = (*h[i])(x, mask, blocks::cacheAt(cache, i));
  return nanoChatNorm(x, eps);
}

// Members are initialised in declaration order, so configuration, and with it the validation, must
// stay declared before the members that size layers from args. lmHead likewise relies on
// vocabularySize being set earlier.
NanoChatModel::NanoChatModel(const NanoChatConfiguration& args)
    : configuration(blocks::validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      modelType(args.modelType),
      transformer(std::make_shared<NanoChatModelInner>(args)),
      lmHead(std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  register_module("transformer", transformer);
  register_module("lm_head", lmHead);
}

// Logits are squeezed smoothly into the range -s to s by s * tanh(z / s). With s = 15, a logit of
// 1 stays near 1 while 30 becomes about 14.5. A cap of zero or less turns this off, which also
// avoids dividing by zero.
mx::array NanoChatModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto z = (*lmHead)((*transformer)(inputs, cache));
  const float s = configuration.logitsSoftcap;
  if (s > 0) {
    const auto cap = mx::array(s, z.dtype());
    z = mx::multiply(cap, mx::tanh(mx::divide(z, cap)));
  }
  return z;
}

// Returns shared pointers to the live blocks, in layer order, converted to the base module type;
// changes made through them affect this model.
std::vector<std::shared_ptr<mx::nn::Module>> NanoChatModel::loraLayers() const {
  return {transformer->h.begin(), transformer->h.end()};
}

}  // namespace lm
