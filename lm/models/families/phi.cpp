/*
 * Builds a Phi language model from a JSON configuration and can write that configuration back to
 * JSON. PhiModel sends its configuration through validation first; stack then creates the
 * embedding, the decoder layers and the final norm, and a biased linear head is placed beside
 * them. Sizes are held as 64-bit integers and narrowed to int while the modules are built, so the
 * checks have to come before that. The rotary width ties the two stages together, since the
 * validator tests the same value that the attention builder later uses.
 */
#include "lm/models/families/phi.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"

namespace lm {

// Gives the number of dimensions in each head that get rotated. A factor of 0.5 with a head size
// of 64 gives 32; a factor of 0.4 gives 25.6, cut to 25, which the validator then rejects as odd.
int64_t PhiConfiguration::rotaryWidth() const {
  const float w = partialRotaryFactor * static_cast<float>(headDim());
  // Converting NaN or a float outside the int64_t range to an integer is undefined behaviour, so
  // such products return -1 instead, which validateForConstruction rejects as below 2.
  if (!std::isfinite(w) || std::fabs(w) > 1e9f) return -1;
  return static_cast<int64_t>(w);
}

PhiConfiguration PhiConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  PhiConfiguration c;
  c.maxPositionalEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  // The fallback reads attentionHeads, so this line must stay after the one that sets it. Without
  // the key, there are as many key/value heads as query heads.
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.attentionHeads);
  c.partialRotaryFactor = r.decode<float>("partial_rotary_factor");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.layerNormEps = r.decode<float>("layer_norm_eps");
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  return c;
}

PhiConfiguration PhiConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON PhiConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["max_position_embeddings"] = maxPositionalEmbeddings;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_key_value_heads"] = kvHeads;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["intermediate_size"] = intermediateSize;
  j["layer_norm_eps"] = layerNormEps;
  j["rope_theta"] = ropeTheta;
  return j;
}

void PhiConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("Phi");
  // This check has to precede the modulo below, which would divide by zero if there were no heads.
  check.positive("num_attention_heads", attentionHeads);
  if (hiddenSize % attentionHeads != 0) throw InvalidConfigurationError("hidden_size must be divisible by num_heads");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  const int64_t width = rotaryWidth();
  // Rotation works on pairs of dimensions, hence the even width. With hidden_size 2560 and 32
  // heads the head size is 80: a factor of 0.4 gives 32 and passes, while 1.5 gives 120 and fails.
  if (width < 2 || width > headDim() || width % 2 != 0)
    check.fail("partial_rotary_factor must give an even rotary width between 2 and the head size (" +
               std::to_string(headDim()) + "), got " + std::to_string(width));
  check.positiveNumber("rope_theta", ropeTheta);
}

// ---------------------------------------------------------------- module tree

namespace {

// Queries enter the attention in float32; the scores are scaled by sqrt(1 / head size).
std::shared_ptr<blocks::Attention> attention(const PhiConfiguration& c) {
  auto o = blocks::headsAttention("PhiAttention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim(), true);
  // A head size of 64 gives 0.125. The float operands matter, because an integer division would
  // yield 0 for a head size above 1.
  o.scale = std::sqrt(1.0f / static_cast<float>(o.headDim));
  o.oKey = "dense";
  // RoPE rotates the first rotaryWidth() dimensions of a head and leaves the remaining ones
  // unchanged.
  o.rope = std::make_shared<mx::nn::RoPE>(static_cast<int>(c.rotaryWidth()), false, c.ropeTheta, 1.0f);
  o.float32Queries = true;
  return std::make_shared<blocks::Attention>(o);
}

std::shared_ptr<PhiModelInner> stack(const PhiConfiguration& c) {
  const int H = static_cast<int>(c.hiddenSize);
  // A lambda rather than one shared object, so that each layer and the final norm own separate
  // parameters.
  auto norm = [&] { return std::make_shared<mx::nn::LayerNorm>(H, c.layerNormEps); };
  std::vector<std::shared_ptr<PhiDecoderLayer>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(
        std::make_shared<PhiDecoderLayer>("PhiDecoderLayer", attention(c), norm(), std::make_shared<PhiMLP>(c)));
  return std::make_shared<PhiModelInner>(
      blocks::StackOptions{.typeName = "PhiModelInner", .modelName = "PhiModel", .normKey = "final_layernorm"},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), H), std::move(layers), norm());
}

}  // namespace

PhiMLP::PhiMLP(const PhiConfiguration& args)
    : PlainMLP({.typeName = "PhiMLP",
                .dims = static_cast<int>(args.hiddenSize),
                .hidden = static_cast<int>(args.intermediateSize),
                .bias = true,
                .activation = blocks::Activation::geluTanh,
                .upKey = "fc1",
                .downKey = "fc2"}) {}

// ---------------------------------------------------------------- model

PhiModel::PhiModel(const PhiConfiguration& args)
    // Braces: the configuration is validated before anything is built from it.
    : DecoderModel{stack(blocks::validated(args)),
                   std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize),
                                                    static_cast<int>(args.vocabularySize), true),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args),
      vocabularySize(static_cast<int>(args.vocabularySize)) {}

}  // namespace lm
