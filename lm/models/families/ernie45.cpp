/*
 * Builds the Ernie45 decoder from a JSON configuration and can write that configuration back out.
 * The model constructor validates the settings, derives attention, rotary and feed-forward options
 * from them, and hands these to a shared stack builder, so no forward pass is written here.
 * Validation has to come first, because the later casts to int and size_t rely on checked sizes.
 */
#include "lm/models/families/ernie45.h"

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/pre_norm_stack.h"

namespace lm {

Ernie45Configuration Ernie45Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Ernie45Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.numAttentionHeads = r.decode<int64_t>("num_attention_heads");
  c.numKeyValueHeads = r.decode<int64_t>("num_key_value_heads");
  c.headDim = r.decode<int64_t>("head_dim");
  c.numHiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.useBias = r.decode<bool>("use_bias");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings");
  return c;
}

ConfigJSON Ernie45Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["head_dim"] = headDim;
  j["num_hidden_layers"] = numHiddenLayers;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["rope_theta"] = ropeTheta;
  j["use_bias"] = useBias;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

// Sizes are checked while still int64_t, before decoderStack narrows them to int. The head size is
// a setting of its own, so heads times head size need not equal hidden_size; that is why the
// product gets a separate check.
void Ernie45Configuration::validateForConstruction() const {
  blocks::ConfigChecks check("Ernie45");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", numHiddenLayers);
  check.heads(numAttentionHeads, numKeyValueHeads);
  check.positive("head_dim", headDim);
  check.headSize(headDim);
  check.product("the number of heads times the head size", {numAttentionHeads, headDim});
  check.positiveNumber("rope_theta", ropeTheta);
}

namespace {

std::shared_ptr<Ernie45ModelInner> decoderStack(const Ernie45Configuration& c) {
  const auto attention = blocks::headsAttention("Ernie45Attention", c.hiddenSize, c.numAttentionHeads,
                                                c.numKeyValueHeads, c.headDim, c.useBias);
  const blocks::MLPOptions mlp{.typeName = "Ernie45MLP",
                               .dims = static_cast<int>(c.hiddenSize),
                               .hidden = static_cast<int>(c.intermediateSize),
                               .bias = c.useBias};
  // The rope callback ignores the layer index, so each call yields an identically configured RoPE.
  // It captures by reference, attention being a local, so it may only be called while this
  // function is running.
  return blocks::attentionMLPStack(
      {.typeName = "Ernie45ModelInner", .modelName = "Ernie45Model", .cacheCount = blocks::CacheCount::atLeast},
      "Ernie45DecoderLayer", {c.vocabularySize, c.hiddenSize, c.numHiddenLayers, c.rmsNormEps}, attention,
      [&](int64_t) { return std::make_shared<mx::nn::RoPE>(attention.headDim, true, c.ropeTheta, 1.0f); }, mlp);
}

}  // namespace

// Braced arguments are evaluated left to right, so validation runs before the layer count becomes
// a vector length; a negative count cast to size_t would be enormous. The vector repeats the
// key/value head count per layer: 18 layers with 3 such heads give eighteen 3s.
Ernie45Model::Ernie45Model(const Ernie45Configuration& args)
    : DecoderModel{
          decoderStack(blocks::validated(args)),
          blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
          std::vector<int>(static_cast<size_t>(args.numHiddenLayers), static_cast<int>(args.numKeyValueHeads))} {}

}  // namespace lm
