#include "lm/models/families/granite.h"

#include "lm/models/families/dense_support.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

GraniteConfiguration GraniteConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  GraniteConfiguration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.logitsScaling = r.decode<float>("logits_scaling");
  c.attentionMultiplier = r.decode<float>("attention_multiplier");
  c.embeddingMultiplier = r.decode<float>("embedding_multiplier");
  c.residualMultiplier = r.decode<float>("residual_multiplier");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.attentionBias = r.decode<bool>("attention_bias");
  c.mlpBias = r.decode<bool>("mlp_bias");
  c.ropeTheta = r.decode<float>("rope_theta", 10000000.0f);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings");
  return c;
}

ConfigJSON GraniteConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["logits_scaling"] = logitsScaling;
  j["attention_multiplier"] = attentionMultiplier;
  j["embedding_multiplier"] = embeddingMultiplier;
  j["residual_multiplier"] = residualMultiplier;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["num_key_value_heads"] = kvHeads;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  j["rope_theta"] = ropeTheta;
  if (ropeScaling) j["rope_scaling"] = checks::encodeRopeScaling(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void GraniteConfiguration::validateForConstruction() const {
  checks::BuildChecks check("Granite");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.grouped("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.headSize(headDim(), attentionHeads);
  check.ropeBase("rope_theta", ropeTheta);
  if (logitsScaling == 0) check.fail("logits_scaling must not be 0");
  checks::linearRopeScale(ropeScaling);
}

GraniteAttention::GraniteAttention(const GraniteConfiguration& args_)
    : args(args_),
      scale(args_.attentionMultiplier),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.kvHeads)) {
  const int H = static_cast<int>(args.hiddenSize), D = static_cast<int>(args.headDim());
  wq = std::make_shared<mx::nn::Linear>(H, heads * D, args.attentionBias);
  wk = std::make_shared<mx::nn::Linear>(H, kvHeads * D, args.attentionBias);
  wv = std::make_shared<mx::nn::Linear>(H, kvHeads * D, args.attentionBias);
  wo = std::make_shared<mx::nn::Linear>(heads * D, H, args.attentionBias);
  rope = std::make_shared<mx::nn::RoPE>(D, false, args.ropeTheta, checks::linearRopeScale(args.ropeScaling));
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("rope", rope);
}

mx::array GraniteAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = mx::transpose(mx::reshape((*wq)(x), {B, L, heads, -1}), {0, 2, 1, 3});
  auto k = mx::transpose(mx::reshape((*wk)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*wv)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*wo)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

GraniteMLP::GraniteMLP(int dimensions, int hiddenDimensions, bool bias)
    : gate(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, bias)),
      down(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, bias)),
      up(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, bias)) {
  register_module("gate_proj", gate);
  register_module("down_proj", down);
  register_module("up_proj", up);
}

mx::array GraniteMLP::operator()(const mx::array& x) const {
  return (*down)(mx::nn::silu_multiply((*gate)(x), (*up)(x)));
}

GraniteTransformerBlock::GraniteTransformerBlock(const GraniteConfiguration& args)
    : attention(std::make_shared<GraniteAttention>(args)),
      mlp(std::make_shared<GraniteMLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize),
                                       args.mlpBias)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      residualMultiplier(args.residualMultiplier) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array GraniteTransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                              KVCache* cache) const {
  auto a = (*attention)((*inputLayerNorm)(x), mask, cache);
  auto h = mx::add(x, mx::multiply(a, mx::array(residualMultiplier, a.dtype())));
  auto m = (*mlp)((*postAttentionLayerNorm)(h));
  return mx::add(h, mx::multiply(m, mx::array(residualMultiplier, m.dtype())));
}

GraniteModelInner::GraniteModelInner(const GraniteConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      embeddingMultiplier(args.embeddingMultiplier) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<GraniteTransformerBlock>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array GraniteModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  checks::checkCacheCount("GraniteModel", cache, layers.size());
  auto h = (*embedTokens)(inputs);
  h = mx::multiply(h, mx::array(embeddingMultiplier, h.dtype()));
  const auto mask = createAttentionMask(h, checks::firstCache(cache));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, checks::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
const GraniteConfiguration& validated(const GraniteConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

GraniteModel::GraniteModel(const GraniteConfiguration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      logitsScaling(args.logitsScaling),
      model(std::make_shared<GraniteModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array GraniteModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*model)(inputs, cache);
  auto logits = lmHead ? (*lmHead)(h) : model->embedTokens->as_linear(h);
  return mx::divide(logits, mx::array(logitsScaling, logits.dtype()));
}

std::vector<std::shared_ptr<mx::nn::Module>> GraniteModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
