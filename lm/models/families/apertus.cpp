#include "lm/models/families/apertus.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/ops.h"

namespace lm {

namespace {
const char* const kRopeScaling = "rope_scaling";

void validateRopeScaling(const JSONReader& r, const StringOrNumberMap& scaling) {
  auto factor = scaling.find("factor");
  if (factor == scaling.end()) r.corrupted(kRopeScaling, "rope_scaling must contain 'factor'");
  auto type = scaling.find("type");
  if (type == scaling.end()) type = scaling.find("rope_type");
  if (type == scaling.end()) r.corrupted(kRopeScaling, "rope_scaling must contain either 'type' or 'rope_type'");
  if (type->second.kind() == StringOrNumber::Kind::string) {
    const std::string t = *type->second.asString();
    if (t != "linear" && t != "dynamic" && t != "llama3")
      r.corrupted(kRopeScaling, "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
  }
  // A factor that scales positions by zero, a negative or a non-finite amount would turn
  // every rotation into NaN.
  if (auto f = factor->second.asFloat(); f && !(std::isfinite(*f) && *f > 0))
    r.corrupted(kRopeScaling, "rope_scaling 'factor' must be a positive finite number");
}
}  // namespace

ApertusConfiguration ApertusConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  ApertusConfiguration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.numHiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.numAttentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabSize = r.decode<int64_t>("vocab_size");
  c.numKeyValueHeads = r.decode<int64_t>("num_key_value_heads", c.numAttentionHeads);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  c.maxPositionEmbeddings = r.decodeIfPresent<int64_t>("max_position_embeddings");
  c.ropeTheta = r.decode<float>("rope_theta", 1000000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>(kRopeScaling);
  if (c.ropeScaling) validateRopeScaling(r, *c.ropeScaling);
  return c;
}

ConfigJSON ApertusConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabSize;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j[kRopeScaling] = blocks::encodeMap(*ropeScaling);
  return j;
}

void ApertusConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("Apertus");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabSize);
  check.layers("num_hidden_layers", numHiddenLayers);
  check.positive("num_attention_heads", numAttentionHeads);
  check.positive("num_key_value_heads", numKeyValueHeads);
  check.multiple("num_attention_heads", numAttentionHeads, "num_key_value_heads", numKeyValueHeads);
  check.headSize(headDim());
  check.product("the number of heads times the head size", {numAttentionHeads, headDim()});
  check.positiveNumber("rope_theta", ropeTheta);
}

// ---------------------------------------------------------------- xIELU and MLP

XIELU::XIELU()
    : alphaPParam(mx::array({0.55f}, {1}, mx::float32)),
      alphaNParam(mx::array({0.55f}, {1}, mx::float32)),
      betaParam(mx::array(0.5f)),
      epsParam(mx::array(-1e-6f)) {
  register_parameter("alpha_p", alphaPParam);
  register_parameter("alpha_n", alphaNParam);
  register_parameter("beta", betaParam);
  register_parameter("eps", epsParam);
}

mx::array XIELU::operator()(const mx::array& x) const {
  auto softplus = [](const mx::array& t) { return mx::logaddexp(t, mx::zeros_like(t)); };
  auto ap = softplus(alphaPParam);
  auto an = mx::add(betaParam, softplus(alphaNParam));
  auto positive = mx::add(mx::multiply(ap, mx::square(x)), mx::multiply(betaParam, x));
  auto negative = mx::add(mx::subtract(mx::multiply(an, mx::subtract(mx::exp(mx::minimum(x, epsParam)), mx::array(1.0f))),
                                       mx::multiply(an, x)),
                          mx::multiply(betaParam, x));
  return mx::where(mx::greater(x, mx::zeros_like(x)), positive, negative);
}

ApertusMLP::ApertusMLP(int dimensions, int hiddenDimensions)
    : upProj(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)),
      downProj(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, false)),
      act(std::make_shared<XIELU>()) {
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
  register_module("act_fn", act);
}

