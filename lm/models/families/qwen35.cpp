#include "lm/models/families/qwen35.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "lm/models/families/decoder_support.h"
#include "lm/runtime/cache/arrays_cache.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "lm/runtime/layers/rope.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

namespace {

ConfigJSON scalingJSON(const StringOrNumberMap& m) {
  ConfigJSON out = ConfigJSON::object();
  for (const auto& [k, v] : m) {
    nlohmann::json e;
    to_json(e, v);
    out[k] = ConfigJSON::parse(e.dump());
  }
  return out;
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// An RMS norm whose weight may be wider than x (the float32 1 + w of a half-precision
// checkpoint): the result in x's type.
mx::array normed(const mx::nn::RMSNorm& norm, const mx::array& x) {
  auto y = norm(x);
  return y.dtype() == x.dtype() ? y : mx::astype(y, x.dtype());
}

}  // namespace

mx::array shiftedNormWeight(const mx::array& w) {
  const bool half = w.dtype() == mx::bfloat16 || w.dtype() == mx::float16;
  return mx::add(half ? mx::astype(w, mx::float32) : w, mx::array(1.0f, half ? mx::float32 : w.dtype()));
}

StringOrNumberMap qwen35DefaultRopeScaling() {
  return {{"type", StringOrNumber::string("default")},
          {"mrope_section", StringOrNumber::ints({11, 11, 10})},
          {"rope_theta", StringOrNumber::float_(100000.0f)},
          {"partial_rotary_factor", StringOrNumber::float_(0.25f)}};
}

Qwen35TextConfiguration Qwen35TextConfiguration::decode(const JSONReader& r) {
  Qwen35TextConfiguration c;
  c.modelType = r.decode<std::string>("model_type", "");
  c.hiddenSize = r.decode<int64_t>("hidden_size", c.hiddenSize);
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers", c.hiddenLayers);
  c.intermediateSize = r.decode<int64_t>("intermediate_size", c.intermediateSize);
  c.attentionHeads = r.decode<int64_t>("num_attention_heads", c.attentionHeads);
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.kvHeads);
  c.linearNumValueHeads = r.decode<int64_t>("linear_num_value_heads", c.linearNumValueHeads);
  c.linearNumKeyHeads = r.decode<int64_t>("linear_num_key_heads", c.linearNumKeyHeads);
  c.linearKeyHeadDim = r.decode<int64_t>("linear_key_head_dim", c.linearKeyHeadDim);
  c.linearValueHeadDim = r.decode<int64_t>("linear_value_head_dim", c.linearValueHeadDim);
  c.linearConvKernelDim = r.decode<int64_t>("linear_conv_kernel_dim", c.linearConvKernelDim);
  c.rmsNormEps = r.decode<float>("rms_norm_eps", c.rmsNormEps);
  c.vocabularySize = r.decode<int64_t>("vocab_size", c.vocabularySize);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  c.headDim = r.decodeIfPresent<int64_t>("head_dim");
  c.fullAttentionInterval = r.decode<int64_t>("full_attention_interval", c.fullAttentionInterval);
  c.numExperts = r.decode<int64_t>("num_experts", c.numExperts);
  c.numExpertsPerTok = r.decode<int64_t>("num_experts_per_tok", c.numExpertsPerTok);
  c.decoderSparseStep = r.decode<int64_t>("decoder_sparse_step", c.decoderSparseStep);
  c.sharedExpertIntermediateSize = r.decode<int64_t>("shared_expert_intermediate_size", c.sharedExpertIntermediateSize);
  c.moeIntermediateSize = r.decode<int64_t>("moe_intermediate_size", c.moeIntermediateSize);
  c.normTopkProb = r.decode<bool>("norm_topk_prob", true);

