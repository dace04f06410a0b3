/*
 * Parses and checks the configuration, builds a stack whose layers carry four norms each, and caps
 * the logits that the base class returns. One sliding pattern, derived from the configuration,
 * feeds both the stack and the cache list, which must agree on which layers look at a limited
 * window. The model keeps a copy of the configuration because that pattern is derived again
 * whenever caches are made.
 */
#include "lm/models/families/gemma2.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "mx/activations.h"

namespace lm {

// ---------------------------------------------------------------- configuration

Gemma2Configuration Gemma2Configuration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Gemma2Configuration c;
  c.decodeSizes(r);
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  // These three have no default, so a configuration lacking one of them fails to decode. The
  // sliding window may be missing and is then read through window().
  c.attnLogitSoftcapping = r.decode<float>("attn_logit_softcapping");
  c.finalLogitSoftcapping = r.decode<float>("final_logit_softcapping");
  c.queryPreAttnScalar = r.decode<float>("query_pre_attn_scalar");
  c.slidingWindow = r.decodeIfPresent<int64_t>("sliding_window");
  c.hiddenActivation = r.decodeIfPresent<std::string>("hidden_activation");
  return c;
}

ConfigJSON Gemma2Configuration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  encodeSizes(j);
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
  checkShape(check);
  check.positiveNumber("rope_theta", ropeTheta);
  // A cap of zero divides every score by zero; a non-positive scalar has no real root.
  check.positiveNumber("attn_logit_softcapping", attnLogitSoftcapping);
  check.positiveNumber("final_logit_softcapping", finalLogitSoftcapping);
  check.positiveNumber("query_pre_attn_scalar", queryPreAttnScalar);
  // Checks the value in effect, so an absent key is tested as 4096 and encode() still leaves it
  // out.
  check.positive("sliding_window", window());
  tanhGelu();
}

// ---------------------------------------------------------------- module tree

namespace {

// Used for both the stack and the caches. With five layers, layers 0, 2 and 4 slide and layers 1
// and 3 see the whole context.
blocks::SlidingPattern pattern(const Gemma2Configuration& c) {
  return {blocks::SlidingPattern::evenLayers(c.hiddenLayers), static_cast<int>(c.window())};
}

std::shared_ptr<blocks::Attention> attention(const Gemma2Configuration& c) {
  auto o = c.attention("Gemma2Attention");
  // Replaces the scale in the options: a query_pre_attn_scalar of 256 gives 256^-0.5 = 0.0625,
  // whatever the head dimension is.
  o.scale = std::pow(c.queryPreAttnScalar, -0.5f);
  o.scoreSoftCap = c.attnLogitSoftcapping;
  o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, c.ropeTraditional, c.ropeTheta, 1.0f);
  return std::make_shared<blocks::Attention>(o);
}

std::shared_ptr<Gemma2ModelInner> stack(const Gemma2Configuration& c) {
  // Each norm() call makes a separate module, so the four norms of a layer do not share weights.
  std::vector<std::shared_ptr<Gemma2TransformerBlock>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Gemma2TransformerBlock>("Gemma2TransformerBlock", attention(c), c.mlp(), c.norm(),
                                                              c.norm(), c.norm(), c.norm(),
                                                              blocks::SandwichOptions{.postAttentionNormLast = true}));
  // The attention computes its scores itself: explicit mask arrays.
  return std::make_shared<Gemma2ModelInner>(
      blocks::StackOptions{.typeName = "Gemma2ModelInner",
                           .modelName = "Gemma2Model",
                           .embeddingScale = std::sqrt(static_cast<float>(c.hiddenSize)),
                           .pattern = pattern(c),
                           .arrayMasks = true},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize)),
      std::move(layers), c.norm());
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
  // The qualified call is needed, as an unqualified one would come back to this override. The cap
  // is applied after the cache has been used, so it affects the scores and not the stored keys and
  // values.
  return mx::nn::softcap(DecoderModel::operator()(inputs, cache), logitSoftCap);
}

KVCacheList Gemma2Model::newCache(const GenerateParameters* parameters) const {
  // The generation parameters shape the default caches; the sliding layers then get theirs from
  // the pattern. The list has one entry per built layer, in layer order.
  return blocks::slidingLayerCaches(pattern(configuration), defaultNewCache(model->layers.size(), parameters));
}

std::shared_ptr<MessageGenerator> Gemma2Model::messageGenerator(const Tokenizer&) const {
  return std::make_shared<NoSystemMessageGenerator>();
}

}  // namespace lm
