/*
 * Decodes Qwen3.5 configurations, turns them into arguments for the shared delta-rule hybrid
 * decoder, and rewrites checkpoint weights into the names and layouts the network uses. The text
 * settings come from a nested object or from the top level, and args() narrows and checks them
 * before the base network is built. The wrapper passes evaluation, cache creation and LoRA layers
 * on to its text model. Weights go through two stages, first key mapping and then the text model's
 * own rewrites; the expert variant splits its fused tensors between the two, because its lookups
 * need the mapped names.
 */
#include "lm/models/families/qwen35.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "lm/models/blocks/rope.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
// With a start position of 0, rfind can match only at the beginning, so the rest of the string is
// not searched.
bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Used by decode only when the configuration has neither "rope_parameters" nor "rope_scaling".
StringOrNumberMap qwen35DefaultRopeScaling() {
  return {{"type", StringOrNumber::string("default")},
          {"mrope_section", StringOrNumber::ints({11, 11, 10})},
          {"rope_theta", StringOrNumber::float_(100000.0f)},
          {"partial_rotary_factor", StringOrNumber::float_(0.25f)}};
}

Qwen35TextConfiguration Qwen35TextConfiguration::decode(const JSONReader& r) {
  // The member initialisers double as fallbacks for most keys below, so changing a default in the
  // struct also changes how incomplete configurations decode.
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

  // When "rope_parameters" is present it is the sole source: a top-level rope_theta or
  // rope_scaling is then ignored. For example {"rope_type": "default", "rope_theta": 1000000}
  // yields theta 1000000, factor 0.25 and an added "type" of "default".
  if (auto params = r.decodeIfPresent<StringOrNumberMap>("rope_parameters")) {
    // "rope_type" is copied to "type" only if "type" is missing, so an explicit "type" wins.
    if (!params->empty() && !params->count("type") && params->count("rope_type"))
      (*params)["type"] = params->at("rope_type");
    // An absent entry and one that has no float value both give the fallback.
    auto number = [&](const char* key, float fallback) {
      auto it = params->find(key);
      if (it == params->end()) return fallback;
      return it->second.asFloat().value_or(fallback);
    };
    c.ropeTheta = number("rope_theta", 100000.0f);
    c.partialRotaryFactor = number("partial_rotary_factor", 0.25f);
    // Must follow the two lookups above, since number reads the map that is moved from here.
    c.ropeScaling = std::move(*params);
  } else {
    c.ropeTheta = r.decode<float>("rope_theta", 100000.0f);
    c.partialRotaryFactor = r.decode<float>("partial_rotary_factor", 0.25f);
    c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
    if (!c.ropeScaling) c.ropeScaling = qwen35DefaultRopeScaling();
  }
  // An explicit head_dim wins; otherwise 4096 / 32 gives 128, rounding down. With 0 heads the
  // field stays empty instead of dividing by zero, and args() reports it.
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
  // Rotary settings are written as top-level keys plus "rope_scaling", even if they were read from
  // "rope_parameters". Decoding the output therefore takes the other branch and finds the same
  // theta and factor.
  j["rope_theta"] = ropeTheta;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  if (headDim) j["head_dim"] = *headDim;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["full_attention_interval"] = fullAttentionInterval;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["decoder_sparse_step"] = decoderSparseStep;
  j["shared_expert_intermediate_size"] = sharedExpertIntermediateSize;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["norm_topk_prob"] = normTopkProb;
  return j;
}

blocks::DeltaHybridArgs Qwen35TextConfiguration::args() const {
  const std::string fam = "Qwen3.5";
  blocks::DeltaHybridArgs a;
  // Each count is passed with its JSON key and the family name, so keep the key in step with the
  // field when adding one.
  auto narrow = blocks::narrowCount;
  a.hiddenSize = narrow(hiddenSize, "hidden_size", fam);
  a.hiddenLayers = narrow(hiddenLayers, "num_hidden_layers", fam);
  a.intermediateSize = narrow(intermediateSize, "intermediate_size", fam);
  a.attentionHeads = narrow(attentionHeads, "num_attention_heads", fam);
  a.kvHeads = narrow(kvHeads, "num_key_value_heads", fam);
  // Tested before the dereference below; decode leaves head_dim empty only when it is absent and
  // the head count is 0.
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
  // Runs last because it takes the whole struct, so every field must be filled by now. The text
  // model's constructor calls args() for its base class, hence a configuration refused here builds
  // no layers.
  blocks::checkDeltaHybrid(a, fam);
  return a;
}