  if (auto params = r.decodeIfPresent<StringOrNumberMap>("rope_parameters")) {
    if (!params->empty() && !params->count("type") && params->count("rope_type"))
      (*params)["type"] = params->at("rope_type");
    auto number = [&](const char* key, float fallback) {
      auto it = params->find(key);
      if (it == params->end()) return fallback;
      return it->second.asFloat().value_or(fallback);
    };
    c.ropeTheta = number("rope_theta", 100000.0f);
    c.partialRotaryFactor = number("partial_rotary_factor", 0.25f);
    c.ropeScaling = std::move(*params);
  } else {
    c.ropeTheta = r.decode<float>("rope_theta", 100000.0f);
    c.partialRotaryFactor = r.decode<float>("partial_rotary_factor", 0.25f);
    c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
    if (!c.ropeScaling) c.ropeScaling = qwen35DefaultRopeScaling();
  }
  if (!c.headDim && c.attentionHeads != 0) c.headDim = c.hiddenSize / c.attentionHeads;
  return c;
}

ConfigJSON Qwen35TextConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["linear_num_value_heads"] = linearNumValueHeads;
  j["linear_num_key_heads"] = linearNumKeyHeads;
  j["linear_key_head_dim"] = linearKeyHeadDim;
  j["linear_value_head_dim"] = linearValueHeadDim;
  j["linear_conv_kernel_dim"] = linearConvKernelDim;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["rope_theta"] = ropeTheta;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  if (headDim) j["head_dim"] = *headDim;
  if (ropeScaling) j["rope_scaling"] = scalingJSON(*ropeScaling);
  j["full_attention_interval"] = fullAttentionInterval;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["decoder_sparse_step"] = decoderSparseStep;
  j["shared_expert_intermediate_size"] = sharedExpertIntermediateSize;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["norm_topk_prob"] = normTopkProb;
  return j;
}

namespace {
// A count within int range, or the construction error.
int narrow(int64_t v, const char* key, const std::string& family) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw InvalidConfigurationError("Cannot build a " + family + " model from this configuration: " + key +
                                    " is out of range (" + std::to_string(v) + ")");
  return static_cast<int>(v);
}
}  // namespace

QwenHybridArgs Qwen35TextConfiguration::args() const {
  const std::string fam = "Qwen3.5";
  QwenHybridArgs a;
  a.hiddenSize = narrow(hiddenSize, "hidden_size", fam);
  a.hiddenLayers = narrow(hiddenLayers, "num_hidden_layers", fam);
  a.intermediateSize = narrow(intermediateSize, "intermediate_size", fam);
  a.attentionHeads = narrow(attentionHeads, "num_attention_heads", fam);
  a.kvHeads = narrow(kvHeads, "num_key_value_heads", fam);
  if (!headDim) throw InvalidConfigurationError("Cannot build a Qwen3.5 model from this configuration: "
                                                "num_attention_heads is 0 and head_dim is absent");
  a.headDim = narrow(*headDim, "head_dim", fam);
  a.linearNumValueHeads = narrow(linearNumValueHeads, "linear_num_value_heads", fam);
  a.linearNumKeyHeads = narrow(linearNumKeyHeads, "linear_num_key_heads", fam);
  a.linearKeyHeadDim = narrow(linearKeyHeadDim, "linear_key_head_dim", fam);
  a.linearValueHeadDim = narrow(linearValueHeadDim, "linear_value_head_dim", fam);
  a.linearConvKernelDim = narrow(linearConvKernelDim, "linear_conv_kernel_dim", fam);
  a.rmsNormEps = rmsNormEps;
  a.vocabularySize = narrow(vocabularySize, "vocab_size", fam);
  a.ropeTheta = ropeTheta;
  a.partialRotaryFactor = partialRotaryFactor;
  a.maxPositionEmbeddings = narrow(maxPositionEmbeddings, "max_position_embeddings", fam);
  a.tieWordEmbeddings = tieWordEmbeddings;
  a.attentionBias = attentionBias;
  a.ropeScaling = ropeScaling;
  a.fullAttentionInterval = narrow(fullAttentionInterval, "full_attention_interval", fam);
  a.numExperts = narrow(numExperts, "num_experts", fam);
  a.numExpertsPerTok = narrow(numExpertsPerTok, "num_experts_per_tok", fam);
  a.sharedExpertIntermediateSize = narrow(sharedExpertIntermediateSize, "shared_expert_intermediate_size", fam);
  a.moeIntermediateSize = narrow(moeIntermediateSize, "moe_intermediate_size", fam);
  a.normTopkProb = normTopkProb;
  a.decoderSparseStep = narrow(decoderSparseStep, "decoder_sparse_step", fam);
  validateHybridArgs(a, fam);
  return a;
}

