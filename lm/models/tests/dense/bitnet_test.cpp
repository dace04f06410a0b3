// The ternary linear layer (packed layout, scales, shapes, the element type of its
// output) and the Bitnet family built from it: sub-norms, the squared-ReLU gate, weight
// clean-up, and loading a folder of packed weights.
#include <gtest/gtest.h>

#include <random>

#include "family_test_util.h"
#include "lm/models/families/bitnet.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "mx/transforms.h"
#include "mx/random.h"
#include "reference.h"

namespace lm {
namespace {

using famtest::with;

// The logical weights [O, K] of packed bytes [O / 4, K], unpacked element by element.
mx::array unpack(const mx::array& packed, int O) {
  // Arrays are lazy, so the bytes have to be evaluated before data<uint8_t>() can read them, and
  // the cast makes the element type agree with that pointer.
  auto p = mx::astype(packed, mx::uint8);
  mx::eval(p);
  // Four output rows share one packed row, so O has to be a multiple of 4 for Q * K bytes to cover
  // every row.
  const int Q = O / 4, K = packed.shape(1);
  std::vector<float> w(static_cast<size_t>(O) * K);
  for (int r = 0; r < O; ++r)
    for (int i = 0; i < K; ++i) {
      // Output row r sits in packed row r % Q, in the two-bit field r / Q. With O = 8, Q is 2, and
      // r = 5 reads packed row 1 shifted right by 4. Subtracting 1 then turns the codes 0, 1, 2
      // into the weights -1, 0, +1.
      const uint8_t byte = p.data<uint8_t>()[(r % Q) * K + i];
      w[static_cast<size_t>(r) * K + i] = static_cast<float>(((byte >> (2 * (r / Q))) & 3) - 1);
    }
  return mx::array(w.begin(), {O, K}, mx::float32);
}

// Each byte is built from four draws in 0..2, one per two-bit field. Code 3 is left out because
// unpack would turn it into 2, which is no ternary weight. A fixed seed makes the bytes
// repeatable.
mx::array randomPacked(int rows, int K, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> code(0, 2);
  std::vector<uint8_t> bytes(static_cast<size_t>(rows) * K);
  for (auto& b : bytes) b = static_cast<uint8_t>(code(rng) | code(rng) << 2 | code(rng) << 4 | code(rng) << 6);
  return mx::array(bytes.begin(), {rows, K}, mx::uint8);
}

TEST(BitLinearTest, OneByteHoldsFourOutputRows) {
  // 0x92: fields 2, 0, 1, 2 from the low bits: +1 for row p, -1 for p + Q, 0 for p + 2Q,
  // +1 for p + 3Q, all in the byte's column.
  BitLinear layer(3, 8);
  std::vector<uint8_t> bytes(2 * 3, 0x55);  // code 1 everywhere: weight 0
  bytes[1 * 3 + 2] = 0x92;                  // packed row 1, column 2
  layer.weight = mx::array(bytes.begin(), {2, 3}, mx::uint8);
  // The one-hot input selects column 2, so the output is that column of the weight matrix. Packed
  // row 1 of Q = 2 feeds outputs 1, 3, 5 and 7, which receive +1, -1, 0 and +1.
  auto y = layer(mx::array({0.0f, 0.0f, 1.0f}, {1, 3}, mx::float32));
  auto expected = mx::array({0.0f, 1.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f, 1.0f}, {1, 8}, mx::float32);
  // Exact equality is fair here: one term per output is nonzero, and it is a small whole number.
  // It also pins the scale of a freshly built layer to 1, since no scale is set.
  EXPECT_TRUE(mx::array_equal(y, expected).item<bool>());
}

// Runs the layer on random packed weights and compares it with a float32 matrix product of the
// same weights unpacked, over several widths, leading shapes and element types. The refusals
// follow at the end.
TEST(BitLinearTest, MatchesTheUnpackedProduct) {
  struct Case {
    int K, O;
    mx::Shape lead;
    bool invert, bias;
    mx::Dtype scaleType;
    mx::Dtype xType = mx::float32;
  } cases[] = {
      {64, 8, {3}, false, false, mx::float32},         // lanes past the last column add nothing
      {200, 12, {2, 5}, true, true, mx::float32},      // three input axes, inverted scale, bias
      {130, 4, {1}, false, true, mx::bfloat16},        // a brain-float scale makes a brain-float output
      {6, 16, {2, 1, 3}, false, false, mx::float16},   // a width that is no multiple of 4
      // Brain-float inputs (their own vector path): one row, and rows beyond a group of four.
      {150, 8, {1}, false, false, mx::float32, mx::bfloat16},
      {100, 12, {7}, true, false, mx::float32, mx::bfloat16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.K) + "x" + std::to_string(c.O));
    BitLinear layer(c.K, c.O, c.bias, c.invert);
    layer.weight = randomPacked(c.O / 4, c.K, static_cast<uint32_t>(c.K));
    // Both 4 and its inverse 0.25 are exact in all the scale types used, so the scale itself adds
    // no rounding to the comparison.
    layer.weightScale = mx::astype(mx::array({4.0f}, {1}, mx::float32), c.scaleType);
    if (c.bias) layer.bias = mx::random::normal({c.O}, mx::float32, 0, 1, mx::random::key(1));
    mx::Shape shape = c.lead;
    shape.push_back(c.K);
    auto x = mx::astype(mx::random::normal(shape, mx::float32, 0, 1, mx::random::key(2)), c.xType);
    auto y = layer(x);
    // Without a bias the output takes the scale's type, whatever the input's: the two brain-float
    // inputs with a float32 scale give float32. The bias is float32, so adding it promotes the
    // result, and the brain-float scale case with a bias ends as float32.
    EXPECT_EQ(y.dtype(), c.bias ? mx::promote_types(c.scaleType, mx::float32) : c.scaleType);
    mx::Shape outShape = c.lead;
    outShape.push_back(c.O);
    // This has to stop the test on failure, since the element-wise comparison below needs equal
    // shapes.
    ASSERT_EQ(y.shape(), outShape);
    // The reference starts from x after its cast to xType, so both sides see the same rounded
    // input and differ only in how they compute the product. An inverted scale divides by 4, hence
    // the factor 0.25.
    auto expected = mx::multiply(mx::matmul(mx::astype(x, mx::float32), mx::transpose(unpack(layer.weight, c.O))),
                                 mx::array(c.invert ? 0.25f : 4.0f));
    if (c.bias) expected = mx::add(expected, *layer.bias);
    // A float32 scale is held to an absolute bound. The 16-bit scales round the product, so their
    // bound is 2% of the largest expected value.
    const float tol = c.scaleType == mx::float32 ? 1e-4f : 2e-2f * famtest::maxAbs(expected);
    EXPECT_LT(famtest::maxAbsDiff(y, expected), tol);
  }
  // Six outputs cannot be packed four to a byte, and a layer without inputs is refused as well.
  EXPECT_THROW(BitLinear(8, 6), std::invalid_argument);
  EXPECT_THROW(BitLinear(0, 8), std::invalid_argument);
  // A weight of the wrong width is refused, not read past its end.
  BitLinear layer(16, 8);
  layer.weight = mx::zeros({2, 8}, mx::uint8);
  EXPECT_THROW(layer(mx::zeros({1, 16})), std::invalid_argument);
  // Rows times packed outputs past what the kernel's grid counts are refused before anything runs.
  BitLinear wide(16, int64_t(1) << 30);
  try {
    (void)wide(mx::zeros({16, 16}));
    ADD_FAILURE() << "a product of 2^32 grid cells was built";
  } catch (const std::invalid_argument& e) {
    // The message is checked as well as the type, because the shape check above throws
    // invalid_argument too and would otherwise satisfy this test.
    EXPECT_NE(std::string(e.what()).find("too many for one product"), std::string::npos) << e.what();
  }
}

// A two-layer model with four heads of size 32 / 4 = 8 and two key/value heads. The widths are
// multiples of 4, as packing requires. Tests pass keys to override, and a null value to see what
// decoding does without that key.
ConfigJSON bitnetConfig(const ConfigJSON& change = ConfigJSON::object()) {
  ConfigJSON c = {{"model_type", "bitnet"},   {"hidden_size", 32}, {"num_hidden_layers", 2},
                  {"intermediate_size", 48},  {"num_attention_heads", 4}, {"rms_norm_eps", 1e-5},
                  {"vocab_size", 40},         {"num_key_value_heads", 2}};
  return with(c, change);
}

TEST(BitnetConfigurationTest, DefaultsRopeScaleAndRefusals) {
  // With both keys null, the model type falls back to "bitnet" and the key/value heads to the
  // number of attention heads, 4.
  auto c = BitnetConfiguration::decode(bitnetConfig({{"model_type", nullptr}, {"num_key_value_heads", nullptr}}));
  EXPECT_EQ(c.modelType, "bitnet");
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_FALSE(c.attentionBias || c.mlpBias || c.ropeTraditional || c.ropeScaling);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_FLOAT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_EQ(BitnetConfiguration::decode(c.encode()).encode(), c.encode());
  // The head size is derived as 2560 / 20 = 128, which sets both the attention scale and the key
  // projection's 5 * 128 = 640 outputs. One layer and an intermediate size of 4 keep this wide
  // model small.
  BitnetModel wide(BitnetConfiguration::decode(
      bitnetConfig({{"hidden_size", 2560}, {"num_attention_heads", 20}, {"num_key_value_heads", 5},
                    {"num_hidden_layers", 1}, {"intermediate_size", 4}})));
  EXPECT_FLOAT_EQ(wide.model->layers[0]->attention->scale, 1.0f / std::sqrt(128.0f));
  EXPECT_EQ(wide.model->layers[0]->attention->kProj->outFeatures, 5 * 128);
  EXPECT_EQ(wide.kvHeads(), (std::vector<int>{5}));

  // Only a "type" of linear together with a factor changes the rotation: factor 2 gives scale 1 /
  // 2. The "rope_type" spelling, or a missing factor, leaves the scale at 1.
  struct Scale {
    ConfigJSON scaling;
    float scale;
  } scales[] = {{{{"type", "linear"}, {"factor", 2}}, 0.5f},
                {{{"rope_type", "linear"}, {"factor", 2}}, 1.0f},
                {{{"type", "linear"}}, 1.0f}};
  for (const auto& s : scales) {
    BitnetModel m(BitnetConfiguration::decode(bitnetConfig({{"rope_scaling", s.scaling}})));
    EXPECT_FLOAT_EQ(m.model->layers[0]->attention->rope->scale, s.scale) << s.scaling.dump();
  }
  // The "multiple of 4" cases each break a different projection width: 50 in the feed-forward
  // gate, hidden size 30 at the outputs that return to the model width, and 1 * 2 = 2 for keys and
  // values.
  struct Bad {
    ConfigJSON change;
    const char* mentions;
  } bad[] = {{{{"rope_scaling", {{"type", "linear"}, {"factor", "2"}}}}, "ropeScaling.factor must be a float"},
             {{{"intermediate_size", 50}}, "multiple of 4"},
             {{{"hidden_size", 30}, {"head_dim", 8}}, "multiple of 4"},
             {{{"num_key_value_heads", 1}, {"head_dim", 2}}, "multiple of 4"},
             {{{"vocab_size", 0}}, "vocab_size"},
             {{{"num_hidden_layers", -1}}, "num_hidden_layers"},
             {{{"num_attention_heads", 0}}, "num_attention_heads"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.change.dump());
    // Decoding stays outside the checked lambda because it must accept these values; the refusal
    // has to come from the model's constructor.
    auto cfg = BitnetConfiguration::decode(bitnetConfig(b.change));
    famtest::expectBuildError([&] { BitnetModel m(cfg); }, b.mentions);
  }
}

// Recomputes the logits from the weight map alone, without a cache, using the plain helpers in
// ref. It shares no layer code with BitnetModel, so an error in the packed product or in the block
// order shows up as a difference.
mx::array bitnetReference(const ref::Weights& w, const BitnetConfiguration& c, const mx::array& ids) {
  const int D = static_cast<int>(c.headDim()), H = static_cast<int>(c.attentionHeads),
            KV = static_cast<int>(c.keyValueHeads());
  const float eps = c.rmsNormEps;
  // Each ternary map as a plain linear map of its unpacked, scaled weights.
  auto bit = [&](const std::string& path, const mx::array& x) {
    const auto& packed = w.at(path + ".weight");
    ref::Weights plain;
    const int rows = packed.shape(0) * 4;
    // The scale multiplies the weights, so the model's own layers must use the non-inverted form
    // to agree. The bias below is copied as it stands, because it is added after scaling.
    plain.emplace(path + ".weight", mx::multiply(unpack(packed, rows), mx::astype(w.at(path + ".weight_scale"), mx::float32)));
    if (w.count(path + ".bias")) plain.emplace(path + ".bias", w.at(path + ".bias"));
    return ref::linear(plain, path, x);
  };
  auto h = mx::take(mx::astype(w.at("model.embed_tokens.weight"), mx::float32), ids, 0);
  for (int64_t n = 0; n < c.hiddenLayers; ++n) {
    const std::string p = "model.layers." + std::to_string(n) + ".";
    auto x = ref::rmsNorm(h, w.at(p + "input_layernorm.weight"), eps);
    auto q = ref::rope(ref::heads(bit(p + "self_attn.q_proj", x), H), D, c.ropeTraditional, c.ropeTheta, 1, 0);
    auto k = ref::rope(ref::heads(bit(p + "self_attn.k_proj", x), KV), D, c.ropeTraditional, c.ropeTheta, 1, 0);
    auto v = ref::heads(bit(p + "self_attn.v_proj", x), KV);
    auto o = ref::merge(ref::attention(q, k, v, 1.0f / std::sqrt(static_cast<float>(D))));
    // The sub-norm acts on the merged heads before the output projection, not on the projection's
    // result.
    h = mx::add(h, bit(p + "self_attn.o_proj", ref::rmsNorm(o, w.at(p + "self_attn.attn_sub_norm.weight"), eps)));
    auto y = ref::rmsNorm(h, w.at(p + "post_attention_layernorm.weight"), eps);
    auto a = bit(p + "mlp.gate_proj", y);
    // Squared ReLU: a = 3 gives 9 * 1 = 9, while a = -3 gives 9 * 0 = 0. The mask is needed
    // because squaring alone would let negative inputs through.
    auto g = mx::multiply(mx::multiply(a, a), mx::astype(mx::greater(a, mx::array(0.0f)), mx::float32));
    // The gated product is normalised at the intermediate width, before down_proj brings it back
    // to the hidden size.
    auto inner = ref::rmsNorm(mx::multiply(g, bit(p + "mlp.up_proj", y)), w.at(p + "mlp.ffn_sub_norm.weight"), eps);
    h = mx::add(h, bit(p + "mlp.down_proj", inner));
  }
  h = ref::rmsNorm(h, w.at("model.norm.weight"), eps);
  return c.tieWordEmbeddings ? mx::matmul(h, mx::transpose(w.at("model.embed_tokens.weight")))
                             : ref::linear(w, "lm_head", h);
}

TEST(BitnetModelTest, MatchesThePlainComputationAndItsCache) {
  // The second variant flips the switches the reference reads: biases, a separate output head, the
  // traditional rotation, and one key/value head shared by all four query heads.
  const ConfigJSON variants[] = {
      ConfigJSON::object(),
      {{"attention_bias", true}, {"mlp_bias", true}, {"tie_word_embeddings", false}, {"rope_traditional", true},
       {"num_key_value_heads", 1}},
  };
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.dump());
    auto c = BitnetConfiguration::decode(bitnetConfig(variant));
    BitnetModel model(c);
    // The returned map holds the weights now in the model, so the reference below works from the
    // same numbers.
    auto w = famtest::randomize(model, 3);
    EXPECT_EQ(w.at("model.layers.0.mlp.down_proj.weight").dtype(), mx::uint8);
    // down_proj maps 48 inputs to 32 outputs, so its packed weight has 32 / 4 = 8 rows of 48
    // bytes.
    EXPECT_EQ(w.at("model.layers.0.mlp.down_proj.weight").shape(), (mx::Shape{8, 48}));
    EXPECT_EQ(w.count("model.layers.1.self_attn.o_proj.bias"), c.attentionBias ? 1u : 0u);
    EXPECT_EQ(w.count("model.layers.1.mlp.up_proj.bias"), c.mlpBias ? 1u : 0u);
    auto ids = famtest::tokens(9, 40, 4);
    auto expected = bitnetReference(w, c, ids);
    EXPECT_LT(famtest::maxAbsDiff(model(ids, nullptr), expected), 1e-4f * famtest::maxAbs(expected));
    famtest::expectCachedEqualsFull(model, 40);
    // The ternary maps are no adapter targets.
    EXPECT_TRUE(model.loraLinearLayers().empty());
    EXPECT_EQ(model.loraLayers().size(), 2u);
  }
}

