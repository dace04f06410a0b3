/*
 * Builds a mixture-of-experts decoder from a JSON configuration and reshapes its checkpoint to
 * fit. The configuration is decoded, then validated by the model constructor, and only then do the
 * helper functions turn it into attention and expert blocks for a shared pre-norm stack. Because
 * all experts of a layer run as one block with stacked weights, sanitize has to merge per-expert
 * tensors before they can be loaded. The expert count therefore has to agree between the
 * configuration and the checkpoint.
 */
#include "lm/models/families/olmoe.h"

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/pre_norm_stack.h"
#include "lm/models/blocks/rope.h"
#include "mx/ops.h"

namespace lm {

// decodeKeys fills the inherited fields, and the expert keys are added on top. Both expert counts
// are required; their ranges are left to validateForConstruction.
OlmoEConfiguration OlmoEConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  OlmoEConfiguration c;
  c.decodeKeys(r);
  c.numExperts = r.decode<int64_t>("num_experts");
  c.numExpertsPerToken = r.decode<int64_t>("num_experts_per_tok");
  c.normTopkProb = r.decode<bool>("norm_topk_prob", false);
  return c;
}

OlmoEConfiguration OlmoEConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

// The inherited keys and the expert keys go into one flat object, the same layout that decode
// reads.
ConfigJSON OlmoEConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  encodeKeys(j);
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerToken;
  j["norm_topk_prob"] = normTopkProb;
  return j;
}

void OlmoEConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks limits("OlmoE");
  checkShape(limits);
  // Experts are stacked into one tensor per projection; keep their count to real sizes.
  limits.positive("num_experts", numExperts);
  // This cap comes before the size products below, so they multiply by at most 65536.
  if (numExperts > 65536) limits.fail("num_experts must be at most 65536, got " + std::to_string(numExperts));
  // The router cannot pick more experts than exist: with 64 experts, 8 per token passes and 65
  // fails.
  if (numExpertsPerToken < 1 || numExpertsPerToken > numExperts)
    limits.fail("num_experts_per_tok must be between 1 and num_experts (" + std::to_string(numExperts) + "), got " +
                std::to_string(numExpertsPerToken));
  // A stacked projection has an extra axis for the experts, so its sizes grow with their number: a
  // width of 1024 with 64 experts counts as 65536 against kMaxSize.
  if (intermediateSize * numExperts > blocks::ConfigChecks::kMaxSize ||
      hiddenSize * numExperts > blocks::ConfigChecks::kMaxSize)
    limits.fail("the stacked expert projections are too large");
  // Its Llama 3 table takes twice pi rounded down.
  checkRotation(limits, blocks::kTwoPiDown);
}

// ---------------------------------------------------------------- module tree

namespace {

std::shared_ptr<blocks::Attention> attention(const OlmoEConfiguration& c) {
  auto o = blocks::headsAttention("Olmo2Attention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim(),
                                  c.attentionBias);
  o.qkNorm = blocks::AttentionOptions::Norm::whole;
  o.normEps = c.rmsNormEps;
  // Takes the same kTwoPiDown that validateForConstruction passes to checkRotation. Change both
  // together, or the rotation checked is no longer the one built.
  o.rope = c.rotation("Olmo2DynamicNTKScalingRoPE", blocks::kTwoPiDown);
  o.ropeKey.clear();
  return std::make_shared<blocks::Attention>(o);
}

// The casts to int rely on validation having run first, which the constructor ensures by calling
// stack on validated arguments.
std::shared_ptr<blocks::SwitchExperts> experts(const OlmoEConfiguration& c) {
  return std::make_shared<blocks::SwitchExperts>(blocks::SwitchExpertsOptions{
      .typeName = "OlmoeSparseMoeBlock",
      .dims = static_cast<int>(c.hiddenSize),
      .hidden = static_cast<int>(c.intermediateSize),
      .experts = static_cast<int>(c.numExperts),
      .k = static_cast<int>(c.numExpertsPerToken),
      .bias = c.mlpBias,
      .normalize = c.normTopkProb});
}

// The callbacks ignore the layer index because all layers have the same shape. Each call still
// returns a new block, so layers do not share weights.
std::shared_ptr<OlmoEModelInner> stack(const OlmoEConfiguration& c) {
  return blocks::preNormStack(
      {.typeName = "OlmoEModelInner", .modelName = "OlmoEModel", .cacheCount = blocks::CacheCount::atLeast},
      "OlmoETransformerBlock", {c.vocabularySize, c.hiddenSize, c.hiddenLayers, c.rmsNormEps},
      [&](int64_t) { return attention(c); }, [&](int64_t) { return experts(c); });
}

}  // namespace

// ---------------------------------------------------------------- model

OlmoEModel::OlmoEModel(const OlmoEConfiguration& args)
    // Braces: the configuration is validated before anything is built from it.
    : DecoderModel{stack(blocks::validated(args)),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args),
      vocabularySize(static_cast<int>(args.vocabularySize)) {}

WeightMap OlmoEModel::sanitize(WeightMap weights) const {
  // One tensor of the first expert in the first layer decides for the whole checkpoint. Without it
  // the weights count as already stacked and are returned untouched.
  if (!weights.count("model.layers.0.mlp.experts.0.up_proj.weight")) return weights;
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    const std::string prefix = "model.layers." + std::to_string(l) + ".mlp.";
    for (const char* projection : {"up_proj", "down_proj", "gate_proj"}) {
      for (const char* suffix : {"weight", "scales", "biases"}) {
        const std::string tail = std::string(".") + projection + "." + suffix;
        // Expert 0 stands for the rest: if it has no scales or biases, as in an unquantised
        // checkpoint, that suffix is skipped. If it has them, every other expert must too, or the
        // lookup below throws.
        if (!weights.count(prefix + "experts.0" + tail)) continue;
        std::vector<mx::array> experts;
        // Experts are collected in index order, so that position e on the stacked axis is expert
        // e, the index the router selects. Each source entry is erased once collected, leaving no
        // per-expert keys for these experts in the map.
        for (int64_t e = 0; e < configuration.numExperts; ++e) {
          const std::string key = prefix + "experts." + std::to_string(e) + tail;
          auto it = weights.find(key);
          if (it == weights.end()) throw std::invalid_argument("OlmoE checkpoint is missing the expert tensor " + key);
          experts.push_back(it->second);
          weights.erase(it);
        }
        // Stacking adds a new leading axis: 64 weights of shape [1024, 2048] become one of shape
        // [64, 1024, 2048].
        weights.insert_or_assign(prefix + "switch_mlp" + tail, mx::stack(experts, 0));
      }
    }
  }
  return weights;
}

}  // namespace lm
