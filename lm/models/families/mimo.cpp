/*
 * Reads a configuration, checks it and assembles a decoder from the shared attention and
 * feed-forward blocks, so what is particular to the family is the choice of options. The
 * constructor validates before building, and ropeScale serves both the check and the rotation,
 * which keeps the two in agreement. sanitize then removes checkpoint tensors that have no module
 * in this network.
 */
#include "lm/models/families/mimo.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/pre_norm_stack.h"
#include "lm/models/blocks/rope.h"

namespace lm {

// ---------------------------------------------------------------- configuration

MiMoConfiguration MiMoConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  MiMoConfiguration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  // The keys from here on may be absent; the fallbacks repeat the member initialisers, so both
  // places must change together.
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", 32768);
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  // Kept for the round trip through encode; the network is built without it.
  c.numNextnPredictLayers = r.decode<int64_t>("num_nextn_predict_layers", 2);
  return c;
}

MiMoConfiguration MiMoConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON MiMoConfiguration::encode() const {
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
  j["num_nextn_predict_layers"] = numNextnPredictLayers;
  return j;
}

// A factor of 4 gives 0.25, so position 8 is rotated as position 2.
float MiMoConfiguration::ropeScale() const {
  const auto factor = blocks::linearRopeFactor(ropeScaling);
  return factor ? 1.0f / *factor : 1.0f;
}

void MiMoConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("MiMo");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.heads(attentionHeads, kvHeads);
  const std::string headSize = "hidden_size / num_attention_heads";
  check.headSize(headDim(), headSize);
  check.product("the attention heads times " + headSize, {attentionHeads, headDim()});
  // Testing the inverse covers every bad factor: 0 gives infinity, infinity gives 0, and a
  // negative or NaN factor stays negative or NaN. A factor that is not a number already throws
  // inside ropeScale.
  const float s = ropeScale();
  if (!std::isfinite(s) || s <= 0) check.fail("rope_scaling 'factor' must be a positive finite number");
  check.positiveNumber("rope_theta", ropeTheta);
}

// ---------------------------------------------------------------- network

namespace {

// Needs validated values, since the sizes are narrowed to int unchecked. The rotation factory
// captures locals by reference, so it must be called before this function returns; it ignores its
// argument, giving the same rotation for any layer.
std::shared_ptr<MiMoModelInner> decoderStack(const MiMoConfiguration& c) {
  const blocks::AttentionOptions attention{.typeName = "MiMoAttention",
                                           .hiddenSize = static_cast<int>(c.hiddenSize),
                                           .heads = static_cast<int>(c.attentionHeads),
                                           .kvHeads = static_cast<int>(c.kvHeads),
                                           .headDim = static_cast<int>(c.headDim()),
                                           .bias = true};
  const blocks::MLPOptions mlp{
      .typeName = "LlamaMLP", .dims = static_cast<int>(c.hiddenSize), .hidden = static_cast<int>(c.intermediateSize)};
  return blocks::attentionMLPStack(
      {.typeName = "MiMoModelInner", .modelName = "MiMoModel"}, "MiMoTransformerBlock",
      {c.vocabularySize, c.hiddenSize, c.hiddenLayers, c.rmsNormEps}, attention,
      [&](int64_t) {
        return std::make_shared<mx::nn::RoPE>(attention.headDim, c.ropeTraditional, c.ropeTheta, c.ropeScale());
      },
      mlp);
}

}  // namespace

// The braces matter: they fix left-to-right evaluation, so validated() has thrown on bad values
// before the head is made and the layer count becomes a vector size. With parentheses the order
// would be unspecified.
MiMoModel::MiMoModel(const MiMoConfiguration& args)
    : DecoderModel{decoderStack(blocks::validated(args)),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args) {}

WeightMap MiMoModel::sanitize(WeightMap weights) const {
  // Erasing an absent name does nothing, so checkpoints without the duplicate head pass through
  // unchanged.
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  blocks::eraseContaining(weights, "self_attn.rotary_emb.inv_freq");
  blocks::erasePrefixed(weights, "model.mtp_layers.");
  return weights;
}

}  // namespace lm
