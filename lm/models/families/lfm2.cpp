/*
 * Builds a decoder-only language model whose layers mix rotary attention with short convolutions,
 * from a JSON configuration and a checkpoint's weights. The set of attention layer indices,
 * resolved from up to three sources, decides which operator each layer gets, and with it the kind
 * of cache and the key-value head count. LFM2Model validates the configuration in its first
 * initializer, before LFM2ModelInner builds the layers. In a forward pass the inner model embeds
 * the tokens, prepares one mask for all layers, runs them in order and normalises, and the
 * embedding matrix then serves as output head.
 */
#include "lm/models/families/lfm2.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/ssm.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/layers/masks.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

std::vector<int64_t> LFM2Configuration::fullAttnIdxs() const {
  // The explicit index list comes first, then layer_types, and with neither every layer is
  // attention. Types "conv", "full_attention", "conv" give the single index 1.
  if (fullAttnIdxsKey) return *fullAttnIdxsKey;
  std::vector<int64_t> out;
  if (layerTypes) {
    for (size_t i = 0; i < layerTypes->size(); ++i)
      if ((*layerTypes)[i] == "full_attention") out.push_back(static_cast<int64_t>(i));
    return out;
  }
  for (int64_t i = 0; i < hiddenLayers; ++i) out.push_back(i);
  return out;
}

// Builds and scans the index list on each call, so it is meant for construction. Layers keep the
// answer in a flag for the forward pass.
bool LFM2Configuration::isAttentionLayer(int64_t layer) const {
  for (auto i : fullAttnIdxs())
    if (i == layer) return true;
  return false;
}

// Without auto-adjustment the configured width is used unchanged. Otherwise it takes two thirds,
// applies the multiplier and rounds up to a multiple. A width of 10240 with multiplier 1 and
// multiple 256 goes to 6826 and then to 27 * 256 = 6912.
int64_t LFM2Configuration::feedForwardWidth() const {
  int64_t d = blockFFDim();
  if (!blockAutoAdjustFFDim) return d;
  const float third = static_cast<float>(2 * d) / 3.0f;
  const int64_t t = static_cast<int64_t>(third);
  const float scaled = static_cast<float>(t) * blockFFNDimMultiplier;
  // Converting a non-finite or out-of-range float to an integer is undefined, and a multiple of 0
  // would divide by zero. The 0 returned here is no usable width; validateForConstruction turns it
  // into an error.
  if (!std::isfinite(scaled) || std::abs(scaled) > 9.0e15f || blockMultipleOf < 1) return 0;
  const int64_t f = static_cast<int64_t>(scaled);
  const int64_t m = blockMultipleOf;
  // Adding m - 1 before the integer division rounds up, while an exact multiple stays as it is:
  // 512 with m = 256 remains 512.
  return m * ((f + m - 1) / m);
}

LFM2Configuration LFM2Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  LFM2Configuration c;
  c.modelType = r.decode<std::string>("model_type", "lfm2");
  c.vocabularySize = r.decode<int64_t>("vocab_size", 65536);
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.decodeIfPresent<int64_t>("max_position_embeddings");
  c.normEps = r.decode<float>("norm_eps");
  c.convBias = r.decode<bool>("conv_bias", false);
  c.convLCache = r.decode<int64_t>("conv_L_cache", 3);
  c.blockDimKey = r.decodeIfPresent<int64_t>("block_dim");
  c.blockFFDimKey = r.decodeIfPresent<int64_t>("block_ff_dim");
  c.blockMultipleOf = r.decode<int64_t>("block_multiple_of", 256);
  c.blockFFNDimMultiplier = r.decode<float>("block_ffn_dim_multiplier", 1.0f);
  c.blockAutoAdjustFFDim = r.decode<bool>("block_auto_adjust_ff_dim", true);
  c.fullAttnIdxsKey = r.decodeIfPresent<std::vector<int64_t>>("full_attn_idxs");
  c.layerTypes = r.decodeIfPresent<std::vector<std::string>>("layer_types");
  c.ropeTheta = r.decode<float>("rope_theta", 1000000.0f);
  c.ropeParameters = r.decodeIfPresent<StringOrNumberMap>("rope_parameters");
  // A numeric "rope_theta" inside "rope_parameters" overrides the top-level key: 1000000 outside
  // and 10000 inside give 10000. If the entry is missing or has no float value, the top-level
  // value or its default stands.
  if (c.ropeParameters && !c.ropeParameters->empty()) {
    auto it = c.ropeParameters->find("rope_theta");
    if (it != c.ropeParameters->end())
      if (auto f = it->second.asFloat()) c.ropeTheta = *f;
  }
  return c;
}