Qwen35Configuration Qwen35Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Qwen35Configuration c;
  c.modelType = r.decode<std::string>("model_type");
  if (r.contains("text_config")) {
    c.textConfig = Qwen35TextConfiguration::decode(r.nested("text_config"));
  } else {
    c.textConfig = Qwen35TextConfiguration::decode(r);
  }
  return c;
}

Qwen35Configuration Qwen35Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON Qwen35Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["text_config"] = textConfig.encode();
  return j;
}

bool QwenHybridArgs::isSparse(int layer) const {
  if (numExperts < 1) return false;
  if (!sparseByStep) return true;
  for (auto l : mlpOnlyLayers)
    if (l == layer) return false;
  return (layer + 1) % decoderSparseStep == 0;
}

void validateHybridArgs(const QwenHybridArgs& a, const std::string& family) {
  auto fail = [&](const std::string& what) {
    throw InvalidConfigurationError("Cannot build a " + family + " model from this configuration: " + what);
  };
  auto positive = [&](const char* key, int v) {
    if (v < 1) fail(std::string(key) + " must be at least 1, got " + std::to_string(v));
  };
  positive("hidden_size", a.hiddenSize);
  positive("vocab_size", a.vocabularySize);
  positive("num_attention_heads", a.attentionHeads);
  positive("num_key_value_heads", a.kvHeads);
  positive("head_dim", a.headDim);
  positive("full_attention_interval", a.fullAttentionInterval);
  if (a.hiddenLayers < 0 || a.hiddenLayers > 4096)
    fail("num_hidden_layers must be between 0 and 4096, got " + std::to_string(a.hiddenLayers));
  if (a.hiddenLayers < a.fullAttentionInterval)
    fail("num_hidden_layers (" + std::to_string(a.hiddenLayers) + ") must be at least full_attention_interval (" +
         std::to_string(a.fullAttentionInterval) + ")");
  if (a.attentionHeads % a.kvHeads != 0)
    fail("num_attention_heads must be a multiple of num_key_value_heads");
  const decoder::Limits limits(family);
  limits.product("2 * num_attention_heads * head_dim", {2, a.attentionHeads, a.headDim});
  const float rot = static_cast<float>(a.headDim) * a.partialRotaryFactor;
  if (!std::isfinite(rot) || rot > static_cast<float>(a.headDim)) fail("partial_rotary_factor must be at most 1");
  if (!(std::isfinite(a.ropeTheta) && a.ropeTheta > 0)) fail("rope_theta must be a positive number");
  bool anyLinear = false, anySparse = false;
  for (int i = 0; i < a.hiddenLayers; ++i) {
    anyLinear = anyLinear || a.isLinear(i);
    if (a.numExperts >= 1 && a.sparseByStep && a.decoderSparseStep < 1)
      fail("decoder_sparse_step must be at least 1 when num_experts is set");
    anySparse = anySparse || a.isSparse(i);
  }
  if (anyLinear) {
    positive("linear_num_key_heads", a.linearNumKeyHeads);
    positive("linear_key_head_dim", a.linearKeyHeadDim);
    positive("linear_value_head_dim", a.linearValueHeadDim);
    if (a.linearNumValueHeads < 1 || a.linearNumValueHeads % a.linearNumKeyHeads != 0)
      fail("linear_num_value_heads (" + std::to_string(a.linearNumValueHeads) +
           ") must be a positive multiple of linear_num_key_heads (" + std::to_string(a.linearNumKeyHeads) + ")");
    if (a.linearConvKernelDim < 2) fail("linear_conv_kernel_dim must be at least 2");
    const int64_t keyDim = int64_t(a.linearNumKeyHeads) * a.linearKeyHeadDim;
    const int64_t valueDim = int64_t(a.linearNumValueHeads) * a.linearValueHeadDim;
    limits.product("linear_num_key_heads * linear_key_head_dim", {a.linearNumKeyHeads, a.linearKeyHeadDim});
    limits.product("linear_num_value_heads * linear_value_head_dim", {a.linearNumValueHeads, a.linearValueHeadDim});
    limits.product("the linear attention's projection width", {2, keyDim + valueDim});
  }
  if (anySparse) {
    if (a.numExpertsPerTok < 1 || a.numExpertsPerTok > a.numExperts)
      fail("num_experts_per_tok must be between 1 and num_experts (" + std::to_string(a.numExperts) + "), got " +
           std::to_string(a.numExpertsPerTok));
    positive("moe_intermediate_size", a.moeIntermediateSize);
    positive("shared_expert_intermediate_size", a.sharedExpertIntermediateSize);
  } else {
    for (int i = 0; i < a.hiddenLayers; ++i)
      if (!a.isSparse(i)) {
        positive("intermediate_size", a.intermediateSize);
        break;
      }
  }
}

