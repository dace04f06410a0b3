/*
 * Builds and runs a decoder in which each layer is attention followed by a sparse expert block,
 * and adapts checkpoints to its parameter names. The configuration is decoded, then validated,
 * then handed to the helpers that create the attention, the layers and the stack. In each layer a
 * gate scores the experts for a token, a few are chosen, and their outputs are summed by weight.
 * Checkpoint weights pass through sanitize, which must leave the expert tensors under the names
 * that the expert block registers.
 */
#include "lm/models/families/minimax.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/experts.h"
#include "mx/activations.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

int64_t MiniMaxConfiguration::resolvedHeadDim() const {
  // An explicit head_dim wins over the quotient and need not agree with it: hidden_size 3072 with
  // 48 heads derives 64, but a given 128 makes the heads span 6144. Zero heads yield 0 instead of
  // a division by zero.
  if (headDim) return *headDim;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

// "head_dim" is the one key that may be absent; the others are read without a fallback value.
MiniMaxConfiguration MiniMaxConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  MiniMaxConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.numExpertsPerTok = r.decode<int64_t>("num_experts_per_tok");
  c.numLocalExperts = r.decode<int64_t>("num_local_experts");
  c.sharedIntermediateSize = r.decode<int64_t>("shared_intermediate_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.rotaryDim = r.decode<int64_t>("rotary_dim");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings");
  c.scoringFunc = r.decode<std::string>("scoring_func");
  c.headDim = r.decodeIfPresent<int64_t>("head_dim");
  c.useQkNorm = r.decode<bool>("use_qk_norm");
  return c;
}

MiniMaxConfiguration MiniMaxConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON MiniMaxConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["num_key_value_heads"] = kvHeads;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["num_local_experts"] = numLocalExperts;
  j["shared_intermediate_size"] = sharedIntermediateSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["rms_norm_eps"] = rmsNormEps;
  j["rope_theta"] = ropeTheta;
  j["rotary_dim"] = rotaryDim;
  j["vocab_size"] = vocabularySize;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["scoring_func"] = scoringFunc;
  if (headDim) j["head_dim"] = *headDim;
  j["use_qk_norm"] = useQkNorm;
  return j;
}

// The order matters: the head counts are checked for being positive before later lines divide by
// them.
void MiniMaxConfiguration::validateForConstruction() const {
  const blocks::ConfigChecks check("MiniMax");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.positive("num_local_experts", numLocalExperts);
  check.layers("num_hidden_layers", hiddenLayers);
  // Each key/value head serves a whole group of query heads: 48 heads with 8 key/value heads make
  // groups of 6.
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  if (numExpertsPerTok < 1 || numExpertsPerTok > numLocalExperts)
    check.fail("num_experts_per_tok must be between 1 and num_local_experts (" + std::to_string(numLocalExperts) +
               "), got " + std::to_string(numExpertsPerTok));
  const int64_t d = resolvedHeadDim();
  // The message names the key at fault. A derived size below 1 means more heads than hidden units,
  // as in 32 / 64 = 0, so it blames hidden_size rather than a head_dim that was not given.
  if (headDim)
    check.positive("head_dim", d);
  else if (d < 1)
    check.fail("hidden_size (" + std::to_string(hiddenSize) + ") must be at least num_attention_heads (" +
               std::to_string(attentionHeads) + ") when head_dim is absent");
  // Dividing the limit instead of multiplying the two values keeps the test itself from
  // overflowing 64 bits.
  if (d > blocks::ConfigChecks::kMaxSize / attentionHeads) check.fail("num_attention_heads * head size is too large");
  // Rotary embedding turns features in pairs, hence the even size, and cannot cover more features
  // than a head has.
  if (rotaryDim < 2 || rotaryDim > d || rotaryDim % 2 != 0)
    check.fail("rotary_dim must be even and between 2 and the head size (" + std::to_string(d) + "), got " +
               std::to_string(rotaryDim));
  // NaN fails the comparison, and isfinite also turns away infinity, which the comparison alone
  // would let through.
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) check.fail("rope_theta must be a positive number");
}

// ---------------------------------------------------------------- modules

namespace {

std::shared_ptr<blocks::Attention> attention(const MiniMaxConfiguration& c) {
  blocks::AttentionOptions o;
  o.typeName = "MiniMaxAttention";
  o.hiddenSize = static_cast<int>(c.hiddenSize);
  o.heads = static_cast<int>(c.attentionHeads);
  o.kvHeads = static_cast<int>(c.kvHeads);
  o.headDim = static_cast<int>(c.resolvedHeadDim());
  o.qkNorm = c.useQkNorm ? blocks::AttentionOptions::Norm::whole : blocks::AttentionOptions::Norm::none;
  o.normEps = c.rmsNormEps;
  // The rotation covers rotary_dim features, not the whole head: with rotary_dim 64 and a head
  // size of 128, the other 64 features pass through without position information.
  o.rope = std::make_shared<mx::nn::RoPE>(static_cast<int>(c.rotaryDim), false, c.ropeTheta, 1.0f);
  return std::make_shared<blocks::Attention>(o);
}

// Expects a validated configuration, since the sizes are narrowed to int without a check here. The
// layers are moved into the stack.
std::shared_ptr<MiniMaxModelInner> stack(const MiniMaxConfiguration& c) {
  const int D = static_cast<int>(c.hiddenSize);
  std::vector<std::shared_ptr<MiniMaxDecoderLayer>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<MiniMaxDecoderLayer>(c));
  return std::make_shared<MiniMaxModelInner>(
      blocks::StackOptions{.typeName = "MiniMaxModelInner", .modelName = "MiniMaxModel",
                           .cacheCount = blocks::CacheCount::atLeast},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), D), std::move(layers),
      std::make_shared<mx::nn::RMSNorm>(D, c.rmsNormEps));
}

}  // namespace

