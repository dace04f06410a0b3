// Configuration decoding (base keys, quantization, end-of-sequence ids), the factory's
// messages for files that do not decode, model configurations and the known-model registry.
#include <cmath>

#include <gtest/gtest.h>

#include "hub/client.h"
#include "hub/error.h"
#include "lm/runtime/config/base_configuration.h"
#include "lm/runtime/config/model_configuration.h"
#include "lm/runtime/factory/model_factory.h"

using lm::BaseConfiguration;
using Q = BaseConfiguration::Quantization;
using lm::QuantizationMode;

namespace {
// The factory's message for a config.json that does not decode, or "ok".
std::string parse(const std::string& json) {
  try {
    BaseConfiguration::decode(json);
    return "ok";
  } catch (const lm::DecodingError& e) {
    return lm::ModelFactoryError::configurationDecodingError("config.json", "acme/tiny", e).what();
  }
}
}  // namespace

TEST(BaseConfiguration, DecodingErrorsNameTheKeyPath) {
  const std::string p = "Failed to parse config.json for model 'acme/tiny': ";
  struct Case {
    const char* json;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"model_type": "llama"})", "ok"},
           {R"({"model_type": "llama", "vocab_size": "x", "quantization": null, "eos_token_id": null})", "ok"},
           {R"({"hidden_size": 8})", p + "Missing field 'model_type'"},
           {R"({"model_type": 3})", p + "Type mismatch at 'model_type'"},
           {R"({"model_type": null})", p + "Missing value at 'model_type'"},
           {"not json", p + "Invalid JSON"},
           {"", p + "Invalid JSON"},
           {R"([1, 2])", p + "Type mismatch at ''"},
           {R"({"model_type": "m", "quantization": {"group_size": 64}})", p + "Missing field 'quantization.bits'"},
           {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4.5}})",
            p + "Invalid data at 'quantization.bits'"},
           {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "mode": "int4"}})",
            p + "Invalid data at 'quantization.mode'"},
           {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "model.layers.0.mlp": 3}})",
            p + "Type mismatch at 'quantization.model.layers.0.mlp'"},
           {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "lm_head": "no"}})",
            p + "Type mismatch at 'quantization.lm_head'"},
           {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "lm_head": {"bits": 8}}})",
            p + "Missing field 'quantization.lm_head.group_size'"},
           {R"({"model_type": "m", "eos_token_id": "2"})", p + "Type mismatch at 'eos_token_id'"},
           {R"({"model_type": "m", "eos_token_id": [1, "2"]})", p + "Type mismatch at 'eos_token_id'"},
       })
    EXPECT_EQ(parse(c.json), c.expected) << c.json;
}

TEST(BaseConfiguration, QuantizationGlobalAndPerLayer) {
  auto c = BaseConfiguration::decode(R"({"model_type": "m", "quantization": {
      "group_size": 64.0, "bits": 4, "quant_method": {"anything": 1}, "linear_class": 7,
      "quantization_mode": "x", "lm_head": false, "model.embed_tokens": true,
      "model.layers.0.mlp.down_proj": {"group_size": 64, "bits": 8, "mode": "mxfp8"}}})");
  ASSERT_TRUE(c.quantization());
  EXPECT_EQ(c.quantization()->groupSize, 64);
  EXPECT_EQ(c.quantization()->bits, 4);
  EXPECT_FALSE(c.quantization()->_mode);
  EXPECT_EQ(c.quantization()->mode(), QuantizationMode::affine);

  auto perLayer = *c.perLayerQuantization();
  EXPECT_EQ(perLayer.quantization, c.quantization());
  EXPECT_EQ(perLayer.perLayerQuantization.size(), 2u);  // reserved keys and `true` leave no entry
  EXPECT_FALSE(perLayer.quantizationForLayer("lm_head"));
  EXPECT_EQ(perLayer.quantizationForLayer("model.embed_tokens"), c.quantization());
  EXPECT_EQ(perLayer.quantizationForLayer("model.layers.3.self_attn.q_proj"), c.quantization());
  auto down = perLayer.quantizationForLayer("model.layers.0.mlp.down_proj");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->bits, 8);
  EXPECT_EQ(down->mode(), QuantizationMode::mxfp8);

  // Encoding writes the global settings and the entries, not the reserved keys.
  auto again = BaseConfiguration::decode(c.encode().dump());
  EXPECT_EQ(again, c);
  EXPECT_FALSE(c.encode()["quantization"].contains("quant_method"));

  auto plain = BaseConfiguration::decode(R"({"model_type": "m"})");
  EXPECT_FALSE(plain.quantization());
  EXPECT_FALSE(plain.perLayerQuantization());
  EXPECT_FALSE(plain.eosTokenIds);

  // An explicit "affine" differs from an absent mode.
  EXPECT_NE((Q{64, 4, std::nullopt}), (Q{64, 4, QuantizationMode::affine}));
  EXPECT_EQ(BaseConfiguration::decode(R"({"model_type": "m", "quantization": {"group_size": 32, "bits": 4,
      "mode": "mxfp4"}})").quantization()->mode(), QuantizationMode::mxfp4);
}

