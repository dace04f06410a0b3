#include "lm/models/families/falcon_h1.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/fast.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

FalconH1Configuration FalconH1Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  FalconH1Configuration c;
  c.attentionBias = r.decode<bool>("attention_bias", c.attentionBias);
  c.attentionDropout = r.decode<float>("attention_dropout", c.attentionDropout);
  c.attentionInMultiplier = r.decode<float>("attention_in_multiplier", c.attentionInMultiplier);
  c.attentionOutMultiplier = r.decode<float>("attention_out_multiplier", c.attentionOutMultiplier);
  c.bosTokenId = r.decode<int64_t>("bos_token_id", c.bosTokenId);
  c.embeddingMultiplier = r.decode<float>("embedding_multiplier", c.embeddingMultiplier);
  c.eosTokenId = r.decode<int64_t>("eos_token_id", c.eosTokenId);
  c.headDim = r.decode<int64_t>("head_dim", c.headDim);
  c.hiddenAct = r.decode<std::string>("hidden_act", c.hiddenAct);
  c.hiddenSize = r.decode<int64_t>("hidden_size", c.hiddenSize);
  c.initializerRange = r.decode<float>("initializer_range", c.initializerRange);
  c.intermediateSizeKey = r.decodeIfPresent<int64_t>("intermediate_size");
  c.keyMultiplier = r.decode<float>("key_multiplier", c.keyMultiplier);
  c.lmHeadMultiplier = r.decode<float>("lm_head_multiplier", c.lmHeadMultiplier);
  c.mambaChunkSize = r.decode<int64_t>("mamba_chunk_size", c.mambaChunkSize);
  c.mambaConvBias = r.decode<bool>("mamba_conv_bias", c.mambaConvBias);
  c.mambaDConv = r.decode<int64_t>("mamba_d_conv", c.mambaDConv);
  c.mambaDHead = r.decode<int64_t>("mamba_d_head", c.mambaDHead);
  c.mambaDSSM = r.decode<int64_t>("mamba_d_ssm", c.mambaDSSM);
  c.mambaDState = r.decode<int64_t>("mamba_d_state", c.mambaDState);
  c.mambaExpand = r.decode<int64_t>("mamba_expand", c.mambaExpand);
  c.mambaNGroups = r.decode<int64_t>("mamba_n_groups", c.mambaNGroups);
  c.mambaNHeads = r.decode<int64_t>("mamba_n_heads", c.mambaNHeads);
  c.mambaNormBeforeGate = r.decode<bool>("mamba_norm_before_gate", c.mambaNormBeforeGate);
  c.mambaProjBias = r.decode<bool>("mamba_proj_bias", c.mambaProjBias);
  c.mambaRMSNorm = r.decode<bool>("mamba_rms_norm", c.mambaRMSNorm);
  c.mambaUseMLP = r.decode<bool>("mamba_use_mlp", c.mambaUseMLP);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.mlpBias = r.decode<bool>("mlp_bias", c.mlpBias);
  c.mlpExpansionFactor = r.decode<int64_t>("mlp_expansion_factor", c.mlpExpansionFactor);
  c.mlpMultipliers = r.decode<std::vector<float>>("mlp_multipliers", c.mlpMultipliers);
  c.modelType = r.decode<std::string>("model_type", c.modelType);
  c.numAttentionHeads = r.decode<int64_t>("num_attention_heads", c.numAttentionHeads);
  c.numHiddenLayers = r.decode<int64_t>("num_hidden_layers", c.numHiddenLayers);
  c.numKeyValueHeads = r.decode<int64_t>("num_key_value_heads", c.numKeyValueHeads);
  c.numLogitsToKeep = r.decode<int64_t>("num_logits_to_keep", c.numLogitsToKeep);
  c.padTokenId = r.decode<int64_t>("pad_token_id", c.padTokenId);
  c.projectorsBias = r.decode<bool>("projectors_bias", c.projectorsBias);
  c.rmsNormEps = r.decode<float>("rms_norm_eps", c.rmsNormEps);
  c.ropeTraditional = r.decode<bool>("rope_traditional", c.ropeTraditional);
  c.ropeScaling = r.decodeIfPresent<float>("rope_scaling");
  c.ropeTheta = r.decode<float>("rope_theta", c.ropeTheta);
  c.ssmInMultiplier = r.decode<float>("ssm_in_multiplier", c.ssmInMultiplier);
  c.ssmMultipliers = r.decode<std::vector<float>>("ssm_multipliers", c.ssmMultipliers);
  c.ssmOutMultiplier = r.decode<float>("ssm_out_multiplier", c.ssmOutMultiplier);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.torchDtype = r.decode<std::string>("torch_dtype", c.torchDtype);
  c.vocabSize = r.decode<int64_t>("vocab_size", c.vocabSize);
  return c;
}

