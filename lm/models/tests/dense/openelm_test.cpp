// The OpenELM family: the layer-wise head counts and widths, the fused projections,
// per-head query/key norms and loading through the factory.
#include "lm/models/families/openelm.h"

#include "folder_test_support.h"
#include "lm/runtime/layers/masks.h"

namespace lm::foldertest {
namespace {

// Checks the OpenELM model from its configuration up to a folder loaded from disk. openelmConfig
// builds a small JSON (three layers, width 64, heads of 8) whose entries a test overrides through
// extra, and decodeOpenElm turns it into the configuration that models are built from. The tests
// compare derived sizes with lists worked out by hand, parameter shapes with those sizes, one
// layer with a plain computation, cached decoding with the full pass, and a loaded model with the
// one whose tensors were written. They share these helpers but no state.
ConfigJSON openelmConfig(const ConfigJSON& extra = ConfigJSON::object()) {
  return merged({{"model_type", "openelm"},
                 {"head_dim", 8},
                 {"num_transformer_layers", 3},
                 {"model_dim", 64},
                 {"vocab_size", 50},
                 {"ffn_dim_divisor", 16}},
                extra);
}

// Stops at the configuration: the per-layer lists are already derived by decode, so sizes can be
// checked without building a model.
OpenElmConfiguration decodeOpenElm(const ConfigJSON& extra = ConfigJSON::object()) {
  return OpenElmConfiguration::decode(openelmConfig(extra));
}

TEST(OpenELMTest, LayerWiseSizesAreDerived) {
  auto c = decodeOpenElm({{"num_transformer_layers", 16}, {"model_dim", 1280}, {"head_dim", 64},
                          {"ffn_dim_divisor", 256}});
  std::vector<int64_t> q, kv, widths;
  for (int i = 0; i < 16; ++i) {
    // Heads grow in steps of 4 because the query width is rounded to a multiple of head size times
    // groups, here 64 * 4 = 256. Layer 0 wants 1280 * 0.5 = 640, which becomes 768 or 12 heads.
    // Layer 5 wants 1280 * 0.67 = 857.6 and gets 1024 or 16 heads, as 768 would lie more than a
    // tenth below the wanted width.
    q.push_back(i < 5 ? 12 : i < 12 ? 16 : 20);
    // Without num_gqa_groups in the JSON, four query heads share one key/value head.
    kv.push_back(q.back() / 4);
    widths.push_back(*c.ffnWidth(static_cast<size_t>(i)));
  }
  EXPECT_EQ(c.numQueryHeads, q);
  EXPECT_EQ(c.kvHeads, kv);
  EXPECT_EQ(widths, (std::vector<int64_t>{768, 1024, 1280, 1536, 1792, 2048, 2560, 2816, 3072, 3328, 3584, 3840, 4352,
                                          4608, 4864, 5120}));
  // The steps are rounded to two decimals, so 0.5 + 0.0333 counts as 0.53. The rounded values feed
  // the width derivation, which is why they are pinned exactly.
  EXPECT_EQ(openElmStride(0.5f, 1.0f, 0.5f / 15.0f),
            (std::vector<float>{0.5f, 0.53f, 0.57f, 0.6f, 0.63f, 0.67f, 0.7f, 0.73f, 0.77f, 0.8f, 0.83f, 0.87f, 0.9f,
                                0.93f, 0.97f, 1.0f}));
  // Without lists in the file the derived ones are written back.
  EXPECT_EQ(c.ffnMultipliers.size(), 16u);
  EXPECT_EQ(c.encode()["ffn_multipliers"].size(), 16u);
  EXPECT_FLOAT_EQ(c.encode()["ffn_multipliers"][15].get<float>(), 4.0f);
  // Encoding and decoding again must arrive at the same heads, although the second decode finds
  // full lists where the first had none.
  EXPECT_EQ(OpenElmConfiguration::decode(c.encode()).numQueryHeads, q);

  // Published files carry the per-layer lists; each layer gets its own, as do the query
  // groups and a multiplier pair spread over the layers.
  auto listed = decodeOpenElm({{"num_query_heads", {2, 4, 4}}, {"num_kv_heads", {1, 2, 2}},
                               {"ffn_multipliers", {0.5, 2.25, 4.0}}, {"num_gqa_groups", 2}});
  EXPECT_EQ(listed.numQueryHeads, (std::vector<int64_t>{2, 4, 4}));
  EXPECT_EQ(listed.kvHeads, (std::vector<int64_t>{1, 2, 2}));
  EXPECT_EQ(listed.ffnMultipliers, (std::vector<float>{0.5f, 2.25f, 4.0f}));
  // With 2 groups the query width is a multiple of 8 * 2 = 16. The multipliers 0.5, 0.75 and 1.0
  // of width 64 give 32, 48 and 64, so 4, 6 and 8 heads, and half as many key/value heads.
  auto grouped = decodeOpenElm({{"num_gqa_groups", 2}, {"qkv_multipliers", {0.5, 1.0}}});
  EXPECT_EQ(grouped.numQueryHeads, (std::vector<int64_t>{4, 6, 8}));
  EXPECT_EQ(grouped.kvHeads, (std::vector<int64_t>{2, 3, 4}));
  // Two entries for three layers are read as the first and last value of a range; a single number
  // is repeated for each layer.
  EXPECT_EQ(decodeOpenElm({{"ffn_multipliers", {9.0, 9.0}}}).ffnMultipliers, (std::vector<float>{9.0f, 9.0f, 9.0f}));
  EXPECT_EQ(decodeOpenElm({{"ffn_multipliers", 2.0}}).ffnMultipliers, (std::vector<float>{2.0f, 2.0f, 2.0f}));
  OpenELMModel perLayer(listed);
  auto names = parameterShapes(perLayer);
  // Rows are (query heads + 2 * key/value heads) * 8: (2 + 2) * 8 = 32 in layer 0 and (4 + 4) * 8
  // = 64 in layer 2.
  EXPECT_EQ(names.at("transformer.layers.0.attn.qkv_proj.weight"), (mx::Shape{32, 64}));
  EXPECT_EQ(names.at("transformer.layers.2.attn.qkv_proj.weight"), (mx::Shape{64, 64}));
  // Head counts are not spread as a multiplier pair is: two entries for three layers are refused.
  expectRefused([] { OpenELMModel(decodeOpenElm({{"num_query_heads", {2, 4}}})); }, "per-layer");

  // A single layer has no step between first and last multiplier, so it takes the start value.
  auto one = decodeOpenElm({{"num_transformer_layers", 1}});
  EXPECT_EQ(one.ffnMultipliers, (std::vector<float>{0.5f}));
  EXPECT_EQ(one.numQueryHeads, (std::vector<int64_t>{4}));  // 64 * 0.5 rounded up to 4 heads of 8
  // Zero layers decode to empty lists; a negative count is refused in the next test.
  EXPECT_TRUE(decodeOpenElm({{"num_transformer_layers", 0}}).numQueryHeads.empty());

  // The expected results show the rounding rule. 640 lies halfway between 512 and 768 and goes up;
  // 3 is raised to one whole divisor. 1150 is nearer to 1024, but that is below 0.9 * 1150 = 1035,
  // so the result is 1280.
  struct Case {
    float v;
    int64_t divisor;
    int64_t result;
  } cases[] = {{640, 256, 768}, {100, 8, 104}, {3, 8, 8}, {1000, 256, 1024}, {719, 256, 768}, {1150, 256, 1280}};
  for (const auto& k : cases) EXPECT_EQ(openElmMakeDivisible(k.v, k.divisor), k.result) << k.v << " " << k.divisor;
  // A zero divisor gives an empty result instead of a division.
  EXPECT_FALSE(openElmMakeDivisible(100, 0));
}

TEST(OpenELMTest, BadConfigurationsAreRefused) {
  struct Case {
    ConfigJSON change;
    const char* mentions;
  } cases[] = {
      {{{"model_type", nullptr}}, "model_type"},
      {{{"ffn_dim_divisor", nullptr}}, "ffn_dim_divisor"},
      {{{"head_dim", 0}}, "head_dim"},
      {{{"num_transformer_layers", -1}}, "num_transformer_layers"},
      {{{"vocab_size", 0}}, "vocab_size"},
      {{{"ffn_dim_divisor", 0}}, "ffn_dim_divisor"},
      {{{"model_dim", 0}}, "model_dim"},
      {{{"share_input_output_layers", "no"}}, "share_input_output_layers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change.dump());
    // Decoding and building run inside one lambda, so a refusal at either stage counts, and its
    // message has to mention the offending key.
    expectRefused([&] { OpenELMModel(OpenElmConfiguration::decode(openelmConfig(c.change))); }, c.mentions);
  }
}

TEST(OpenELMTest, ModuleTreeFollowsTheFlags) {
  auto c = decodeOpenElm();
  OpenELMModel model(c);
  auto shapes = parameterShapes(model);
  const int64_t q0 = c.numQueryHeads[0], kv0 = c.kvHeads[0], w0 = *c.ffnWidth(0);
  // One matrix holds queries, keys and values. Layer 0 has 4 query heads and 1 key/value head, so
  // it has (4 + 2) * 8 = 48 rows.
  EXPECT_EQ(shapes["transformer.layers.0.attn.qkv_proj.weight"], (mx::Shape{static_cast<int>((q0 + 2 * kv0) * 8), 64}));
  EXPECT_EQ(shapes["transformer.layers.0.attn.out_proj.weight"], (mx::Shape{64, static_cast<int>(q0 * 8)}));
  // The norm is as wide as one head, not as the whole projection, since it is applied to each head
  // after the split.
  EXPECT_EQ(shapes["transformer.layers.0.attn.q_norm.weight"], (mx::Shape{8}));
  // proj_1 yields the gate and the value it multiplies side by side, hence twice the hidden width.
  EXPECT_EQ(shapes["transformer.layers.0.ffn.proj_1.weight"], (mx::Shape{static_cast<int>(2 * w0), 64}));
  EXPECT_EQ(shapes.count("transformer.token_embeddings.weight"), 1u);
  EXPECT_EQ(shapes.count("transformer.layers.2.attn_norm.weight"), 1u);
  EXPECT_EQ(shapes.count("transformer.layers.2.ffn_norm.weight"), 1u);
  // By default the output layer reuses the token embeddings, so there is no weight of its own to
  // load.
  EXPECT_EQ(shapes.count("lm_head.weight"), 0u);
  std::vector<int> kv(c.kvHeads.begin(), c.kvHeads.end());
  EXPECT_EQ(model.kvHeads(), kv);

  OpenELMModel plain(decodeOpenElm({{"normalize_qk_projections", false}, {"share_input_output_layers", false},
                                    {"ffn_with_glu", false}}));
  auto names = parameterNames(plain);
  EXPECT_EQ(names.count("transformer.layers.0.attn.q_norm.weight"), 0u);
  EXPECT_EQ(names.count("lm_head.weight"), 1u);
  EXPECT_EQ(names.count("transformer.layers.0.ffn.proj_1.weight"), 1u);  // gated whatever the flag
}

TEST(OpenELMTest, LayerMatchesAPlainComputation) {
  auto model = randomModel<OpenELMModel>(decodeOpenElm());
  // The last layer has 8 query heads and 2 key/value heads, so unequal counts are exercised and a
  // wrong split point would show up.
  auto& layer = *model->model->layers[2];
  auto& attn = *layer.attention;
  const int q = attn.heads, kv = attn.kvHeads;
  auto x = mx::random::normal({1, 5, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(6));
  auto got = layer(x, AttentionMaskMode::causal(), nullptr);

  const float eps = 1e-6f;
  // The fused output is cut into q + 2 * kv = 12 heads of 8 first; the slices below then run along
  // the head axis in the order queries, keys, values.
  auto y = heads(linear(rmsNorm(x, layer.inputLayerNorm->weight, eps), attn.wqkv->weight), q + 2 * kv);
  auto angles = ropeAngles(5, 0, ropePeriods(8, 10000.0f));
  // Queries and keys are normalised before they are rotated. Swapping the two steps would change
  // the result, because the norm has a weight per component. Values get neither.
  auto qs = rotateHalves(rmsNorm(mx::slice(y, {0, 0, 0, 0}, {1, q, 5, 8}), attn.qNorm->weight, eps), angles);
  auto ks = rotateHalves(rmsNorm(mx::slice(y, {0, q, 0, 0}, {1, q + kv, 5, 8}), attn.kNorm->weight, eps), angles);
  auto vs = mx::slice(y, {0, q + kv, 0, 0}, {1, q + 2 * kv, 5, 8});
  auto h = mx::add(x, linear(unheads(referenceAttention(qs, ks, vs, 1.0f / std::sqrt(8.0f))), attn.wo->weight));
  // The hidden width is read from the input side of the down projection: 64 * 4.0 = 256 here, so p
  // has 512 columns with the gate in the first 256.
  const int w = layer.mlp->down->weight.shape(1);
  auto p = linear(rmsNorm(h, layer.postAttentionLayerNorm->weight, eps), layer.mlp->gateUp->weight);
  auto g = mx::slice(p, {0, 0, 0}, {1, 5, w}), u = mx::slice(p, {0, 0, w}, {1, 5, 2 * w});
  auto expected = mx::add(h, linear(mx::multiply(mx::multiply(g, mx::sigmoid(g)), u), layer.mlp->down->weight));
  EXPECT_LT(maxAbsDiff(got, expected), 1e-4f * maxAbs(expected));
}

TEST(OpenELMTest, CachedDecodingEqualsTheFullPass) {
  // Key/value head counts differ between layers (1, 2, 2), so the caches made by newCache have to
  // hold keys of different shapes. The second variant also runs without query/key norms and with a
  // separate output layer.
  for (const ConfigJSON& variant :
       {ConfigJSON::object(), ConfigJSON{{"normalize_qk_projections", false}, {"share_input_output_layers", false}}}) {
    SCOPED_TRACE(variant.dump());
    auto model = randomModel<OpenELMModel>(decodeOpenElm(variant));
    expectCachedEqualsFull(*model, model->newCache(nullptr), 50, 9, 3);
  }
}

TEST(OpenELMTest, LoadsThroughTheFactory) {
  testing::TempFolder t;
  const int vocab = fixtures::tokenizerVocabularySize();
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared);
    auto config = openelmConfig({{"vocab_size", vocab}, {"share_input_output_layers", shared},
                                 {"num_query_heads", {4, 8, 8}}, {"num_kv_heads", {1, 2, 2}},
                                 {"rope_freq_constant", 500}});
    auto reference = randomModel<OpenELMModel>(OpenElmConfiguration::decode(config));
    auto tensors = parameterTensors(*reference);
    auto context = loadFolder(t, writeModelFolder(t, shared ? "openelm" : "openelm-head", config, tensors));
    // The factory must pick this class from the folder's configuration; equal logits alone would
    // not show which type was built.
    ASSERT_NE(dynamic_cast<OpenELMModel*>(context.model.get()), nullptr);
    expectSameLogits(*context.model, *reference, vocab);
  }
  // Nothing is dropped: query/key norm tensors without their modules are refused.
  auto config = openelmConfig({{"vocab_size", vocab}, {"normalize_qk_projections", false}});
  auto tensors = parameterTensors(*randomModel<OpenELMModel>(OpenElmConfiguration::decode(config)));
  // The extra tensor has the right size for a head of 8, so its name is the only reason to refuse
  // it.
  tensors.emplace("transformer.layers.0.attn.q_norm.weight", mx::ones({8}));
  EXPECT_NE(loadError(t, writeModelFolder(t, "openelm-extra", config, tensors)).find("q_norm"), std::string::npos);
}

}  // namespace
}  // namespace lm::foldertest
