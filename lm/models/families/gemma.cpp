/*
 * Reads the configuration, checks it and builds a decoder stack from it, with fresh attention,
 * feed-forward and norm modules for each layer. The model's constructor validates before it
 * builds, and since braced arguments are evaluated from left to right, the check also precedes the
 * conversion of the layer count to size_t. The base class receives a null head, as the output is
 * tied to the embedding table.
 */
#include "lm/models/families/gemma.h"

#include <cmath>

#include "lm/models/blocks/checks.h"

namespace lm {

// ---------------------------------------------------------------- configuration

GemmaConfiguration GemmaConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  GemmaConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.decodeSizes(r);
  c._ropeTheta = r.decodeIfPresent<float>("rope_theta");
  c._ropeTraditional = r.decodeIfPresent<bool>("rope_traditional");
  c.hiddenActivation = r.decodeIfPresent<std::string>("hidden_activation");
  return c;
}

ConfigJSON GemmaConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  encodeSizes(j);
  // Optional keys are written only when they were set, so an absent key stays absent after a round
  // trip instead of turning into its default.
  if (_ropeTheta) j["rope_theta"] = *_ropeTheta;
  if (_ropeTraditional) j["rope_traditional"] = *_ropeTraditional;
  if (hiddenActivation) j["hidden_activation"] = *hiddenActivation;
  return j;
}

void GemmaConfiguration::validateForConstruction() const {
  // The effective value is checked through the accessor, so a missing key is judged by its default
  // of 10000.
  blocks::ConfigChecks check("Gemma");
  checkShape(check);
  check.positiveNumber("rope_theta", ropeTheta());
  tanhGelu();
}

// ---------------------------------------------------------------- module tree

namespace {

std::shared_ptr<blocks::Attention> attention(const GemmaConfiguration& c) {
  auto o = c.attention("GemmaAttention");
  // The attention options come without rotary positions, so the encoding is added here, sized by
  // the head dimension that the options computed.
  o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, c.ropeTraditional(), c.ropeTheta(), 1.0f);
  return std::make_shared<blocks::Attention>(o);
}

std::shared_ptr<GemmaModelInner> stack(const GemmaConfiguration& c) {
  std::vector<std::shared_ptr<GemmaTransformerBlock>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(
        std::make_shared<GemmaTransformerBlock>("GemmaTransformerBlock", attention(c), c.mlp(), c.norm(), c.norm()));
  // Embeddings are multiplied by the square root of the width: a hidden size of 2304 gives 48.
  return std::make_shared<GemmaModelInner>(
      blocks::StackOptions{.typeName = "GemmaModelInner",
                           .modelName = "GemmaModel",
                           .embeddingScale = std::sqrt(static_cast<float>(c.hiddenSize))},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize)),
      std::move(layers), c.norm());
}

}  // namespace

// ---------------------------------------------------------------- model

GemmaModel::GemmaModel(const GemmaConfiguration& args)
    : DecoderModel{stack(blocks::validated(args)), nullptr,
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      vocabularySize(static_cast<int>(args.vocabularySize)),
      modelType(args.modelType) {}

std::shared_ptr<MessageGenerator> GemmaModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<NoSystemMessageGenerator>();
}

}  // namespace lm