FalconH1Configuration FalconH1Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON FalconH1Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["attention_bias"] = attentionBias;
  j["attention_dropout"] = attentionDropout;
  j["attention_in_multiplier"] = attentionInMultiplier;
  j["attention_out_multiplier"] = attentionOutMultiplier;
  j["bos_token_id"] = bosTokenId;
  j["embedding_multiplier"] = embeddingMultiplier;
  j["eos_token_id"] = eosTokenId;
  j["head_dim"] = headDim;
  j["hidden_act"] = hiddenAct;
  j["hidden_size"] = hiddenSize;
  j["initializer_range"] = initializerRange;
  if (intermediateSizeKey) j["intermediate_size"] = *intermediateSizeKey;
  j["key_multiplier"] = keyMultiplier;
  j["lm_head_multiplier"] = lmHeadMultiplier;
  j["mamba_chunk_size"] = mambaChunkSize;
  j["mamba_conv_bias"] = mambaConvBias;
  j["mamba_d_conv"] = mambaDConv;
  j["mamba_d_head"] = mambaDHead;
  j["mamba_d_ssm"] = mambaDSSM;
  j["mamba_d_state"] = mambaDState;
  j["mamba_expand"] = mambaExpand;
  j["mamba_n_groups"] = mambaNGroups;
  j["mamba_n_heads"] = mambaNHeads;
  j["mamba_norm_before_gate"] = mambaNormBeforeGate;
  j["mamba_proj_bias"] = mambaProjBias;
  j["mamba_rms_norm"] = mambaRMSNorm;
  j["mamba_use_mlp"] = mambaUseMLP;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["mlp_bias"] = mlpBias;
  j["mlp_expansion_factor"] = mlpExpansionFactor;
  j["mlp_multipliers"] = mlpMultipliers;
  j["model_type"] = modelType;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["num_logits_to_keep"] = numLogitsToKeep;
  j["pad_token_id"] = padTokenId;
  j["projectors_bias"] = projectorsBias;
  j["rms_norm_eps"] = rmsNormEps;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = *ropeScaling;
  j["rope_theta"] = ropeTheta;
  j["ssm_in_multiplier"] = ssmInMultiplier;
  j["ssm_multipliers"] = ssmMultipliers;
  j["ssm_out_multiplier"] = ssmOutMultiplier;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["torch_dtype"] = torchDtype;
  j["vocab_size"] = vocabSize;
  return j;
}

