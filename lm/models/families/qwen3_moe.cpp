/*
 * Builds the Qwen3 mixture-of-experts decoder from a JSON configuration and repacks per-expert
 * checkpoint tensors for it. A single predicate on the configuration picks routed experts or a
 * dense MLP for each layer; validation, module construction and weight stacking all ask it, so
 * they agree on which layers hold experts. The model constructor validates first, then builds the
 * stack, the optional head and the per-layer key/value head counts. Sizes are cast to int inside
 * the builders, after that validation.
 */
#include "lm/models/families/qwen3_moe.h"

#include <algorithm>
#include <stdexcept>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/experts.h"
#include "lm/models/blocks/rope.h"

namespace lm {

// ---------------------------------------------------------------- configuration

bool Qwen3MoEConfiguration::isSparse(int64_t layer) const {
  // A layer listed here is dense whatever the step says.
  if (std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), layer) != mlpOnlyLayers.end()) return false;
  if (numExperts < 1) return false;
  // Counts layers from 1: a step of 2 makes layers 1, 3 and 5 sparse, a step of 1 all that are not
  // listed. The zero test comes first to avoid a modulo by zero.
  return decoderSparseStep != 0 && (layer + 1) % decoderSparseStep == 0;
}

Qwen3MoEConfiguration Qwen3MoEConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Qwen3MoEConfiguration c;
  c.modelType = r.decode<std::string>("model_type", "qwen3_moe");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  // The expert keys down to moe_intermediate_size have no fallback, so even a fully dense
  // configuration must state them, e.g. with num_experts 0 and an empty mlp_only_layers.
  c.numExperts = r.decode<int64_t>("num_experts");
  c.numExpertsPerToken = r.decode<int64_t>("num_experts_per_tok");
  c.decoderSparseStep = r.decode<int64_t>("decoder_sparse_step");
  c.mlpOnlyLayers = r.decode<std::vector<int64_t>>("mlp_only_layers");
  c.moeIntermediateSize = r.decode<int64_t>("moe_intermediate_size");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.headDim = r.decode<int64_t>("head_dim");
  c.ropeTheta = r.decode<float>("rope_theta", 1000000.0f);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", 32768);
  c.normTopkProb = r.decode<bool>("norm_topk_prob", false);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  return c;
}

Qwen3MoEConfiguration Qwen3MoEConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON Qwen3MoEConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerToken;
  j["decoder_sparse_step"] = decoderSparseStep;
  j["mlp_only_layers"] = mlpOnlyLayers;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["head_dim"] = headDim;
  j["rope_theta"] = ropeTheta;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  // Left out when false, which is what decode assumes for a missing key.
  if (attentionBias) j["attention_bias"] = true;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["norm_topk_prob"] = normTopkProb;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  return j;
}

void Qwen3MoEConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks check("Qwen3MoE");
  check.positive("hidden_size", hiddenSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.layers("num_hidden_layers", hiddenLayers);
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.givenOrDerivedHeadSize(headDim, true);
  check.product("num_attention_heads * head_dim", {attentionHeads, headDim});
  check.positiveNumber("rope_theta", ropeTheta);
  // Called only for what it rejects; the scale itself is computed again when the attention is
  // built.
  blocks::linearRopeScale(ropeScaling);
  // Records which kinds of layer occur, so that only the sizes in use are checked. If every layer
  // is sparse, an intermediate_size of 0 is not refused here.
  bool anySparse = false, anyDense = false;
  for (int64_t i = 0; i < hiddenLayers; ++i) {
    const bool listed = std::find(mlpOnlyLayers.begin(), mlpOnlyLayers.end(), i) != mlpOnlyLayers.end();
    // isSparse answers false for a step of 0, which would quietly make these layers dense; such a
    // configuration is refused instead. Layers in mlp_only_layers do not depend on the step and
    // are exempt.
    if (numExperts >= 1 && !listed && decoderSparseStep == 0)
      check.fail("decoder_sparse_step must not be 0 when layers may be sparse");
    (isSparse(i) ? anySparse : anyDense) = true;
  }
  if (anyDense) check.positive("intermediate_size", intermediateSize);
  if (anySparse) {
    check.positive("num_experts", numExperts);
    check.positive("moe_intermediate_size", moeIntermediateSize);
    // The router cannot pick more experts than exist: with 128 experts, 8 per token passes, while
    // 0 and 129 fail.
    if (numExpertsPerToken < 1 || numExpertsPerToken > numExperts)
      check.fail("num_experts_per_tok must be between 1 and num_experts (" + std::to_string(numExperts) + "), got " +
                 std::to_string(numExpertsPerToken));
    check.product("num_experts * moe_intermediate_size", {numExperts, moeIntermediateSize});
  }
}

