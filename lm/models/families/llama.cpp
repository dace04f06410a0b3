#include "lm/models/families/llama.h"

#include <bit>
#include <cmath>
#include <limits>

#include "lm/models/families/dense_family_support.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

int64_t LlamaConfiguration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

namespace {

const char* const kRopeScaling = "rope_scaling";

// The entry naming the rope type: "type", else "rope_type".
const StringOrNumber* ropeTypeEntry(const StringOrNumberMap& scaling) {
  auto it = scaling.find("type");
  if (it == scaling.end()) it = scaling.find("rope_type");
  return it == scaling.end() ? nullptr : &it->second;
}

// A number written as an integer or a float.
std::optional<float> numberEntry(const StringOrNumber& v) {
  if (v.kind() == StringOrNumber::Kind::int_ || v.kind() == StringOrNumber::Kind::float_) return v.asFloat();
  return std::nullopt;
}

void validateRopeScaling(const JSONReader& r, const StringOrNumberMap& scaling) {
  auto factor = scaling.find("factor");
  if (factor == scaling.end()) r.corrupted(kRopeScaling, "rope_scaling must contain 'factor'");
  const StringOrNumber* type = ropeTypeEntry(scaling);
  if (!type) r.corrupted(kRopeScaling, "rope_scaling must contain either 'type' or 'rope_type'");
  if (type->kind() == StringOrNumber::Kind::string) {
    const std::string t = *type->asString();
    if (t != "linear" && t != "dynamic" && t != "llama3")
      r.corrupted(kRopeScaling, "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
  }
  // A factor that scales positions by zero, a negative or a non-finite amount would turn
  // every rotation into NaN.
  if (auto f = factor->second.asFloat(); f && !(std::isfinite(*f) && *f > 0))
    r.corrupted(kRopeScaling, "rope_scaling 'factor' must be a positive finite number");
}

}  // namespace

LlamaConfiguration LlamaConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  LlamaConfiguration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.headDimensions = r.decodeIfPresent<int64_t>("head_dim");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.decodeIfPresent<int64_t>("max_position_embeddings");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>(kRopeScaling);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  c.mlpBias = r.decode<bool>("mlp_bias", false);
  if (r.decode<std::string>("model_type", "") == "mistral") c.slidingWindow = r.decodeIfPresent<int64_t>("sliding_window");
  if (c.ropeScaling) validateRopeScaling(r, *c.ropeScaling);
  return c;
}

LlamaConfiguration LlamaConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON LlamaConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  if (headDimensions) j["head_dim"] = *headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) {
    ConfigJSON m = ConfigJSON::object();
    for (const auto& [k, v] : *ropeScaling) {
      nlohmann::json e;
      to_json(e, v);
      m[k] = ConfigJSON::parse(e.dump());
    }
    j[kRopeScaling] = std::move(m);
  }
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  if (slidingWindow) {
    j["model_type"] = "mistral";
    j["sliding_window"] = *slidingWindow;
  }
  return j;
}

void LlamaConfiguration::validateForConstruction() const {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  auto fail = [](const std::string& what) {
    throw InvalidConfigurationError("Cannot build a Llama model from this configuration: " + what);
  };
  auto positive = [&](const char* key, int64_t v) {
    if (v < 1) fail(std::string(key) + " must be at least 1, got " + std::to_string(v));
    if (v > kMax) fail(std::string(key) + " is too large (" + std::to_string(v) + ")");
  };
  positive("hidden_size", hiddenSize);
  positive("intermediate_size", intermediateSize);
  positive("vocab_size", vocabularySize);
  positive("num_attention_heads", attentionHeads);
  positive("num_key_value_heads", kvHeads);
  // Each block is a tree of modules built here; a count far beyond any real model would
  // only exhaust memory.
  constexpr int64_t kMaxLayers = 4096;
  if (hiddenLayers < 0 || hiddenLayers > kMaxLayers)
    fail("num_hidden_layers must be between 0 and " + std::to_string(kMaxLayers) + ", got " +
         std::to_string(hiddenLayers));
  if (attentionHeads % kvHeads != 0)
    fail("num_attention_heads (" + std::to_string(attentionHeads) + ") must be a multiple of num_key_value_heads (" +
         std::to_string(kvHeads) + ")");
  const int64_t d = headDim();
  if (headDimensions)
    positive("head_dim", d);
  else if (d < 1)
    fail("hidden_size (" + std::to_string(hiddenSize) + ") must be at least num_attention_heads (" +
         std::to_string(attentionHeads) + ") when head_dim is absent");
  if (d % 2 != 0) fail("the head size must be even for the rotary embedding, got " + std::to_string(d));
  // The rotary table is built with the network.
  if (d > 65536) fail("the head size must be at most 65536, got " + std::to_string(d));
  if (d > kMax / attentionHeads) fail("num_attention_heads * head size is too large");
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) fail("rope_theta must be a positive number");
  // A window of no positions would leave every query nothing to attend to.
  if (slidingWindow && (*slidingWindow < 1 || *slidingWindow > std::numeric_limits<int32_t>::max()))
    fail("sliding_window must be between 1 and 2^31 - 1, got " + std::to_string(*slidingWindow));
}

