/*
 * Builds and runs the FalconH1 decoder, whose layers feed one normalized input to a Mamba2 mixer
 * and to attention side by side and add both results to the residual. Each layer's cache is a
 * CacheList with the mixer state in slot 0 and the attention cache in slot 1, an order that
 * newCache, the stack and the layer all depend on. The configured multipliers are not applied in
 * the forward pass; sanitize multiplies them into the weights once at load time. Settings must be
 * validated before construction, because the option builders narrow and divide without checks of
 * their own.
 */
#include "lm/models/families/falcon_h1.h"

#include <cmath>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/layers/masks.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

FalconH1Configuration FalconH1Configuration::decode(const ConfigJSON& json) {
  // Each fallback is the field's own initial value, so the struct's defaults are the single source
  // for keys a configuration leaves out.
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
  // Kept as an optional so that encode can tell a given size from an absent one. Code that needs
  // the width calls intermediateSize() instead.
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
  // Read as a plain number, unlike configurations where this key holds a map. Unset means
  // positions are not rescaled.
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

// The order matters: divisors are checked to be positive before any modulo or division uses them,
// and the sizes are bounded before the option builders cast them to int.
void FalconH1Configuration::validateForConstruction() const {
  const blocks::ConfigChecks check("FalconH1");
  constexpr int64_t kMax = blocks::ConfigChecks::kMaxSize;
  check.positive("vocab_size", vocabSize);
  check.positive("hidden_size", hiddenSize);
  check.positive("num_hidden_layers", numHiddenLayers);
  if (numHiddenLayers > 4096) check.fail("num_hidden_layers must be at most 4096");
  check.positive("num_attention_heads", numAttentionHeads);
  check.positive("num_key_value_heads", numKeyValueHeads);
  if (numAttentionHeads % numKeyValueHeads != 0)
    check.fail("num_attention_heads must be a multiple of num_key_value_heads");
  check.positive("head_dim", headDim);
  if (headDim % 2 != 0) check.fail("head_dim must be even for the rotary embedding, got " + std::to_string(headDim));
  // Compares by division, so the product of the two values is never formed and cannot overflow
  // int64_t.
  if (headDim > kMax / numAttentionHeads) check.fail("num_attention_heads * head_dim is too large");
  check.positive("mamba_n_heads", mambaNHeads);
  check.positive("mamba_d_head", mambaDHead);
  check.positive("mamba_d_ssm", mambaDSSM);
  check.positive("mamba_d_state", mambaDState);
  check.positive("mamba_n_groups", mambaNGroups);
  check.positive("mamba_d_conv", mambaDConv);
  // The mixer's inner width is given twice, directly and as heads times head size, and both must
  // agree: 24 heads of size 64 require mamba_d_ssm to be 1536.
  if (mambaDSSM != mambaNHeads * mambaDHead)
    check.fail("mamba_d_ssm (" + std::to_string(mambaDSSM) + ") must equal mamba_n_heads x mamba_d_head (" +
               std::to_string(mambaNHeads * mambaDHead) + ")");
  if (mambaNHeads % mambaNGroups != 0) check.fail("mamba_n_heads must be a multiple of mamba_n_groups");
  // This sum is the full length of the vector falconH1MupVector builds, and so the row count
  // sanitize expects of the mixer's input projection.
  if (2 * mambaDSSM + 2 * groupsTimeStateSize() + mambaNHeads > kMax) check.fail("the state-space width is too large");
  check.positive("intermediate_size", intermediateSize());
  // sanitize indexes entries 0 and 1 directly, so a shorter list would be read out of bounds.
  // Further entries are accepted but not read.
  if (mlpMultipliers.size() < 2) check.fail("mlp_multipliers needs two entries");
  // One multiplier is needed for each of the five sections in falconH1MupVector; with fewer, the
  // vector would come out shorter than the projection it scales.
  if (ssmMultipliers.size() < 5) check.fail("ssm_multipliers needs five entries");
  // The rope takes the reciprocal of this value, so zero or a non-finite number has to be
  // rejected. Negative values pass this test.
  if (ropeScaling && !(std::isfinite(*ropeScaling) && *ropeScaling != 0))
    check.fail("rope_scaling must be a non-zero number");
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) check.fail("rope_theta must be a positive number");
}

