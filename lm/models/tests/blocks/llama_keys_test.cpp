// The Llama-style configuration keys: defaults, the order they are read and written in, and
// the shape checks and the rotation they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lm/models/blocks/llama_keys.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/rope.h"

namespace lm::blocks {
namespace {

// Builds Llama-style key sets from small JSON configs and checks what they hold, how they are
// written back and what they refuse. The tests start from the same required keys and change a
// copy, so a failure points at the changed key. Decoding always comes first; shape checks,
// rotation checks and the rotation itself then work on the decoded keys.
LlamaStyleKeys decoded(const ConfigJSON& j) {
  LlamaStyleKeys k;
  k.decodeKeys(JSONReader(j));
  return k;
}

// A hidden size of 64 over 4 heads gives the head width of 16 that the tests below expect.
// Optional keys are left out so that their defaults show.
const ConfigJSON kRequired = {{"hidden_size", 64},         {"num_hidden_layers", 2}, {"intermediate_size", 128},
                              {"num_attention_heads", 4}, {"rms_norm_eps", 1e-5},   {"vocab_size", 100}};

TEST(LlamaStyleKeysTest, DefaultsOrderAndTheFirstMissingKey) {
  auto k = decoded(kRequired);
  EXPECT_EQ(k.kvHeads, 4);  // the attention heads when absent
  EXPECT_EQ(k.headDim(), 16);
  EXPECT_FALSE(k.headDimensions);
  EXPECT_FALSE(k.maxPositionEmbeddings);
  EXPECT_EQ(k.ropeTheta, 10000.0f);
  EXPECT_TRUE(k.tieWordEmbeddings);
  EXPECT_FALSE(k.ropeTraditional || k.attentionBias || k.mlpBias || k.ropeScaling);

  ConfigJSON all = kRequired;
  all["head_dim"] = 8;
  all["max_position_embeddings"] = 512;
  all["rope_scaling"] = {{"type", "linear"}, {"factor", 2.0}};
  all["num_key_value_heads"] = 2;
  ConfigJSON written = ConfigJSON::object();
  decoded(all).encodeKeys(written);
  // The expected order is not alphabetical, so this comparison relies on the JSON object iterating
  // in insertion order. Keys that were never set, such as rope_theta, are still written, from
  // their defaults.
  std::vector<std::string> order;
  for (auto it = written.begin(); it != written.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"hidden_size", "num_hidden_layers", "intermediate_size",
                                             "num_attention_heads", "head_dim", "rms_norm_eps", "vocab_size",
                                             "num_key_value_heads", "max_position_embeddings", "rope_theta",
                                             "rope_traditional", "rope_scaling", "tie_word_embeddings",
                                             "attention_bias", "mlp_bias"}));
  ConfigJSON again = ConfigJSON::object();
  decoded(written).encodeKeys(again);
  EXPECT_EQ(again, written);

  // Two keys missing: the error names the one read first.
  ConfigJSON missing = kRequired;
  missing.erase("vocab_size");
  // This key is erased second but read before vocab_size, so the error must follow the reading
  // order.
  missing.erase("num_hidden_layers");
  try {
    decoded(missing);
    ADD_FAILURE() << "decoded";
  } catch (const DecodingError& e) {
    EXPECT_NE(std::string(e.what()).find("num_hidden_layers"), std::string::npos) << e.what();
  }
}

TEST(LlamaStyleKeysTest, ShapeChecksNameTheHeadWidthTheyMeasure) {
  const ConfigChecks check("Toy");
  // Returns the refusal's message, or an empty string when the shape passes. A DecodingError is
  // not caught here, so a config that fails to decode cannot pass for a shape refusal.
  auto refusal = [&](const ConfigJSON& change) -> std::string {
    ConfigJSON j = kRequired;
    for (auto it = change.begin(); it != change.end(); ++it) j[it.key()] = it.value();
    try {
      decoded(j).checkShape(check);
      return "";
    } catch (const InvalidConfigurationError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(refusal(ConfigJSON::object()), "");
  // Without head_dim the width is derived, and 3 over 4 heads leaves no whole width, so the
  // message names the quotient. The next case sets head_dim and expects that key instead.
  EXPECT_NE(refusal({{"hidden_size", 3}}).find("hidden_size / num_attention_heads"), std::string::npos);
  EXPECT_NE(refusal({{"head_dim", 0}}).find("head_dim"), std::string::npos);
  EXPECT_NE(refusal({{"intermediate_size", 0}}).find("intermediate_size"), std::string::npos);
  // Four attention heads cannot be shared evenly among 3 key/value heads.
  EXPECT_NE(refusal({{"num_key_value_heads", 3}}).find("num_key_value_heads"), std::string::npos);
  EXPECT_NE(refusal({{"max_position_embeddings", 0}}).find("max_position_embeddings"), std::string::npos);

  // The rotation the keys describe, and its refusals.
  auto rotationRefusal = [&](const ConfigJSON& change) -> std::string {
    ConfigJSON j = kRequired;
    for (auto it = change.begin(); it != change.end(); ++it) j[it.key()] = it.value();
    try {
      decoded(j).checkRotation(check, kTwoPiNearest);
      return "";
    } catch (const InvalidConfigurationError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(rotationRefusal(ConfigJSON::object()), "");
  EXPECT_NE(rotationRefusal({{"rope_theta", 0.0}}).find("rope_theta must be a positive number"), std::string::npos);
  ConfigJSON yarn = kRequired;
  yarn["rope_scaling"] = {{"type", "yarn"}, {"factor", 4.0}};
  // Yarn scaling selects its own rotation class; the plain rotation below takes the type name
  // passed in.
  EXPECT_TRUE(std::dynamic_pointer_cast<YarnRoPE>(decoded(yarn).rotation("ToyRoPE", kTwoPiNearest)));
  auto plain = decoded(kRequired).rotation("ToyRoPE", kTwoPiNearest);
  EXPECT_EQ(plain->type_name(), "ToyRoPE");
  EXPECT_EQ(plain->dims, 16);
}

}  // namespace
}  // namespace lm::blocks