// ---------------------------------------------------------------- rotary embedding

std::string llamaRopeType(const std::optional<StringOrNumberMap>& scaling) {
  if (!scaling || scaling->empty()) return "default";
  const StringOrNumber* type = ropeTypeEntry(*scaling);
  if (!type || type->kind() != StringOrNumber::Kind::string) return "default";
  return *type->asString();
}

std::optional<std::vector<float>> llama3RopeFrequencies(int dims, float base, const StringOrNumberMap& scaling) {
  auto number = [&](const char* key, float fallback) -> std::optional<float> {
    auto it = scaling.find(key);
    if (it == scaling.end()) return fallback;
    return numberEntry(it->second);
  };
  auto factorIt = scaling.find("factor");
  if (factorIt == scaling.end()) return std::nullopt;
  const auto f = numberEntry(factorIt->second);
  const auto lo = number("low_freq_factor", 1.0f);
  const auto hi = number("high_freq_factor", 4.0f);
  const auto P = number("original_max_position_embeddings", 8192.0f);
  if (!f || !lo || !hi || !P) return std::nullopt;

  const float lowWavelen = *P / *lo;
  const float highWavelen = *P / *hi;
  // Twice pi rounded toward zero in float.
  const float twoPi = std::bit_cast<float>(uint32_t{0x40C90FDA});
  std::vector<float> table;
  table.reserve(dims / 2);
  for (int j = 0; j < dims; j += 2) {
    const float g = std::pow(base, static_cast<float>(j) / static_cast<float>(dims));
    const float w = twoPi * g;
    const float scaled = w > lowWavelen ? g * *f : g;
    const bool medium = w > highWavelen && w < lowWavelen;
    const float s = (*P / w - *lo) / (*hi - *lo);
    const float smooth = scaled / ((1.0f - s) / *f + s);
    table.push_back(medium ? smooth : scaled);
  }
  return table;
}

LlamaDynamicNTKScalingRoPE::LlamaDynamicNTKScalingRoPE(int dims_, std::optional<int64_t> maxPositionEmbeddings_,
                                                       bool traditional_, float base_, std::string ropeType_,
                                                       std::optional<StringOrNumberMap> ropeScaling_)
    : dims(dims_),
      maxPositionEmbeddings(maxPositionEmbeddings_.value_or(2048)),
      traditional(traditional_),
      base(base_),
      scale(1.0f),
      ropeType(std::move(ropeType_)),
      ropeScaling(std::move(ropeScaling_)) {
  register_buffer("_freqs", freqs);
  if (!ropeScaling || ropeScaling->empty()) return;
  if (ropeType == "llama3") {
    if (auto table = llama3RopeFrequencies(dims, *base, *ropeScaling)) {
      freqs = mx::array(table->data(), {static_cast<int>(table->size())}, mx::float32);
      base.reset();
    }
  } else if (ropeType == "linear") {
    auto it = ropeScaling->find("factor");
    if (it != ropeScaling->end())
      if (auto f = it->second.asFloat()) scale = 1.0f / *f;
  }
}

mx::array LlamaDynamicNTKScalingRoPE::operator()(const mx::array& x, int offset) const {
  return mx::fast::rope(x, dims, traditional, base, scale, offset, freqs);
}

// ---------------------------------------------------------------- attention, MLP, blocks