// ---------------------------------------------------------------- blocks

Qwen3NextMLP::Qwen3NextMLP(int dims, int hidden)
    : gateProj(std::make_shared<mx::nn::Linear>(dims, hidden, false)),
      downProj(std::make_shared<mx::nn::Linear>(hidden, dims, false)),
      upProj(std::make_shared<mx::nn::Linear>(dims, hidden, false)) {
  register_module("gate_proj", gateProj);
  register_module("down_proj", downProj);
  register_module("up_proj", upProj);
}

mx::array Qwen3NextMLP::operator()(const mx::array& x) const {
  return (*downProj)(mx::nn::silu_multiply((*gateProj)(x), (*upProj)(x)));
}

Qwen35SparseMoeBlock::Qwen35SparseMoeBlock(int dims, int numExperts_, int topK_, int moeHidden, int sharedHidden,
                                           bool normTopkProb_)
    : normTopkProb(normTopkProb_),
      numExperts(numExperts_),
      topK(topK_),
      gate(std::make_shared<mx::nn::Linear>(dims, numExperts_, false)),
      switchMLP(std::make_shared<SwitchGLU>(dims, moeHidden, numExperts_,
                                            SwitchGLU::Activation([](const mx::array& v) { return mx::nn::silu(v); }),
                                            false)),
      sharedExpert(std::make_shared<Qwen3NextMLP>(dims, sharedHidden)),
      sharedExpertGate(std::make_shared<mx::nn::Linear>(dims, 1, false)) {
  if (topK < 1 || topK > numExperts)
    throw std::invalid_argument("mixture of experts: experts per token must be between 1 and the expert count");
  register_module("gate", gate);
  register_module("switch_mlp", switchMLP);
  register_module("shared_expert", sharedExpert);
  register_module("shared_expert_gate", sharedExpertGate);
}

mx::array Qwen35SparseMoeBlock::operator()(const mx::array& x) const {
  // Router probabilities, choice and normalisation in float32; the weights then take the
  // activations' type.
  auto p = mx::softmax(mx::astype((*gate)(x), mx::float32), -1, true);
  const int kth = numExperts - topK;
  auto part = mx::argpartition(p, kth, -1);
  mx::Shape start(part.ndim(), 0), stop = part.shape();
  start.back() = kth;
  auto inds = mx::slice(part, start, stop);
  auto scores = mx::take_along_axis(p, inds, -1);
  if (normTopkProb) scores = mx::divide(scores, mx::sum(scores, -1, true));
  scores = mx::astype(scores, x.dtype());
  auto y = (*switchMLP)(x, inds);
  y = mx::sum(mx::multiply(y, mx::expand_dims(scores, -1)), -2);
  auto shared = mx::multiply(mx::sigmoid((*sharedExpertGate)(x)), (*sharedExpert)(x));
  return mx::add(y, shared);
}