// Spreads the five state-space multipliers over the rows of the mixer's input projection, each
// repeated for the width of its section. With mambaDSSM 4, groupsTimeStateSize() 2 and 2 heads,
// the result has 4 + 4 + 2 + 2 + 2 = 14 entries: 0 to 3 hold the first multiplier, 4 to 7 the
// second, 8 and 9 the third, and so on. The section order must match the projection's row order.
mx::array falconH1MupVector(const FalconH1Configuration& c) {
  const int64_t sizes[] = {c.mambaDSSM, c.mambaDSSM, c.groupsTimeStateSize(), c.groupsTimeStateSize(), c.mambaNHeads};
  std::vector<mx::array> parts;
  // The second bound keeps a short multiplier list from being read past its end, which matters
  // when this is called with a configuration that was not validated.
  for (size_t i = 0; i < 5 && i < c.ssmMultipliers.size(); ++i)
    parts.push_back(mx::full({static_cast<int>(sizes[i])}, c.ssmMultipliers[i], mx::float32));
  // Concatenating an empty list is an error in MLX, so no multipliers yields a zero-length vector
  // instead.
  return parts.empty() ? mx::zeros({0}, mx::float32) : mx::concatenate(parts, 0);
}

// ---------------------------------------------------------------- layers

namespace {

blocks::AttentionOptions attentionOptions(const FalconH1Configuration& a) {
  blocks::AttentionOptions o;
  o.typeName = "FalconH1Attention";
  o.hiddenSize = static_cast<int>(a.hiddenSize);
  o.heads = static_cast<int>(a.numAttentionHeads);
  o.kvHeads = static_cast<int>(a.numKeyValueHeads);
  o.headDim = static_cast<int>(a.headDim);
  // One setting governs the biases of the input projections and of the output projection.
  o.bias = o.outputBias = a.attentionBias;
  // The rope multiplies positions by its last argument, so the configured factor goes in as a
  // reciprocal: a rope_scaling of 4 gives 0.25, and position 8 is rotated as position 2 would be.
  o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, a.ropeTraditional, a.ropeTheta,
                                          a.ropeScaling ? 1.0f / *a.ropeScaling : 1.0f);
  return o;
}

blocks::Mamba2Options mixerOptions(const FalconH1Configuration& a) {
  blocks::Mamba2Options o;
  o.typeName = "FalconH1Mixer";
  o.hiddenSize = static_cast<int>(a.hiddenSize);
  o.heads = static_cast<int>(a.mambaNHeads);
  o.headDim = static_cast<int>(a.mambaDHead);
  o.groups = static_cast<int>(a.mambaNGroups);
  o.stateSize = static_cast<int>(a.mambaDState);
  o.convKernel = static_cast<int>(a.mambaDConv);
  o.convBias = a.mambaConvBias;
  o.inBias = a.mambaProjBias;
  // The output projection has its own bias switch, separate from the mamba_proj_bias used for the
  // input projection.
  o.outBias = a.projectorsBias;
  if (a.mambaRMSNorm) {
    using Gate = blocks::GatedRMSNormOptions::Gate;
    // The setting says where the norm stands relative to the gate, the enum where the gate stands
    // relative to the norm. Norm before gate therefore maps to Gate::after. With mamba_rms_norm
    // off, the option keeps its default.
    o.norm = blocks::GatedRMSNormOptions{"FalconH1RMSNormGated", 0, a.rmsNormEps,
                                         a.mambaNormBeforeGate ? Gate::after : Gate::before};
  }
  return o;
}

