#include "lm/models/families/gemma2.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "mx/activations.h"

namespace lm {

// ---------------------------------------------------------------- configuration

Gemma2Configuration Gemma2Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Gemma2Configuration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.headDimensions = r.decode<int64_t>("head_dim");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.attnLogitSoftcapping = r.decode<float>("attn_logit_softcapping");
  c.finalLogitSoftcapping = r.decode<float>("final_logit_softcapping");
  c.queryPreAttnScalar = r.decode<float>("query_pre_attn_scalar");
  c.slidingWindow = r.decodeIfPresent<int64_t>("sliding_window");
  c.hiddenActivation = r.decodeIfPresent<std::string>("hidden_activation");
  return c;
}

ConfigJSON Gemma2Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["head_dim"] = headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  j["attn_logit_softcapping"] = attnLogitSoftcapping;
  j["final_logit_softcapping"] = finalLogitSoftcapping;
  j["query_pre_attn_scalar"] = queryPreAttnScalar;
  if (slidingWindow) j["sliding_window"] = *slidingWindow;
  if (hiddenActivation) j["hidden_activation"] = *hiddenActivation;
  return j;
}

void Gemma2Configuration::validateForConstruction() const {
  blocks::ConfigChecks check("Gemma2");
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
  check.positiveNumber("rope_theta", ropeTheta);
  // A cap of zero divides every score by zero; a non-positive scalar has no real root.
  check.positiveNumber("attn_logit_softcapping", attnLogitSoftcapping);
  check.positiveNumber("final_logit_softcapping", finalLogitSoftcapping);
  check.positiveNumber("query_pre_attn_scalar", queryPreAttnScalar);
  check.positive("sliding_window", window());
  tanhGelu();
}

bool Gemma2Configuration::tanhGelu() const {
  return blocks::tanhGelu("hidden_activation", hiddenActivation.value_or("gelu_pytorch_tanh"));
}

// ---------------------------------------------------------------- module tree

namespace {

blocks::SlidingPattern pattern(const Gemma2Configuration& c) {
  return {blocks::SlidingPattern::evenLayers(c.hiddenLayers), static_cast<int>(c.window())};
}

std::shared_ptr<blocks::Attention> attention(const Gemma2Configuration& c) {
  blocks::AttentionOptions o;
  o.typeName = "Gemma2Attention";
  o.hiddenSize = static_cast<int>(c.hiddenSize);
  o.heads = static_cast<int>(c.attentionHeads);
  o.kvHeads = static_cast<int>(c.kvHeads);
  o.headDim = static_cast<int>(c.headDimensions);
  o.scale = std::pow(c.queryPreAttnScalar, -0.5f);
  o.scoreSoftCap = c.attnLogitSoftcapping;
  o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, c.ropeTraditional, c.ropeTheta, 1.0f);
  return std::make_shared<blocks::Attention>(o);
}

std::shared_ptr<blocks::GatedMLP> mlp(const Gemma2Configuration& c) {
  return std::make_shared<blocks::GatedMLP>(blocks::MLPOptions{
      .typeName = "GemmaMLP",
      .dims = static_cast<int>(c.hiddenSize),
      .hidden = static_cast<int>(c.intermediateSize),
      .activation = c.tanhGelu() ? blocks::Activation::geluTanh : blocks::Activation::gelu});
}

std::shared_ptr<Gemma::RMSNorm> norm(const Gemma2Configuration& c) {
  return std::make_shared<Gemma::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps);
}

std::shared_ptr<Gemma2ModelInner> stack(const Gemma2Configuration& c) {
  std::vector<std::shared_ptr<Gemma2TransformerBlock>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Gemma2TransformerBlock>("Gemma2TransformerBlock", attention(c), mlp(c), norm(c),
                                                              norm(c), norm(c), norm(c),
                                                              blocks::SandwichOptions{.postAttentionNormLast = true}));
  // The attention computes its scores itself: explicit mask arrays.
  return std::make_shared<Gemma2ModelInner>(
      blocks::StackOptions{.typeName = "Gemma2ModelInner",
                           .modelName = "Gemma2Model",
                           .embeddingScale = std::sqrt(static_cast<float>(c.hiddenSize)),
                           .pattern = pattern(c),
                           .arrayMasks = true},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize)),
      std::move(layers), norm(c));
}

}  // namespace

// ---------------------------------------------------------------- model

Gemma2Model::Gemma2Model(const Gemma2Configuration& args)
    : DecoderModel{stack(blocks::validated(args)), nullptr,
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      logitSoftCap(args.finalLogitSoftcapping) {}

mx::array Gemma2Model::operator()(const mx::array& inputs, KVCacheList* cache) {
  return mx::nn::softcap(DecoderModel::operator()(inputs, cache), logitSoftCap);
}

KVCacheList Gemma2Model::newCache(const GenerateParameters* parameters) const {
  return blocks::slidingLayerCaches(pattern(configuration), defaultNewCache(model->layers.size(), parameters));
}

std::shared_ptr<MessageGenerator> Gemma2Model::messageGenerator(const Tokenizer&) const {
  return std::make_shared<NoSystemMessageGenerator>();
}

}  // namespace lm
