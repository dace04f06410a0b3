/*
 * Moves eight network sizes between a JSON configuration and plain fields, checks that they fit
 * together, and sizes an attention block, an MLP and a norm from them. decodeSizes fills the
 * fields that all the other size methods read, so it comes first. checkShape belongs before the
 * builders, which narrow the 64-bit sizes to int with no check of their own. hiddenActivation is
 * neither read nor written here: the owner of the struct sets it before tanhGelu or mlp is called.
 */
#include "lm/models/blocks/gemma_keys.h"

namespace lm::blocks {

bool GemmaSizeKeys::tanhGelu() const {
  // The blocks:: qualifier is needed: inside this member the bare name finds the member itself and
  // hides the free function.
  return blocks::tanhGelu("hidden_activation", hiddenActivation.value_or("gelu_pytorch_tanh"));
}

void GemmaSizeKeys::decodeSizes(const JSONReader& r) {
  hiddenSize = r.decode<int64_t>("hidden_size");
  hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  intermediateSize = r.decode<int64_t>("intermediate_size");
  attentionHeads = r.decode<int64_t>("num_attention_heads");
  headDimensions = r.decode<int64_t>("head_dim");
  rmsNormEps = r.decode<float>("rms_norm_eps");
  vocabularySize = r.decode<int64_t>("vocab_size");
  kvHeads = r.decode<int64_t>("num_key_value_heads");
}

void GemmaSizeKeys::encodeSizes(ConfigJSON& j) const {
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["head_dim"] = headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
}

void GemmaSizeKeys::checkShape(const ConfigChecks& check) const {
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  // Follows the positive checks so that a zero kvHeads is reported before it could act as a
  // divisor. 8 heads over 4 key/value heads group evenly, 8 over 3 do not.
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.positive("head_dim", headDimensions);
  check.headSize(headDimensions, "head_dim");
  // head_dim is a key of its own, and nothing here ties the product to hidden_size: 8 heads of 256
  // give 2048 whatever hidden_size says.
  check.product("num_attention_heads * head_dim", {attentionHeads, headDimensions});
}

AttentionOptions GemmaSizeKeys::attention(const std::string& typeName) const {
  AttentionOptions o;
  o.typeName = typeName;
  o.hiddenSize = static_cast<int>(hiddenSize);
  o.heads = static_cast<int>(attentionHeads);
  o.kvHeads = static_cast<int>(kvHeads);
  o.headDim = static_cast<int>(headDimensions);
  return o;
}

std::shared_ptr<GatedMLP> GemmaSizeKeys::mlp() const {
  return std::make_shared<GatedMLP>(MLPOptions{.typeName = "GemmaMLP",
                                               .dims = static_cast<int>(hiddenSize),
                                               .hidden = static_cast<int>(intermediateSize),
                                               .activation = tanhGelu() ? Activation::geluTanh : Activation::gelu});
}

std::shared_ptr<Gemma::RMSNorm> GemmaSizeKeys::norm() const {
  return std::make_shared<Gemma::RMSNorm>(static_cast<int>(hiddenSize), rmsNormEps);
}

}  // namespace lm::blocks