mx::array ApertusMLP::operator()(const mx::array& x) const { return (*downProj)((*act)((*upProj)(x))); }

// ---------------------------------------------------------------- attention and blocks

ApertusAttention::ApertusAttention(const ApertusConfiguration& args_)
    : args(args_),
      scale(std::pow(static_cast<float>(args_.headDim()), -0.5f)),
      heads(static_cast<int>(args_.numAttentionHeads)),
      kvHeads(static_cast<int>(args_.numKeyValueHeads)) {
  const int H = static_cast<int>(args.hiddenSize), D = static_cast<int>(args.headDim());
  qProj = std::make_shared<mx::nn::Linear>(H, heads * D, false);
  kProj = std::make_shared<mx::nn::Linear>(H, kvHeads * D, false);
  vProj = std::make_shared<mx::nn::Linear>(H, kvHeads * D, false);
  oProj = std::make_shared<mx::nn::Linear>(heads * D, H, false);
  qNorm = std::make_shared<mx::nn::RMSNorm>(D, args.rmsNormEps);
  kNorm = std::make_shared<mx::nn::RMSNorm>(D, args.rmsNormEps);
  rope = std::make_shared<blocks::ScaledRoPE>("LlamaDynamicNTKScalingRoPE", D, args.maxPositionEmbeddings,
                                              args.ropeTraditional, args.ropeTheta,
                                              blocks::ropeTypeLinearScale(args.ropeScaling), args.ropeScaling,
                                              blocks::kTwoPiDown);
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
  register_module("rope", rope);
}

mx::array ApertusAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = mx::transpose((*qNorm)(mx::reshape((*qProj)(x), {B, L, heads, -1})), {0, 2, 1, 3});
  auto k = mx::transpose((*kNorm)(mx::reshape((*kProj)(x), {B, L, kvHeads, -1})), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*vProj)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*oProj)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1}));
}

ApertusBlock::ApertusBlock(const ApertusConfiguration& args)
    : selfAttn(std::make_shared<ApertusAttention>(args)),
      mlp(std::make_shared<ApertusMLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize))),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", selfAttn);
  register_module("mlp", mlp);
  register_module("attention_layernorm", inputLayerNorm);
  register_module("feedforward_layernorm", postAttentionLayerNorm);
}

mx::array ApertusBlock::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*selfAttn)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

ApertusModelInner::ApertusModelInner(const ApertusConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabSize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.numHiddenLayers; ++i) layers.push_back(std::make_shared<ApertusBlock>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array ApertusModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  blocks::layerCaches("ApertusModel", cache, layers.size(), blocks::CacheCount::atLeast);
  auto h = (*embedTokens)(inputs);
  const auto mask = createAttentionMaskForCaches(h, cache ? *cache : KVCacheList{});
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, blocks::cacheAt(cache, i));
  return (*norm)(h);
}

// ---------------------------------------------------------------- model

namespace {
const ApertusConfiguration& validated(const ApertusConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

ApertusModel::ApertusModel(const ApertusConfiguration& args)
    : vocabularySize(static_cast<int>(validated(args).vocabSize)),
      model(std::make_shared<ApertusModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.numHiddenLayers), static_cast<int>(args.numKeyValueHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array ApertusModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*model)(inputs, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->as_linear(h);
}

WeightMap ApertusModel::sanitize(WeightMap weights) const {
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("self_attn.rotary_emb.inv_freq") != std::string::npos ? weights.erase(it) : std::next(it);
  return weights;
}

std::shared_ptr<MessageGenerator> ApertusModel::messageGenerator(const Tokenizer& tokenizer) const {
  try {
    tokenizer.applyChatTemplate({Message{{"role", "system"}, {"content", "test"}}});
    return std::make_shared<DefaultMessageGenerator>();
  } catch (const std::exception&) {
    return std::make_shared<NoSystemMessageGenerator>();
  }
}

std::vector<std::shared_ptr<mx::nn::Module>> ApertusModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
