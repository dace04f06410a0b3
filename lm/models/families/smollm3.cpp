#include "lm/models/families/smollm3.h"

#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/pre_norm_stack.h"

namespace lm {

// ---------------------------------------------------------------- configuration

std::vector<int64_t> SmolLM3Configuration::deriveNoRopeLayers(int64_t layers, int64_t interval) {
  std::vector<int64_t> out;
  if (layers <= 0) return out;
  if (interval == 0) throw std::invalid_argument("no_rope_layer_interval must not be 0");
  // Bounded: a larger count is refused before any network is built.
  const int64_t n = std::min<int64_t>(layers, 1 << 20);
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.push_back((i + 1) % interval == 0 ? 0 : 1);
  return out;
}

SmolLM3Configuration SmolLM3Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  SmolLM3Configuration c;
  c.modelType = r.decode<std::string>("model_type", "smollm3");
  c.decodeKeys(r);
  c.noRopeLayerInterval = r.decode<int64_t>("no_rope_layer_interval", 4);
  if (auto list = r.decodeIfPresent<std::vector<int64_t>>("no_rope_layers")) {
    c.noRopeLayers = std::move(*list);
  } else {
    if (c.hiddenLayers > 0 && c.noRopeLayerInterval == 0)
      r.corrupted("no_rope_layer_interval", "no_rope_layer_interval must not be 0 when no_rope_layers is absent");
    c.noRopeLayers = deriveNoRopeLayers(c.hiddenLayers, c.noRopeLayerInterval);
  }
  return c;
}

SmolLM3Configuration SmolLM3Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON SmolLM3Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  encodeKeys(j);
  j["no_rope_layer_interval"] = noRopeLayerInterval;
  j["no_rope_layers"] = noRopeLayers;
  return j;
}

void SmolLM3Configuration::validateForConstruction() const {
  blocks::ConfigChecks check("SmolLM3");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.givenOrDerivedHeadSize(headDim(), headDimensions.has_value());
  check.product("num_attention_heads * head size", {attentionHeads, headDim()});
  check.positiveNumber("rope_theta", ropeTheta);
}

// ---------------------------------------------------------------- modules

namespace {

std::shared_ptr<SmolLM3ModelInner> decoderStack(const SmolLM3Configuration& c) {
  const auto attention = blocks::headsAttention("SmolLM3Attention", c.hiddenSize, c.attentionHeads, c.kvHeads,
                                                c.headDim(), c.attentionBias);
  const blocks::MLPOptions mlp{.typeName = "Qwen3MLP",
                               .dims = static_cast<int>(c.hiddenSize),
                               .hidden = static_cast<int>(c.intermediateSize),
                               .bias = c.mlpBias};
  // One shared identity rotation for the layers flagged 0.
  auto nope = std::make_shared<blocks::NoPE>();
  return blocks::attentionMLPStack(
      {.typeName = "SmolLM3ModelInner", .modelName = "SmolLM3Model"}, "SmolLM3TransformerBlock",
      {c.vocabularySize, c.hiddenSize, c.hiddenLayers, c.rmsNormEps}, attention,
      [&](int64_t i) -> std::shared_ptr<mx::nn::RoPE> {
        if (static_cast<size_t>(i) < c.noRopeLayers.size() && c.noRopeLayers[i] == 0) return nope;
        return std::make_shared<mx::nn::RoPE>(attention.headDim, c.ropeTraditional, c.ropeTheta, 1.0f);
      },
      mlp);
}

}  // namespace

SmolLM3Model::SmolLM3Model(const SmolLM3Configuration& args)
    : DecoderModel{decoderStack(blocks::validated(args)),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args) {}

WeightMap SmolLM3Model::sanitize(WeightMap weights) const {
  blocks::eraseContaining(weights, "self_attn.rotary_emb.inv_freq");
  if (configuration.tieWordEmbeddings)
    blocks::eraseKeys(weights, {"lm_head.weight", "lm_head.scales", "lm_head.biases"});
  return weights;
}

}  // namespace lm