TEST(BaseConfiguration, EndOfSequenceIdsAsNumberOrList) {
  struct Case {
    const char* value;
    std::vector<int64_t> ids;
  };
  for (const auto& c : std::vector<Case>{{"2", {2}}, {"2.0", {2}}, {"[1, 2]", {1, 2}}, {"[1.0, 106]", {1, 106}},
                                         {"[]", {}}}) {
    auto b = BaseConfiguration::decode(std::string(R"({"model_type": "m", "eos_token_id": )") + c.value + "}");
    ASSERT_TRUE(b.eosTokenIds) << c.value;
    EXPECT_EQ(b.eosTokenIds->values, c.ids) << c.value;
    auto g = lm::GenerationConfigFile::decode(std::string(R"({"temperature": 0.6, "eos_token_id": )") + c.value + "}");
    EXPECT_EQ(g.eosTokenIds->values, c.ids) << c.value;
  }
  try {
    lm::decodeJSONValue<lm::IntOrIntArray>(lm::ConfigJSON("2"), {"eos_token_id"});
    FAIL();
  } catch (const lm::DecodingError& e) {
    EXPECT_STREQ(e.what(), "Expected Int or [Int]");
  }
  lm::ConfigJSON one = lm::IntOrIntArray{{7}}, none = lm::IntOrIntArray{{}};
  EXPECT_EQ(one.dump(), "7");
  EXPECT_EQ(none.dump(), "[]");
}

TEST(JSONReader, NumbersAndDefaults) {
  lm::JSONReader r(lm::parseConfigJSON(R"({"a": 4096.0, "b": 3, "big": 1e30, "neg": -1, "f": 2,
      "s": "x", "n": null, "list": [1, 2.0], "scaling": {"factor": 8, "type": "linear"}})"));
  EXPECT_EQ(r.decode<int>("a"), 4096);
  EXPECT_EQ(r.decode<int64_t>("b"), 3);
  EXPECT_FLOAT_EQ(r.decode<float>("f"), 2.0f);
  EXPECT_EQ(r.decode<int>("missing", 5), 5);
  EXPECT_EQ(r.decode<int>("n", 5), 5);
  EXPECT_FALSE(r.decodeIfPresent<std::string>("n"));
  EXPECT_EQ(r.decode<std::vector<int>>("list"), (std::vector<int>{1, 2}));
  auto scaling = r.decode<lm::StringOrNumberMap>("scaling");
  EXPECT_EQ(scaling.at("factor").asFloat(), 8.0f);
  auto kindOf = [&](auto fn) {
    try {
      fn();
      return std::string("ok");
    } catch (const lm::DecodingError& e) {
      return e.detail();
    }
  };
  EXPECT_EQ(kindOf([&] { r.decode<int>("big"); }), "Invalid data at 'big'");
  EXPECT_EQ(kindOf([&] { r.decode<uint32_t>("neg"); }), "Invalid data at 'neg'");
  EXPECT_EQ(kindOf([&] { r.decode<int>("s"); }), "Type mismatch at 's'");
  EXPECT_EQ(kindOf([&] { r.nested("scaling").decode<int>("beta"); }), "Missing field 'scaling.beta'");
  EXPECT_EQ(kindOf([&] { r.nested("scaling").decode<int>("type"); }), "Type mismatch at 'scaling.type'");
  EXPECT_EQ(kindOf([&] { r.corrupted("scaling", "needs a factor"); }), "Invalid data at 'scaling'");
  EXPECT_EQ(kindOf([&] { r.decode<std::vector<int>>("scaling"); }), "Type mismatch at 'scaling'");

  // Normalisation epsilons are never negative, wherever they are read.
  lm::JSONReader eps(lm::parseConfigJSON(R"({"rms_norm_eps": -1, "layer_norm_epsilon": -1e-5, "norm_eps": 0,
      "eps": 1e-6, "steps": -1, "text_config": {"layer_norm_eps": -0.5}})"));
  EXPECT_EQ(kindOf([&] { eps.decode<float>("rms_norm_eps"); }), "Invalid data at 'rms_norm_eps'");
  EXPECT_EQ(kindOf([&] { eps.decode<double>("layer_norm_epsilon"); }), "Invalid data at 'layer_norm_epsilon'");
  EXPECT_EQ(kindOf([&] { eps.nested("text_config").decode<float>("layer_norm_eps"); }),
            "Invalid data at 'text_config.layer_norm_eps'");
  EXPECT_EQ(eps.decode<float>("norm_eps"), 0.0f);
  EXPECT_FLOAT_EQ(eps.decode<float>("eps"), 1e-6f);
  EXPECT_EQ(eps.decode<float>("steps"), -1.0f);
}

