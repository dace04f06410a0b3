/*
 * Builds the PhiMoE decoder, whose layers route tokens through a set of experts in place of a
 * single MLP, and adapts checkpoints to it. The configuration is decoded, then validated by the
 * model constructor, and only then used by stack to create one attention and one expert block per
 * layer. Checkpoints that store each expert separately are handled by sanitize, which merges their
 * tensors under the names used by the expert blocks. It relies on the layer count and expert count
 * of the stored configuration, so these must describe the checkpoint.
 */
#include "lm/models/families/phimoe.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/experts.h"

namespace lm {

PhiMoEConfiguration PhiMoEConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  PhiMoEConfiguration c;
  // The model type is kept so that encode can write it back; neither the validator nor the module
  // builders here read it.
  c.modelType = r.decode<std::string>("model_type");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.originalMaxPositionEmbeddings = r.decode<int64_t>("original_max_position_embeddings");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.ropeScaling = r.decodeIfPresent<blocks::RopeScalingWithFactorArrays>("rope_scaling");
  c.numLocalExperts = r.decode<int64_t>("num_local_experts");
  c.numExpertsPerToken = r.decode<int64_t>("num_experts_per_tok");
  // No default is supplied here, unlike in the Phi and Phi3 decoders, which fall back to 10000.
  c.ropeTheta = r.decode<float>("rope_theta");
  return c;
}

PhiMoEConfiguration PhiMoEConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON PhiMoEConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["vocab_size"] = vocabularySize;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["original_max_position_embeddings"] = originalMaxPositionEmbeddings;
  j["rms_norm_eps"] = rmsNormEps;
  if (ropeScaling) j["rope_scaling"] = ropeScaling->encode();
  j["num_local_experts"] = numLocalExperts;
  j["num_experts_per_tok"] = numExpertsPerToken;
  j["rope_theta"] = ropeTheta;
  return j;
}

void PhiMoEConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks check("PhiMoE");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.givenOrDerivedHeadSize(headDim(), false);
  check.positiveNumber("rope_theta", ropeTheta);
  // Both position counts are checked unconditionally because each layer passes them to
  // suScaledRoPE, whether or not rope_scaling is present.
  check.positive("max_position_embeddings", maxPositionEmbeddings);
  check.positive("original_max_position_embeddings", originalMaxPositionEmbeddings);
  check.positive("num_local_experts", numLocalExperts);
  // With 16 local experts, values from 1 to 16 pass, while 0 and 17 fail. Choosing more experts
  // than exist would leave the top-k selection short of candidates.
  if (numExpertsPerToken < 1 || numExpertsPerToken > numLocalExperts)
    check.fail("num_experts_per_tok must be between 1 and num_local_experts (" + std::to_string(numLocalExperts) +
               "), got " + std::to_string(numExpertsPerToken));
  // Covers the combined hidden width of all experts in a layer: 16 experts with an intermediate
  // size of 6400 give 102400.
  check.product("num_local_experts * intermediate_size", {numLocalExperts, intermediateSize});
}

// ---------------------------------------------------------------- module tree

namespace {

std::shared_ptr<blocks::Attention> attention(const PhiMoEConfiguration& c) {
  auto o = blocks::headsAttention("PhiMoEAttention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim(), true);
  // The full head size is passed, so there is no partial rotation in this family. The final true
  // makes the embedding use the magnitude scales from the file, where Phi3 passes false and has
  // them follow from the position counts.
  o.rope = blocks::suScaledRoPE(o.headDim, c.ropeTheta, c.maxPositionEmbeddings, c.originalMaxPositionEmbeddings,
                                c.ropeScaling, true);
  return std::make_shared<blocks::Attention>(o);
}

// Routing keeps the k largest router logits and normalises over those alone. For logits 2, 1 and 0
// with k = 2, the weights are about 0.73 and 0.27, and the third expert contributes nothing.
std::shared_ptr<blocks::SwitchExperts> experts(const PhiMoEConfiguration& c) {
  return std::make_shared<blocks::SwitchExperts>(
      blocks::SwitchExpertsOptions{.typeName = "PhiMoESparseMoeBlock",
                                   .dims = static_cast<int>(c.hiddenSize),
                                   .hidden = static_cast<int>(c.intermediateSize),
                                   .experts = static_cast<int>(c.numLocalExperts),
                                   .k = static_cast<int>(c.numExpertsPerToken),
                                   .rule = blocks::SwitchExpertsOptions::Rule::topKSoftmax});
}

std::shared_ptr<PhiMoEModelInner> stack(const PhiMoEConfiguration& c) {
  const int H = static_cast<int>(c.hiddenSize);
  // The epsilon comes from the rms_norm_eps key, yet the modules are LayerNorm. Each call makes a
  // new one: two for each layer and one for the end of the stack.
  auto norm = [&] { return std::make_shared<mx::nn::LayerNorm>(H, c.rmsNormEps); };
  std::vector<std::shared_ptr<PhiMoEDecoderLayer>> layers;
  // The "block_sparse_moe" key sets the name of the expert block within a layer. It must agree
  // with the prefix built in sanitize, or the stacked tensors would not match the parameters.
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<PhiMoEDecoderLayer>("PhiMoEDecoderLayer", attention(c), experts(c), norm(),
                                                          norm(), blocks::LayerKeys{.mlp = "block_sparse_moe"}));
  return std::make_shared<PhiMoEModelInner>(
      blocks::StackOptions{
          .typeName = "PhiMoEModelInner", .modelName = "PhiMoEModel", .cacheCount = blocks::CacheCount::atLeast},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), H), std::move(layers), norm());
}

}  // namespace

// ---------------------------------------------------------------- model

PhiMoEModel::PhiMoEModel(const PhiMoEConfiguration& args)
    // Braces: the configuration is validated before anything is built from it.
    : DecoderModel{stack(blocks::validated(args)),
                   std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize),
                                                    static_cast<int>(args.vocabularySize), true),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args),
      vocabularySize(static_cast<int>(args.vocabularySize)) {}

WeightMap PhiMoEModel::sanitize(WeightMap weights) const {
  // The first expert's w1 weight in layer 0 serves as the marker for the per-expert layout. A map
  // without it, such as one already stacked under "switch_mlp", is returned unchanged.
  if (weights.empty() || !weights.count("model.layers.0.block_sparse_moe.experts.0.w1.weight")) return weights;
  // For layer 3, the "w2" tensors of experts 0 up to numLocalExperts - 1 go to
  // "model.layers.3.block_sparse_moe.switch_mlp.down_proj". There are nine calls per layer: three
  // projections times three suffixes, the latter covering quantized weights too.
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    const std::string prefix = "model.layers." + std::to_string(l) + ".block_sparse_moe";
    // The numbering does not follow the order gate, up, down: w2 is the down projection. In a
    // gated MLP the gate and up weights have the same shape, so swapping w1 and w3 would give
    // wrong outputs without a shape error.
    for (const auto& [source, target] :
         {std::pair{"w1", "gate_proj"}, std::pair{"w2", "down_proj"}, std::pair{"w3", "up_proj"}})
      for (const char* suffix : {"weight", "scales", "biases"})
        blocks::stackExpertTensors(weights, prefix + ".experts", source, prefix + ".switch_mlp." + target, suffix,
                     configuration.numLocalExperts);
  }
  return weights;
}

}  // namespace lm