Qwen35Attention::Qwen35Attention(const QwenHybridArgs& a)
    : attentionHeads(a.attentionHeads), kvHeads(a.kvHeads), headDim(a.headDim) {
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  qProj = std::make_shared<mx::nn::Linear>(a.hiddenSize, 2 * attentionHeads * headDim, a.attentionBias);
  kProj = std::make_shared<mx::nn::Linear>(a.hiddenSize, kvHeads * headDim, a.attentionBias);
  vProj = std::make_shared<mx::nn::Linear>(a.hiddenSize, kvHeads * headDim, a.attentionBias);
  oProj = std::make_shared<mx::nn::Linear>(attentionHeads * headDim, a.hiddenSize, a.attentionBias);
  qNorm = std::make_shared<mx::nn::RMSNorm>(headDim, a.rmsNormEps);
  kNorm = std::make_shared<mx::nn::RMSNorm>(headDim, a.rmsNormEps);
  const int dims = std::max(1, static_cast<int>(static_cast<float>(headDim) * a.partialRotaryFactor));
  try {
    rope = initializeRope(dims, a.ropeTheta, false, a.ropeScaling, a.maxPositionEmbeddings);
  } catch (const std::invalid_argument& e) {
    throw InvalidConfigurationError(std::string("Cannot build the attention's rotary embedding: ") + e.what());
  }
  register_module("q_proj", qProj);
  register_module("k_proj", kProj);
  register_module("v_proj", vProj);
  register_module("o_proj", oProj);
  register_module("q_norm", qNorm);
  register_module("k_norm", kNorm);
}

mx::array Qwen35Attention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), S = x.shape(1);
  auto qg = mx::reshape((*qProj)(x), {B, S, attentionHeads, 2 * headDim});
  auto halves = mx::split(qg, 2, -1);
  auto queries = halves[0];
  auto gate = mx::reshape(halves[1], {B, S, attentionHeads * headDim});
  auto keys = mx::reshape((*kProj)(x), {B, S, kvHeads, headDim});
  auto values = mx::reshape((*vProj)(x), {B, S, kvHeads, headDim});
  queries = mx::transpose(normed(*qNorm, queries), {0, 2, 1, 3});
  keys = mx::transpose(normed(*kNorm, keys), {0, 2, 1, 3});
  values = mx::transpose(values, {0, 2, 1, 3});
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;
  queries = (*rope)(queries, offset);
  keys = (*rope)(keys, offset);
  auto out = attentionWithCacheUpdate(queries, keys, values, cache, scale, mask);
  out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {B, S, attentionHeads * headDim});
  return (*oProj)(mx::multiply(out, mx::sigmoid(gate)));
}

namespace {
GatedDeltaSizes mixerSizes(const QwenHybridArgs& a) {
  GatedDeltaSizes s;
  s.hiddenSize = a.hiddenSize;
  s.numVHeads = a.linearNumValueHeads;
  s.numKHeads = a.linearNumKeyHeads;
  s.headKDim = a.linearKeyHeadDim;
  s.headVDim = a.linearValueHeadDim;
  s.convKernelSize = a.linearConvKernelDim;
  s.rmsNormEps = a.rmsNormEps;
  return s;
}
}  // namespace

Qwen35GatedDeltaNet::Qwen35GatedDeltaNet(Fused, const QwenHybridArgs& a) : GatedDeltaNetBase(mixerSizes(a)) {}