void FalconH1Configuration::validateForConstruction() const {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  auto fail = [](const std::string& what) {
    throw InvalidConfigurationError("Cannot build a FalconH1 model from this configuration: " + what);
  };
  auto positive = [&](const char* key, int64_t v) {
    if (v < 1) fail(std::string(key) + " must be at least 1, got " + std::to_string(v));
    if (v > kMax) fail(std::string(key) + " is too large (" + std::to_string(v) + ")");
  };
  positive("vocab_size", vocabSize);
  positive("hidden_size", hiddenSize);
  positive("num_hidden_layers", numHiddenLayers);
  if (numHiddenLayers > 4096) fail("num_hidden_layers must be at most 4096");
  positive("num_attention_heads", numAttentionHeads);
  positive("num_key_value_heads", numKeyValueHeads);
  if (numAttentionHeads % numKeyValueHeads != 0) fail("num_attention_heads must be a multiple of num_key_value_heads");
  positive("head_dim", headDim);
  if (headDim % 2 != 0) fail("head_dim must be even for the rotary embedding, got " + std::to_string(headDim));
  if (headDim > kMax / numAttentionHeads) fail("num_attention_heads * head_dim is too large");
  positive("mamba_n_heads", mambaNHeads);
  positive("mamba_d_head", mambaDHead);
  positive("mamba_d_ssm", mambaDSSM);
  positive("mamba_d_state", mambaDState);
  positive("mamba_n_groups", mambaNGroups);
  positive("mamba_d_conv", mambaDConv);
  if (mambaDSSM != mambaNHeads * mambaDHead)
    fail("mamba_d_ssm (" + std::to_string(mambaDSSM) + ") must equal mamba_n_heads x mamba_d_head (" +
         std::to_string(mambaNHeads * mambaDHead) + ")");
  if (mambaNHeads % mambaNGroups != 0) fail("mamba_n_heads must be a multiple of mamba_n_groups");
  if (2 * mambaDSSM + 2 * groupsTimeStateSize() + mambaNHeads > kMax) fail("the state-space width is too large");
  positive("intermediate_size", intermediateSize());
  if (mlpMultipliers.size() < 2) fail("mlp_multipliers needs two entries");
  if (ssmMultipliers.size() < 5) fail("ssm_multipliers needs five entries");
  if (ropeScaling && !(std::isfinite(*ropeScaling) && *ropeScaling != 0)) fail("rope_scaling must be a non-zero number");
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) fail("rope_theta must be a positive number");
}

mx::array falconH1MupVector(const FalconH1Configuration& c) {
  const int64_t sizes[] = {c.mambaDSSM, c.mambaDSSM, c.groupsTimeStateSize(), c.groupsTimeStateSize(), c.mambaNHeads};
  std::vector<mx::array> parts;
  for (size_t i = 0; i < 5 && i < c.ssmMultipliers.size(); ++i)
    parts.push_back(mx::full({static_cast<int>(sizes[i])}, c.ssmMultipliers[i], mx::float32));
  return parts.empty() ? mx::zeros({0}, mx::float32) : mx::concatenate(parts, 0);
}

// ---------------------------------------------------------------- layers

FalconH1Attention::FalconH1Attention(const FalconH1Configuration& a)
    : hiddenSize(static_cast<int>(a.hiddenSize)),
      numHeads(static_cast<int>(a.numAttentionHeads)),
      numKVHeads(static_cast<int>(a.numKeyValueHeads)),
      headDim(static_cast<int>(a.headDim)),
      scale(std::pow(static_cast<float>(a.headDim), -0.5f)),
      qProj(std::make_shared<mx::nn::Linear>(hiddenSize, numHeads * headDim, a.attentionBias)),
      kProj(std::make_shared<mx::nn::Linear>(hiddenSize, numKVHeads * headDim, a.attentionBias)),
      vProj(std::make_shared<mx::nn::Linear>(hiddenSize, numKVHeads * headDim, a.attentionBias)),
      oProj(std::make_shared<mx::nn::Linear>(numHeads * headDim, hiddenSize, a.attentionBias)),
      rope(std::make_shared<mx::nn::RoPE>(headDim, a.ropeTraditional, a.ropeTheta,
                                          a.ropeScaling ? 1.0f / *a.ropeScaling : 1.0f)) {
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
}

mx::array FalconH1Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), L = x.shape(1);
  auto q = mx::transpose(mx::reshape((*qProj)(x), {B, L, numHeads, -1}), {0, 2, 1, 3});
  auto k = mx::transpose(mx::reshape((*kProj)(x), {B, L, numKVHeads, -1}), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*vProj)(x), {B, L, numKVHeads, -1}), {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  q = (*rope)(q, offset);
  k = (*rope)(k, offset);
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*oProj)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

