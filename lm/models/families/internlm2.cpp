#include "lm/models/families/internlm2.h"

#include <cmath>

#include "lm/models/families/dense_support.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace lm {

InternLM2Configuration InternLM2Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  InternLM2Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.bias = r.decode<bool>("bias", true);
  if (c.ropeScaling) {
    const auto& s = *c.ropeScaling;
    if (!s.count("factor") || !s.count("type"))
      r.corrupted("rope_scaling", "rope_scaling must contain keys [\"factor\", \"type\"]");
    const auto type = s.at("type").asString();
    if (s.at("type").kind() != StringOrNumber::Kind::string || (*type != "linear" && *type != "dynamic"))
      r.corrupted("rope_scaling", "rope_scaling 'type' currently only supports 'linear' or 'dynamic'");
  }
  return c;
}

ConfigJSON InternLM2Configuration::encode() const {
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
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = checks::encodeRopeScaling(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["bias"] = bias;
  return j;
}

void InternLM2Configuration::validateForConstruction() const {
  checks::BuildChecks check("InternLM2");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.grouped("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.headSize(headDim(), attentionHeads);
  // The growth exponent dims / (dims - 2) needs more than one rotated pair.
  if (headDim() < 4) check.fail("the head size must be at least 4, got " + std::to_string(headDim()));
  check.positive("max_position_embeddings", maxPositionEmbeddings);
  check.ropeBase("rope_theta", ropeTheta);
  checks::linearRopeScale(ropeScaling);
}

Internlm2DynamicNTKScalingRoPE::Internlm2DynamicNTKScalingRoPE(int dims_, int64_t maxPositionEmbeddings_,
                                                               bool traditional_, float base, float scale_)
    : dims(dims_),
      maxPositionEmbeddings(maxPositionEmbeddings_),
      traditional(traditional_),
      originalBase(base),
      scale(scale_) {}

float Internlm2DynamicNTKScalingRoPE::baseFor(int64_t n) const {
  if (n <= maxPositionEmbeddings) return originalBase;
  const float r = (static_cast<float>(n) * scale) / static_cast<float>(maxPositionEmbeddings) - (scale - 1.0f);
  const float e = static_cast<float>(dims) / static_cast<float>(dims - 2);
  return originalBase * std::pow(r, e);
}

mx::array Internlm2DynamicNTKScalingRoPE::operator()(const mx::array& x, int offset) const {
  const int64_t n = static_cast<int64_t>(x.shape(2)) + offset;
  return mx::fast::rope(x, dims, traditional, baseFor(n), scale, offset);
}

Internlm2Attention::Internlm2Attention(const InternLM2Configuration& args_)
    : args(args_),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.kvHeads)),
      kvGroups(static_cast<int>(args_.attentionHeads / args_.kvHeads)),
      headDim(static_cast<int>(args_.headDim())) {
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  const int H = static_cast<int>(args.hiddenSize);
  wqkv = std::make_shared<mx::nn::Linear>(H, (heads + 2 * kvHeads) * headDim, args.bias);
  wo = std::make_shared<mx::nn::Linear>(heads * headDim, H, args.bias);
  rope = std::make_shared<Internlm2DynamicNTKScalingRoPE>(headDim, args.maxPositionEmbeddings, args.ropeTraditional,
                                                          args.ropeTheta, checks::linearRopeScale(args.ropeScaling));
  register_module("wqkv", wqkv);
  register_module("wo", wo);
  register_module("rope", rope);
}

mx::array Internlm2Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1), G = kvGroups, D = headDim;
  // [B, L, KV, G + 2, D]: per group G query heads, then its key head and value head.
  auto qkv = mx::reshape((*wqkv)(x), {B, L, -1, G + 2, D});
  const int KV = qkv.shape(2);
  auto q = mx::reshape(mx::slice(qkv, {0, 0, 0, 0, 0}, {B, L, KV, G, D}), {B, L, heads, D});
  auto k = mx::reshape(mx::slice(qkv, {0, 0, 0, G, 0}, {B, L, KV, G + 1, D}), {B, L, KV, D});
  auto v = mx::reshape(mx::slice(qkv, {0, 0, 0, G + 1, 0}, {B, L, KV, G + 2, D}), {B, L, KV, D});
  q = mx::transpose(q, {0, 2, 1, 3});
  k = mx::transpose(k, {0, 2, 1, 3});
  v = mx::transpose(v, {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*wo)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

Internlm2MLP::Internlm2MLP(int dimensions, int hiddenDimensions)
    : w1(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)),
      w2(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, false)),
      w3(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)) {
  register_module("w1", w1);
  register_module("w2", w2);
  register_module("w3", w3);
}

mx::array Internlm2MLP::operator()(const mx::array& x) const {
  return (*w2)(mx::nn::silu_multiply((*w1)(x), (*w3)(x)));
}

Internlm2TransformerBlock::Internlm2TransformerBlock(const InternLM2Configuration& args)
    : attention(std::make_shared<Internlm2Attention>(args)),
      feedForward(
          std::make_shared<Internlm2MLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize))),
      attentionNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      ffnNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("attention", attention);
  register_module("feed_forward", feedForward);
  register_module("attention_norm", attentionNorm);
  register_module("ffn_norm", ffnNorm);
}

mx::array Internlm2TransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                                KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*attentionNorm)(x), mask, cache));
  return mx::add(h, (*feedForward)((*ffnNorm)(h)));
}

InternLM2ModelInner::InternLM2ModelInner(const InternLM2Configuration& args)
    : tokEmbeddings(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                        static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Internlm2TransformerBlock>(args));
  register_module("tok_embeddings", tokEmbeddings);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array InternLM2ModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  checks::checkCacheCount("InternLM2Model", cache, layers.size());
  auto h = (*tokEmbeddings)(inputs);
  const auto mask = createAttentionMask(h, checks::firstCache(cache));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, checks::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
const InternLM2Configuration& validated(const InternLM2Configuration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

InternLM2Model::InternLM2Model(const InternLM2Configuration& args)
    : vocabularySize(static_cast<int>(validated(args).vocabularySize)),
      model(std::make_shared<InternLM2ModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  if (!args.tieWordEmbeddings)
    output = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("output", output);
}

mx::array InternLM2Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*model)(inputs, cache);
  return output ? (*output)(h) : model->tokEmbeddings->as_linear(h);
}

WeightMap InternLM2Model::sanitize(WeightMap weights) const {
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("attention.rope.inv_freq") != std::string::npos ? weights.erase(it) : std::next(it);
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> InternLM2Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