Qwen35GatedDeltaNet::Qwen35GatedDeltaNet(const QwenHybridArgs& a) : GatedDeltaNetBase(mixerSizes(a)) {
  inProjQKV = std::make_shared<mx::nn::Linear>(hiddenSize, convDim, false);
  inProjZ = std::make_shared<mx::nn::Linear>(hiddenSize, valueDim, false);
  inProjB = std::make_shared<mx::nn::Linear>(hiddenSize, numVHeads, false);
  inProjA = std::make_shared<mx::nn::Linear>(hiddenSize, numVHeads, false);
  registerShared();
  register_module("in_proj_qkv", inProjQKV);
  register_module("in_proj_z", inProjZ);
  register_module("in_proj_b", inProjB);
  register_module("in_proj_a", inProjA);
}

mx::array Qwen35GatedDeltaNet::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                          ArraysCache* cache) const {
  const int B = x.shape(0), S = x.shape(1);
  auto mixedQKV = (*inProjQKV)(x);
  auto z = mx::reshape((*inProjZ)(x), {B, S, numVHeads, headVDim});
  auto b = (*inProjB)(x);
  auto a = (*inProjA)(x);
  return gatedDeltaForward(x, mixedQKV, z, b, a, mask, cache);
}

Qwen3NextGatedDeltaNet::Qwen3NextGatedDeltaNet(const QwenHybridArgs& a) : Qwen35GatedDeltaNet(Fused{}, a) {
  inProjQKVZ = std::make_shared<mx::nn::Linear>(hiddenSize, 2 * keyDim + 2 * valueDim, false);
  inProjBA = std::make_shared<mx::nn::Linear>(hiddenSize, 2 * numVHeads, false);
  registerShared();
  register_module("in_proj_qkvz", inProjQKVZ);
  register_module("in_proj_ba", inProjBA);
}

std::vector<mx::array> Qwen3NextGatedDeltaNet::unpackFusedProjections(const mx::array& mixedQKVZ,
                                                                      const mx::array& mixedBA) const {
  const int B = mixedQKVZ.shape(0), S = mixedQKVZ.shape(1);
  const int r = numVHeads / numKHeads;
  auto qkvz = mx::reshape(mixedQKVZ, {B, S, numKHeads, -1});
  auto ba = mx::reshape(mixedBA, {B, S, numKHeads, -1});
  auto p = mx::split(qkvz, {headKDim, 2 * headKDim, 2 * headKDim + r * headVDim}, -1);
  auto v = mx::reshape(p[2], {B, S, -1, headVDim});
  auto z = mx::reshape(p[3], {B, S, -1, headVDim});
  auto bap = mx::split(ba, mx::Shape{r}, -1);
  auto b = mx::reshape(bap[0], {B, S, numVHeads});
  auto a = mx::reshape(bap[1], {B, S, numVHeads});
  return {p[0], p[1], v, z, b, a};
}

mx::array Qwen3NextGatedDeltaNet::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                             ArraysCache* cache) const {
  const int B = x.shape(0), S = x.shape(1);
  auto u = unpackFusedProjections((*inProjQKVZ)(x), (*inProjBA)(x));
  auto mixedQKV = mx::concatenate(
      {mx::reshape(u[0], {B, S, -1}), mx::reshape(u[1], {B, S, -1}), mx::reshape(u[2], {B, S, -1})}, -1);
  return gatedDeltaForward(x, mixedQKV, u[3], u[4], u[5], mask, cache);
}

Qwen35DecoderLayer::Qwen35DecoderLayer(const QwenHybridArgs& a, int layerIdx)
    : isLinear(a.isLinear(layerIdx)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)) {
  if (isLinear) {
    if (a.fusedProjections)
      linearAttn = std::make_shared<Qwen3NextGatedDeltaNet>(a);
    else
      linearAttn = std::make_shared<Qwen35GatedDeltaNet>(a);
    register_module("linear_attn", linearAttn);
  } else {
    selfAttn = std::make_shared<Qwen35Attention>(a);
    register_module("self_attn", selfAttn);
  }
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
  if (a.isSparse(layerIdx)) {
    moe = std::make_shared<Qwen35SparseMoeBlock>(a.hiddenSize, a.numExperts, a.numExpertsPerTok,
                                                 a.moeIntermediateSize, a.sharedExpertIntermediateSize,
                                                 a.normTopkProb);
    register_module("mlp", moe);
  } else {
    mlp = std::make_shared<Qwen3NextMLP>(a.hiddenSize, a.intermediateSize);
    register_module("mlp", mlp);
  }
}

