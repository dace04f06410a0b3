/*
 * Builds a Llama-shaped decoder with norms after each sublayer, mostly by filling in options for
 * shared building blocks. Key parsing, encoding and checks come from the inherited configuration
 * base, while the helpers here choose the attention variant and assemble the layers. The model's
 * constructor validates the configuration first, then hands the stack, an optional output head and
 * the per-layer key/value head counts to the generic decoder, which this code relies on for the
 * forward pass.
 */
#include "lm/models/families/olmo2.h"

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"

namespace lm {

// ---------------------------------------------------------------- configuration

Olmo2Configuration Olmo2Configuration::decode(const ConfigJSON& json) {
  Olmo2Configuration c;
  c.decodeKeys(JSONReader(json));
  return c;
}

Olmo2Configuration Olmo2Configuration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON Olmo2Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  encodeKeys(j);
  return j;
}

void Olmo2Configuration::validateForConstruction() const {
  const blocks::ConfigChecks limits("Olmo2");
  checkShape(limits);
  // Takes the same constant that attention() passes to rotation(), so the check and the
  // construction work from the same value of two pi.
  checkRotation(limits, blocks::kTwoPiNearest);
}

// ---------------------------------------------------------------- module tree

namespace {

std::shared_ptr<blocks::Attention> attention(const Olmo2Configuration& c) {
  auto o = blocks::headsAttention("Olmo2Attention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                  c.attentionBias);
  // Normalises queries and keys across the full projection and not head by head, so the norm's
  // width covers all heads together.
  o.qkNorm = blocks::AttentionOptions::Norm::whole;
  o.normEps = c.rmsNormEps;
  o.rope = c.rotation("Olmo2DynamicNTKScalingRoPE", blocks::kTwoPiNearest);
  o.ropeKey.clear();
  return std::make_shared<blocks::Attention>(o);
}

std::shared_ptr<Olmo2ModelInner> stack(const Olmo2Configuration& c) {
  const int H = static_cast<int>(c.hiddenSize);
  // A function and not one shared object: each call creates a separate norm, two per block and one
  // for the end of the stack. Reusing an instance would tie their weights together.
  auto norm = [&] { return std::make_shared<mx::nn::RMSNorm>(H, c.rmsNormEps); };
  const blocks::MLPOptions mlp{
      .typeName = "LlamaMLP", .dims = H, .hidden = static_cast<int>(c.intermediateSize), .bias = c.mlpBias};
  std::vector<std::shared_ptr<Olmo2TransformerBlock>> layers;
  // Attention and feed-forward modules are also created anew in each pass; only the option values
  // are shared between layers.
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Olmo2TransformerBlock>("Olmo2TransformerBlock", attention(c),
                                                             std::make_shared<blocks::GatedMLP>(mlp), norm(), norm()));
  return std::make_shared<Olmo2ModelInner>(
      blocks::StackOptions{.typeName = "Olmo2ModelInner", .modelName = "Olmo2Model"},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), H), std::move(layers), norm());
}

}  // namespace

// ---------------------------------------------------------------- model

Olmo2Model::Olmo2Model(const Olmo2Configuration& args_)
    // Braces: the configuration is validated before anything is built from it.
    : DecoderModel{stack(blocks::validated(args_)),
                   blocks::untiedHead(args_.tieWordEmbeddings, args_.hiddenSize, args_.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args_.hiddenLayers), static_cast<int>(args_.kvHeads))},
      args(args_),
      vocabularySize(static_cast<int>(args_.vocabularySize)) {}

WeightMap Olmo2Model::sanitize(WeightMap weights) const {
  // Rotary frequencies are derived from the configuration through rotation(), so tables stored in
  // a checkpoint are not needed as weights.
  blocks::eraseContaining(weights, "self_attn.rotary_emb.inv_freq");
  return weights;
}

}  // namespace lm