// The gate gives one score per expert. The correction bias starts at zero, which leaves the choice
// to the scores alone, and is registered as a parameter so that a checkpoint can replace it. The
// name "switch_mlp" must match the target keys written in sanitize.
MiniMaxSparseMoeBlock::MiniMaxSparseMoeBlock(const MiniMaxConfiguration& args)
    : numExpertsPerTok(static_cast<int>(args.numExpertsPerTok)),
      gate(std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize),
                                            static_cast<int>(args.numLocalExperts), false)),
      switchMLP(std::make_shared<SwitchGLU>(static_cast<int>(args.hiddenSize),
                                            static_cast<int>(args.intermediateSize),
                                            static_cast<int>(args.numLocalExperts),
                                            [](const mx::array& a) { return mx::nn::silu(a); }, false)),
      eScoreCorrectionBias(mx::zeros({static_cast<int>(args.numLocalExperts)}, mx::float32)) {
  register_module("gate", gate);
  register_module("switch_mlp", switchMLP);
  register_parameter("e_score_correction_bias", eScoreCorrectionBias);
}

mx::array MiniMaxSparseMoeBlock::operator()(const mx::array& x) const {
  // Sigmoid scores; the correction bias only chooses the experts.
  auto scores = mx::sigmoid((*gate)(mx::astype(x, mx::float32)));
  // Example with k = 2: scores 0.9, 0.6, 0.5 and biases 0, 0, 0.2 rank as 0.9, 0.6, 0.7, so the
  // first and third experts are chosen. Their weights come from the plain scores, 0.9 / 1.4 and
  // 0.5 / 1.4, about 0.64 and 0.36. The epsilon guards the division when the chosen scores are all
  // close to zero; it is too small for half precision, one reason to score in float32.
  auto [indices, weights] = blocks::routing::biasedTopK(
      scores, eScoreCorrectionBias, {.k = numExpertsPerTok, .normalize = true, .epsilon = 1e-20f});
  // The weights return to the input's element type, so float32 routing does not widen the layer's
  // output.
  return blocks::weightedSum((*switchMLP)(x, indices), mx::astype(weights, x.dtype()));
}

MiniMaxDecoderLayer::MiniMaxDecoderLayer(const MiniMaxConfiguration& args)
    : selfAttn(attention(args)),
      blockSparseMoe(std::make_shared<MiniMaxSparseMoeBlock>(args)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(args.hiddenSize), args.rmsNormEps)) {
  register_module("self_attn", selfAttn);
  register_module("block_sparse_moe", blockSparseMoe);
  register_module("input_layernorm", inputLayerNorm);
  register_module("post_attention_layernorm", postAttentionLayerNorm);
}

// The expert branch reads h, which already includes the attention output, so the two branches
// cannot be swapped or run side by side. Only attention uses the cache.
mx::array MiniMaxDecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  auto h = mx::add(x, (*selfAttn)((*inputLayerNorm)(x), mask, cache));
  return mx::add(h, (*blockSparseMoe)((*postAttentionLayerNorm)(h)));
}

// A braced list is evaluated from left to right, while the order of parenthesized arguments is
// unspecified. This matters for the last element too: a negative layer count cast to size_t would
// ask for an enormous vector.
MiniMaxModel::MiniMaxModel(const MiniMaxConfiguration& args)
    // Braces: the configuration is validated before anything is built from it.
    : DecoderModel{stack(blocks::validated(args)),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))},
      configuration(args) {}

// ---------------------------------------------------------------- weight conversion

mx::array MiniMaxModel::dequantizeBlockFP8(const mx::array& weight, const mx::array& scaleInv) {
  return blocks::dequantizeBlockScaled(weight, scaleInv, true);
}

WeightMap MiniMaxModel::sanitize(WeightMap weights) const {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");

  // Runs before the stacking below, while each expert tensor still has its own name beside its
  // scales.
  weights = blocks::dequantizeBlockScaledWeights(weights, true);

  // The first expert of layer 0 stands for the whole checkpoint: without it the experts are taken
  // as already stacked, so a second pass over converted weights stops here.
  if (!weights.count("model.layers.0.block_sparse_moe.experts.0.w1.weight")) return weights;
  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".block_sparse_moe";
    // The numbers do not follow the order of use: w2 is the projection back down and w3 the one
    // up. So "experts.5.w2.weight" of a layer goes into that layer's
    // "switch_mlp.down_proj.weight", together with the same tensor of the other experts. "scales"
    // and "biases" are the companions of quantized weights and must be stacked the same way.
    for (const auto& [from, to] : {std::pair{"w1", "gate_proj"}, {"w2", "down_proj"}, {"w3", "up_proj"}})
      for (const char* s : {"weight", "scales", "biases"})
        blocks::stackExpertTensors(weights, p + ".experts", from, p + ".switch_mlp." + to, s, configuration.numLocalExperts);
  }
  return weights;
}

}  // namespace lm