blocks::MLPOptions mlpOptions(const FalconH1Configuration& a) {
  blocks::MLPOptions o;
  o.typeName = "FalconH1MLP";
  o.dims = static_cast<int>(a.hiddenSize);
  // Goes through the accessor rather than intermediateSizeKey, which is empty when the
  // configuration has no such key.
  o.hidden = static_cast<int>(a.intermediateSize());
  o.bias = a.mlpBias;
  o.order = blocks::MLPOptions::Order::gateUpDown;
  return o;
}

}  // namespace

FalconH1DecoderLayer::FalconH1DecoderLayer(const FalconH1Configuration& a)
    : inputLayernorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.rmsNormEps)),
      preFFLayernorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(a.hiddenSize), a.rmsNormEps)),
      selfAttn(std::make_shared<blocks::Attention>(attentionOptions(a))),
      mamba(std::make_shared<blocks::Mamba2Mixer>(mixerOptions(a))),
      feedForward(std::make_shared<blocks::GatedMLP>(mlpOptions(a))) {
  // The registered names form the weight paths, as in "model.layers.0.mamba.conv1d.weight", which
  // sanitize looks up. Renaming one breaks loading of existing weights as well as that lookup.
  register_module("input_layernorm", inputLayernorm);
  register_module("pre_ff_layernorm", preFFLayernorm);
  register_module("self_attn", selfAttn);
  register_module("mamba", mamba);
  register_module("feed_forward", feedForward);
}

// The mixer and attention both read the same normalized input, so neither sees the other's output.
// With n = norm(x), the first step is r = x + mamba(n) + attention(n), and the layer returns r
// plus the feed-forward of the second norm of r.
mx::array FalconH1DecoderLayer::operator()(const mx::array& x, const CacheList* cache,
                                           const AttentionMaskMode& attentionMask,
                                           const std::optional<mx::array>& mambaMask) const {
  // Borrowed pointers: the CacheList keeps ownership. Its constness does not reach the caches it
  // holds, so both branches can still update their state through them. Either pointer stays null
  // when its slot is missing, and slot 0 also when it holds another cache type.
  MambaCache* mc = nullptr;
  KVCache* kv = nullptr;
  if (cache && !cache->caches().empty()) {
    mc = dynamic_cast<MambaCache*>(cache->caches()[0].get());
    if (cache->caches().size() > 1) kv = cache->caches()[1].get();
  }
  auto n = (*inputLayernorm)(x);
  auto m = (*mamba)(n, mambaMask, mc);
  auto a = (*selfAttn)(n, attentionMask, kv);
  auto r = mx::add(mx::add(x, m), a);
  return mx::add(r, (*feedForward)((*preFFLayernorm)(r)));
}

// Members initialize in declaration order, not in the order written here. The vocabSize and
// hiddenSize members must therefore be declared ahead of embedTokens and finalLayernorm, whose
// initializers read them.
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
  // Both masks are built once from the first layer's caches and reused by all layers. This relies
  // on the caches of all layers having advanced by the same number of positions.
  const CacheList* first = cache && !cache->empty() ? (*cache)[0] : nullptr;
  std::optional<mx::array> mambaMask;
  if (first && !first->caches().empty())
    if (auto* mc = dynamic_cast<const MambaCache*>(first->caches()[0].get())) mambaMask = mc->makeMask(h.shape(1));
  // Window position j sees every cached position and window positions 0 ... j.
  KVCacheList attentionCaches;
  // The list stays empty when there is no attention cache, and the mask is then built for the
  // window alone.
  if (first && first->caches().size() > 1) attentionCaches.push_back(first->caches()[1]);
  auto maskArray = createAttentionMaskArray(h, attentionCaches);
  // An absent mask array is passed on as the explicit "none" mode, since the layers take a mode
  // rather than an optional array.
  const AttentionMaskMode mask = maskArray ? AttentionMaskMode::array(*maskArray) : AttentionMaskMode::none();
  // A layer beyond the end of the cache list runs without a cache instead of reading past it.
  for (size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, cache && i < cache->size() ? (*cache)[i] : nullptr, mask, mambaMask);
  return (*finalLayernorm)(h);
}

// ---------------------------------------------------------------- model