TEST(BitnetModelTest, SanitizeAndFolderLoading) {
  WeightMap weights = {{"model.layers.0.self_attn.rotary_emb.inv_freq", mx::zeros({2})},
                       {"lm_head.weight", mx::zeros({2})},
                       {"model.norm.weight", mx::zeros({2})}};
  BitnetModel tied(BitnetConfiguration::decode(bitnetConfig()));
  // The rotary frequencies and, with tied embeddings, the separate head are dropped, which leaves
  // the norm. The untied model below keeps the head and ends with two entries.
  EXPECT_EQ(tied.sanitize(weights).size(), 1u);
  BitnetModel untied(BitnetConfiguration::decode(bitnetConfig({{"tie_word_embeddings", false}})));
  auto kept = untied.sanitize(weights);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept.count("lm_head.weight"));

  testing::TempFolder t;
  const int V = famtest::fixtureVocab();
  auto config = bitnetConfig({{"vocab_size", V}});
  BitnetModel model(BitnetConfiguration::decode(config));
  auto w = famtest::randomize(model, 8);
  // As converted checkpoints store them: brain-float scales and embeddings.
  for (auto& [k, v] : w)
    if (v.dtype() == mx::float32) v = mx::astype(v, mx::bfloat16);
  auto context = famtest::loadTiny(t, "bitnet", config, w);
  auto* loaded = dynamic_cast<BitnetModel*>(context.model.get());
  ASSERT_NE(loaded, nullptr);
  // Loading must leave the packed codes as bytes; a cast to a float type would destroy the layout.
  EXPECT_EQ(loaded->model->layers[0]->mlp->gateProj->weight.dtype(), mx::uint8);
  auto ids = famtest::tokens(6, V, 2);
  auto logits = (*context.model)(ids, nullptr);
  // Brain-float logits show that no float32 operand entered the computation on the way, since it
  // would have promoted the result.
  EXPECT_EQ(logits.dtype(), mx::bfloat16);
  // The local model still holds the float32 values from before the cast, so it takes the
  // brain-float map first. Otherwise the comparison would measure that rounding and not the
  // loading.
  model.update(mx::nn::unflatten(std::vector<std::pair<std::string, mx::array>>(w.begin(), w.end())),
               mx::nn::VerifyUpdate::none);
  EXPECT_LT(famtest::maxAbsDiff(logits, model(ids, nullptr)), 1e-3f * famtest::maxAbs(logits));
}

}  // namespace
}  // namespace lm