// ---------------------------------------------------------------- modules

namespace {

// Called once per layer, so each layer gets its own projections, norms and rotary module.
std::shared_ptr<blocks::Attention> attention(const Qwen3MoEConfiguration& c) {
  auto o = blocks::headsAttention("Qwen3Attention", c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim,
                                  c.attentionBias);
  o.qkNorm = blocks::AttentionOptions::Norm::perHead;
  o.normEps = c.rmsNormEps;
  o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, false, c.ropeTheta, blocks::linearRopeScale(c.ropeScaling));
  return std::make_shared<blocks::Attention>(o);
}

// Returns the common base type so that both kinds fit the same decoder layer type. The dense
// branch takes its width from intermediateSize, the expert branch from moeIntermediateSize.
std::shared_ptr<blocks::FeedForward> mlp(const Qwen3MoEConfiguration& c, int64_t layer) {
  const int D = static_cast<int>(c.hiddenSize);
  if (!c.isSparse(layer))
    return std::make_shared<blocks::GatedMLP>(
        blocks::MLPOptions{.typeName = "Qwen3MoEMLP", .dims = D, .hidden = static_cast<int>(c.intermediateSize)});
  return std::make_shared<blocks::SwitchExperts>(blocks::SwitchExpertsOptions{
      .typeName = "Qwen3MoESparseMoeBlock",
      .dims = D,
      .hidden = static_cast<int>(c.moeIntermediateSize),
      .experts = static_cast<int>(c.numExperts),
      .k = static_cast<int>(c.numExpertsPerToken),
      .normalize = c.normTopkProb});
}

std::shared_ptr<Qwen3MoEModelInner> stack(const Qwen3MoEConfiguration& c) {
  const int D = static_cast<int>(c.hiddenSize);
  // A factory rather than one shared norm, since each use needs its own weights: two per layer and
  // one after the last, so 48 layers make 97.
  auto norm = [&] { return std::make_shared<mx::nn::RMSNorm>(D, c.rmsNormEps); };
  std::vector<std::shared_ptr<Qwen3MoeDecoderLayer>> layers;
  // The index matters only to mlp, which uses it to choose between dense and sparse.
  for (int64_t i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Qwen3MoeDecoderLayer>("Qwen3MoeDecoderLayer", attention(c), mlp(c, i), norm(),
                                                            norm(), blocks::LayerKeys{.mlpLast = true}));
  return std::make_shared<Qwen3MoEModelInner>(
      blocks::StackOptions{.typeName = "Qwen3MoEModelInner", .modelName = "Qwen3MoEModel",
                           .cacheCount = blocks::CacheCount::atLeast},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), D), std::move(layers), norm());
}

}  // namespace

// The last base argument repeats the key/value head count once per layer, e.g. 48 entries of 4.
// The configuration copy is kept because sanitize needs the sparse layer pattern and the tying
// flag.
Qwen3MoEModel::Qwen3MoEModel(const Qwen3MoEConfiguration& args)
    // Braces: the configuration is validated before anything is built from it.
    : DecoderModel{stack(blocks::validated(args)),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args) {}

WeightMap Qwen3MoEModel::sanitize(WeightMap weights) const {
  // The quantized companions of a dropped head would be left without a parameter.
  if (configuration.tieWordEmbeddings)
    for (const char* k : {"lm_head.weight", "lm_head.scales", "lm_head.biases"}) weights.erase(k);
  // Layer by layer: the dense layers ("mlp_only_layers", "decoder_sparse_step") have no
  // experts to stack, wherever they are.
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    // The test that chose the modules also chooses the weights, so stacked names appear only where
    // a SwitchExperts block was built.
    if (!configuration.isSparse(l)) continue;
    const std::string prefix = "model.layers." + std::to_string(l) + ".mlp";
    // Nine combinations per sparse layer; scales and biases cover quantized checkpoints. In layer
    // 3, "model.layers.3.mlp.experts.<e>.up_proj.weight" for all experts e goes into
    // "model.layers.3.mlp.switch_mlp.up_proj.weight".
    for (const char* n : {"up_proj", "down_proj", "gate_proj"})
      for (const char* suffix : {"weight", "scales", "biases"})
        blocks::stackExpertTensors(weights, prefix + ".experts", n, prefix + ".switch_mlp." + n, suffix, configuration.numExperts);
  }
  return weights;
}

}  // namespace lm
