#include "lm/models/families/gemma.h"

#include <cmath>

#include "lm/models/blocks/checks.h"

namespace lm {

// ---------------------------------------------------------------- configuration

GemmaConfiguration GemmaConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  GemmaConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.headDimensions = r.decode<int64_t>("head_dim");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c._ropeTheta = r.decodeIfPresent<float>("rope_theta");
  c._ropeTraditional = r.decodeIfPresent<bool>("rope_traditional");
  c.hiddenActivation = r.decodeIfPresent<std::string>("hidden_activation");
  return c;
}

ConfigJSON GemmaConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["head_dim"] = headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  if (_ropeTheta) j["rope_theta"] = *_ropeTheta;
  if (_ropeTraditional) j["rope_traditional"] = *_ropeTraditional;
  if (hiddenActivation) j["hidden_activation"] = *hiddenActivation;
  return j;
}

void GemmaConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("Gemma");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.positive("head_dim", headDimensions);
  check.headSize(headDimensions, "head_dim");
  check.product("num_attention_heads * head_dim", {attentionHeads, headDimensions});
  check.positiveNumber("rope_theta", ropeTheta());
  tanhGelu();
}

bool GemmaConfiguration::tanhGelu() const {
  return blocks::tanhGelu("hidden_activation", hiddenActivation.value_or("gelu_pytorch_tanh"));
}

// ---------------------------------------------------------------- module tree

namespace {

std::shared_ptr<blocks::Attention> attention(const GemmaConfiguration& c) {
  blocks::AttentionOptions o;
  o.typeName = "GemmaAttention";
  o.hiddenSize = static_cast<int>(c.hiddenSize);
  o.heads = static_cast<int>(c.attentionHeads);
  o.kvHeads = static_cast<int>(c.kvHeads);
  o.headDim = static_cast<int>(c.headDimensions);
  o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, c.ropeTraditional(), c.ropeTheta(), 1.0f);
  return std::make_shared<blocks::Attention>(o);
}

std::shared_ptr<blocks::GatedMLP> mlp(const GemmaConfiguration& c) {
  return std::make_shared<blocks::GatedMLP>(blocks::MLPOptions{
      .typeName = "GemmaMLP",
      .dims = static_cast<int>(c.hiddenSize),
      .hidden = static_cast<int>(c.intermediateSize),
      .activation = c.tanhGelu() ? blocks::Activation::geluTanh : blocks::Activation::gelu});
}

std::shared_ptr<Gemma::RMSNorm> norm(const GemmaConfiguration& c) {
  return std::make_shared<Gemma::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps);
}

std::shared_ptr<GemmaModelInner> stack(const GemmaConfiguration& c) {
  std::vector<std::shared_ptr<GemmaTransformerBlock>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(
        std::make_shared<GemmaTransformerBlock>("GemmaTransformerBlock", attention(c), mlp(c), norm(c), norm(c)));
  return std::make_shared<GemmaModelInner>(
      blocks::StackOptions{.typeName = "GemmaModelInner",
                           .modelName = "GemmaModel",
                           .embeddingScale = std::sqrt(static_cast<float>(c.hiddenSize))},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize)),
      std::move(layers), norm(c));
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