LFM2Configuration LFM2Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON LFM2Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["norm_eps"] = normEps;
  j["conv_bias"] = convBias;
  j["conv_L_cache"] = convLCache;
  if (blockDimKey) j["block_dim"] = *blockDimKey;
  if (blockFFDimKey) j["block_ff_dim"] = *blockFFDimKey;
  j["block_multiple_of"] = blockMultipleOf;
  j["block_ffn_dim_multiplier"] = blockFFNDimMultiplier;
  j["block_auto_adjust_ff_dim"] = blockAutoAdjustFFDim;
  if (fullAttnIdxsKey) j["full_attn_idxs"] = *fullAttnIdxsKey;
  if (layerTypes) j["layer_types"] = *layerTypes;
  // This is the value after any override. Decoding the output again gives the same base, since the
  // nested entry is written too and wins again.
  j["rope_theta"] = ropeTheta;
  if (ropeParameters) {
    ConfigJSON m = ConfigJSON::object();
    for (const auto& [k, v] : *ropeParameters) {
      // to_json fills a plain nlohmann::json, so each entry passes through its text form to become
      // a ConfigJSON value.
      nlohmann::json e;
      to_json(e, v);
      m[k] = ConfigJSON::parse(e.dump());
    }
    j["rope_parameters"] = std::move(m);
  }
  return j;
}

void LFM2Configuration::validateForConstruction() const {
  // Sizes are held as int64_t but cast to int when the layers are built, so anything above this
  // limit would be cut off.
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  auto fail = [](const std::string& what) {
    throw InvalidConfigurationError("Cannot build an LFM2 model from this configuration: " + what);
  };
  auto positive = [&](const char* key, int64_t v) {
    if (v < 1) fail(std::string(key) + " must be at least 1, got " + std::to_string(v));
    if (v > kMax) fail(std::string(key) + " is too large (" + std::to_string(v) + ")");
  };
  positive("hidden_size", hiddenSize);
  positive("vocab_size", vocabularySize);
  positive("num_attention_heads", attentionHeads);
  positive("num_key_value_heads", kvHeads);
  positive("conv_L_cache", convLCache);
  // Checked before feedForwardWidth is called below, so a bad multiple is reported by its own key
  // and not as a bad width.
  positive("block_multiple_of", blockMultipleOf);
  positive("block_dim", blockDim());
  if (hiddenLayers < 0 || hiddenLayers > 4096)
    fail("num_hidden_layers must be between 0 and 4096, got " + std::to_string(hiddenLayers));
  const auto idxs = fullAttnIdxs();
  // The forward pass uses the first entry to choose the cache for the mask, so it has to be a
  // possible layer index. Entries past the last layer match no layer.
  if (!idxs.empty() && idxs.front() < 0) fail("the first entry of full_attn_idxs must not be negative");
  bool anyAttention = false;
  for (int64_t i = 0; i < hiddenLayers; ++i) anyAttention = anyAttention || isAttentionLayer(i);
  // Head rules apply only if some layer below num_hidden_layers is attention; a purely
  // convolutional model skips them.
  if (anyAttention) {
    const int64_t d = hiddenSize / attentionHeads;
    if (d < 1) fail("hidden_size must be at least num_attention_heads");
    // Rotary embedding turns the dimensions of a head in pairs, so an odd size leaves one over. A
    // hidden size of 1024 with 16 heads gives 64, which passes.
    if (d % 2 != 0) fail("the head size must be even for the rotary embedding, got " + std::to_string(d));
    if (attentionHeads % kvHeads != 0) fail("num_attention_heads must be a multiple of num_key_value_heads");
    // Written as a negated condition so that NaN and infinity are refused along with zero and
    // negative values.
    if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) fail("rope_theta must be a positive number");
  }
  // Keeps three times the hidden size within a 32-bit int.
  if (hiddenSize > kMax / 3) fail("hidden_size is too large");
  const int64_t f = feedForwardWidth();
  if (f < 1 || f > kMax) fail("the feed-forward width must be between 1 and 2^31 - 1, got " + std::to_string(f));
}

