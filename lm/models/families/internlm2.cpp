/*
 * Turns an InternLM2 configuration into a pre-norm decoder and maps the checkpoint's own tensor
 * names onto the shared building blocks. decode rejects malformed rope scaling,
 * validateForConstruction checks the numbers, and decoderStack assembles attention, MLP and rotary
 * positions from the validated values. The model runs that stack and turns its hidden states into
 * logits through a separate head or the token embeddings.
 */
#include "lm/models/families/internlm2.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/pre_norm_stack.h"

namespace lm {

// Checks only the form of rope_scaling, namely its keys and its type; whether the factor is a
// usable number is left to validateForConstruction.
InternLM2Configuration InternLM2Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  InternLM2Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  // Has to follow the read of num_attention_heads, whose value is the default. A configuration
  // with 32 heads and no key-value count gets 32, one key-value head per query head.
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.bias = r.decode<bool>("bias", true);
  // A missing rope_scaling is valid and means unscaled positions, but a present one must be
  // complete.
  if (c.ropeScaling) {
    const auto& s = *c.ropeScaling;
    if (!s.count("factor") || !s.count("type"))
      r.corrupted("rope_scaling", "rope_scaling must contain keys [\"factor\", \"type\"]");
    // The kind is tested before the value is dereferenced, so a numeric "type" ends in the error
    // below and not in a read of an empty result.
    const auto type = s.at("type").asString();
    if (s.at("type").kind() != StringOrNumber::Kind::string || (*type != "linear" && *type != "dynamic"))
      r.corrupted("rope_scaling", "rope_scaling 'type' currently only supports 'linear' or 'dynamic'");
  }
  return c;
}

// rope_scaling is left out when unset, since decode would refuse an empty map for lacking its two
// keys.
ConfigJSON InternLM2Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["bias"] = bias;
  return j;
}

// Order matters: the head counts are checked before the checks that build on the head size, and
// the factor is checked last, once the scaling type is known.
void InternLM2Configuration::validateForConstruction() const {
  blocks::ConfigChecks check("InternLM2");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.heads(attentionHeads, kvHeads);
  check.headSize(headDim());
  check.product("the number of heads times the head size", {attentionHeads, headDim()});
  // The growth exponent dims / (dims - 2) needs more than one rotated pair.
  if (headDim() < 4) check.fail("the head size must be at least 4, got " + std::to_string(headDim()));
  check.positive("max_position_embeddings", maxPositionEmbeddings);
  check.positiveNumber("rope_theta", ropeTheta);
  // The returned scale is dropped. Making the same conversion that rotary makes later lets an
  // error it raises appear before any layer is built.
  blocks::linearRopeScale(ropeScaling);
  if (blocks::ropeType(ropeScaling) == "dynamic") {
    // Presence of "factor" was settled in decode, but not that it reads as a number. The negated
    // condition also catches NaN, which compares false with everything. rotary dereferences this
    // entry without a test and depends on this check.
    const auto f = blocks::floatEntry(*ropeScaling, "factor");
    if (!f) throw InvalidConfigurationError("ropeScaling.factor must be a float");
    if (!(std::isfinite(*f) && *f > 0))
      throw InvalidConfigurationError("ropeScaling.factor must be a positive finite number");
  }
}

namespace {

// Past max_position_embeddings only a "dynamic" rope_scaling grows the base.
std::shared_ptr<mx::nn::RoPE> rotary(const InternLM2Configuration& c, int dims) {
  // Only the "dynamic" type uses the factor to change the base. The linear type and no scaling at
  // all both take the plain rotary layer below, where the linear scale is applied to the
  // positions.
  if (blocks::ropeType(c.ropeScaling) == "dynamic")
    return std::make_shared<Internlm2DynamicNTKScalingRoPE>(dims, c.maxPositionEmbeddings, c.ropeTraditional,
                                                            c.ropeTheta, *blocks::floatEntry(*c.ropeScaling, "factor"));
  return std::make_shared<mx::nn::RoPE>(dims, c.ropeTraditional, c.ropeTheta, blocks::linearRopeScale(c.ropeScaling));
}

// Expects validated values: sizes are narrowed to int and the dynamic factor is read unchecked.
std::shared_ptr<InternLM2ModelInner> decoderStack(const InternLM2Configuration& c) {
  auto attention = blocks::headsAttention("Internlm2Attention", c.hiddenSize, c.attentionHeads, c.kvHeads,
                                          c.headDim(), c.bias);
  // Queries, keys and values come from the one fused "wqkv" projection, and this layout tells the
  // attention block how they are interleaved in it. Changing the layout or the key alone would
  // misread the checkpoint.
  attention.layout = blocks::AttentionOptions::Layout::grouped;
  attention.oKey = "wo";
  attention.qkvKey = "wqkv";
  // The numbering does not follow the data flow: w1 is the gate, w3 the up projection and w2 the
  // down projection back to the hidden size. Swapping w1 and w3 would still fit the shapes but
  // give wrong results.
  const blocks::MLPOptions mlp{.typeName = "Internlm2MLP",
                               .dims = static_cast<int>(c.hiddenSize),
                               .hidden = static_cast<int>(c.intermediateSize),
                               .gateKey = "w1",
                               .upKey = "w3",
                               .downKey = "w2"};
  // The rotary factory ignores the layer index, so each layer gets the same settings. It captures
  // locals by reference and is valid only while this function runs.
  return blocks::attentionMLPStack({.typeName = "InternLM2ModelInner",
                                    .modelName = "InternLM2Model",
                                    .embedKey = "tok_embeddings",
                                    .cacheCount = blocks::CacheCount::atLeast},
                                   "Internlm2TransformerBlock",
                                   {c.vocabularySize, c.hiddenSize, c.hiddenLayers, c.rmsNormEps}, attention,
                                   [&](int64_t) { return rotary(c, attention.headDim); }, mlp,
                                   {.attention = "attention",
                                    .mlp = "feed_forward",
                                    .inputNorm = "attention_norm",
                                    .postAttentionNorm = "ffn_norm"});
}

}  // namespace

InternLM2Model::InternLM2Model(const InternLM2Configuration& args)
    : model(decoderStack(blocks::validated(args))),
      output(blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize)),
      kvHeads_(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)) {
  // These names, with the keys chosen in decoderStack, form the weight paths, so the head is found
  // under "output" and not "lm_head".
  register_module("model", model);
  register_module("output", output);
}

// The embedding is passed along with the head because a tied model has no separate head and must
// project with the embedding matrix.
mx::array InternLM2Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  return blocks::outputLogits((*model)(inputs, cache), output, *model->embedTokens);
}

// Rotary frequencies are computed from the configuration, so stored inv_freq tensors have no
// parameter to load into and are dropped for every layer.
WeightMap InternLM2Model::sanitize(WeightMap weights) const {
  blocks::eraseContaining(weights, "attention.rope.inv_freq");
  return weights;
}

// Hands out the decoder layers themselves, not copies, so changes made through these pointers
// affect the model.
std::vector<std::shared_ptr<mx::nn::Module>> InternLM2Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
