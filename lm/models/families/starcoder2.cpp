#include "lm/models/families/starcoder2.h"

#include <algorithm>
#include <climits>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/rope.h"

namespace lm {

Starcoder2Configuration Starcoder2Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Starcoder2Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", 16384);
  c.normEpsilon = r.decode<float>("norm_epsilon", 1e-5f);
  c.normType = r.decode<std::string>("norm_type", "layer_norm");
  c.vocabularySize = r.decode<int64_t>("vocab_size", 49152);
  c.ropeTheta = r.decode<float>("rope_theta", 100000.0f);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  c.hiddenAct = r.decode<std::string>("hidden_act", c.hiddenAct);
  c.slidingWindow = r.decodeIfPresent<int64_t>("sliding_window");
  c.useBias = r.decode<bool>("use_bias", true);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  return c;
}

Starcoder2Configuration Starcoder2Configuration::decode(std::string_view bytes) {
  return decode(parseConfigJSON(bytes));
}

ConfigJSON Starcoder2Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["norm_epsilon"] = normEpsilon;
  j["norm_type"] = normType;
  j["vocab_size"] = vocabularySize;
  j["rope_theta"] = ropeTheta;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["hidden_act"] = hiddenAct;
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  j["use_bias"] = useBias;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  return j;
}

void Starcoder2Configuration::validateForConstruction() const {
  blocks::ConfigChecks check("Starcoder2");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.givenOrDerivedHeadSize(headDim(), false);
  check.positiveNumber("rope_theta", ropeTheta);
  // A window of no positions would leave every query nothing to attend to.
  if (slidingWindow) check.positive("sliding_window", *slidingWindow);
  blocks::tanhGelu("hidden_act", hiddenAct);
  makeRope();
}

std::shared_ptr<mx::nn::RoPE> Starcoder2Configuration::makeRope() const {
  try {
    return initializeRope(static_cast<int>(headDim()), ropeTheta, false, ropeScaling,
                          static_cast<int>(std::min<int64_t>(maxPositionEmbeddings, INT32_MAX)));
  } catch (const std::invalid_argument& e) {
    throw InvalidConfigurationError(std::string("Cannot build a Starcoder2 model from this configuration: ") +
                                    e.what());
  }
}

// ---------------------------------------------------------------- modules

namespace {

std::shared_ptr<blocks::Attention> attention(const Starcoder2Configuration& c) {
  auto o = blocks::headsAttention("Starcoder2Attention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                  c.useBias);
  o.rope = c.makeRope();
  return std::make_shared<blocks::Attention>(o);
}

std::shared_ptr<mx::nn::LayerNorm> norm(const Starcoder2Configuration& c) {
  return std::make_shared<mx::nn::LayerNorm>(static_cast<int>(c.hiddenSize), c.normEpsilon);
}

std::shared_ptr<Starcoder2ModelInner> stack(const Starcoder2Configuration& c) {
  std::vector<std::shared_ptr<Starcoder2TransformerBlock>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Starcoder2TransformerBlock>(
        "Starcoder2TransformerBlock", attention(c),
        std::make_shared<Starcoder2MLP>(static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize),
                                        blocks::tanhGelu("hidden_act", c.hiddenAct), c.useBias),
        norm(c), norm(c)));
  blocks::StackOptions o{.typeName = "Starcoder2ModelInner", .modelName = "Starcoder2Model"};
  if (c.slidingWindow) o.slidingWindow = static_cast<int>(*c.slidingWindow);
  return std::make_shared<Starcoder2ModelInner>(
      o, std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize)),
      std::move(layers), norm(c));
}

}  // namespace

Starcoder2MLP::Starcoder2MLP(int dimensions, int hiddenDimensions, bool tanhGelu, bool bias)
    : PlainMLP({.typeName = "Starcoder2MLP",
                .dims = dimensions,
                .hidden = hiddenDimensions,
                .bias = bias,
                .activation = tanhGelu ? blocks::Activation::geluTanh : blocks::Activation::gelu,
                .upKey = "c_fc",
                .downKey = "c_proj"}) {}

Starcoder2Model::Starcoder2Model(const Starcoder2Configuration& args)
    : DecoderModel{stack(blocks::validated(args)),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads)),
                   args.slidingWindow},
      configuration(args) {}

}  // namespace lm