FalconH1RMSNormGated::FalconH1RMSNormGated(int size, float eps, int nGroups_, bool normBeforeGate_)
    : weight(mx::ones({size})), varianceEpsilon(eps), nGroups(nGroups_), normBeforeGate(normBeforeGate_) {
  register_parameter("weight", weight);
}

mx::array FalconH1RMSNormGated::operator()(const mx::array& x, const mx::array& gate) const {
  if (normBeforeGate) return mx::nn::silu_multiply(gate, mx::fast::rms_norm(x, weight, varianceEpsilon));
  return mx::fast::rms_norm(mx::nn::silu_multiply(gate, x), weight, varianceEpsilon);
}

FalconH1Mixer::FalconH1Mixer(const FalconH1Configuration& a)
    : numHeads(static_cast<int>(a.mambaNHeads)),
      hiddenSize(static_cast<int>(a.hiddenSize)),
      ssmStateSize(static_cast<int>(a.mambaDState)),
      convKernelSize(static_cast<int>(a.mambaDConv)),
      intermediateSize(static_cast<int>(a.mambaDSSM)),
      useConvBias(a.mambaConvBias),
      useBias(a.mambaProjBias),
      layerNormEpsilon(a.rmsNormEps),
      groupsTimeStateSize(static_cast<int>(a.groupsTimeStateSize())),
      nGroups(static_cast<int>(a.mambaNGroups)),
      headDim(static_cast<int>(a.mambaDHead)),
      chunkSize(static_cast<int>(a.mambaChunkSize)),
      timeStepLimit{0.0f, std::numeric_limits<float>::infinity()},
      convDim(static_cast<int>(a.convDim())),
      mambaRMSNorm(a.mambaRMSNorm),
      ssmInMultiplier(a.ssmInMultiplier),
      inProj(std::make_shared<mx::nn::Linear>(hiddenSize, intermediateSize + convDim + numHeads, a.mambaProjBias)),
      outProj(std::make_shared<mx::nn::Linear>(intermediateSize, hiddenSize, a.projectorsBias)),
      conv1d(std::make_shared<mx::nn::Conv1d>(convDim, convDim, convKernelSize, 1, 0, 1, convDim, a.mambaConvBias)),
      dtBias(mx::ones({numHeads})),
      aLog(mx::log(mx::arange(1.0f, static_cast<float>(numHeads) + 1.0f, 1.0f))),
      D(mx::ones({numHeads})) {
  register_module("in_proj", inProj);
  register_module("conv1d", conv1d);
  register_parameter("dt_bias", dtBias);
  register_parameter("A_log", aLog);
  register_parameter("D", D);
  if (mambaRMSNorm) {
    norm = std::make_shared<FalconH1RMSNormGated>(intermediateSize, a.rmsNormEps, nGroups, a.mambaNormBeforeGate);
    register_module("norm", norm);
  }
  register_module("out_proj", outProj);
}

mx::array FalconH1Mixer::operator()(const mx::array& x, MambaCache* cache, const std::optional<mx::array>& mask) const {
  const int B = x.shape(0), L = x.shape(1);
  auto p = mx::split((*inProj)(x), {intermediateSize, intermediateSize + convDim}, -1);
  auto xBC = stateSpaceConv(*conv1d, convKernelSize, p[1], mask, cache);
  auto parts = mx::split(xBC, {intermediateSize, intermediateSize + groupsTimeStateSize}, -1);
  auto hs = mx::reshape(parts[0], {B, L, numHeads, headDim});
  auto Bm = mx::reshape(parts[1], {B, L, nGroups, ssmStateSize});
  auto Cm = mx::reshape(parts[2], {B, L, nGroups, ssmStateSize});
  std::optional<mx::array> state = cache ? (*cache)[1] : std::nullopt;
  auto [y, next] = stateSpaceUpdate(hs, aLog, Bm, Cm, D, p[2], dtBias, timeStepLimit, state, mask);
  y = mx::reshape(y, {B, L, intermediateSize});
  if (cache) cache->setSlot(1, next);
  y = norm ? (*norm)(y, p[0]) : mx::nn::silu_multiply(p[0], y);
  return (*outProj)(y);
}