FalconH1Model::FalconH1Model(const FalconH1Configuration& c)
    : vocabularySize(static_cast<int>(blocks::validated(c).vocabSize)),
      model(std::make_shared<FalconH1ModelInner>(c)),
      lmHead(std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabSize), false)),
      configuration(c),
      kvHeads_(static_cast<size_t>(c.numHiddenLayers), static_cast<int>(c.numKeyValueHeads)) {
  // The settings are checked inside the initializer of vocabularySize, so that member has to be
  // declared ahead of model, lmHead and kvHeads_. Otherwise layers would be built and sizes cast
  // from unchecked values.
  register_module("model", model);
  register_module("lm_head", lmHead);
}

// Caching is all or nothing. If a single entry is not a CacheList, the whole set is ignored and
// the window is computed without caches, so cached and uncached layers are not mixed because of a
// wrong type. The collected pointers are borrowed from the caller's list and last only for this
// call.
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
  // The mixer cache must come first and the attention cache second, because the layer and the
  // stack pick them by index.
  for (size_t i = 0; i < model->layers.size(); ++i)
    out.push_back(std::make_shared<CacheList>(
        KVCacheList{std::make_shared<MambaCache>(), std::make_shared<KVCacheSimple>()}));
  return out;
}

namespace {
bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  // The length test must come first: for a string shorter than the suffix, the unsigned
  // subtraction would wrap around.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}
}  // namespace

// Converts a checkpoint to the layout and scaling the modules expect. Folding the multipliers into
// the weights saves the forward pass from applying them: scaling a projection's input by m gives
// the same product as scaling its matrix by m.
WeightMap FalconH1Model::sanitize(WeightMap weights) const {
  auto probe = weights.find("model.layers.0.mamba.conv1d.weight");
  // The first layer's convolution weight tells whether conversion is still due. A shape of {3200,
  // 1, 4} has its kernel last and is converted; {3200, 4, 1} is already in MLX order, and the
  // whole map is returned untouched. As the loop below swaps those axes, a second call on such
  // weights stops here and does not apply the multipliers twice. Weights without this tensor are
  // also returned as they are.
  if (probe == weights.end() || probe->second.ndim() != 3 || probe->second.shape(-1) <= probe->second.shape(1))
    return weights;
  const auto& c = configuration;
  // The factor is created in the weight's own dtype, so half-precision weights are not promoted to
  // float32.
  auto scaled = [](const mx::array& w, float m) { return mx::multiply(w, mx::array(m, w.dtype())); };
  for (auto& [k, v] : weights) {
    // The suffixes do not overlap, "out_proj.weight" for instance does not end in "o_proj.weight",
    // so the order of the branches does not affect the result. Keys are scaled by both the
    // attention input and the key multiplier: 0.5 and 0.25 give 0.125. Tensors that match no
    // branch, such as the feed-forward up projection, keep their values.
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
      // Each row of the input projection gets the multiplier of its section, times the common
      // input multiplier. The vector is cast to the weight's dtype first to keep the product in
      // that type.
      auto rows = mx::multiply(mx::astype(model->mupVector, v.dtype()), mx::array(c.ssmInMultiplier, v.dtype()));
      // Checked explicitly so that a configuration that does not fit the weights is reported with
      // the tensor's name and both sizes, instead of as a broadcasting error.
      if (rows.shape(0) != v.shape(0))
        throw std::invalid_argument("FalconH1: " + k + " has " + std::to_string(v.shape(0)) + " rows, expected " +
                                    std::to_string(rows.shape(0)));
      // The added axis turns the vector into a column, {14} into {14, 1}, so it scales rows;
      // without it, broadcasting would line it up with the columns.
      v = mx::multiply(v, mx::expand_dims(rows, 1));
    } else if (k.find("conv1d.weight") != std::string::npos && v.ndim() == 3)
      v = mx::transpose(v, {0, 2, 1});
  }
  return weights;
}

// Returns the decoder layers as base-class pointers that share ownership with the model, so a
// change made to a returned layer is a change to the model itself.
std::vector<std::shared_ptr<mx::nn::Module>> FalconH1Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
