#include "lm/models/families/qwen3next.h"

#include <limits>
#include <stdexcept>

#include "lm/models/blocks/rope.h"
#include "mx/ops.h"

namespace lm {

Qwen3NextConfiguration Qwen3NextConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  Qwen3NextConfiguration c;
  c.modelType = r.decode<std::string>("model_type", "qwen3_next");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.linearNumValueHeads = r.decode<int64_t>("linear_num_value_heads");
  c.linearNumKeyHeads = r.decode<int64_t>("linear_num_key_heads");
  c.linearKeyHeadDim = r.decode<int64_t>("linear_key_head_dim");
  c.linearValueHeadDim = r.decode<int64_t>("linear_value_head_dim");
  c.linearConvKernelDim = r.decode<int64_t>("linear_conv_kernel_dim");
  c.numExperts = r.decode<int64_t>("num_experts");
  c.numExpertsPerTok = r.decode<int64_t>("num_experts_per_tok");
  c.decoderSparseStep = r.decode<int64_t>("decoder_sparse_step");
  c.sharedExpertIntermediateSize = r.decode<int64_t>("shared_expert_intermediate_size");
  c.mlpOnlyLayers = r.decode<std::vector<int64_t>>("mlp_only_layers", {});
  c.moeIntermediateSize = r.decode<int64_t>("moe_intermediate_size");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.ropeTheta = r.decode<float>("rope_theta", 1000000.0f);
  c.partialRotaryFactor = r.decode<float>("partial_rotary_factor", 1.0f);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", 32768);
  c.normTopkProb = r.decode<bool>("norm_topk_prob", false);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  c.attentionBias = r.decode<bool>("attention_bias", false);
  c.headDim = r.decodeIfPresent<int64_t>("head_dim");
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.fullAttentionInterval = r.decode<int64_t>("full_attention_interval", 4);
  return c;
}

Qwen3NextConfiguration Qwen3NextConfiguration::decode(std::string_view bytes) { return decode(parseConfigJSON(bytes)); }

ConfigJSON Qwen3NextConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["linear_num_value_heads"] = linearNumValueHeads;
  j["linear_num_key_heads"] = linearNumKeyHeads;
  j["linear_key_head_dim"] = linearKeyHeadDim;
  j["linear_value_head_dim"] = linearValueHeadDim;
  j["linear_conv_kernel_dim"] = linearConvKernelDim;
  j["num_experts"] = numExperts;
  j["num_experts_per_tok"] = numExpertsPerTok;
  j["decoder_sparse_step"] = decoderSparseStep;
  j["shared_expert_intermediate_size"] = sharedExpertIntermediateSize;
  j["mlp_only_layers"] = mlpOnlyLayers;
  j["moe_intermediate_size"] = moeIntermediateSize;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["partial_rotary_factor"] = partialRotaryFactor;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["norm_topk_prob"] = normTopkProb;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  if (headDim) j["head_dim"] = *headDim;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["full_attention_interval"] = fullAttentionInterval;
  return j;
}