FalconH1MLP::FalconH1MLP(const FalconH1Configuration& a)
    : gateMultiplier(a.mlpMultipliers.size() > 0 ? a.mlpMultipliers[0] : 1.0f),
      downMultiplier(a.mlpMultipliers.size() > 1 ? a.mlpMultipliers[1] : 1.0f) {
  const int D = static_cast<int>(a.hiddenSize), F = static_cast<int>(a.intermediateSize());
  gateProj = std::make_shared<mx::nn::Linear>(D, F, a.mlpBias);
  upProj = std::make_shared<mx::nn::Linear>(D, F, a.mlpBias);
  downProj = std::make_shared<mx::nn::Linear>(F, D, a.mlpBias);
  register_module("gate_proj", gateProj);
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
}

mx::array FalconH1MLP::operator()(const mx::array& x) const {
  return (*downProj)(mx::nn::silu_multiply((*gateProj)(x), (*upProj)(x)));
}

FalconH1DecoderLayer::FalconH1DecoderLayer(const FalconH1Configuration& a)
    : channelsAttn(a.numAttentionHeads * a.headDim + 2 * a.numKeyValueHeads * a.headDim),
      inputLayernorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.rmsNormEps)),
      preFFLayernorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.rmsNormEps)),
      selfAttn(std::make_shared<FalconH1Attention>(a)),
      mamba(std::make_shared<FalconH1Mixer>(a)),
      feedForward(std::make_shared<FalconH1MLP>(a)) {
  register_module("input_layernorm", inputLayernorm);
  register_module("pre_ff_layernorm", preFFLayernorm);
  register_module("self_attn", selfAttn);
  register_module("mamba", mamba);
  register_module("feed_forward", feedForward);
}

mx::array FalconH1DecoderLayer::operator()(const mx::array& x, const CacheList* cache,
                                           const AttentionMaskMode& attentionMask,
                                           const std::optional<mx::array>& mambaMask) const {
  MambaCache* mc = nullptr;
  KVCache* kv = nullptr;
  if (cache && !cache->caches().empty()) {
    mc = dynamic_cast<MambaCache*>(cache->caches()[0].get());
    if (cache->caches().size() > 1) kv = cache->caches()[1].get();
  }
  auto n = (*inputLayernorm)(x);
  auto m = (*mamba)(n, mc, mambaMask);
  auto a = (*selfAttn)(n, attentionMask, kv);
  auto r = mx::add(mx::add(x, m), a);
  return mx::add(r, (*feedForward)((*preFFLayernorm)(r)));
}

FalconH1ModelInner::FalconH1ModelInner(const FalconH1Configuration& a)
    : args(a),
      vocabSize(static_cast<int>(a.vocabSize)),
      hiddenSize(static_cast<int>(a.hiddenSize)),
      mupVector(falconH1MupVector(a)),
      embedTokens(std::make_shared<mx::nn::Embedding>(vocabSize, hiddenSize)),
      finalLayernorm(std::make_shared<mx::nn::RMSNorm>(hiddenSize, a.rmsNormEps)) {
  for (int64_t i = 0; i < a.numHiddenLayers; ++i) layers.push_back(std::make_shared<FalconH1DecoderLayer>(a));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("final_layernorm", finalLayernorm);
}

mx::array FalconH1ModelInner::operator()(const mx::array& inputs, const std::vector<const CacheList*>* cache) const {
  auto h = (*embedTokens)(inputs);
  const CacheList* first = cache && !cache->empty() ? (*cache)[0] : nullptr;
  std::optional<mx::array> mambaMask;
  if (first && !first->caches().empty())
    if (auto* mc = dynamic_cast<const MambaCache*>(first->caches()[0].get())) mambaMask = mc->makeMask(h.shape(1));
  // Window position j sees every cached position and window positions 0 ... j.
  KVCacheList attentionCaches;
  if (first && first->caches().size() > 1) attentionCaches.push_back(first->caches()[1]);
  auto maskArray = createAttentionMaskArray(h, attentionCaches);
  const AttentionMaskMode mask = maskArray ? AttentionMaskMode::array(*maskArray) : AttentionMaskMode::none();
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, cache && i < cache->size() ? (*cache)[i] : nullptr, mask, mambaMask);
  return (*finalLayernorm)(h);
}

