#include "lm/models/families/olmoe.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/experts.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/masks.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

namespace {
// Twice the float pi rounded down, as the llama3 table of this family uses it.
constexpr float kTwoPi = 6.2831850f;
}  // namespace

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
    olmo2Rotation(static_cast<int>(headDim()), maxPositionEmbeddings, ropeTraditional, ropeTheta, ropeScaling, kTwoPi);
  } catch (const std::invalid_argument& e) {
    limits.fail(e.what());
  }
}

OlmoeSparseMoeBlock::OlmoeSparseMoeBlock(const OlmoEConfiguration& args)
    : numExperts(static_cast<int>(args.numExperts)),
      topK(static_cast<int>(args.numExpertsPerToken)),
      normTopkProb(args.normTopkProb),
      gate(std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), numExperts, false)),
      switchMLP(std::make_shared<SwitchGLU>(static_cast<int>(args.hiddenSize), static_cast<int>(args.intermediateSize),
                                            numExperts, nullptr, args.mlpBias)) {
  register_module("gate", gate);
  register_module("switch_mlp", switchMLP);
}

mx::array OlmoeSparseMoeBlock::operator()(const mx::array& x) const {
  auto [indices, weights] = blocks::routing::softmaxTopK((*gate)(x), topK, normTopkProb);
  return blocks::weightedSum((*switchMLP)(x, indices), weights);
}

OlmoETransformerBlock::OlmoETransformerBlock(const OlmoEConfiguration& args)
    : mlp(std::make_shared<OlmoeSparseMoeBlock>(args)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  const int d = static_cast<int>(args.headDim());
  attention = std::make_shared<Olmo2Attention>(
      static_cast<int>(args.hiddenSize), static_cast<int>(args.attentionHeads), static_cast<int>(args.kvHeads), d,
      args.rmsNormEps, args.attentionBias,
      olmo2Rotation(d, args.maxPositionEmbeddings, args.ropeTraditional, args.ropeTheta, args.ropeScaling, kTwoPi));
  register_module("self_attn", attention);
  register_module("mlp", mlp);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

mx::array OlmoETransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*attention)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*mlp)((*postAttentionLayerNorm)(h)));
}

OlmoEModelInner::OlmoEModelInner(const OlmoEConfiguration& args)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(args.vocabularySize),
                                                      static_cast<int>(args.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  for (int64_t i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<OlmoETransformerBlock>(args));
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("norm", norm);
}

mx::array OlmoEModelInner::operator()(const mx::array& inputs, KVCacheList* cache) const {
  if (cache && !cache->empty() && cache->size() < layers.size())
    throw std::invalid_argument("OlmoEModel: expected " + std::to_string(layers.size()) + " caches, got " +
                                std::to_string(cache->size()));
  auto h = (*embedTokens)(inputs);
  const auto mask = createAttentionMask(h, blocks::cacheAt(cache, 0));
  for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, blocks::cacheAt(cache, i));
  return (*norm)(h);
}

namespace {
const OlmoEConfiguration& validated(const OlmoEConfiguration& args) {
  args.validateForConstruction();
  return args;
}
}  // namespace

OlmoEModel::OlmoEModel(const OlmoEConfiguration& args)
    : configuration(validated(args)),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      model(std::make_shared<OlmoEModelInner>(args)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  if (!args.tieWordEmbeddings)
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize), vocabularySize, false);
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array OlmoEModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto h = (*model)(inputs, cache);
  return lmHead ? (*lmHead)(h) : model->embedTokens->as_linear(h);
}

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

std::vector<std::shared_ptr<mx::nn::Module>> OlmoEModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
