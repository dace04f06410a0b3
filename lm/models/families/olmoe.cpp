#include "lm/models/families/olmoe.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/pre_norm_stack.h"
#include "lm/models/blocks/rope.h"
#include "lm/models/blocks/yarn_rope.h"
#include "mx/ops.h"

namespace lm {

int64_t OlmoEConfiguration::headDim() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

OlmoEConfiguration OlmoEConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  OlmoEConfiguration c;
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
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  c.mlpBias = r.decode<bool>("mlp_bias", false);
  c.numExperts = r.decode<int64_t>("num_experts");
  c.numExpertsPerToken = r.decode<int64_t>("num_experts_per_tok");
  c.normTopkProb = r.decode<bool>("norm_topk_prob", false);
  return c;
}

OlmoEConfiguration OlmoEConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON OlmoEConfiguration::encode() const {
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
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerToken;
  j["norm_topk_prob"] = normTopkProb;
  return j;
}

namespace {

// A YaRN rotation for "yarn", else the Llama-style one (its table with twice pi rounded
// down).
std::shared_ptr<mx::nn::RoPE> rope(const OlmoEConfiguration& c) {
  return blocks::yarnOrScaledRoPE("Olmo2DynamicNTKScalingRoPE", static_cast<int>(c.headDim()),
                                  c.maxPositionEmbeddings, c.ropeTraditional, c.ropeTheta, c.ropeScaling,
                                  blocks::kTwoPiDown);
}

}  // namespace

void OlmoEConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks limits("OlmoE");
  limits.positive("hidden_size", hiddenSize);
  limits.positive("intermediate_size", intermediateSize);
  limits.positive("vocab_size", vocabularySize);
  limits.layers("num_hidden_layers", hiddenLayers);
  limits.heads(attentionHeads, kvHeads);
  const std::string what = headDimensions ? "head_dim" : "hidden_size / num_attention_heads";
  limits.headSize(headDim(), what);
  limits.product("the attention heads times " + what, {attentionHeads, headDim()});
  if (maxPositionEmbeddings) limits.positive("max_position_embeddings", *maxPositionEmbeddings);
  // Experts are stacked into one tensor per projection; keep their count to real sizes.
  limits.positive("num_experts", numExperts);
  if (numExperts > 65536) limits.fail("num_experts must be at most 65536, got " + std::to_string(numExperts));
  if (numExpertsPerToken < 1 || numExpertsPerToken > numExperts)
    limits.fail("num_experts_per_tok must be between 1 and num_experts (" + std::to_string(numExperts) + "), got " +
                std::to_string(numExpertsPerToken));
  if (intermediateSize * numExperts > blocks::ConfigChecks::kMaxSize ||
      hiddenSize * numExperts > blocks::ConfigChecks::kMaxSize)
    limits.fail("the stacked expert projections are too large");
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) limits.fail("rope_theta must be a positive number");
  try {
    rope(*this);
  } catch (const std::invalid_argument& e) {
    limits.fail(e.what());
  }
}

// ---------------------------------------------------------------- module tree

namespace {

std::shared_ptr<blocks::Attention> attention(const OlmoEConfiguration& c) {
  auto o = blocks::headsAttention("Olmo2Attention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                  c.attentionBias);
  o.qkNorm = blocks::AttentionOptions::Norm::whole;
  o.normEps = c.rmsNormEps;
  o.rope = rope(c);
  o.ropeKey.clear();
  return std::make_shared<blocks::Attention>(o);
}

std::shared_ptr<blocks::SwitchExperts> experts(const OlmoEConfiguration& c) {
  return std::make_shared<blocks::SwitchExperts>(blocks::SwitchExpertsOptions{
      .typeName = "OlmoeSparseMoeBlock",
      .dims = static_cast<int>(c.hiddenSize),
      .hidden = static_cast<int>(c.intermediateSize),
      .experts = static_cast<int>(c.numExperts),
      .k = static_cast<int>(c.numExpertsPerToken),
      .bias = c.mlpBias,
      .normalize = c.normTopkProb});
}

std::shared_ptr<OlmoEModelInner> stack(const OlmoEConfiguration& c) {
  return blocks::preNormStack(
      {.typeName = "OlmoEModelInner", .modelName = "OlmoEModel", .cacheCount = blocks::CacheCount::atLeast},
      "OlmoETransformerBlock", {c.vocabularySize, c.hiddenSize, c.hiddenLayers, c.rmsNormEps},
      [&](int64_t) { return attention(c); }, [&](int64_t) { return experts(c); });
}

}  // namespace

// ---------------------------------------------------------------- model

OlmoEModel::OlmoEModel(const OlmoEConfiguration& args)
    // Braces: the configuration is validated before anything is built from it.
    : DecoderModel{stack(blocks::validated(args)),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args),
      vocabularySize(static_cast<int>(args.vocabularySize)) {}

WeightMap OlmoEModel::sanitize(WeightMap weights) const {
  if (!weights.count("model.layers.0.mlp.experts.0.up_proj.weight")) return weights;
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    const std::string prefix = "model.layers." + std::to_string(l) + ".mlp.";
    for (const char* projection : {"up_proj", "down_proj", "gate_proj"}) {
      for (const char* suffix : {"weight", "scales", "biases"}) {
        const std::string tail = std::string(".") + projection + "." + suffix;
        if (!weights.count(prefix + "experts.0" + tail)) continue;
        std::vector<mx::array> experts;
        for (int64_t e = 0; e < configuration.numExperts; ++e) {
          const std::string key = prefix + "experts." + std::to_string(e) + tail;
          auto it = weights.find(key);
          if (it == weights.end()) throw std::invalid_argument("OlmoE checkpoint is missing the expert tensor " + key);
          experts.push_back(it->second);
          weights.erase(it);
        }
        weights.insert_or_assign(prefix + "switch_mlp" + tail, mx::stack(experts, 0));
      }
    }
  }
  return weights;
}

}  // namespace lm