mx::array Qwen35DecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                         const std::optional<mx::array>& ssmMask, KVCache* cache) const {
  auto r = normed(*inputLayerNorm, x);
  mx::array out = isLinear ? (*linearAttn)(r, ssmMask, dynamic_cast<MambaCache*>(cache))
                           : (*selfAttn)(r, mask, cache);
  auto h = mx::add(x, out);
  auto n = normed(*postAttentionLayerNorm, h);
  return mx::add(h, moe ? (*moe)(n) : (*mlp)(n));
}

Qwen35TextModelInner::Qwen35TextModelInner(const QwenHybridArgs& a)
    : embedTokens(std::make_shared<mx::nn::Embedding>(a.vocabularySize, a.hiddenSize)),
      norm(std::make_shared<mx::nn::RMSNorm>(a.hiddenSize, a.rmsNormEps)),
      ssmIdx(0),
      faIdx(a.fullAttentionInterval - 1) {
  layers.reserve(static_cast<size_t>(a.hiddenLayers));
  for (int i = 0; i < a.hiddenLayers; ++i) layers.push_back(std::make_shared<Qwen35DecoderLayer>(a, i));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array Qwen35TextModelInner::operator()(const mx::array& inputs, const KVCacheList* cache) const {
  if (cache && cache->size() != layers.size())
    throw std::invalid_argument("expected " + std::to_string(layers.size()) + " caches, got " +
                                std::to_string(cache->size()));
  auto h = (*embedTokens)(inputs);
  auto at = [&](size_t i) -> KVCache* { return cache && i < cache->size() ? (*cache)[i].get() : nullptr; };
  const AttentionMaskMode mask = createAttentionMask(h, at(static_cast<size_t>(faIdx)));
  std::optional<mx::array> ssmMask;
  if (auto* mc = dynamic_cast<MambaCache*>(at(static_cast<size_t>(ssmIdx)))) ssmMask = createStateSpaceMask(h, mc);
  for (size_t i = 0; i < layers.size(); ++i) {
    const bool lin = layers[i]->isLinear;
    h = (*layers[i])(h, lin ? AttentionMaskMode::none() : mask, lin ? ssmMask : std::nullopt, at(i));
  }
  return normed(*norm, h);
}

QwenHybridModel::QwenHybridModel(const QwenHybridArgs& a)
    : hybrid(a),
      vocabularySize(a.vocabularySize),
      model(std::make_shared<Qwen35TextModelInner>(a)),
      kvHeads_(static_cast<size_t>(a.hiddenLayers), a.kvHeads) {
  if (!a.tieWordEmbeddings) lmHead = std::make_shared<mx::nn::Linear>(a.hiddenSize, a.vocabularySize, false);
  register_module("model", model);
  if (lmHead) register_module("lm_head", lmHead);
}

mx::array QwenHybridModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  const KVCacheList* c = cache && !cache->empty() ? cache : nullptr;
  auto h = (*model)(inputs, c);
  if (lmHead) return (*lmHead)(h);
  return model->embedTokens->as_linear(h);
}

KVCacheList QwenHybridModel::newCache(const GenerateParameters*) const {
  KVCacheList out;
  for (const auto& l : model->layers) {
    if (l->isLinear)
      out.push_back(std::make_shared<MambaCache>());
    else
      out.push_back(std::make_shared<KVCacheSimple>());
  }
  return out;
}

std::vector<std::shared_ptr<mx::nn::Module>> QwenHybridModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

// ---------------------------------------------------------------- Qwen3.5 text model

Qwen35TextModel::Qwen35TextModel(const Qwen35TextConfiguration& c) : QwenHybridModel(c.args()), configuration(c) {}