Qwen35Configuration Qwen35Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Qwen35Configuration c;
  c.modelType = r.decode<std::string>("model_type");
  // A plain text configuration has no "text_config", so the same top-level reader supplies the
  // text settings. model_type is required at the top level in both cases.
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
  // The nested form is written even for a configuration that was read flat; decode accepts both.
  j["text_config"] = textConfig.encode();
  return j;
}

// ---------------------------------------------------------------- Qwen3.5 text model

Qwen35TextModel::Qwen35TextModel(const Qwen35TextConfiguration& c) : DeltaHybridModel(c.args()), configuration(c) {}

WeightMap Qwen35TextModel::sanitize(WeightMap weights) const {
  // The flag needs a full pass before anything changes: the loops below erase the "mtp." keys and
  // reorder the convolutions that reveal an unconverted checkpoint, and a norm may be visited
  // before either. On a second run those signs are gone, so the norms are not shifted twice.
  bool unconverted = false;
  for (const auto& [k, v] : weights)
    if (contains(k, "mtp.") || blocks::convNeedsReorder(k, v)) unconverted = true;
  // erase returns the next iterator, so the loop advances by itself only past entries it keeps.
  for (auto it = weights.begin(); it != weights.end();) it = contains(it->first, "mtp.") ? weights.erase(it) : std::next(it);
  // Both spellings are removed because the weights may come directly or through the wrapper, which
  // adds the "language_model." prefix.
  if (configuration.tieWordEmbeddings) {
    weights.erase("lm_head.weight");
    weights.erase("language_model.lm_head.weight");
  }
  for (auto& [k, v] : weights) {
    if (blocks::convNeedsReorder(k, v)) {
      // Swaps the last two axes, e.g. [C, 1, 4] becomes [C, 4, 1].
      v = mx::swapaxes(v, 1, 2);
    } else if (unconverted && blocks::isShiftedNorm(k) && v.ndim() == 1) {
      v = blocks::shiftedNormWeight(v);
    }
  }
  return weights;
}

// ---------------------------------------------------------------- wrapper

Qwen35Model::Qwen35Model(const Qwen35Configuration& c)
    : languageModel(std::make_shared<Qwen35TextModel>(c.textConfig)) {
  vocabularySize = languageModel->vocabularySize;
  kvHeads_ = languageModel->kvHeads();
  // The registered name has to match the "language_model." prefix that mapKeys gives to weight
  // keys.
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
    // Works on a copy, since the keys of a map cannot be changed in place.
    std::string k = key;
    if (startsWith(k, from)) {
      // "model.language_model.norm.weight" becomes "language_model.model.norm.weight". Stepping on
      // by to.size() keeps the search from matching inside text just inserted.
      for (size_t pos = 0; (pos = k.find(from, pos)) != std::string::npos; pos += to.size()) k.replace(pos, from.size(), to);
    } else if (!startsWith(k, "language_model.")) {
      // "lm_head.weight" becomes "language_model.lm_head.weight", while keys that already have the
      // prefix pass unchanged, so mapping twice does no harm.
      k = "language_model." + k;
    }
    // If two source keys map to one name, the one visited last is kept.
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
    // Dense layers and layers already split have no fused tensor and are left as they are.
    if (gu == weights.end()) continue;
    // Holds the array before the erase, which invalidates gu.
    mx::array fused = gu->second;
    weights.erase(gu);
    if (fused.ndim() < 2) throw std::invalid_argument("fused expert tensor " + p + ".experts.gate_up_proj has too few axes");
    const int m = fused.shape(-2), half = m / 2;
    // Cuts the second-to-last axis at its midpoint: [64, 1024, 2048] gives two [64, 512, 2048]
    // arrays, the first for the gate and the second for the up projection.
    auto parts = mx::split(fused, mx::Shape{half}, -2);
    weights.insert_or_assign(p + ".switch_mlp.gate_proj.weight", parts[0]);
    weights.insert_or_assign(p + ".switch_mlp.up_proj.weight", parts[1]);
    auto down = weights.find(p + ".experts.down_proj");
    if (down != weights.end()) {
      mx::array d = down->second;
      weights.erase(down);
      // The down projection is not fused, so it only needs its new name.
      weights.insert_or_assign(p + ".switch_mlp.down_proj.weight", d);
    }
  }
  // Calls the text model directly because the keys were already mapped at the top.
  return languageModel->sanitize(std::move(weights));
}

}  // namespace lm
