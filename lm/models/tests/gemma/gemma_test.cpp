// The Gemma and Gemma2 families: configuration decoding and refusal, the parameter tree
// under checkpoint names, the forward pass against a plain computation, cached decoding,
// and loading tiny folders through the factory.
#include <set>

#include "gemma_test_util.h"
#include "lm/models/families/gemma.h"
#include "lm/models/families/gemma2.h"
#include "lm/models/llm_type_registry.h"

namespace lm {
namespace {

using namespace gemmatest;
using testing::TempFolder;

// Four heads of size 8 fill the hidden size of 32, and two key/value heads each serve two of them.
// The rope keys are left out on purpose of the default checks below, and the nine keys given here
// are counted there too.
ConfigJSON gemmaConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  return merged({{"model_type", "gemma"},
                 {"hidden_size", 32},
                 {"num_hidden_layers", 2},
                 {"intermediate_size", 48},
                 {"num_attention_heads", 4},
                 {"head_dim", 8},
                 {"rms_norm_eps", 1e-6},
                 {"vocab_size", 40},
                 {"num_key_value_heads", 2}},
                extra);
}

// Merges in two steps so that the Gemma2 values replace the Gemma ones, model_type among them, and
// extra has the last word over both.
ConfigJSON gemma2Config(const ConfigJSON& extra = ConfigJSON::object()) {
  return merged(merged(gemmaConfig(), {{"model_type", "gemma2"},
                                       {"attn_logit_softcapping", 5.0},
                                       {"final_logit_softcapping", 3.0},
                                       {"query_pre_attn_scalar", 12.0},
                                       {"sliding_window", 4}}),
                extra);
}


// ---------------------------------------------------------------- configuration

TEST(GemmaConfigurationTest, DecodingDefaultsAndWritingBack) {
  auto c = GemmaConfiguration::decode(gemmaConfig());
  EXPECT_EQ(c.modelType, "gemma");
  EXPECT_EQ(c.headDimensions, 8);
  EXPECT_FLOAT_EQ(c.ropeTheta(), 10000.0f);
  EXPECT_FALSE(c.ropeTraditional());
  // The defaults come from the accessors and are not stored, so encoding writes back only the nine
  // keys that were given.
  auto written = c.encode();
  EXPECT_FALSE(written.contains("rope_theta"));
  EXPECT_FALSE(written.contains("rope_traditional"));
  EXPECT_EQ(written.size(), 9u);
  auto d = GemmaConfiguration::decode(gemmaConfig({{"rope_theta", 500.0}, {"rope_traditional", true}}));
  EXPECT_FLOAT_EQ(d.ropeTheta(), 500.0f);
  EXPECT_TRUE(d.ropeTraditional());
  EXPECT_EQ(GemmaConfiguration::decode(d.encode()).encode(), d.encode());
  // Follows the decoded rope values into a built model, where the attention layer's rotary
  // embedding must carry them.
  GemmaModel m(d);
  const auto& a = *m.model->layers[0]->attention;
  EXPECT_FLOAT_EQ(*a.rope->base, 500.0f);
  EXPECT_TRUE(a.rope->traditional);

  auto g = Gemma2Configuration::decode(gemma2Config());
  EXPECT_FLOAT_EQ(g.ropeTheta, 10000.0f);
  // Thirteen keys go in, and model_type is not a field here, so values that were never given must
  // be among the 14 written: unlike Gemma, this configuration writes out its defaults.
  EXPECT_EQ(g.encode().size(), 14u);  // and the sliding window
  EXPECT_EQ(Gemma2Configuration::decode(g.encode()).encode(), g.encode());
}

TEST(GemmaConfigurationTest, MissingAndMistypedKeys) {
  // Null marks removal here, so a null value is not itself a case in this table. The flag picks
  // which family's base configuration and decoder are used.
  struct Case {
    bool gemma2;
    const char* key;
    ConfigJSON value;  // null: removed
    DecodingError::Kind kind;
  } cases[] = {
      {false, "head_dim", nullptr, DecodingError::Kind::keyNotFound},  // no fallback to H / n
      {false, "model_type", nullptr, DecodingError::Kind::keyNotFound},
      {false, "num_key_value_heads", nullptr, DecodingError::Kind::keyNotFound},
      {false, "rms_norm_eps", "small", DecodingError::Kind::typeMismatch},
      {false, "rope_traditional", 1, DecodingError::Kind::typeMismatch},
      {true, "attn_logit_softcapping", nullptr, DecodingError::Kind::keyNotFound},
      {true, "final_logit_softcapping", nullptr, DecodingError::Kind::keyNotFound},
      {true, "query_pre_attn_scalar", nullptr, DecodingError::Kind::keyNotFound},
      {true, "head_dim", nullptr, DecodingError::Kind::keyNotFound},
      {true, "vocab_size", 1.5, DecodingError::Kind::dataCorrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ConfigJSON j = c.gemma2 ? gemma2Config() : gemmaConfig();
    if (c.value.is_null())
      j.erase(c.key);
    else
      j[c.key] = c.value;
    try {
      if (c.gemma2)
        Gemma2Configuration::decode(j);
      else
        GemmaConfiguration::decode(j);
      ADD_FAILURE() << "decoded";
    } catch (const DecodingError& e) {
      // For the fractional vocabulary size the kind is left open; the case only requires a
      // DecodingError that points at the right key.
      if (c.kind != DecodingError::Kind::dataCorrupted) {
        EXPECT_EQ(e.kind(), c.kind);
      }
      // The whole path is compared, so the error must name the top-level key and nothing around
      // it.
      EXPECT_EQ(e.pathText(), c.key);
    }
  }
  // Gemma2 has no "model_type" field; a "sliding_window" changes nothing.
  auto j = gemma2Config();
  j.erase("model_type");
  EXPECT_NO_THROW(Gemma2Configuration::decode(j));
}

TEST(GemmaConfigurationTest, ConfigurationsNoNetworkFitsAreRefused) {
  // Four heads cannot be shared out among 3 key/value heads, and rotary embedding turns values in
  // pairs, so a head size of 7 fails. 5000000000 exceeds the 32-bit range on its own, whereas
  // 65536 * 65536 = 2^32 does so only as a product; the single key/value head there divides
  // evenly, so no other rule trips first.
  struct Case {
    ConfigJSON change;
    const char* mentions;
  } cases[] = {
      {{{"vocab_size", 0}}, "vocab_size"},
      {{{"num_hidden_layers", -1}}, "num_hidden_layers"},
      {{{"num_key_value_heads", 0}}, "num_key_value_heads"},
      {{{"num_key_value_heads", 3}}, "multiple of num_key_value_heads"},
      {{{"head_dim", 7}}, "even"},
      {{{"hidden_size", 5000000000LL}}, "hidden_size"},
      {{{"num_attention_heads", 65536}, {"num_key_value_heads", 1}, {"head_dim", 65536}}, "too large"},
      {{{"rope_theta", -1.0}}, "rope_theta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    // Each change is applied to both families, which must refuse it for the same reason.
    for (bool gemma2 : {false, true}) {
      try {
        if (gemma2)
          Gemma2Model m(Gemma2Configuration::decode(gemma2Config(c.change)));
        else
          GemmaModel m(GemmaConfiguration::decode(gemmaConfig(c.change)));
        ADD_FAILURE() << "built";
      } catch (const InvalidConfigurationError& e) {
        EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        // The message also has to name the family that refused, not just the offending key.
        EXPECT_NE(std::string(e.what()).find(gemma2 ? "Gemma2 model" : "Gemma model"), std::string::npos);
      }
    }
  }
  // A soft cap computes cap * tanh(x / cap), so a cap of zero would divide by zero.
  EXPECT_THROW(Gemma2Model(Gemma2Configuration::decode(gemma2Config({{"attn_logit_softcapping", 0.0}}))),
               InvalidConfigurationError);
  // Zero layers is the lower limit that still builds; the table above refuses -1.
  EXPECT_NO_THROW(GemmaModel(GemmaConfiguration::decode(gemmaConfig({{"num_hidden_layers", 0}}))));
}

// ---------------------------------------------------------------- module tree

TEST(GemmaModelTest, ParametersAreTheCheckpointTensorNames) {
  const char* perLayer[] = {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight",
                            "self_attn.o_proj.weight", "mlp.gate_proj.weight",   "mlp.up_proj.weight",
                            "mlp.down_proj.weight",    "input_layernorm.weight", "post_attention_layernorm.weight"};
  // Comparing whole sets catches surplus names as well as missing ones. There is no lm_head.weight
  // and no bias in the list.
  std::set<std::string> expected = {"model.embed_tokens.weight", "model.norm.weight"};
  for (int l = 0; l < 2; ++l)
    for (const char* p : perLayer) expected.insert("model.layers." + std::to_string(l) + "." + p);
  GemmaModel gemma(GemmaConfiguration::decode(gemmaConfig()));
  EXPECT_EQ(parameterNames(gemma), expected);
  // Gemma2 has all of the Gemma names plus two more norms per layer, so the set is extended only
  // after Gemma has been compared with it.
  for (int l = 0; l < 2; ++l)
    for (const char* p : {"pre_feedforward_layernorm.weight", "post_feedforward_layernorm.weight"})
      expected.insert("model.layers." + std::to_string(l) + "." + p);
  Gemma2Model gemma2(Gemma2Configuration::decode(gemma2Config()));
  auto params = parametersOf(gemma2);
  EXPECT_EQ(parameterNames(gemma2), expected);
  // Weights are stored as [out, in]. The queries need 4 * 8 = 32 outputs, the keys only 2 * 8 = 16
  // because there are half as many key/value heads.
  EXPECT_EQ(params.at("model.layers.1.self_attn.q_proj.weight").shape(), (mx::Shape{32, 32}));
  EXPECT_EQ(params.at("model.layers.1.self_attn.k_proj.weight").shape(), (mx::Shape{16, 32}));
  EXPECT_EQ(params.at("model.layers.1.mlp.down_proj.weight").shape(), (mx::Shape{32, 48}));
  EXPECT_EQ(params.at("model.embed_tokens.weight").shape(), (mx::Shape{40, 32}));

  // The scales: head_dim^-0.5 for Gemma, query_pre_attn_scalar^-0.5 for Gemma2 whatever
  // the head size.
  GemmaModel big(GemmaConfiguration::decode(gemmaConfig({{"head_dim", 256}, {"num_hidden_layers", 28},
                                                         {"num_key_value_heads", 4}})));
  // 256^-0.5 = 1 / 16 = 0.0625. The head size is taken from head_dim and not from hidden_size /
  // heads, which would be 8.
  EXPECT_FLOAT_EQ(big.model->layers[0]->attention->scale, 0.0625f);
  EXPECT_EQ(big.kvHeads(), std::vector<int>(28, 4));
  EXPECT_EQ(big.newCache(nullptr).size(), 28u);
  // The head size is still 8 here, which would give about 0.354; only the configured scalar gives
  // 0.0625.
  Gemma2Model scalar(Gemma2Configuration::decode(gemma2Config({{"query_pre_attn_scalar", 256.0}})));
  EXPECT_FLOAT_EQ(scalar.model->layers[0]->attention->scale, 0.0625f);
  EXPECT_EQ(gemma2.loraLayers().size(), 2u);
  // Matches the four attention and three feed-forward projections of one layer, not the 14 of
  // both.
  EXPECT_EQ(gemma2.loraLinearLayers().size(), 7u);
}

TEST(GemmaModelTest, SystemMessagesAreLeftOut) {
  GemmaModel gemma(GemmaConfiguration::decode(gemmaConfig()));
  Gemma2Model gemma2(Gemma2Configuration::decode(gemma2Config()));
  TempFolder t;
  fixtures::writeTokenizer(t.root(), fixtures::TokenizerFixture{});
  // The generators do not consult the tokenizer; any will do.
  auto tokenizer = loadTokenizer(ModelConfiguration::fromDirectory(t.root()), t.hub());
  for (LLMModel* m : std::initializer_list<LLMModel*>{&gemma, &gemma2}) {
    auto generator = m->messageGenerator(*tokenizer);
    auto chat = UserInput::fromChat({Chat::Message::system("be brief"), Chat::Message::user("hi")});
    // Of the two chat messages only the user's is left, and the system text is not carried over as
    // a message of its own.
    auto messages = generator->generate(chat);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].at("role"), "user");
    // Messages handed over as ready-made maps are not filtered: both come through, the system one
    // included.
    std::vector<Message> maps = {Message{{"role", "system"}, {"content", "x"}}, Message{{"role", "user"}, {"content", "y"}}};
    EXPECT_EQ(generator->generate(UserInput::fromMessages(maps)).size(), 2u);
  }
}

// ---------------------------------------------------------------- forward passes

template <class Model, class Configuration>
std::shared_ptr<Model> randomModel(const ConfigJSON& config, uint64_t seed) {
  // Callers name both types explicitly, because neither appears in the parameters and so cannot be
  // deduced.
  auto m = std::make_shared<Model>(Configuration::decode(config));
  // Norm weights are offsets from 1: small values around 0 make the 1 + w form matter.
  randomize(*m, seed, -0.5f, 0.5f);
  return m;
}

TEST(GemmaModelTest, ForwardMatchesAPlainComputation) {
  auto ids = tokens(7, 40, 3);
  {
    auto m = randomModel<GemmaModel, GemmaConfiguration>(gemmaConfig(), 1);
    // The settings are written out by hand instead of being read from the decoded configuration,
    // so a value that is decoded or passed on wrongly shows up as a difference.
    Reference r{.H = 32, .n = 4, .k = 2, .d = 8, .eps = 1e-6f, .embedScale = std::sqrt(32.0f)};
    r.attnScale = 1.0f / std::sqrt(8.0f);
    r.tanhGelu = true;
    // Zero stands for no window: both Gemma layers see all earlier positions.
    r.window = {0, 0};
    r.base = {10000, 10000};
    // The reference shares only the weights with the model, looked up by their checkpoint names.
    auto expected = referenceLogits(parametersOf(*m), r, ids);
    auto got = (*m)(ids, nullptr);
    EXPECT_LT(maxAbsDiff(got, expected), 1e-4f * maxAbs(expected));
  }
  // The second variant gives each query head its own key/value head and changes the rotary base,
  // covering attention without shared heads.
  for (const ConfigJSON& extra : {ConfigJSON::object(), ConfigJSON{{"num_key_value_heads", 4}, {"rope_theta", 100.0}}}) {
    SCOPED_TRACE(extra.dump());
    auto m = randomModel<Gemma2Model, Gemma2Configuration>(gemma2Config(extra), 2);
    Reference r{.H = 32, .n = 4, .k = extra.contains("num_key_value_heads") ? 4 : 2, .d = 8, .eps = 1e-6f,
                .embedScale = std::sqrt(32.0f)};
    r.fourNorms = true;
    // The scalar of 12 differs from the head size of 8, so scaling by the wrong one would be
    // noticed.
    r.attnScale = 1.0f / std::sqrt(12.0f);
    r.attnCap = 5.0f;
    r.finalCap = 3.0f;
    r.tanhGelu = true;
    r.window = {4, 0};  // layer 0 sees the last "sliding_window" positions, layer 1 all
    const float base = extra.contains("rope_theta") ? 100.0f : 10000.0f;
    r.base = {base, base};
    // With seven tokens the window of 4 really cuts: the last position, 6, sees only 3 to 6 in
    // layer 0.
    auto expected = referenceLogits(parametersOf(*m), r, ids);
    auto got = (*m)(ids, nullptr);
    EXPECT_LT(maxAbsDiff(got, expected), 1e-4f * maxAbs(expected));
    // The bound is inclusive because tanh can round to exactly 1 in single precision, which puts a
    // logit right on the cap.
    EXPECT_LE(maxAbs(got), 3.0f);
  }
}

TEST(GemmaModelTest, CachedDecodingEqualsTheFullPass) {
  auto ids = tokens(12, 40, 4);
  auto gemma = randomModel<GemmaModel, GemmaConfiguration>(gemmaConfig(), 5);
  auto gemma2 = randomModel<Gemma2Model, Gemma2Configuration>(gemma2Config(), 6);
  // As many key/value heads as query heads, so that cached decoding is also covered without head
  // sharing.
  auto gemma2Mha = randomModel<Gemma2Model, Gemma2Configuration>(gemma2Config({{"num_key_value_heads", 4}}), 7);
  for (LanguageModel* m : std::initializer_list<LanguageModel*>{gemma.get(), gemma2.get(), gemma2Mha.get()}) {
    SCOPED_TRACE(m->typeName());
    // One uncached pass gives the reference for both cached runs below.
    auto full = (*m)(ids, nullptr);
    EXPECT_LT(cachedVersusFull(*m, ids, full, 5), 1e-4f);
    EXPECT_LT(cachedVersusFull(*m, ids, full, 3, {4, 2}), 1e-4f);
  }
  // A rotating cache that has dropped positions: steps of several tokens get a mask over
  // exactly the keys it returns.
  GenerateParameters p;
  // Smaller than the 12 tokens fed, so the cache has to drop positions: after the first two steps
  // it has been given 8.
  p.maxKVSize = 6;
  auto cache = gemma2->newCache(&p);
  int at = 0;
  // The lengths add up to the 12 tokens and mix steps of one and of several tokens after the limit
  // is passed.
  for (int len : {5, 3, 1, 3}) {
    auto logits = (*gemma2)(columns(ids, at, at + len), &cache);
    // Only shape and finiteness are checked, because dropped positions make the logits differ from
    // those of a full pass.
    EXPECT_EQ(logits.shape(), (mx::Shape{1, len, 40}));
    EXPECT_TRUE(mx::all(mx::isfinite(logits)).item<bool>());
    at += len;
  }
}

// ---------------------------------------------------------------- factory

TEST(GemmaModelTest, TinyFoldersLoadThroughTheFactory) {
  TempFolder t;
  const int V = fixtures::tokenizerVocabularySize();
  // The hidden and intermediate widths are multiples of 64, MLX's default quantization group size,
  // and the vocabulary matches the fixture tokenizer stored with the folder's model.
  const ConfigJSON sizes = {{"hidden_size", 64}, {"intermediate_size", 128}, {"head_dim", 16}, {"vocab_size", V}};
  auto ids = tokens(6, V, 8);
  struct Case {
    const char* name;
    bool gemma2;
    std::optional<int> bits;
  } cases[] = {{"gemma-bf16", false, {}}, {"gemma-4bit", false, 4}, {"gemma2-bf16", true, {}},
               {"gemma2-4bit", true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<LLMModel> source;
    ConfigJSON config = c.gemma2 ? gemma2Config(sizes) : gemmaConfig(sizes);
    if (c.gemma2)
      source = randomModel<Gemma2Model, Gemma2Configuration>(config, 9);
    else
      source = randomModel<GemmaModel, GemmaConfiguration>(config, 9);
    WeightMap dequantized;
    // The 4-bit checkpoints start from float32, so quantization is the only rounding in them; the
    // others are rounded to bf16.
    auto weights = checkpointOf(*source, c.bits ? mx::float32 : mx::bfloat16, c.bits, &dequantized);
    auto context = loadFolder(t, writeFolder(t, c.name, config, weights, c.bits));
    auto* loaded = dynamic_cast<LLMModel*>(context.model.get());
    ASSERT_NE(loaded, nullptr);
    // The factory has to pick the class by the model_type in config.json, since the folder's name
    // plays no part in the source configuration.
    EXPECT_EQ(loaded->typeName(), c.gemma2 ? "Gemma2Model" : "GemmaModel");
    // One token runs the products exactly on the packed weights; more round the
    // activations to 8 bits on the way.
    auto probe = c.bits ? columns(ids, 0, 1) : ids;
    // The full sequence is tested only for finite values; the exact comparison below uses the
    // probe.
    EXPECT_TRUE(mx::all(mx::isfinite((*loaded)(ids, nullptr))).item<bool>());
    auto logits = (*loaded)(probe, nullptr);
    // The reference: the source network with the values the checkpoint stands for.
    source->update(mx::nn::unflatten(std::vector<std::pair<std::string, mx::array>>(dequantized.begin(), dequantized.end())),
                   mx::nn::VerifyUpdate::none);
    auto expected = (*source)(probe, nullptr);
    // The 4-bit case has the tighter bound because both sides work from the same dequantized
    // values, while bf16 arithmetic rounds at every step.
    EXPECT_LT(maxAbsDiff(logits, expected), (c.bits ? 1e-3f : 2e-2f) * maxAbs(expected));
    const auto& embed = c.gemma2 ? *static_cast<Gemma2Model*>(loaded)->model->embedTokens
                                 : *static_cast<GemmaModel*>(loaded)->model->embedTokens;
    // The embedding must stay packed exactly when the checkpoint is quantized; a table unpacked on
    // loading would still give matching logits and go unnoticed above.
    EXPECT_EQ(dynamic_cast<const mx::nn::QuantizedEmbedding*>(&embed) != nullptr, c.bits.has_value());
  }
  // The clean-up keeps everything: a checkpoint with a head of its own fails to load.
  ConfigJSON config = gemmaConfig(sizes);
  auto source = randomModel<GemmaModel, GemmaConfiguration>(config, 10);
  auto weights = checkpointOf(*source, mx::bfloat16);
  // The output projection reuses the embedding table, so the model has no parameter of this name,
  // and loading must report the surplus tensor instead of dropping it.
  weights.insert_or_assign("lm_head.weight", weights.at("model.embed_tokens.weight"));
  EXPECT_NE(loadError(t, writeFolder(t, "with-head", config, weights)).find("lm_head"), std::string::npos);
  auto noCap = gemma2Config(sizes);
  noCap.erase("final_logit_softcapping");
  // The weights passed here still contain the surplus head and belong to Gemma, yet the error is
  // about the missing field: the configuration is parsed before any tensor is matched.
  EXPECT_EQ(loadError(t, writeFolder(t, "no-cap", noCap, weights)),
            "Failed to parse config.json for model 'acme/no-cap': Missing field 'final_logit_softcapping'");
}

}  // namespace
}  // namespace lm