TEST(JSONReader, PythonNonFiniteLiterals) {
  // Python's json module writes these bare words; inside strings they stay text.
  lm::JSONReader r(lm::parseConfigJSON(R"({"time_step_limit": [0.0, Infinity], "low": -Infinity, "x": NaN,
      "s": "Infinity NaN", "esc": "a\"NaN", "nested": {"l": [NaN, 1]}})"));
  const auto limit = r.decode<std::vector<float>>("time_step_limit");
  ASSERT_EQ(limit.size(), 2u);
  EXPECT_EQ(limit[0], 0.0f);
  EXPECT_TRUE(std::isinf(limit[1]) && limit[1] > 0);
  EXPECT_TRUE(std::isinf(r.decode<float>("low")) && r.decode<float>("low") < 0);
  EXPECT_TRUE(std::isnan(r.decode<float>("x")));
  EXPECT_EQ(r.decode<std::string>("s"), "Infinity NaN");
  EXPECT_EQ(r.decode<std::string>("esc"), "a\"NaN");
  EXPECT_TRUE(std::isnan(r.nested("nested").decode<std::vector<float>>("l")[0]));
  // Other bare words, and the literals glued to other text, are still not JSON.
  for (const char* bad : {R"({"a": Inf})", R"({"a": NaNa})", R"({"a": xNaN})", R"({"a": Infinity1})"}) {
    try {
      lm::parseConfigJSON(bad);
      ADD_FAILURE() << bad;
    } catch (const lm::DecodingError& e) {
      EXPECT_EQ(e.detail(), "Invalid JSON") << bad;
    }
  }
}

TEST(ModelConfiguration, NamesFoldersAndEquality) {
  hub::ClientOptions options;
  options.downloadBase = "/cache";
  hub::Client client(options);

  auto byId = lm::ModelConfiguration::fromId("acme/tiny-model", "v2");
  EXPECT_EQ(byId.name(), "acme/tiny-model");
  EXPECT_EQ(byId.defaultPrompt(), "hello");
  EXPECT_TRUE(byId.eosTokenIds().empty());
  EXPECT_EQ(byId.modelDirectory(client), std::filesystem::path("/cache/models/acme/tiny-model"));
  EXPECT_EQ(lm::ModelConfiguration::fromId("acme/tiny-model", "main").modelDirectory(client),
            byId.modelDirectory(client));

  auto byFolder = lm::ModelConfiguration::fromDirectory("/data/models/acme/tiny-model/");
  EXPECT_EQ(byFolder.name(), "acme/tiny-model");
  EXPECT_EQ(byFolder.modelDirectory(client), std::filesystem::path("/data/models/acme/tiny-model/"));
  EXPECT_EQ(byFolder, lm::ModelConfiguration::fromDirectory("/data/models/acme/tiny-model"));

  auto withJson = byId;
  withJson.setToolCallFormat(lm::ToolCallFormat::json);
  EXPECT_NE(withJson, byId);
  EXPECT_NE(lm::ModelConfiguration::fromId("acme/tiny-model", "main"), byId);

  // A name without an organisation is a repository of its own ("gpt2"); ids that would leave
  // the download folder are refused.
  EXPECT_EQ(lm::ModelConfiguration::fromId("gpt2").modelDirectory(client), std::filesystem::path("/cache/models/gpt2"));
  for (const char* bad : {"../etc", "acme/..", "acme/./x", "acme/a/b", "/abs/x", "..", "", "ac me/x"}) {
    try {
      lm::ModelConfiguration::fromId(bad).modelDirectory(client);
      ADD_FAILURE() << bad;
    } catch (const hub::Error& e) {
      EXPECT_EQ(e.kind(), hub::ErrorKind::invalidInput) << bad;
    }
  }
}

TEST(AbstractModelRegistry, LookupRegistrationAndFallback) {
  lm::AbstractModelRegistry registry({lm::ModelConfiguration::fromId("acme/a", "main", std::nullopt, std::nullopt,
                                                                     "first")});
  auto unknown = registry.configuration("acme/unknown");
  EXPECT_EQ(std::get<lm::ModelConfiguration::RepositoryId>(unknown.id()).revision, "main");
  EXPECT_EQ(unknown.defaultPrompt(), "hello");
  EXPECT_FALSE(registry.contains("acme/unknown"));

  registry.registerConfigurations(
      {lm::ModelConfiguration::fromId("acme/a", "main", std::nullopt, std::nullopt, "second"),
       lm::ModelConfiguration::fromId("acme/b")});
  EXPECT_EQ(registry.configuration("acme/a").defaultPrompt(), "second");
  EXPECT_TRUE(registry.contains("acme/b"));
  EXPECT_EQ(registry.models().size(), 2u);
}