// ---------------------------------------------------------------- layers

namespace {

// Queries and keys are normalised per head under their own weight names. The key strings here must
// match the checkpoint, since they become part of the weight paths.
blocks::AttentionOptions attentionOptions(const LFM2Configuration& a) {
  blocks::AttentionOptions o;
  o.typeName = "LFM2Attention";
  o.hiddenSize = static_cast<int>(a.hiddenSize);
  o.heads = static_cast<int>(a.attentionHeads);
  o.kvHeads = static_cast<int>(a.kvHeads);
  o.headDim = static_cast<int>(a.hiddenSize / a.attentionHeads);
  o.oKey = "out_proj";
  o.qkNorm = blocks::AttentionOptions::Norm::perHead;
  o.normEps = a.normEps;
  o.qNormKey = "q_layernorm";
  o.kNormKey = "k_layernorm";
  // Reads o.headDim, so it must come after that assignment. The scale of 1 leaves positions
  // unscaled.
  o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, false, a.ropeTheta, 1.0f);
  return o;
}

blocks::ShortConvOptions convOptions(const LFM2Configuration& a) {
  // The values are matched by position to the fields of ShortConvOptions, so a change in that
  // struct's field order has to be followed here.
  return {"LFM2ShortConv", static_cast<int>(a.hiddenSize), static_cast<int>(a.convLCache), a.convBias};
}

blocks::MLPOptions mlpOptions(const LFM2Configuration& a) {
  blocks::MLPOptions o;
  o.typeName = "LFM2MLP";
  o.dims = static_cast<int>(a.blockDim());
  o.hidden = static_cast<int>(a.feedForwardWidth());
  // The checkpoint numbers the maps in a different order from their use: w1 gates, w3 widens and
  // w2 projects back down.
  o.gateKey = "w1";
  o.upKey = "w3";
  o.downKey = "w2";
  return o;
}

}  // namespace

LFM2DecoderLayer::LFM2DecoderLayer(const LFM2Configuration& a, int layerIdx)
    : isAttentionLayer(a.isAttentionLayer(layerIdx)),
      feedForward(std::make_shared<blocks::GatedMLP>(mlpOptions(a))),
      operatorNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.normEps)),
      ffnNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.normEps)) {
  // Only the operator that is needed gets created and registered; the other pointer stays null.
  if (isAttentionLayer) {
    attention = std::make_shared<blocks::Attention>(attentionOptions(a));
    register_module("self_attn", attention);
  } else {
    conv = std::make_shared<blocks::ShortConv>(convOptions(a));
    register_module("conv", conv);
  }
  register_module("feed_forward", feedForward);
  register_module("operator_norm", operatorNorm);
  register_module("ffn_norm", ffnNorm);
}

mx::array LFM2DecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto n = (*operatorNorm)(x);
  // The cast gives null both for a missing cache and for one of another kind, so newCache must
  // supply a MambaCache at the index of each convolution layer. The mask goes to attention only.
  auto r = isAttentionLayer ? (*attention)(n, mask, cache) : (*conv)(n, dynamic_cast<MambaCache*>(cache));
  auto h = mx::add(x, r);
  // The second residual adds to h, which already contains the operator's result, not to the layer
  // input.
  return mx::add(h, (*feedForward)((*ffnNorm)(h)));
}

