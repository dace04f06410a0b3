/*
 * Turns a JSON configuration into a Qwen3 decoder network and adapts checkpoint weights to it.
 * Decoding fills the configuration struct; the model constructor validates that struct and then
 * derives the decoder stack, the optional output head and the per-layer key/value head counts from
 * it. Sizes stay 64-bit in the configuration and are cast to int while modules are built, so
 * validation has to come first. The model keeps its own copy of the configuration, which decides
 * later whether head tensors are kept.
 */
#include "lm/models/families/qwen3.h"

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/pre_norm_stack.h"
#include "lm/models/blocks/rope.h"

namespace lm {

// ---------------------------------------------------------------- configuration

Qwen3Configuration Qwen3Configuration::decode(const ConfigJSON& json) {
  // Reads without a second argument are required keys. A configuration lacking
  // max_position_embeddings decodes to 32768, but one lacking head_dim is refused, because it is
  // not derived from hidden_size here.
  JSONReader r(json);
  Qwen3Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.ropeTheta = r.decode<float>("rope_theta", 1000000.0f);
  c.headDim = r.decode<int64_t>("head_dim");
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", 32768);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  return c;
}

Qwen3Configuration Qwen3Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON Qwen3Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["head_dim"] = headDim;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  // Written only when true: decode reads a missing key as false, so the round trip keeps the
  // value.
  if (attentionBias) j["attention_bias"] = true;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  return j;
}

void Qwen3Configuration::validateForConstruction() const {
  blocks::ConfigChecks check("Qwen3");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  // Query heads are shared out evenly over key/value heads, e.g. 32 over 8 in groups of 4. The
  // positive checks above keep the divisor from being 0.
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.givenOrDerivedHeadSize(headDim, true);
  check.product("num_attention_heads * head_dim", {attentionHeads, headDim});
  check.positiveNumber("rope_theta", ropeTheta);
  // The result is dropped: this is the same conversion attentionOptions makes, so a rope_scaling
  // it rejects fails before any module exists.
  blocks::linearRopeScale(ropeScaling);
}

// ---------------------------------------------------------------- modules

namespace {

blocks::AttentionOptions attentionOptions(const Qwen3Configuration& c) {
  auto o = blocks::headsAttention("Qwen3Attention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim,
                                  c.attentionBias);
  o.qkNorm = blocks::AttentionOptions::Norm::perHead;
  o.normEps = c.rmsNormEps;
  // The rotation covers one head's width, not hiddenSize; false selects the non-traditional RoPE
  // layout.
  o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, false, c.ropeTheta, blocks::linearRopeScale(c.ropeScaling));
  return o;
}

// Each factory call makes new modules, so layers share no parameters. The lambdas capture locals
// by reference and must not outlive this function.
std::shared_ptr<Qwen3ModelInner> decoderStack(const Qwen3Configuration& c) {
  const blocks::MLPOptions mlp{
      .typeName = "Qwen3MLP", .dims = static_cast<int>(c.hiddenSize), .hidden = static_cast<int>(c.intermediateSize)};
  return blocks::preNormStack(
      {.typeName = "Qwen3ModelInner", .modelName = "Qwen3Model"}, "Qwen3TransformerBlock",
      {c.vocabularySize, c.hiddenSize, c.hiddenLayers, c.rmsNormEps},
      [&](int64_t) { return std::make_shared<Qwen3Attention>(c); },
      [&](int64_t) { return std::make_shared<blocks::GatedMLP>(mlp); });
}

}  // namespace

Qwen3Attention::Qwen3Attention(const Qwen3Configuration& args) : blocks::Attention(attentionOptions(args)) {}

// Braced initialisers run left to right, so validated(args) comes before the head and the size_t
// cast of the layer count. The vector has one entry per layer: 28 layers with 8 key/value heads
// give 28 eights.
Qwen3Model::Qwen3Model(const Qwen3Configuration& args)
    : DecoderModel{decoderStack(blocks::validated(args)),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args) {}

WeightMap Qwen3Model::sanitize(WeightMap weights) const {
  // The quantized companions of a dropped head would be left without a parameter.
  if (configuration.tieWordEmbeddings)
    blocks::eraseKeys(weights, {"lm_head.weight", "lm_head.scales", "lm_head.biases"});
  return weights;
}

}  // namespace lm
