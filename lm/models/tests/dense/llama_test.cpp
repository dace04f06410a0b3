// The Llama family: configuration decoding and refusal, the rotary tables, the module
// tree under checkpoint names, cached and chunked forward passes, weight clean-up.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <set>

#include "lm/models/families/llama.h"
#include "lm/runtime/cache/kv_cache.h"
#include "mx/fast.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace lm {
namespace {

// A small complete configuration, with extra keys merged in.
ConfigJSON configWith(const ConfigJSON& extra = ConfigJSON::object()) {
  // The head size is 64 / 4 = 16. The "sliding_window" entry is there on purpose: with the type
  // "llama" it must have no effect.
  ConfigJSON c = {{"model_type", "llama"},     {"hidden_size", 64},       {"num_hidden_layers", 2},
                  {"intermediate_size", 96},    {"num_attention_heads", 4}, {"rms_norm_eps", 1e-5},
                  {"vocab_size", 50},           {"sliding_window", 8}};
  // A null is stored as a null and does not remove the key. Tests for a missing key have to erase
  // it themselves.
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  return c;
}

// ---------------------------------------------------------------- configuration

TEST(LlamaConfigurationTest, DecodesKeysAndDefaults) {
  auto c = LlamaConfiguration::decode(configWith());
  EXPECT_EQ(c.hiddenSize, 64);
  EXPECT_EQ(c.kvHeads, 4);  // defaults to the head count
  // The optional field stays empty when the key is absent, while headDim() still answers with
  // hidden size over heads, 64 / 4 = 16.
  EXPECT_FALSE(c.headDimensions);
  EXPECT_EQ(c.headDim(), 16);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FALSE(c.ropeTraditional);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FALSE(c.attentionBias);
  EXPECT_FALSE(c.mlpBias);
  EXPECT_FALSE(c.maxPositionEmbeddings);
  EXPECT_FALSE(c.ropeScaling);

  auto d = LlamaConfiguration::decode(configWith({{"hidden_size", 4096},
                                                  {"num_attention_heads", 32},
                                                  {"num_key_value_heads", 8},
                                                  {"head_dim", 128},
                                                  {"rope_theta", 500000.0},
                                                  {"max_position_embeddings", 131072},
                                                  {"tie_word_embeddings", false},
                                                  {"attention_bias", true},
                                                  {"mlp_bias", true},
                                                  {"rope_traditional", true}}));
  EXPECT_EQ(d.headDim(), 128);
  EXPECT_EQ(d.kvHeads, 8);
  EXPECT_EQ(d.maxPositionEmbeddings, 131072);
  EXPECT_FLOAT_EQ(d.ropeTheta, 500000.0f);
  EXPECT_FALSE(d.tieWordEmbeddings);
  EXPECT_TRUE(d.attentionBias && d.mlpBias && d.ropeTraditional);

  // The record writes back under the same keys and decodes to the same values.
  auto again = LlamaConfiguration::decode(d.encode());
  EXPECT_EQ(again.encode(), d.encode());
  // An unset optional is left out when encoding. Writing the derived 16 would turn a default into
  // an explicit setting.
  EXPECT_FALSE(c.encode().contains("head_dim"));
}

TEST(LlamaConfigurationTest, MissingOrMistypedKeysAreDecodingErrors) {
  struct Case {
    const char* key;
    ConfigJSON value;  // null: removed
    DecodingError::Kind kind;
  } cases[] = {
      {"hidden_size", nullptr, DecodingError::Kind::keyNotFound},
      {"num_hidden_layers", nullptr, DecodingError::Kind::keyNotFound},
      {"intermediate_size", nullptr, DecodingError::Kind::keyNotFound},
      {"num_attention_heads", nullptr, DecodingError::Kind::keyNotFound},
      {"rms_norm_eps", nullptr, DecodingError::Kind::keyNotFound},
      {"vocab_size", nullptr, DecodingError::Kind::keyNotFound},
      {"hidden_size", "64", DecodingError::Kind::typeMismatch},
      {"tie_word_embeddings", "yes", DecodingError::Kind::typeMismatch},
      {"rope_scaling", 2.0, DecodingError::Kind::typeMismatch},
  };
  // Each case changes one key of a complete configuration, so the error can come from that key
  // alone.
  for (const auto& c : cases) {
    ConfigJSON j = configWith();
    if (c.value.is_null())
      j.erase(c.key);
    else
      j[c.key] = c.value;
    try {
      LlamaConfiguration::decode(j);
      ADD_FAILURE() << c.key << " decoded";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.key;
      // Asserted, because front() on an empty path would be undefined behaviour.
      ASSERT_FALSE(e.codingPath().empty()) << c.key;
      EXPECT_EQ(e.codingPath().front(), c.key);
    }
  }
}

TEST(LlamaConfigurationTest, RopeScalingValidation) {
  struct Case {
    // The factor is looked for first: an object that lacks both entries reports the factor. Type
    // names are case-sensitive, so "Llama3" is refused. A type that is a number is accepted and
    // later treated as the default rotation.
    ConfigJSON scaling;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {ConfigJSON::object(), "rope_scaling must contain 'factor'"},
      {{{"type", "linear"}}, "rope_scaling must contain 'factor'"},
      {{{"factor", 2.0}}, "rope_scaling must contain either 'type' or 'rope_type'"},
      {{{"factor", 2.0}, {"type", "yarn"}}, "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'"},
      {{{"factor", 2.0}, {"rope_type", "Llama3"}},
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'"},
      {{{"factor", 2.0}, {"type", 3}}, nullptr},
      {{{"factor", 2.0}, {"type", "dynamic"}}, nullptr},
      {{{"factor", 8}, {"rope_type", "llama3"}, {"original_max_position_embeddings", 8192}}, nullptr},
      // A factor that would make every rotation NaN or infinite.
      {{{"factor", 0.0}, {"type", "linear"}}, "rope_scaling 'factor' must be a positive finite number"},
      {{{"factor", -8.0}, {"rope_type", "llama3"}}, "rope_scaling 'factor' must be a positive finite number"},
      {{{"factor", 1e39}, {"type", "linear"}}, "rope_scaling 'factor' must be a positive finite number"},
  };
  // The value 1e39 is finite as a double but exceeds the largest float32, about 3.4e38, so the
  // range test has to hold for the narrowed value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaling.dump());
    const ConfigJSON j = configWith({{"rope_scaling", c.scaling}});
    if (!c.message) {
      EXPECT_NO_THROW(LlamaConfiguration::decode(j));
      continue;
    }
    try {
      LlamaConfiguration::decode(j);
      ADD_FAILURE() << "accepted";
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
      EXPECT_EQ(e.pathText(), "rope_scaling");
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(LlamaConfigurationTest, ConfigurationsNoNetworkFitsAreRefusedBeforeBuilding) {
  struct Case {
    // These values all decode; the constructor refuses them. 65536 heads of 32768 make 2^31, one
    // more than a signed 32-bit integer holds, although each number fits by itself. A hidden size
    // of 2 over 4 heads leaves a head size of 0 by integer division.
    ConfigJSON change;
    // A part of the expected message, enough to show which rule refused the configuration.
    const char* mentions;
  } cases[] = {
      {{{"vocab_size", 0}}, "vocab_size"},
      {{{"num_hidden_layers", -1}}, "num_hidden_layers"},
      {{{"num_hidden_layers", 2000000000}}, "num_hidden_layers"},
      {{{"num_attention_heads", 0}}, "num_attention_heads"},
      {{{"num_key_value_heads", 0}}, "num_key_value_heads"},
      {{{"num_key_value_heads", 3}}, "multiple of num_key_value_heads"},
      {{{"hidden_size", 0}}, "hidden_size"},
      {{{"hidden_size", 2}}, "hidden_size"},  // head size 0 without head_dim
      {{{"intermediate_size", -5}}, "intermediate_size"},
      {{{"head_dim", 15}}, "even"},
      {{{"head_dim", 0}}, "head_dim"},
      {{{"vocab_size", 5000000000LL}}, "vocab_size"},
      {{{"num_attention_heads", 65536}, {"num_key_value_heads", 1}, {"head_dim", 32768}}, "too large"},
      {{{"head_dim", 1 << 30}, {"rope_scaling", {{"factor", 8.0}, {"type", "llama3"}}}}, "at most 65536"},
      {{{"rope_theta", 0.0}}, "rope_theta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    // Decoding happens before the try block, so an error thrown there fails the test and is not
    // mistaken for the constructor's refusal.
    const auto config = LlamaConfiguration::decode(configWith(c.change));
    try {
      LlamaModel model(config);
      ADD_FAILURE() << "built";
    } catch (const InvalidConfigurationError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
  // Zero layers is the lower edge that is still accepted; -1 is refused above.
  EXPECT_NO_THROW(LlamaModel(LlamaConfiguration::decode(configWith({{"num_hidden_layers", 0}}))));
}

// ---------------------------------------------------------------- rotary embedding

// Reference values of the Llama 3.1 table (head 128, theta 500000, factor 8, low 1,
// high 4, original length 8192), computed independently in float32 from correctly
// rounded powers.
const uint32_t kLlama31Table[64] = {
    0x3f800000, 0x3f9d2107, 0x3fc0e30d, 0x3fecc843, 0x4011555d, 0x40326834, 0x405b01d8, 0x40866c63,
    0x40a503a0, 0x40ca9106, 0x40f8aa26, 0x4118a06e, 0x413b5c28, 0x4165ff61, 0x418d2b4b, 0x41ad4b86,
    0x41d4bb5a, 0x42029258, 0x42204930, 0x4244c321, 0x42718a1b, 0x429440dc, 0x42b5fdce, 0x42df6844,
    0x43091fc4, 0x43285458, 0x434ea2e3, 0x437da91b, 0x439bb16f, 0x43e6c78b, 0x44363ad9, 0x4491e662,
    0x44ee2a3f, 0x4547e048, 0x45af0ff7, 0x46238197, 0x4648b723, 0x4676646b, 0x46973b5f, 0x46b9a5d8,
    0x46e3e551, 0x470be10a, 0x472bb61d, 0x4752c9ae, 0x478160e1, 0x479ed236, 0x47c2f6d1, 0x47ef550b,
    0x4812e608, 0x4834540d, 0x485d5d9f, 0x4887defa, 0x48a6ca8d, 0x48ccbf7a, 0x48fb57b0, 0x491a4534,
    0x493d60b0, 0x49687975, 0x498eb07a, 0x49af2947, 0x49d705d3, 0x4a03fa50, 0x4a220314, 0x4a46e194};
// Llama 3.2 (head 64, factor 32).
const uint32_t kLlama32Table[32] = {
    0x3f800000, 0x3fc0e30d, 0x4011555d, 0x405b01d8, 0x40a503a0, 0x40f8aa26, 0x413b5c28, 0x418d2b4b,
    0x41d4bb5a, 0x42204930, 0x42718a1b, 0x42b5fdce, 0x43091fc4, 0x434ea2e3, 0x439bb16f, 0x4441b757,
    0x45117fb1, 0x4620f1e7, 0x4748b723, 0x47973b5f, 0x47e3e551, 0x482bb61d, 0x488160e1, 0x48c2f6d1,
    0x4912e608, 0x495d5d9f, 0x49a6ca8d, 0x49fb57b0, 0x4a3d60b0, 0x4a8eb07a, 0x4ad705d3, 0x4b220314};

// Gives the exact float32 bit patterns, so that two tables can be compared without a tolerance and
// a mismatch prints as integers.
std::vector<uint32_t> bits(const mx::array& a) {
  auto f = mx::astype(a, mx::float32);
  // MLX arrays are lazy: the values must be evaluated before data() may be read.
  mx::eval(f);
  std::vector<uint32_t> out;
  for (size_t i = 0; i < f.size(); ++i) out.push_back(std::bit_cast<uint32_t>(f.data<float>()[i]));
  return out;
}

// Builds one attention module without the rest of the network, which is enough to inspect the
// rotary state that a configuration leads to.
std::shared_ptr<LlamaAttention> attentionFor(const ConfigJSON& extra) {
  return std::make_shared<LlamaAttention>(LlamaConfiguration::decode(configWith(extra)));
}

TEST(LlamaRopeTest, Llama3TableMatchesTheReferenceBitForBit) {
  // As published Llama 3.x configurations write it: "rope_type" and integer entries.
  auto a = attentionFor({{"hidden_size", 4096},
                         {"num_attention_heads", 32},
                         {"rope_theta", 500000.0},
                         {"rope_scaling",
                          {{"factor", 8.0},
                           {"low_freq_factor", 1.0},
                           {"high_freq_factor", 4.0},
                           {"original_max_position_embeddings", 8192},
                           {"rope_type", "llama3"}}}});
  // A table and a base exclude each other: when the frequencies are given explicitly, the base has
  // to be empty.
  ASSERT_TRUE(a->rope->freqs);
  EXPECT_FALSE(a->rope->base);
  EXPECT_EQ(a->rope->ropeType, "llama3");
  EXPECT_EQ(bits(*a->rope->freqs), std::vector<uint32_t>(std::begin(kLlama31Table), std::end(kLlama31Table)));

  // This configuration leaves out the low and high factors and the original length, so the
  // defaults must fill them in to reach the reference. The head size is 2048 / 32 = 64, which
  // gives 32 entries.
  auto b = attentionFor({{"hidden_size", 2048},
                         {"num_attention_heads", 32},
                         {"rope_theta", 500000.0},
                         {"rope_scaling", {{"factor", 32}, {"type", "llama3"}}}});
  ASSERT_TRUE(b->rope->freqs);
  EXPECT_EQ(bits(*b->rope->freqs), std::vector<uint32_t>(std::begin(kLlama32Table), std::end(kLlama32Table)));
  // The table is state, never a parameter.
  EXPECT_TRUE(mx::nn::flatten(b->rope->parameters()).empty());
  // The table is listed among the buffers, so it stays visible as module state while no checkpoint
  // is asked to supply it.
  EXPECT_EQ(mx::nn::flatten(b->rope->buffers()).size(), 1u);
}

TEST(LlamaRopeTest, TableRegionsAndTheirBoundaries) {
  // Given as bits because the test depends on one exact float: the boundary moves to the other
  // branch with the next lower value.
  const float twoPi = std::bit_cast<float>(uint32_t{0x40C90FDA});
  // One pair, divisor 1, wavelength exactly 2 pi: at the low-frequency wavelength it keeps
  // its divisor; just below it is smoothed; above, scaled by the factor.
  auto single = [&](float P) {
    // With the low and high factors left at their defaults of 1 and 4, P is the low-frequency
    // wavelength and P / 4 the high-frequency one. Changing P moves both limits around a fixed
    // wavelength.
    StringOrNumberMap m = {{"factor", StringOrNumber::float_(4.0f)},
                           {"original_max_position_embeddings", StringOrNumber::float_(P)}};
    return (*llama3RopeFrequencies(2, 10000.0f, m))[0];
  };
  EXPECT_EQ(single(twoPi), 1.0f);
  // The limit now lies just under the wavelength, so the divisor 1 is multiplied by the factor 4.
  EXPECT_EQ(single(std::nextafter(twoPi, 0.0f)), 4.0f);
  // The limits here are pi and 4 pi, with the wavelength of 2 pi between them, so the divisor must
  // lie strictly between the unscaled 1 and the fully scaled 4.
  const float between = single(twoPi * 2);  // between high (P/4) and low (P) wavelengths
  EXPECT_GT(between, 1.0f);
  EXPECT_LT(between, 4.0f);
  // The high-frequency limit is 16 pi / 4 = 4 pi, above the wavelength of 2 pi, so the pair is
  // left alone.
  EXPECT_EQ(single(twoPi * 8), 1.0f);  // shorter than the high-frequency wavelength

  // Entries that are not numbers build no table.
  StringOrNumberMap text = {{"factor", StringOrNumber::string("8")}};
  EXPECT_FALSE(llama3RopeFrequencies(8, 10000.0f, text));
  StringOrNumberMap list = {{"factor", StringOrNumber::float_(8)}, {"low_freq_factor", StringOrNumber::ints({1})}};
  EXPECT_FALSE(llama3RopeFrequencies(8, 10000.0f, list));
  auto plain = attentionFor({{"rope_scaling", {{"factor", "8"}, {"type", "llama3"}}}});
  // Through the attention module the same bad entry does not fail: the rotation falls back to the
  // plain base.
  EXPECT_FALSE(plain->rope->freqs);
  EXPECT_EQ(plain->rope->base, 10000.0f);
}

TEST(LlamaRopeTest, ScalingTypesChangeTheRotation) {
  // One batch, two heads, one position, head size 16. The fixed key keeps the input the same from
  // run to run.
  auto x = mx::random::normal({1, 2, 1, 16}, mx::float32, 0.0f, 1.0f, mx::random::key(3));
  auto def = attentionFor({});
  auto linear = attentionFor({{"rope_scaling", {{"factor", 2}, {"type", "linear"}}}});
  auto dynamic = attentionFor({{"rope_scaling", {{"factor", 2.0}, {"type", "dynamic"}}}});
  auto numeric = attentionFor({{"rope_scaling", {{"factor", 2.0}, {"type", 3}}}});
  EXPECT_FLOAT_EQ(linear->rope->scale, 0.5f);
  EXPECT_EQ(def->rope->ropeType, "default");
  EXPECT_EQ(numeric->rope->ropeType, "default");
  // Linear scaling at position 8 is the plain rotation at position 4.
  EXPECT_TRUE(mx::allclose((*linear->rope)(x, 8), (*def->rope)(x, 4), 1e-5, 1e-5).item<bool>());
  // The looser tolerance makes this negative check stronger: the two rotations must differ
  // clearly, not just by rounding.
  EXPECT_FALSE(mx::allclose((*linear->rope)(x, 8), (*def->rope)(x, 8), 1e-3, 1e-3).item<bool>());
  // Dynamic scaling and a numeric type leave the rotation unchanged in this family, so exact
  // equality is required.
  EXPECT_TRUE(mx::array_equal((*dynamic->rope)(x, 8), (*def->rope)(x, 8)).item<bool>());
  EXPECT_TRUE(mx::array_equal((*numeric->rope)(x, 8), (*def->rope)(x, 8)).item<bool>());
}

// ---------------------------------------------------------------- module tree

std::set<std::string> parameterNames(const mx::nn::Module& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : mx::nn::flatten(m.parameters())) out.insert(k);
  return out;
}

TEST(LlamaModelTest, ParametersAreTheCheckpointTensorNames) {
  LlamaModel untied(LlamaConfiguration::decode(configWith(
      {{"num_hidden_layers", 1}, {"tie_word_embeddings", false}, {"attention_bias", true}, {"mlp_bias", true}})));
  // The whole set is compared, so an additional parameter fails the test as well as a missing one.
  // Loading by name depends on these exact strings.
  std::set<std::string> expected = {"model.embed_tokens.weight", "model.norm.weight", "lm_head.weight"};
  for (const char* p : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                        "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"}) {
    expected.insert(std::string("model.layers.0.") + p + ".weight");
    expected.insert(std::string("model.layers.0.") + p + ".bias");
  }
  expected.insert("model.layers.0.input_layernorm.weight");
  expected.insert("model.layers.0.post_attention_layernorm.weight");
  EXPECT_EQ(parameterNames(untied), expected);

  // "head_dim" is 8 where 64 / 4 would give 16, so a place that wrongly derives the head size
  // shows up in the shapes.
  LlamaModel tied(LlamaConfiguration::decode(configWith({{"num_key_value_heads", 2}, {"head_dim", 8}})));
  auto names = parameterNames(tied);
  EXPECT_EQ(names.count("lm_head.weight"), 0u);
  EXPECT_EQ(names.count("model.layers.1.self_attn.q_proj.bias"), 0u);
  // Two shared tensors, the embedding and the final norm, plus nine in each of two layers: seven
  // projection weights and two norms.
  EXPECT_EQ(names.size(), 2u + 2u * 9u);
  auto params = mx::nn::flatten(tied.parameters());
  std::map<std::string, mx::Shape> shapes;
  for (const auto& [k, v] : params) shapes[k] = v.shape();
  // Shapes are output by input: 4 heads * 8 = 32 for queries, and 2 * 8 = 16 for keys. The output
  // projection maps the 32 back to 64.
  EXPECT_EQ(shapes["model.layers.1.self_attn.q_proj.weight"], (mx::Shape{32, 64}));
  EXPECT_EQ(shapes["model.layers.1.self_attn.k_proj.weight"], (mx::Shape{16, 64}));
  EXPECT_EQ(shapes["model.layers.1.self_attn.o_proj.weight"], (mx::Shape{64, 32}));
  EXPECT_EQ(shapes["model.layers.1.mlp.down_proj.weight"], (mx::Shape{64, 96}));
  EXPECT_EQ(shapes["model.embed_tokens.weight"], (mx::Shape{50, 64}));
  EXPECT_EQ(tied.kvHeads(), (std::vector<int>{2, 2}));
  EXPECT_EQ(tied.loraLayers().size(), 2u);
  // The names are relative to a layer, so one list serves each entry of loraLayers().
  auto lora = tied.loraLinearLayers();
  EXPECT_EQ(std::set<std::string>(lora.begin(), lora.end()),
            (std::set<std::string>{"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                                   "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"}));
  // The attention scale follows the explicit head size of 8, not hidden size over heads.
  EXPECT_FLOAT_EQ(tied.model->layers[0]->attention->scale, 1.0f / std::sqrt(8.0f));
}

TEST(LlamaModelTest, SanitizeDropsRotaryTablesAndTiedHeads) {
  // Only the names matter to the clean-up here, so one tiny array stands behind all the entries.
  auto t = mx::zeros({2});
  WeightMap weights = {{"model.layers.0.self_attn.rotary_emb.inv_freq", t},
                       {"model.layers.11.self_attn.rotary_emb.inv_freq", t},
                       {"model.rotary_emb.inv_freq", t},
                       {"model.embed_tokens.weight", t},
                       {"lm_head.weight", t},
                       {"lm_head.scales", t}};
  LlamaModel tied(LlamaConfiguration::decode(configWith()));
  auto kept = tied.sanitize(weights);
  std::set<std::string> keys;
  for (const auto& [k, v] : kept) keys.insert(k);
  // The rotary table is dropped inside a layer's attention, with one- and two-digit layer numbers,
  // but "model.rotary_emb.inv_freq" is kept. A tied model also drops "lm_head.scales", so a
  // quantized head goes as a whole.
  EXPECT_EQ(keys, (std::set<std::string>{"model.rotary_emb.inv_freq", "model.embed_tokens.weight"}));

  LlamaModel untied(LlamaConfiguration::decode(configWith({{"tie_word_embeddings", false}})));
  keys.clear();
  for (const auto& [k, v] : untied.sanitize(weights)) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"model.rotary_emb.inv_freq", "model.embed_tokens.weight", "lm_head.weight",
                                         "lm_head.scales"}));
}

// ---------------------------------------------------------------- forward passes

float maxAbsDiff(const mx::array& a, const mx::array& b) {
  // Both sides are cast to float32 first, so the difference is not taken in a narrower type.
  // item() evaluates the result.
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32)))).item<float>();
}
float maxAbs(const mx::array& a) { return mx::max(mx::abs(mx::astype(a, mx::float32))).item<float>(); }

std::shared_ptr<LlamaModel> randomModel(const ConfigJSON& extra, uint64_t seed) {
  // Seeding must come before construction, since the initial weights are drawn from the global
  // generator.
  mx::random::seed(seed);
  auto model = std::make_shared<LlamaModel>(LlamaConfiguration::decode(configWith(extra)));
  // Norm weights away from one, so that a misplaced norm shows.
  std::vector<std::pair<std::string, mx::array>> norms;
  for (const auto& [k, v] : mx::nn::flatten(model->parameters()))
    if (k.find("norm") != std::string::npos)
      norms.emplace_back(k, mx::random::uniform(0.5f, 1.5f, v.shape(), mx::float32));
  // The update holds norm weights alone, so the check for a complete set of parameters has to be
  // off.
  model->update(mx::nn::unflatten(norms), mx::nn::VerifyUpdate::none);
  // Evaluates the weights now, so that they exist as values before the test runs its passes.
  mx::nn::eval(*model);
  return model;
}

// An explicit key makes the ids depend on the seed alone and not on how many random numbers were
// drawn before.
mx::array tokens(int n, int vocab, uint64_t seed) {
  auto t = mx::random::randint(0, vocab, {1, n}, mx::int32, mx::random::key(seed));
  mx::eval(t);
  return t;
}

// The tests count on two layers and 50 tokens in each variant, and one test picks entry 1 by its
// index. Together they cover full, grouped and single key-value heads, biases, both kinds of table
// scaling and a sliding window.
const ConfigJSON kVariants[] = {
    ConfigJSON::object(),
    {{"num_key_value_heads", 2}, {"tie_word_embeddings", false}},
    {{"num_key_value_heads", 1}, {"head_dim", 32}, {"attention_bias", true}, {"mlp_bias", true}},
    {{"rope_theta", 500000.0}, {"rope_scaling", {{"factor", 8.0}, {"rope_type", "llama3"},
                                                 {"original_max_position_embeddings", 16}}}},
    {{"rope_traditional", true}, {"rope_scaling", {{"factor", 4.0}, {"type", "linear"}}}},
    {{"model_type", "mistral"}, {"sliding_window", 3}, {"num_key_value_heads", 2}},
};

TEST(LlamaModelTest, CachedDecodingEqualsTheFullPass) {
  for (const auto& variant : kVariants) {
    SCOPED_TRACE(variant.dump());
    auto model = randomModel(variant, 11);
    const int n = 12;
    auto ids = tokens(n, 50, 5);
    auto full = (*model)(ids, nullptr);
    ASSERT_EQ(full.shape(), (mx::Shape{1, n, 50}));
    auto cache = model->newCache(nullptr);
    ASSERT_EQ(cache.size(), 2u);
    // Five prompt tokens at once, then one token per step.
    auto first = (*model)(mx::slice(ids, {0, 0}, {1, 5}), &cache);
    EXPECT_LT(maxAbsDiff(first, mx::slice(full, {0, 0, 0}, {1, 5, 50})), 1e-4f * maxAbs(full));
    for (int i = 5; i < n; ++i) {
      auto step = (*model)(mx::slice(ids, {0, i}, {1, i + 1}), &cache);
      EXPECT_LT(maxAbsDiff(step, mx::slice(full, {0, i, 0}, {1, i + 1, 50})), 1e-4f * maxAbs(full)) << i;
    }
    // The offset counts all positions seen, 12 here, even in the Mistral variant whose window
    // holds 3.
    EXPECT_EQ(cache[0]->offset(), n);
  }
}

TEST(LlamaModelTest, ChunkedPrefillEqualsOnePass) {
  auto model = randomModel(kVariants[1], 12);
  const int n = 10;
  auto ids = tokens(n, 50, 6);
  auto full = (*model)(ids, nullptr);
  auto last = mx::slice(full, {0, n - 1, 0}, {1, n, 50});
  for (int window : {3, 4, 9, 10, 512}) {
    SCOPED_TRACE(window);
    auto cache = model->newCache(nullptr);
    // prepare() runs whole windows through the model and hands back the tokens that are left, so
    // the caller's own pass produces the final logits.
    auto result = model->prepare(LMInput(mx::reshape(ids, {n})), cache, window);
    ASSERT_TRUE(result.isTokens());
    // A length that is a multiple of the window leaves a full window and never an empty remainder.
    // With 10 tokens, windows of 3, 4, 9 and 10 leave 1, 2, 1 and 10, and 512 leaves all 10.
    const int rest = n % window == 0 ? window : n % window;
    ASSERT_EQ(result.text().count(), std::min(n, rest));
    // What the cache has consumed and what is still to run must add up to the prompt length.
    EXPECT_EQ(cache[0]->offset(), n - result.text().count());
    // The remaining tokens have no batch axis, which the model needs, so one is added.
    auto logits = (*model)(mx::expand_dims(result.text().tokens, 0), &cache);
    EXPECT_LT(maxAbsDiff(mx::slice(logits, {0, logits.shape(1) - 1, 0}, {1, logits.shape(1), 50}), last),
              1e-4f * maxAbs(full));
  }
}

// Mistral configurations set "sliding_window" (4096 in the first published one): every layer
// then sees only that many most recent positions, in one pass, decoding one token at a
// time and across prefill windows. A Llama configuration's stray key changes nothing.
TEST(LlamaModelTest, MistralSlidingWindowForgetsOlderPositions) {
  const int n = 10, window = 3;
  auto ids = tokens(n, 50, 7);
  // Adding 1 modulo 50 guarantees a different id that is still in the vocabulary. The other nine
  // tokens stay the same.
  auto changed = mx::concatenate(
      {mx::array({(mx::slice(ids, {0, 0}, {1, 1}).item<int>() + 1) % 50}, {1, 1}), mx::slice(ids, {0, 1}, {1, n})}, 1);
  for (const char* type : {"mistral", "llama"}) {
    SCOPED_TRACE(type);
    const bool windowed = std::string(type) == "mistral";
    // A single layer keeps a logit's reach to its own window. In stacked layers each layer could
    // pass older positions on one window further.
    auto model = randomModel({{"model_type", type}, {"sliding_window", window}, {"num_hidden_layers", 1}}, 13);
    EXPECT_EQ(model->args.slidingWindow.has_value(), windowed);
    auto cache = model->newCache(nullptr);
    // A windowed model gets a cache with a maximum size; the other must keep every position.
    EXPECT_EQ(cache[0]->maxSize().has_value(), windowed);
    auto run = [&](const mx::array& input, bool cached) {
      if (!cached) return (*model)(input, nullptr);
      auto c = model->newCache(nullptr);
      // Seven tokens in windows of 2 run three windows and leave one token, so the next call
      // yields the logits of position 6 alone.
      auto prepared = model->prepare(LMInput(mx::reshape(mx::slice(input, {0, 0}, {1, 7}), {7})), c, 2);
      std::vector<mx::array> steps = {(*model)(mx::expand_dims(prepared.text().tokens, 0), &c)};
      for (int i = 7; i < n; ++i) steps.push_back((*model)(mx::slice(input, {0, i}, {1, i + 1}), &c));
      auto out = mx::concatenate(steps, 1);
      // The steps hold position 6 and then 7, 8 and 9: n - 6 = 4 rows, the same range as the slice
      // of the full pass they are compared with.
      return mx::slice(out, {0, out.shape(1) - (n - 6), 0}, {1, out.shape(1), 50});
    };
    auto full = run(ids, false);
    // The last four rows are positions 6 to 9 in both modes. With a window of 3, position 6 sees 4
    // to 6, so none of them reaches position 0.
    auto tail = [&](const mx::array& a) { return mx::slice(a, {0, a.shape(1) - 4, 0}, {1, a.shape(1), 50}); };
    // Prefill in windows of 2, then single tokens: the same logits as one pass.
    EXPECT_LT(maxAbsDiff(run(ids, true), mx::slice(full, {0, 6, 0}, {1, n, 50})), 1e-4f * maxAbs(full));
    // Position 0 is outside the window of the last positions.
    for (bool cached : {false, true}) {
      // The Llama half guards the test itself: the changed first token must alter the late logits
      // there, or a tiny difference under the window would prove nothing.
      const float late = maxAbsDiff(tail(run(ids, cached)), tail(run(changed, cached)));
      if (windowed)
        EXPECT_LT(late, 1e-6f) << cached;
      else
        EXPECT_GT(late, 1e-4f) << cached;
    }
  }
  // null (Mistral v0.2 and later): every position stays visible.
  EXPECT_FALSE(LlamaConfiguration::decode(configWith({{"model_type", "mistral"}, {"sliding_window", nullptr}}))
                   .slidingWindow);
  // Zero is not a way to switch the window off; null is. The constructor refuses it.
  EXPECT_THROW(LlamaModel(LlamaConfiguration::decode(configWith({{"model_type", "mistral"}, {"sliding_window", 0}}))),
               InvalidConfigurationError);
}

// Counts the windows the prefill runs.
class CountingModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Records the width of each call and returns zero logits, with no network behind it. The cache
  // pointer is dereferenced, so this overload must be given a list.
  mx::array operator()(const mx::array& inputs, KVCacheList* cache) override {
    windows.push_back(inputs.shape(1));
    sawCaches.push_back(cache != nullptr);
    // Storing entries as long as the input is what moves the cache offset, which the tests read
    // back.
    for (auto& c : *cache) c->update(mx::zeros({1, 1, inputs.shape(1), 2}), mx::zeros({1, 1, inputs.shape(1), 2}));
    return mx::zeros({1, inputs.shape(1), 4});
  }
  LMOutput operator()(const LMInput::Text& text, KVCacheList* cache,
                      const std::optional<LMOutput::State>& state) override {
    // Masks are recorded here because the overload above receives the tokens without them. The
    // call is then passed on to the base class.
    if (text.mask) maskWindows.push_back(text.mask->shape(-1));
    return LLMModel::operator()(text, cache, state);
  }
  using LLMModel::operator();
  // One entry means one layer, so newCache() yields the single cache that the tests look at, with
  // one head as in the stored zeros.
  std::vector<int> kvHeads() const override { return {1}; }
  std::vector<std::shared_ptr<mx::nn::Module>> loraLayers() const override { return {}; }
  std::vector<int> windows, maskWindows;
  std::vector<bool> sawCaches;
};