LFM2ModelInner::LFM2ModelInner(const LFM2Configuration& a)
    : args(a),
      embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(a.vocabularySize), static_cast<int>(a.hiddenSize))),
      embeddingNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.normEps)) {
  layers.reserve(static_cast<size_t>(a.hiddenLayers));
  for (int64_t i = 0; i < a.hiddenLayers; ++i) layers.push_back(std::make_shared<LFM2DecoderLayer>(a, static_cast<int>(i)));
  register_module("embed_tokens", embedTokens);
  register_module("embedding_norm", embeddingNorm);
  register_modules("layers", layers);
}

mx::array LFM2ModelInner::operator()(const mx::array& inputs, const std::optional<AttentionMaskMode>& maskGiven,
                                     const KVCacheList* cache, const std::optional<mx::array>& inputEmbedding) const {
  // Guards the indexing in the layer loop. A longer list is accepted, and its extra entries are
  // ignored there.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("LFM2Model: expected " + std::to_string(layers.size()) + " caches, got " +
                                std::to_string(cache->size()));
  // Given embeddings replace the lookup entirely, and the token ids in inputs are then not read.
  auto h = inputEmbedding ? *inputEmbedding : (*embedTokens)(inputs);
  AttentionMaskMode mask;
  if (maskGiven) {
    mask = *maskGiven;
  } else {
    const auto idxs = args.fullAttnIdxs();
    // The first attention layer's cache sets the mask, as layer 0 may be a convolution: indices 2
    // and 5 select cache 2. With no attention layers this falls back to 0, and the range test
    // below covers an empty cache list or an index beyond it.
    const int64_t first = idxs.empty() ? 0 : idxs.front();
    const KVCache* c = cache && first >= 0 && first < static_cast<int64_t>(cache->size())
                           ? (*cache)[static_cast<size_t>(first)].get()
                           : nullptr;
    mask = createAttentionMask(h, c);
  }
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache ? (*cache)[i].get() : nullptr);
  // Despite its name, this norm is applied after the last layer, not to the embeddings.
  return (*embeddingNorm)(h);
}

// ---------------------------------------------------------------- model

LFM2Model::LFM2Model(const LFM2Configuration& c)
    : vocabularySize(static_cast<int>(blocks::validated(c).vocabularySize)),
      model(std::make_shared<LFM2ModelInner>(c)),
      configuration(c) {
  // Convolution layers hold no keys or values and report 0. Four layers with attention at index 2
  // and 8 key-value heads give 0, 0, 8, 0.
  for (int64_t i = 0; i < c.hiddenLayers; ++i) kvHeads_.push_back(c.isAttentionLayer(i) ? static_cast<int>(c.kvHeads) : 0);
  register_module("model", model);
}

mx::array LFM2Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  // An empty list is treated as no cache, because the inner model would reject it as too short.
  const KVCacheList* c = cache && !cache->empty() ? cache : nullptr;
  auto h = (*model)(inputs, std::nullopt, c);
  // There is no separate head module: the scores come from multiplying by the embedding weights,
  // so changing those changes both ends of the model.
  return model->embedTokens->as_linear(h);
}

KVCacheList LFM2Model::newCache(const GenerateParameters*) const {
  // The order follows the layers, and the choice uses the flag that the layer's forward pass
  // tests.
  return blocks::mixerCaches(model->layers, [](const auto& l) { return l->isAttentionLayer; });
}

WeightMap LFM2Model::sanitize(WeightMap weights) const {
  // Convolution weights stored as [H, 1, 3] become [H, 3, 1]. The shape comparison is false
  // afterwards, so weights already converted pass through unchanged and running this twice does no
  // harm.
  for (auto& [k, v] : weights)
    if (k.find("conv.weight") != std::string::npos && v.ndim() == 3 && v.shape(1) < v.shape(2))
      v = mx::transpose(v, {0, 2, 1});
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> LFM2Model::loraLayers() const {
  // Both attention and convolution layers are offered for adaptation, as shared pointers to the
  // model's own layers.
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
