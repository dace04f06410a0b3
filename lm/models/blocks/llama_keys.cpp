/*
 * Reads and writes the shared decoder keys, checks the shape they give and builds the rotation
 * they describe. headDim() alone settles the head width, and both checkShape and rotation go
 * through it, so the width checked is the width built. checkRotation validates by building: it
 * runs rotation and turns its exception into a configuration refusal.
 */
#include "lm/models/blocks/llama_keys.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "lm/models/blocks/rope.h"
#include "lm/models/blocks/yarn_rope.h"

namespace lm::blocks {

int64_t LlamaStyleKeys::headDim() const {
  // An explicit head_dim wins even where it differs from the quotient. Otherwise the integer
  // division drops any remainder: 4096 / 32 gives 128, 100 / 3 gives 33. The guard on zero heads
  // allows a call before the head counts are checked.
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

void LlamaStyleKeys::decodeKeys(const JSONReader& r) {
  hiddenSize = r.decode<int64_t>("hidden_size");
  hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  intermediateSize = r.decode<int64_t>("intermediate_size");
  attentionHeads = r.decode<int64_t>("num_attention_heads");
  headDimensions = r.decodeIfPresent<int64_t>("head_dim");
  rmsNormEps = r.decode<float>("rms_norm_eps");
  vocabularySize = r.decode<int64_t>("vocab_size");
  // Must stay after "num_attention_heads", whose decoded value is the default. Read earlier, an
  // absent key would take the field's old value, 0 in a fresh struct.
  kvHeads = r.decode<int64_t>("num_key_value_heads", attentionHeads);
  maxPositionEmbeddings = r.decodeIfPresent<int64_t>("max_position_embeddings");
  ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  ropeTraditional = r.decode<bool>("rope_traditional", false);
  ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  attentionBias = r.decode<bool>("attention_bias", false);
  mlpBias = r.decode<bool>("mlp_bias", false);
}

void LlamaStyleKeys::encodeKeys(ConfigJSON& j) const {
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  // Written from the optional and not from headDim(), so a derived width stays out of the file and
  // is derived again on the next read.
  if (headDimensions) j["head_dim"] = *headDimensions;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j["rope_scaling"] = encodeMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
}

void LlamaStyleKeys::checkShape(const ConfigChecks& check) const {
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  check.heads(attentionHeads, kvHeads);
  // The label follows the source of the width, so a refusal names keys the configuration really
  // used.
  const std::string what = headDimensions ? "head_dim" : "hidden_size / num_attention_heads";
  check.headSize(headDim(), what);
  check.product("the attention heads times " + what, {attentionHeads, headDim()});
  if (maxPositionEmbeddings) check.positive("max_position_embeddings", *maxPositionEmbeddings);
}

std::shared_ptr<mx::nn::RoPE> LlamaStyleKeys::rotation(const std::string& typeName, float twoPi) const {
  return yarnOrScaledRoPE(typeName, static_cast<int>(headDim()), maxPositionEmbeddings, ropeTraditional, ropeTheta,
                          ropeScaling, twoPi);
}

void LlamaStyleKeys::checkRotation(const ConfigChecks& check, float twoPi) const {
  // isfinite turns away NaN and infinity; infinity would pass the comparison with 0 on its own.
  if (!(std::isfinite(ropeTheta) && ropeTheta > 0)) check.fail("rope_theta must be a positive number");
  try {
    // Built only to see whether it throws; the module is dropped, so its name can be empty.
    // Exceptions of types other than std::invalid_argument pass through untranslated.
    rotation("", twoPi);
  } catch (const std::invalid_argument& e) {
    check.fail(e.what());
  }
}

}  // namespace lm::blocks
