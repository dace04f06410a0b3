/*
 * Assembles a Qwen2 decoder from its JSON configuration and tidies checkpoint weights to fit it.
 * The constructor validates the configuration, decoderStack describes attention and MLP as option
 * structs, and a shared block builder turns them into layers, asking a callback for the rotary
 * embedding. Whether embeddings are tied affects two places that must agree: the head chosen at
 * construction and the head tensors removed in sanitize.
 */
#include "lm/models/families/qwen2.h"

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/pre_norm_stack.h"
#include "lm/models/blocks/rope.h"

namespace lm {

Qwen2Configuration Qwen2Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Qwen2Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.ropeTheta = r.decode<float>("rope_theta", 1000000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  // Kept as a loose map of strings and numbers; blocks::linearRopeScale interprets it later,
  // during validation and again when the rotary embeddings are built.
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  return c;
}

Qwen2Configuration Qwen2Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON Qwen2Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void Qwen2Configuration::validateForConstruction() const {
  blocks::ConfigChecks check("Qwen2");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.givenOrDerivedHeadSize(headDim(), false);
  check.positiveNumber("rope_theta", ropeTheta);
  // The result is dropped on purpose: the call matters only for an error it may raise, which then
  // surfaces before any layer is built.
  blocks::linearRopeScale(ropeScaling);
}

namespace {

std::shared_ptr<Qwen2ModelInner> decoderStack(const Qwen2Configuration& c) {
  // headDim is hidden_size divided by the head count, so 896 with 14 heads gives 64. The narrowing
  // casts depend on validation having run, as the constructor ensures.
  const blocks::AttentionOptions attention{.typeName = "Qwen2Attention",
                                           .hiddenSize = static_cast<int>(c.hiddenSize),
                                           .heads = static_cast<int>(c.attentionHeads),
                                           .kvHeads = static_cast<int>(c.kvHeads),
                                           .headDim = static_cast<int>(c.headDim()),
                                           .bias = true};
  const blocks::MLPOptions mlp{
      .typeName = "Qwen3MLP", .dims = static_cast<int>(c.hiddenSize), .hidden = static_cast<int>(c.intermediateSize)};
  // The callback ignores its layer index, so the rotary settings are the same throughout. It
  // captures the configuration and the attention options by reference, so it must not be called
  // after decoderStack returns.
  return blocks::attentionMLPStack(
      {.typeName = "Qwen2ModelInner", .modelName = "Qwen2Model"}, "Qwen2TransformerBlock",
      {c.vocabularySize, c.hiddenSize, c.hiddenLayers, c.rmsNormEps}, attention,
      [&](int64_t) {
        return std::make_shared<mx::nn::RoPE>(attention.headDim, c.ropeTraditional, c.ropeTheta,
                                              blocks::linearRopeScale(c.ropeScaling));
      },
      mlp);
}

}  // namespace

// Braced initialisation evaluates its arguments from left to right, so validation runs before the
// head and the list of key/value heads are made. With parentheses the order would be unspecified,
// and a negative layer count could become a huge vector size. The list holds one entry per layer:
// 24 layers with 2 key/value heads give 24 twos.
Qwen2Model::Qwen2Model(const Qwen2Configuration& args)
    : DecoderModel{decoderStack(blocks::validated(args)),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args) {}

// Removes tensors that have no parameter to load into. The inverse frequencies can go because RoPE
// derives its rotation from the base and scale given at construction. With untied embeddings the
// head tensors stay, since the model then has a head of its own.
WeightMap Qwen2Model::sanitize(WeightMap weights) const {
  blocks::eraseContaining(weights, "self_attn.rotary_emb.inv_freq");
  // The quantized companions of a dropped head would be left without a parameter.
  if (configuration.tieWordEmbeddings)
    blocks::eraseKeys(weights, {"lm_head.weight", "lm_head.scales", "lm_head.biases"});
  return weights;
}

}  // namespace lm