LlamaAttention::LlamaAttention(const LlamaConfiguration& args_)
    : args(args_),
      heads(static_cast<int>(args_.attentionHeads)),
      kvHeads(static_cast<int>(args_.kvHeads)),
      headDim(static_cast<int>(args_.headDim())) {
  const int H = static_cast<int>(args.hiddenSize);
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  wq = std::make_shared<mx::nn::Linear>(H, heads * headDim, args.attentionBias);
  wk = std::make_shared<mx::nn::Linear>(H, kvHeads * headDim, args.attentionBias);
  wv = std::make_shared<mx::nn::Linear>(H, kvHeads * headDim, args.attentionBias);
  wo = std::make_shared<mx::nn::Linear>(heads * headDim, H, args.attentionBias);
  rope = std::make_shared<LlamaDynamicNTKScalingRoPE>(headDim, args.maxPositionEmbeddings, args.ropeTraditional,
                                                      args.ropeTheta, llamaRopeType(args.ropeScaling),
                                                      args.ropeScaling);
  register_module("q_proj", wq);
  register_module("k_proj", wk);
  register_module("v_proj", wv);
  register_module("o_proj", wo);
  register_module("rope", rope);
}

mx::array LlamaAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto queries = mx::transpose(mx::reshape((*wq)(x), {B, L, heads, -1}), {0, 2, 1, 3});
  auto keys = mx::transpose(mx::reshape((*wk)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  auto values = mx::transpose(mx::reshape((*wv)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  queries = (*rope)(queries, offset);
  keys = (*rope)(keys, offset);
  auto out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, L, -1});
  return (*wo)(out);
}

LlamaMLP::LlamaMLP(int dimensions, int hiddenDimensions, bool bias)
    : gate(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, bias)),
      down(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, bias)),
      up(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, bias)) {
  register_module("gate_proj", gate);
  register_module("down_proj", down);
  register_module("up_proj", up);
}

mx::array LlamaMLP::operator()(const mx::array& x) const {
  return (*down)(mx::nn::silu_multiply((*gate)(x), (*up)(x)));
}

LlamaTransformerBlock::LlamaTransformerBlock(const LlamaConfiguration& args)
    : attention(std::make_shared<LlamaAttention>(args)),
      mlp(std::make_shared<LlamaMLP>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize),
                                     args.mlpBias)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array LlamaTransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                            KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

LlamaModelInner::LlamaModelInner(const LlamaConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  layers.reserve(static_cast<size_t>(args.hiddenLayers));
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<LlamaTransformerBlock>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
  if (args.slidingWindow) slidingWindow = static_cast<int>(*args.slidingWindow);
}

mx::array LlamaModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  if (cache && cache->size() != layers.size())
    throw std::invalid_argument("LlamaModel: expected " + std::to_string(layers.size()) + " caches, got " +
                                std::to_string(cache->size()));
  auto h = (*embedTokens)(inputs);
  const AttentionMaskMode mask =
      createAttentionMask(h, cache && !cache->empty() ? (*cache)[0].get() : nullptr, slidingWindow);
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache ? (*cache)[i].get() : nullptr);
  return (*norm)(h);
}

// ---------------------------------------------------------------- model

namespace {
const LlamaConfiguration& validated(const LlamaConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

LlamaModel::LlamaModel(const LlamaConfiguration& args_)
    : args(validated(args_)),
      vocabularySize(static_cast<int>(args_.vocabularySize)),
      model(std::make_shared<LlamaModelInner>(args_)),
      kvHeads_(static_cast<size_t>(args_.hiddenLayers), static_cast<int>(args_.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array LlamaModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  const KVCacheList* c = cache && !cache->empty() ? cache : nullptr;
  auto h = (*model)(inputs, c);
  if (lmHead) return (*lmHead)(h);
  return model->embedTokens->as_linear(h);
}

KVCacheList LlamaModel::newCache(const GenerateParameters* parameters) const {
  return dense::windowedCaches(model->layers.size(), args.slidingWindow, parameters);
}

WeightMap LlamaModel::sanitize(WeightMap weights) const {
  for (auto it = weights.begin(); it != weights.end();) {
    const std::string& key = it->first;
    const bool rotary = key.find("self_attn.rotary_emb.inv_freq") != std::string::npos;
    const bool tiedHead = !lmHead && key.rfind("lm_head.", 0) == 0;
    it = rotary || tiedHead ? weights.erase(it) : std::next(it);
  }
  return weights;
}

std::shared_ptr<MessageGenerator> LlamaModel::messageGenerator(const Tokenizer& tokenizer) const {
  // Templates that refuse a system role still work when system messages are left out.
  try {
    tokenizer.applyChatTemplate({Message{{"role", "system"}, {"content", "test"}}});
    return std::make_shared<DefaultMessageGenerator>();
  } catch (const std::exception&) {
    return std::make_shared<NoSystemMessageGenerator>();
  }
}

std::vector<std::shared_ptr<mx::nn::Module>> LlamaModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