namespace {
const char* const kShiftedNorms[] = {".input_layernorm.weight", ".post_attention_layernorm.weight",
                                     "model.norm.weight", ".q_norm.weight", ".k_norm.weight"};

bool isShiftedNorm(const std::string& key) {
  for (const char* s : kShiftedNorms)
    if (endsWith(key, s)) return true;
  return false;
}

bool convNeedsReorder(const std::string& key, const mx::array& a) {
  return contains(key, "conv1d.weight") && a.ndim() == 3 && a.shape(-1) != 1;
}
}  // namespace

WeightMap Qwen35TextModel::sanitize(WeightMap weights) const {
  bool unconverted = false;
  for (const auto& [k, v] : weights)
    if (contains(k, "mtp.") || convNeedsReorder(k, v)) unconverted = true;
  for (auto it = weights.begin(); it != weights.end();) it = contains(it->first, "mtp.") ? weights.erase(it) : std::next(it);
  if (configuration.tieWordEmbeddings) {
    weights.erase("lm_head.weight");
    weights.erase("language_model.lm_head.weight");
  }
  for (auto& [k, v] : weights) {
    if (convNeedsReorder(k, v)) {
      v = mx::swapaxes(v, 1, 2);
    } else if (unconverted && isShiftedNorm(k) && v.ndim() == 1) {
      v = shiftedNormWeight(v);
    }
  }
  return weights;
}

// ---------------------------------------------------------------- wrapper

Qwen35Model::Qwen35Model(const Qwen35Configuration& c)
    : languageModel(std::make_shared<Qwen35TextModel>(c.textConfig)) {
  vocabularySize = languageModel->vocabularySize;
  kvHeads_ = languageModel->kvHeads();
  register_module("language_model", languageModel);
}

mx::array Qwen35Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  return (*languageModel)(inputs, cache);
}

KVCacheList Qwen35Model::newCache(const GenerateParameters* p) const { return languageModel->newCache(p); }

std::vector<std::shared_ptr<mx::nn::Module>> Qwen35Model::loraLayers() const { return languageModel->loraLayers(); }

WeightMap Qwen35Model::mapKeys(WeightMap weights) const {
  WeightMap out;
  const std::string from = "model.language_model", to = "language_model.model";
  for (auto& [key, v] : weights) {
    if (startsWith(key, "vision_tower") || startsWith(key, "model.visual")) continue;
    std::string k = key;
    if (startsWith(k, from)) {
      for (size_t pos = 0; (pos = k.find(from, pos)) != std::string::npos; pos += to.size()) k.replace(pos, from.size(), to);
    } else if (!startsWith(k, "language_model.")) {
      k = "language_model." + k;
    }
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return out;
}

WeightMap Qwen35Model::sanitize(WeightMap weights) const { return languageModel->sanitize(mapKeys(std::move(weights))); }

WeightMap Qwen35MoEModel::sanitize(WeightMap weights) const {
  weights = mapKeys(std::move(weights));
  for (int l = 0; l < languageModel->hybrid.hiddenLayers; ++l) {
    const std::string p = "language_model.model.layers." + std::to_string(l) + ".mlp";
    auto gu = weights.find(p + ".experts.gate_up_proj");
    if (gu == weights.end()) continue;
    mx::array fused = gu->second;
    weights.erase(gu);
    if (fused.ndim() < 2) throw std::invalid_argument("fused expert tensor " + p + ".experts.gate_up_proj has too few axes");
    const int m = fused.shape(-2), half = m / 2;
    auto parts = mx::split(fused, mx::Shape{half}, -2);
    weights.insert_or_assign(p + ".switch_mlp.gate_proj.weight", parts[0]);
    weights.insert_or_assign(p + ".switch_mlp.up_proj.weight", parts[1]);
    auto down = weights.find(p + ".experts.down_proj");
    if (down != weights.end()) {
      mx::array d = down->second;
      weights.erase(down);
      weights.insert_or_assign(p + ".switch_mlp.down_proj.weight", d);
    }
  }
  return languageModel->sanitize(std::move(weights));
}

}  // namespace lm