// ---------------------------------------------------------------- model

namespace {
const FalconH1Configuration& validated(const FalconH1Configuration& c) {
  c.validateForConstruction();
  return c;
}
}  // namespace

FalconH1Model::FalconH1Model(const FalconH1Configuration& c)
    : vocabularySize(static_cast<int>(validated(c).vocabSize)),
      model(std::make_shared<FalconH1ModelInner>(c)),
      lmHead(std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabSize), false)),
      configuration(c),
      kvHeads_(static_cast<size_t>(c.numHiddenLayers), static_cast<int>(c.numKeyValueHeads)) {
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array FalconH1Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  std::vector<const CacheList*> lists;
  bool all = cache && !cache->empty();
  if (all) {
    for (const auto& c : *cache) {
      auto* list = dynamic_cast<const CacheList*>(c.get());
      if (!list) {
        all = false;
        break;
      }
      lists.push_back(list);
    }
  }
  return (*lmHead)((*model)(inputs, all ? &lists : nullptr));
}

KVCacheList FalconH1Model::newCache(const GenerateParameters*) const {
  KVCacheList out;
  for (size_t i = 0; i < model->layers.size(); ++i)
    out.push_back(std::make_shared<CacheList>(
        KVCacheList{std::make_shared<MambaCache>(), std::make_shared<KVCacheSimple>()}));
  return out;
}

namespace {
bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}
}  // namespace

WeightMap FalconH1Model::sanitize(WeightMap weights) const {
  auto probe = weights.find("model.layers.0.mamba.conv1d.weight");
  if (probe == weights.end() || probe->second.ndim() != 3 || probe->second.shape(-1) <= probe->second.shape(1))
    return weights;
  const auto& c = configuration;
  auto scaled = [](const mx::array& w, float m) { return mx::multiply(w, mx::array(m, w.dtype())); };
  for (auto& [k, v] : weights) {
    if (endsWith(k, "embed_tokens.weight"))
      v = scaled(v, c.embeddingMultiplier);
    else if (endsWith(k, "lm_head.weight"))
      v = scaled(v, c.lmHeadMultiplier);
    else if (endsWith(k, "q_proj.weight") || endsWith(k, "v_proj.weight"))
      v = scaled(v, c.attentionInMultiplier);
    else if (endsWith(k, "k_proj.weight"))
      v = scaled(v, c.attentionInMultiplier * c.keyMultiplier);
    else if (endsWith(k, "o_proj.weight"))
      v = scaled(v, c.attentionOutMultiplier);
    else if (endsWith(k, "out_proj.weight"))
      v = scaled(v, c.ssmOutMultiplier);
    else if (endsWith(k, "gate_proj.weight"))
      v = scaled(v, c.mlpMultipliers[0]);
    else if (endsWith(k, "down_proj.weight"))
      v = scaled(v, c.mlpMultipliers[1]);
    else if (endsWith(k, "in_proj.weight")) {
      auto rows = mx::multiply(mx::astype(model->mupVector, v.dtype()), mx::array(c.ssmInMultiplier, v.dtype()));
      if (rows.shape(0) != v.shape(0))
        throw std::invalid_argument("FalconH1: " + k + " has " + std::to_string(v.shape(0)) + " rows, expected " +
                                    std::to_string(rows.shape(0)));
      v = mx::multiply(v, mx::expand_dims(rows, 1));
    } else if (k.find("conv1d.weight") != std::string::npos && v.ndim() == 3)
      v = mx::transpose(v, {0, 2, 1});
  }
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> FalconH1Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