TEST(LlamaModelTest, PrefillWindows) {
  struct Case {
    int length;
    std::optional<int> window;
    // The widths expected in order. A window runs while more tokens than its size remain: 1025
    // with 512 runs twice and leaves 1, but 512 alone runs nothing. A missing, zero or negative
    // window means 512.
    std::vector<int> windows;
    int remaining;
  } cases[] = {
      {1000, std::nullopt, {512}, 488}, {512, std::nullopt, {}, 512},       {1025, 512, {512, 512}, 1},
      {5000, 2048, {2048, 2048}, 904},   {600, 0, {512}, 88},                {600, -3, {512}, 88},
      {0, 4, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    CountingModel model;
    auto cache = model.newCache(nullptr);
    auto result = model.prepare(LMInput(mx::zeros({c.length}, mx::int32)), cache, c.window);
    EXPECT_EQ(model.windows, c.windows);
    EXPECT_EQ(result.text().count(), c.remaining);
    // The fake model advances its cache by exactly the widths it was given, so this also catches
    // tokens that are skipped or run twice.
    EXPECT_EQ(cache[0]->offset(), c.length - c.remaining);
  }
  // Without caches nothing runs: the whole prompt is left for one pass.
  CountingModel model;
  KVCacheList none;
  auto result = model.prepare(LMInput(mx::zeros({1000}, mx::int32)), none, 100);
  // With an empty list the results of a window could not be kept, so the window of 100 is ignored.
  EXPECT_TRUE(model.windows.empty());
  EXPECT_EQ(result.text().count(), 1000);
  // A mask is cut into the same windows.
  CountingModel masked;
  auto cache = masked.newCache(nullptr);
  auto r = masked.prepare(LMInput(LMInput::Text(mx::zeros({7}, mx::int32), mx::ones({7}, mx::int32))), cache, 3);
  // Seven tokens with a window of 3 give two windows and leave one, and the remaining mask must
  // shrink along with the tokens.
  EXPECT_EQ(masked.maskWindows, (std::vector<int>{3, 3}));
  ASSERT_TRUE(r.text().mask);
  EXPECT_EQ(r.text().mask->shape(-1), 1);
}

TEST(LlamaModelTest, TiedHeadUsesTheEmbeddingTable) {
  auto model = randomModel({}, 13);
  auto ids = tokens(3, 50, 7);
  // Calls the inner model to get the hidden states before the head, then applies the transposed
  // embedding table by hand.
  auto h = (*model->model)(ids, nullptr);
  auto expected = mx::matmul(h, mx::transpose(model->model->embedTokens->weight));
  EXPECT_LT(maxAbsDiff((*model)(ids, nullptr), expected), 1e-5f * maxAbs(expected));
  // A cache list of the wrong length is refused.
  KVCacheList one = {std::make_shared<KVCacheSimple>()};
  // The model has two layers, so a list with one cache would leave the second layer without an
  // entry.
  EXPECT_THROW((*model)(ids, &one), std::invalid_argument);
}

}  // namespace
}  // namespace lm