blocks::DeltaHybridArgs Qwen3NextConfiguration::args() const {
  auto narrow = [](int64_t v, const char* key) { return blocks::narrowCount(v, key, "Qwen3Next"); };
  blocks::DeltaHybridArgs a;
  a.hiddenSize = narrow(hiddenSize, "hidden_size");
  a.hiddenLayers = narrow(hiddenLayers, "num_hidden_layers");
  a.intermediateSize = narrow(intermediateSize, "intermediate_size");
  a.attentionHeads = narrow(attentionHeads, "num_attention_heads");
  a.kvHeads = narrow(kvHeads, "num_key_value_heads");
  if (headDim)
    a.headDim = narrow(*headDim, "head_dim");
  else if (attentionHeads != 0)
    a.headDim = narrow(hiddenSize / attentionHeads, "head_dim");
  else
    throw InvalidConfigurationError(
        "Cannot build a Qwen3Next model from this configuration: num_attention_heads is 0 and head_dim is absent");
  a.linearNumValueHeads = narrow(linearNumValueHeads, "linear_num_value_heads");
  a.linearNumKeyHeads = narrow(linearNumKeyHeads, "linear_num_key_heads");
  a.linearKeyHeadDim = narrow(linearKeyHeadDim, "linear_key_head_dim");
  a.linearValueHeadDim = narrow(linearValueHeadDim, "linear_value_head_dim");
  a.linearConvKernelDim = narrow(linearConvKernelDim, "linear_conv_kernel_dim");
  a.rmsNormEps = rmsNormEps;
  a.vocabularySize = narrow(vocabularySize, "vocab_size");
  a.ropeTheta = ropeTheta;
  a.partialRotaryFactor = partialRotaryFactor;
  a.maxPositionEmbeddings = narrow(maxPositionEmbeddings, "max_position_embeddings");
  a.tieWordEmbeddings = tieWordEmbeddings;
  a.attentionBias = attentionBias;
  a.ropeScaling = ropeScaling;
  a.fullAttentionInterval = narrow(fullAttentionInterval, "full_attention_interval");
  a.numExperts = narrow(numExperts, "num_experts");
  a.numExpertsPerTok = narrow(numExpertsPerTok, "num_experts_per_tok");
  a.sharedExpertIntermediateSize = narrow(sharedExpertIntermediateSize, "shared_expert_intermediate_size");
  a.moeIntermediateSize = narrow(moeIntermediateSize, "moe_intermediate_size");
  a.normTopkProb = normTopkProb;
  a.fusedProjections = true;
  a.decoderSparseStep = narrow(decoderSparseStep, "decoder_sparse_step");
  a.mlpOnlyLayers = mlpOnlyLayers;
  a.sparseByStep = true;
  blocks::checkDeltaHybrid(a, "Qwen3Next");
  return a;
}

Qwen3NextModel::Qwen3NextModel(const Qwen3NextConfiguration& c) : DeltaHybridModel(c.args()), configuration(c) {}

WeightMap Qwen3NextModel::sanitize(WeightMap weights) const {
  // Raw checkpoints carry per-expert tensors, multi-token-prediction tensors or
  // [C, 1, K] convolutions; converted ones none of these.
  bool unconverted = weights.count("model.layers.0.mlp.experts.0.up_proj.weight") > 0;
  for (const auto& [k, v] : weights)
    if (k.find("mtp.") != std::string::npos || blocks::convNeedsReorder(k, v)) unconverted = true;
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  for (auto it = weights.begin(); it != weights.end();) it = it->first.find("mtp.") != std::string::npos ? weights.erase(it) : std::next(it);
  if (weights.empty() || !unconverted) return weights;

  for (int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".mlp";
    for (const char* n : {"up_proj", "down_proj", "gate_proj"}) {
      if (!weights.count(p + ".experts.0." + n + ".weight")) continue;
      std::vector<mx::array> stack;
      for (int64_t e = 0; e < configuration.numExperts; ++e) {
        auto it = weights.find(p + ".experts." + std::to_string(e) + "." + n + ".weight");
        if (it == weights.end())
          throw std::invalid_argument("checkpoint lacks " + p + ".experts." + std::to_string(e) + "." + n +
                                      ".weight while expert 0 has it");
        stack.push_back(it->second);
        weights.erase(it);
      }
      weights.insert_or_assign(p + ".switch_mlp." + n + ".weight", mx::stack(stack, 0));
    }
  }
  for (auto& [k, v] : weights) {
    if (blocks::convNeedsReorder(k, v))
      v = mx::swapaxes(v, 1, 2);
    else if (v.ndim() == 1 && blocks::isShiftedNorm(k))
      v = blocks::shiftedNormWeight(v);
  }
  return weights;
}

}  // namespace lm
