/*
 * Builds and runs a text decoder that carries several parallel copies (streams) of the hidden
 * state through its layers. A configuration is decoded from JSON and validated, and the language
 * model then turns it into layers, projections and a map from layer to cache. In a forward pass,
 * token ids become scaled embeddings plus a small extra input for each layer. The embeddings are
 * spread over the streams, and the layers predict, process and correct those streams, which are
 * finally averaged into logits. The last layers own no cache and read the keys and values of
 * earlier layers, so layers must run in index order within a pass.
 */
#include "lm/models/families/gemma3n.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/runtime/layers/attention.h"
#include "mx/activations.h"
#include "mx/nn/quantized.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/transforms.h"

namespace lm {

// ---------------------------------------------------------------- configuration

IntOrArray IntOrArray::decode(const ConfigJSON& value, const CodingPath& path) {
  // Null is rejected up front so that it is reported as a missing value; the two attempts below
  // would otherwise end in the generic type mismatch.
  if (value.is_null()) detail::throwValueNotFound(path, "Int or [Int]");
  try {
    // The list form is tried first and the single integer second. Each failure is swallowed, so
    // the caller sees one error at this path that names both accepted forms instead of the error
    // of whichever attempt came last.
    return IntOrArray{decodeJSONValue<std::vector<int64_t>>(value, path)};
  } catch (const DecodingError&) {
  }
  try {
    return IntOrArray{{decodeJSONValue<int64_t>(value, path)}};
  } catch (const DecodingError&) {
  }
  throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected Int or [Int]");
}

ConfigJSON IntOrArray::encode() const {
  // A one-element list is written as a plain number, so [5] read from a file comes back out as 5.
  // Both forms decode to the same value, so nothing is lost.
  if (values.size() == 1) return values[0];
  ConfigJSON a = ConfigJSON::array();
  for (int64_t v : values) a.push_back(v);
  return a;
}

// A single stored value stands for every layer, whatever the index. With two or more values the
// index must be inside the list: for {10, 20}, layer 1 gives 20 and layer 2 throws. An empty list
// throws for every index.
int64_t IntOrArray::valueFor(size_t i) const {
  if (values.size() == 1) return values[0];
  if (i >= values.size())
    throw std::out_of_range("layer " + std::to_string(i) + " is outside a list of " + std::to_string(values.size()));
  return values[i];
}

Gemma3nTextConfiguration Gemma3nTextConfiguration::decode(const ConfigJSON& json) {
  const JSONReader top(json);
  // The whole configuration is read from one object: when "text_config" exists, keys at the top
  // level are not consulted, not even as a fallback.
  const JSONReader r = top.has("text_config") ? top.nested("text_config") : top;
  Gemma3nTextConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.numHiddenLayers = r.decode<int64_t>("num_hidden_layers");
  // Fetched as raw JSON first, because the value may be a number or a list. The key is appended to
  // the path by hand so that an error from IntOrArray still points at "intermediate_size".
  c.intermediateSize =
      IntOrArray::decode(r.decode<ConfigJSON>("intermediate_size"), appendPath(r.codingPath(), "intermediate_size"));
  c.numAttentionHeads = r.decode<int64_t>("num_attention_heads");
  c.headDim = r.decode<int64_t>("head_dim");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabSize = r.decode<int64_t>("vocab_size");
  c.numKeyValueHeads = r.decode<int64_t>("num_key_value_heads");
  c.numKvSharedLayers = r.decode<int64_t>("num_kv_shared_layers");
  c.queryPreAttnScalar = r.decodeIfPresent<float>("query_pre_attn_scalar");
  c.vocabSizePerLayerInput = r.decode<int64_t>("vocab_size_per_layer_input");
  c.slidingWindow = r.decode<int64_t>("sliding_window");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.ropeLocalBaseFreq = r.decode<float>("rope_local_base_freq");
  c.ropeTheta = r.decode<float>("rope_theta");
  c.finalLogitSoftcapping = r.decode<float>("final_logit_softcapping");
  // Read with decode into an optional, unlike the other optional fields, which use
  // decodeIfPresent. On the way out, encode matches this by writing an explicit null.
  c.layerTypes = r.decode<std::optional<std::vector<std::string>>>("layer_types");
  c.activationSparsityPattern = r.decodeIfPresent<std::vector<float>>("activation_sparsity_pattern");
  c.hiddenSizePerLayerInput = r.decode<int64_t>("hidden_size_per_layer_input");
  c.altupNumInputs = r.decode<int64_t>("altup_num_inputs");
  c.altupCoefClip = r.decodeIfPresent<float>("altup_coef_clip");
  c.altupCorrectScale = r.decode<bool>("altup_correct_scale");
  c.altupActiveIdx = r.decode<int64_t>("altup_active_idx");
  c.laurelRank = r.decode<int64_t>("laurel_rank");
  c.ropeScaling = r.decodeIfPresent<std::map<std::string, std::string>>("rope_scaling");
  c.slidingWindowPattern = r.decodeIfPresent<int64_t>("sliding_window_pattern");
  return c;
}

// Writes the keys flat at the top level, even when they were read from "text_config"; decode
// accepts both layouts. Optional values that are not set are left out, except layer_types.
ConfigJSON Gemma3nTextConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["intermediate_size"] = intermediateSize.encode();
  j["num_attention_heads"] = numAttentionHeads;
  j["head_dim"] = headDim;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabSize;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["num_kv_shared_layers"] = numKvSharedLayers;
  if (queryPreAttnScalar) j["query_pre_attn_scalar"] = *queryPreAttnScalar;
  j["vocab_size_per_layer_input"] = vocabSizePerLayerInput;
  j["sliding_window"] = slidingWindow;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["rope_local_base_freq"] = ropeLocalBaseFreq;
  j["rope_theta"] = ropeTheta;
  j["final_logit_softcapping"] = finalLogitSoftcapping;
  if (layerTypes) j["layer_types"] = *layerTypes;
  else j["layer_types"] = nullptr;
  if (activationSparsityPattern) j["activation_sparsity_pattern"] = *activationSparsityPattern;
  j["hidden_size_per_layer_input"] = hiddenSizePerLayerInput;
  j["altup_num_inputs"] = altupNumInputs;
  if (altupCoefClip) j["altup_coef_clip"] = *altupCoefClip;
  j["altup_correct_scale"] = altupCorrectScale;
  j["altup_active_idx"] = altupActiveIdx;
  j["laurel_rank"] = laurelRank;
  if (ropeScaling) j["rope_scaling"] = *ropeScaling;
  if (slidingWindowPattern) j["sliding_window_pattern"] = *slidingWindowPattern;
  return j;
}

// Without a list every layer reports "global_attention", which equals neither kSliding nor kFull,
// so such a layer counts as not sliding. An index past the end of a list gives an empty string
// instead of throwing, which also matches neither kind.
std::string Gemma3nTextConfiguration::layerType(size_t i) const {
  if (!layerTypes) return "global_attention";
  return i < layerTypes->size() ? (*layerTypes)[i] : std::string();
}

namespace {

const char* const kSliding = "sliding_attention";
const char* const kFull = "full_attention";

// The window of the sliding layers and their caches.
int slidingWindowOf(const Gemma3nTextConfiguration& c) {
  // A window below 1 falls back to 4096. The upper bound of 1 << 30 is applied in 64 bits before
  // the cast, so a huge configured value cannot wrap when narrowed to int.
  return c.slidingWindow >= 1 ? static_cast<int>(std::min<int64_t>(c.slidingWindow, 1 << 30)) : 4096;
}

}  // namespace

// Checks the values that the constructors later cast to int, multiply, or use as an index. It has
// to run before any component is built, since those constructors index the per-layer lists without
// checking them again.
void Gemma3nTextConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("Gemma3n");
  check.positive("hidden_size", hiddenSize);
  check.positive("vocab_size", vocabSize);
  check.positive("vocab_size_per_layer_input", vocabSizePerLayerInput);
  check.positive("num_attention_heads", numAttentionHeads);
  check.positive("num_key_value_heads", numKeyValueHeads);
  check.positive("hidden_size_per_layer_input", hiddenSizePerLayerInput);
  check.positive("laurel_rank", laurelRank);
  check.positive("altup_num_inputs", altupNumInputs);
  check.layers("num_hidden_layers", numHiddenLayers);
  check.multiple("num_attention_heads", numAttentionHeads, "num_key_value_heads", numKeyValueHeads);
  check.positive("head_dim", headDim);
  check.headSize(headDim, "head_dim");
  // The products checked here are used later as tensor widths: heads times head size in attention,
  // the squared stream count in prediction_coefs, and layers times per-layer size in the per-layer
  // embedding table.
  check.product("num_attention_heads * head_dim", {numAttentionHeads, headDim});
  check.product("altup_num_inputs squared", {altupNumInputs, altupNumInputs});
  check.positiveNumber("rope_theta", ropeTheta);
  check.positiveNumber("rope_local_base_freq", ropeLocalBaseFreq);
  check.positiveNumber("final_logit_softcapping", finalLogitSoftcapping);
  if (numHiddenLayers > 0) check.product("num_hidden_layers * hidden_size_per_layer_input", {numHiddenLayers, hiddenSizePerLayerInput});
  // This index selects a stream along axis 0 in every layer, so it must name an existing one: with
  // 4 streams, 0 to 3 are valid.
  if (altupActiveIdx < 0 || altupActiveIdx >= altupNumInputs)
    check.fail("altup_active_idx must lie in 0 ... altup_num_inputs - 1, got " + std::to_string(altupActiveIdx));
  if (numKvSharedLayers < 0 || numKvSharedLayers > numHiddenLayers)
    check.fail("num_kv_shared_layers must lie in 0 ... num_hidden_layers, got " + std::to_string(numKvSharedLayers));
  // A list longer than the number of layers is accepted. Code that walks layer_types must
  // therefore not take its length for the layer count.
  if (layerTypes && static_cast<int64_t>(layerTypes->size()) < numHiddenLayers)
    check.fail("layer_types has " + std::to_string(layerTypes->size()) + " entries for " +
               std::to_string(numHiddenLayers) + " layers");
  if (intermediateSize.values.empty()) check.fail("intermediate_size is an empty list");
  if (intermediateSize.values.size() > 1 && static_cast<int64_t>(intermediateSize.values.size()) < numHiddenLayers)
    check.fail("intermediate_size has " + std::to_string(intermediateSize.values.size()) + " entries for " +
               std::to_string(numHiddenLayers) + " layers");
  // The emptiness and length checks come before this loop because valueFor throws
  // std::out_of_range for an index outside the list.
  for (int64_t i = 0; i < numHiddenLayers; ++i) check.positive("intermediate_size", intermediateSize.valueFor(i));
  if (activationSparsityPattern) {
    if (static_cast<int64_t>(activationSparsityPattern->size()) < numHiddenLayers)
      check.fail("activation_sparsity_pattern has " + std::to_string(activationSparsityPattern->size()) +
                 " entries for " + std::to_string(numHiddenLayers) + " layers");
    // The range is half open because Gemma3nMLP computes erfinv(2p - 1), which is infinite at p =
    // 1. Writing the test as a negation also rejects NaN, for which both comparisons are false.
    for (float p : *activationSparsityPattern)
      if (!(p >= 0 && p < 1)) check.fail("activation_sparsity_pattern entries must lie in [0, 1)");
  }
}

// ---------------------------------------------------------------- components

namespace {

// The layers made here have no bias. Their weight has the shape [out, in], which is why the code
// that multiplies by such a weight directly transposes it first.
std::shared_ptr<mx::nn::Linear> linear(int64_t in, int64_t out) {
  return std::make_shared<mx::nn::Linear>(static_cast<int>(in), static_cast<int>(out), false);
}
std::shared_ptr<mx::nn::RMSNorm> rmsNorm(int64_t dims, float eps) {
  return std::make_shared<mx::nn::RMSNorm>(static_cast<int>(dims), eps);
}

// sqrt(mean(y^2, last axis)) with the axis kept.
mx::array magnitude(const mx::array& y) {
  // The exponent is created in y's dtype so that a half-precision input is not promoted to float32
  // by the constant.
  return mx::power(mx::mean(mx::square(y), -1, true), mx::array(0.5f, y.dtype()));
}

// A linear map's weight in float32, dequantized when the checkpoint packed it.
mx::array floatWeight(const mx::nn::Linear& map) {
  // A quantized layer stores packed integers in weight, which cannot be clipped or multiplied as
  // numbers. They are expanded with the layer's own scales, biases, group size and bits.
  if (auto* q = dynamic_cast<const mx::nn::QuantizedLinear*>(&map))
    return mx::dequantize(q->weight, q->scales, q->biases, q->group_size(), q->bits(), q->mode(), mx::float32);
  return mx::astype(map.weight, mx::float32);
}

}  // namespace

Gemma3nTextLaurelBlock::Gemma3nTextLaurelBlock(const Gemma3nTextConfiguration& c)
    : linearLeft(linear(c.hiddenSize, c.laurelRank)),
      linearRight(linear(c.laurelRank, c.hiddenSize)),
      postLaurelNorm(rmsNorm(c.hiddenSize, c.rmsNormEps)) {
  // The registered names form the parameter paths that checkpoint keys must match, so renaming one
  // leaves its weights unmatched.
  register_module("linear_left", linearLeft);
  register_module("linear_right", linearRight);
  register_module("post_laurel_norm", postLaurelNorm);
}

// A low-rank side path: x is squeezed from hidden_size to laurel_rank, expanded again, normalised
// and added back to x. The result therefore already contains x itself, which matters where the
// decoder layer sums it with the attention output.
mx::array Gemma3nTextLaurelBlock::operator()(const mx::array& x) const {
  return mx::add(x, (*postLaurelNorm)((*linearRight)((*linearLeft)(x))));
}

namespace {

blocks::AttentionOptions attentionOptions(const Gemma3nTextConfiguration& c, int layer) {
  blocks::AttentionOptions o;
  o.typeName = "Gemma3nAttention";
  o.hiddenSize = static_cast<int>(c.hiddenSize);
  o.heads = static_cast<int>(c.numAttentionHeads);
  o.kvHeads = static_cast<int>(c.numKeyValueHeads);
  o.headDim = static_cast<int>(c.headDim);
  // Attention scores are not divided by the usual sqrt(head_dim). Queries and keys go through RMS
  // norms before they are compared.
  o.scale = 1.0f;
  o.qkNorm = blocks::AttentionOptions::Norm::perHead;
  o.valueNorm = true;
  o.normEps = c.rmsNormEps;
  // Sliding layers rotate with rope_local_base_freq and the others with rope_theta. A layer that
  // shares a cache must be of the same kind as its owner, or its queries would be rotated with
  // another base than the stored keys.
  o.rope = std::make_shared<mx::nn::RoPE>(o.headDim, false,
                                          c.layerType(layer) == kSliding ? c.ropeLocalBaseFreq : c.ropeTheta, 1.0f);
  return o;
}

}  // namespace

Gemma3nAttention::Gemma3nAttention(const Gemma3nTextConfiguration& c, int layerIdx_)
    : Attention(attentionOptions(c, layerIdx_)),
      isSliding(c.layerType(layerIdx_) == kSliding),
      layerIdx(layerIdx_),
      isKvSharedLayer(layerIdx_ >= c.numHiddenLayers - c.numKvSharedLayers) {}

// Computes queries from x in every case, but takes keys and values from one of two places: the
// shared cache, or x itself followed by an update of the layer's own cache. Heads are split before
// the norms, so each norm works on a single head's vector of headDim values.
mx::array Gemma3nAttention::operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) const {
  const int B = x.shape(0), T = x.shape(1);
  auto queries = (*qNorm)(mx::reshape((*wq)(x), {B, T, -1, headDim}));
  // Read before any update. For a cache-owning layer this is the number of earlier positions; for
  // a sharing layer it already includes the current T, because the owner ran first.
  const int offset = cache ? static_cast<int>(cache->offset()) : 0;

  std::optional<mx::array> keys, values;
  int queryOffset = offset;
  // A sharing layer only reads the cache and never updates it; a second update would store the
  // same positions twice. With 10 earlier positions and T = 4 the owner has moved the offset to
  // 14, so the queries are rotated from 14 - 4 = 10, the same start as their keys.
  if (isKvSharedLayer && cache) {
    auto state = cache->state();
    if (state.size() >= 2) {
      keys = state[0];
      values = state[1];
      // The layer owning the cache has already stored this pass's T positions: the new
      // queries sit at the T positions before its offset, where their keys were rotated.
      queryOffset = std::max(offset - T, 0);
    }
  }
  // Also reached by a sharing layer when it has no cache, or one that holds fewer than two arrays.
  // It then projects its own keys and values from x.
  if (!keys) {
    auto k = (*kNorm)(mx::reshape((*wk)(x), {B, T, -1, headDim}));
    k = (*rope)(mx::transpose(k, {0, 2, 1, 3}), offset);
    auto v = mx::transpose((*vNorm)(mx::reshape((*wv)(x), {B, T, -1, headDim})), {0, 2, 1, 3});
    // The update stores the new keys and values and hands back the ones to attend over, earlier
    // positions included. Keys are rotated before they are stored, so cached keys must not be
    // rotated again.
    if (cache) std::tie(k, v) = cache->update(k, v);
    keys = k;
    values = v;
  }
  // Rotation of the queries waits until here because the right offset is known only after the
  // choice between shared and own keys.
  queries = (*rope)(mx::transpose(queries, {0, 2, 1, 3}), queryOffset);

  AttentionMaskMode m = mask;
  if (mask.isArray()) {
    auto a = mask.mask();
    const int kLen = keys->shape(-2);
    // The mask may have more columns than there are keys; the leading ones are kept. With 12
    // columns and 10 keys, columns 0 to 9 remain. A mask narrower than the keys passes through
    // unchanged.
    if (a.shape(-1) != kLen) {
      mx::Shape start(a.ndim(), 0), stop = a.shape();
      stop.back() = std::min(kLen, a.shape(-1));
      a = mx::slice(a, start, stop);
    }
    // A numeric mask is added to the scores, so it takes the dtype of the queries. A boolean mask
    // only selects positions and must stay boolean.
    if (a.dtype() != mx::bool_) a = mx::astype(a, queries.dtype());
    m = AttentionMaskMode::array(a);
  }
  return (*wo)(blocks::mergeHeads(scaledDotProductAttention(queries, *keys, *values, scale, m)));
}

Gemma3nMLP::Gemma3nMLP(const Gemma3nTextConfiguration& c, int layerIdx)
    : GatedMLP({.typeName = "Gemma3nMLP",
                .dims = static_cast<int>(c.hiddenSize),
                .hidden = static_cast<int>(c.intermediateSize.valueFor(static_cast<size_t>(layerIdx))),
                .activation = blocks::Activation::geluTanh,
                .order = blocks::MLPOptions::Order::gateUpDown}),
      activationSparsity(c.activationSparsityPattern ? (*c.activationSparsityPattern)[layerIdx] : 0.0f) {
  // Turns the wanted share p of silenced gate values into a number of standard deviations, sqrt(2)
  // * erfinv(2p - 1), which is the normal quantile of p. For p = 0.95 that is 1.414 * erfinv(0.9)
  // = 1.414 * 1.163, about 1.645.
  if (activationSparsity > 0) {
    auto p = mx::array(activationSparsity, mx::float32);
    _stdMultiplier = mx::multiply(mx::sqrt(mx::array(2.0f, mx::float32)),
                                  mx::erfinv(mx::subtract(mx::multiply(mx::array(2.0f), p), mx::array(1.0f))));
    // Evaluated once here, so that later forward passes use a finished constant instead of
    // carrying this small graph along.
    mx::eval(*_stdMultiplier);
  }
}

// Sets the weaker gate values at each position to zero. The cutoff is the mean plus the multiplier
// times the standard deviation over the last axis. It is also subtracted from the survivors: with
// mean 1, deviation 2 and multiplier 1.645 the cutoff is 4.29, so 5 becomes 0.71 and 4 becomes 0
// before the GELU, which maps 0 to 0.
mx::array Gemma3nMLP::sparseGate(const mx::array& gate) const {
  auto mean = mx::mean(gate, -1, true);
  auto sd = mx::std(gate, -1, true, 0);
  auto cutoff = mx::add(mean, mx::multiply(sd, mx::astype(*_stdMultiplier, sd.dtype())));
  return mx::nn::gelu_approx(mx::maximum(mx::array(0.0f, gate.dtype()), mx::subtract(gate, cutoff)));
}

mx::array Gemma3nMLP::operator()(const mx::array& x) const {
  // A sparsity of 0 leaves _stdMultiplier unset, so these layers must take the plain gated path;
  // sparseGate dereferences the multiplier without a check.
  if (!(activationSparsity > 0 && _stdMultiplier)) return GatedMLP::operator()(x);
  return (*down)(mx::multiply(sparseGate((*gate)(x)), (*up)(x)));
}

Gemma3nAltUp::Gemma3nAltUp(const Gemma3nTextConfiguration& c)
    : correctOutputScale(mx::zeros({static_cast<int>(c.hiddenSize)}, mx::float32)),
      _routerInputScale(mx::array(1.0f / static_cast<float>(c.hiddenSize), mx::float32)),
      numInputs(static_cast<int>(c.altupNumInputs)),
      activeIdx(static_cast<int>(c.altupActiveIdx)),
      coefClip(c.altupCoefClip) {
  // The coefficient maps are sized by the number of streams: with 4 streams correction_coefs
  // yields 4 values per position and prediction_coefs 16, one for each pair of input and output
  // stream.
  correctionCoefs = linear(numInputs, numInputs);
  predictionCoefs = linear(numInputs, numInputs * numInputs);
  modalityRouter = linear(c.hiddenSize, numInputs);
  routerNorm = rmsNorm(c.hiddenSize, c.rmsNormEps);
  // Registered as a parameter so that the checkpoint can fill it; it starts at zero.
  // _routerInputScale is not registered, as it follows from hidden_size alone.
  register_parameter("correct_output_scale", correctOutputScale);
  register_module("correction_coefs", correctionCoefs);
  register_module("prediction_coefs", predictionCoefs);
  register_module("modality_router", modalityRouter);
  register_module("router_norm", routerNorm);
}

mx::array Gemma3nAltUp::scaleCorrectOutput(const mx::array& y) const { return mx::multiply(y, correctOutputScale); }

// Returns the map's weight for a manual matrix product, because the clip to [-coefClip, coefClip]
// has to act on the weight and calling the layer would bypass it. The clip is applied to a fresh
// array on each call; the stored weight stays as loaded.
mx::array Gemma3nAltUp::coefficients(const mx::nn::Linear& map) const {
  auto w = floatWeight(map);
  if (coefClip) w = mx::clip(w, mx::array(-*coefClip), mx::array(*coefClip));
  return w;
}

// Gives each position one value per stream, between -1 and 1, from which the prediction and
// correction coefficients are mixed. The input is normalised and scaled by 1 / hidden_size, and
// the tanh is taken in float32.
mx::array Gemma3nAltUp::routerModalities(const mx::array& x) const {
  auto r = mx::multiply((*routerNorm)(x), mx::astype(_routerInputScale, routerNorm->weight.dtype()));
  return mx::tanh(mx::astype((*modalityRouter)(r), mx::float32));
}

// Takes all streams as [n, B, T, H] and returns the same shape. Only the active stream drives the
// router, yet every output stream is a mix of all input streams. The mix is added to x, so zero
// coefficients leave the streams as they were.
mx::array Gemma3nAltUp::predictStreams(const mx::array& x) const {
  const int n = numInputs;
  auto m = routerModalities(mx::take(x, activeIdx, 0));  // [B, T, n]
  auto coef = mx::matmul(m, mx::transpose(coefficients(*predictionCoefs)));  // [B, T, n*n]
  mx::Shape shape = m.shape();
  shape.back() = n;
  shape.push_back(n);
  // After the swap, entry [s, r] is the weight of input stream s in output stream r. With n = 4,
  // the weight of stream 1 in output 2 is element 2 * 4 + 1 = 9 of the flat row.
  coef = mx::transpose(mx::reshape(coef, shape), {0, 1, 3, 2});
  auto xf = mx::astype(x, mx::float32);
  // The stream axis is moved last so that the matrix product mixes streams separately for each
  // hidden unit; the result is then moved back to [n, B, T, H].
  auto p = mx::transpose(mx::matmul(mx::transpose(xf, {1, 2, 3, 0}), coef), {3, 0, 1, 2});
  return mx::astype(mx::add(p, xf), x.dtype());
}

mx::array Gemma3nAltUp::correctStreams(const mx::array& predictions, const mx::array& activated) const {
  auto m = routerModalities(activated);
  // The added 1 makes the full difference the default correction. With a learned part of 0, the
  // active stream becomes prediction + (activated - prediction) = activated, and the other streams
  // are shifted by the same difference.
  auto coef = mx::add(mx::matmul(m, mx::transpose(coefficients(*correctionCoefs))), mx::array(1.0f));  // [B, T, n]
  auto innovation = mx::subtract(activated, mx::take(predictions, activeIdx, 0));                    // [B, T, H]
  // corrected_r = predictions_r + coef[..., r] * innovation, for any batch size.
  auto perStream = mx::expand_dims(mx::transpose(coef, {2, 0, 1}), -1);  // [n, B, T, 1]
  // The difference gains a leading axis of size 1, so it broadcasts against one coefficient per
  // stream and position.
  auto corrected = mx::multiply(perStream, mx::expand_dims(innovation, 0));
  return mx::astype(mx::add(corrected, predictions), activated.dtype());
}

// ---------------------------------------------------------------- decoder layer

Gemma3nDecoderLayer::Gemma3nDecoderLayer(const Gemma3nTextConfiguration& c, int layerIdx_)
    : SandwichLayer("Gemma3nDecoderLayer", std::make_shared<Gemma3nAttention>(c, layerIdx_),
                    std::make_shared<Gemma3nMLP>(c, layerIdx_), rmsNorm(c.hiddenSize, c.rmsNormEps),
                    rmsNorm(c.hiddenSize, c.rmsNormEps), rmsNorm(c.hiddenSize, c.rmsNormEps),
                    rmsNorm(c.hiddenSize, c.rmsNormEps)),
      config(c),
      hiddenSize(static_cast<int>(c.hiddenSize)),
      layerIdx(layerIdx_),
      isSliding(c.layerType(layerIdx_) == kSliding),
      slidingWindow(c.slidingWindow),
      hiddenSizePerLayerInput(static_cast<int>(c.hiddenSizePerLayerInput)),
      altup(std::make_shared<Gemma3nAltUp>(c)),
      laurel(std::make_shared<Gemma3nTextLaurelBlock>(c)),
      perLayerInputGate(linear(hiddenSize, hiddenSizePerLayerInput)),
      perLayerProjection(linear(hiddenSizePerLayerInput, hiddenSize)),
      postPerLayerInputNorm(rmsNorm(hiddenSize, c.rmsNormEps)) {
  // The initialisers above read hiddenSize and hiddenSizePerLayerInput as members. Members are
  // initialised in the order of their declaration, so those two must stay declared ahead of the
  // layers built from them.
  register_module("altup", altup);
  register_module("laurel", laurel);
  register_module("per_layer_input_gate", perLayerInputGate);
  register_module("per_layer_projection", perLayerProjection);
  register_module("post_per_layer_input_norm", postPerLayerInputNorm);
}

AttentionMaskMode Gemma3nDecoderLayer::slidingMask(const AttentionMaskMode& mask, int T,
                                                   int64_t positionStart) const {
  // Only a sliding layer with an explicit mask array needs narrowing; other mask modes pass
  // through as they are. For a square mask and a window of 3, row 5 closes columns 0 to 2 and
  // keeps 3 to 5.
  if (!isSliding || !mask.isArray()) return mask;
  auto m = mask.mask();
  // Keys at least `slidingWindow` positions behind their query row are closed.
  auto band = mx::tril(mx::ones(m.shape(), mx::bool_), static_cast<int>(-std::min<int64_t>(slidingWindow, 1 << 30)));
  // The closing value depends on the mask's kind: false for a boolean mask, minus infinity for one
  // that is added to the scores. Minus infinity is created in the mask's dtype so that the result
  // keeps it.
  auto closed = m.dtype() == mx::bool_ ? mx::array(false)
                                       : mx::array(-std::numeric_limits<float>::infinity(), m.dtype());
  m = mx::where(band, closed, m);
  // The columns are left as they are: the caches' own masks cover exactly the keys they
  // return (the window of the last position included), and a narrower selection of
  // columns would no longer line up with those keys.
  (void)T;
  (void)positionStart;
  return AttentionMaskMode::array(m);
}

// Runs attention and feed-forward on the active stream only, then spreads the outcome over all
// streams. Input and output have the shape [n, B, T, H]. The per-layer input is mandatory,
// although its type is optional.
mx::array Gemma3nDecoderLayer::operator()(const mx::array& input, const AttentionMaskMode& mask, KVCache* cache,
                                          const std::optional<mx::array>& perLayerInput,
                                          int64_t positionStart) const {
  auto x = input.ndim() == 1 ? mx::expand_dims(input, 0) : input;
  const int T = x.ndim() >= 3 ? x.shape(-2) : 1;
  const AttentionMaskMode m = slidingMask(mask, T, positionStart);
  const int a = altup->activeIdx;

  auto predictions = altup->predictStreams(x);
  auto active = mx::take(predictions, a, 0);
  auto normed = (*inputLayerNorm)(active);
  // The low-rank path and attention start from the same normalised input and run side by side, not
  // one after the other.
  auto laurelOut = (*laurel)(normed);
  auto attn = (*postAttentionLayerNorm)((*attention)(normed, m, cache));
  auto gated = mx::add(active, attn);
  // The sum of the two branches is multiplied by 1 / sqrt(2), about 0.707, to offset the growth
  // that comes from adding them.
  auto mixed = mx::multiply(mx::add(gated, laurelOut), mx::rsqrt(mx::array(2.0f, active.dtype())));
  auto ffw = (*postFeedforwardLayerNorm)((*mlp)((*preFeedforwardLayerNorm)(mixed)));
  auto out = mx::add(mixed, ffw);

  auto corrected = altup->correctStreams(predictions, out);
  auto first = mx::take(corrected, a, 0);
  // Scales only the copy taken from the active stream, which feeds the per-layer gate below. The
  // corrected streams themselves are not changed by it.
  if (config.altupCorrectScale) first = altup->scaleCorrectOutput(first);
  first = mx::nn::gelu_approx((*perLayerInputGate)(first));
  if (!perLayerInput)
    throw std::invalid_argument("per_layer_input is required but was nil. This should never happen in normal operation.");
  // The gated copy has hidden_size_per_layer_input values per position, as does the per-layer
  // input, so the two multiply element by element before the projection back to hidden_size.
  first = (*postPerLayerInputNorm)((*perLayerProjection)(mx::multiply(first, *perLayerInput)));

  const int n = corrected.shape(0);
  // With a single stream there is nothing to add the per-layer signal to, and the second slice
  // below would be empty.
  if (n < 2) return corrected;
  mx::Shape s0(corrected.ndim(), 0), e0 = corrected.shape();
  e0[0] = 1;
  mx::Shape s1(corrected.ndim(), 0), e1 = corrected.shape();
  s1[0] = 1;
  // The signal goes to streams 1 and up; stream 0 is passed on untouched, whichever stream is the
  // active one. It lacks the stream axis, so the same values are broadcast to each of them.
  auto rest = mx::add(mx::slice(corrected, s1, e1), first);
  return mx::concatenate({mx::slice(corrected, s0, e0), rest}, 0);
}

// ---------------------------------------------------------------- language model

namespace {
// Lets the check run inside the initialiser list, ahead of the narrowing casts and the layer
// construction. This relies on config being initialised before the members that use its values.
const Gemma3nTextConfiguration& validated(const Gemma3nTextConfiguration& c) {
  c.validateForConstruction();
  return c;
}
}  // namespace

Gemma3nLanguageModel::Gemma3nLanguageModel(const Gemma3nTextConfiguration& c)
    : config(validated(c)),
      hiddenSize(static_cast<int>(c.hiddenSize)),
      vocabSize(static_cast<int>(c.vocabSize)),
      vocabSizePerLayerInput(static_cast<int>(c.vocabSizePerLayerInput)),
      numHiddenLayers(static_cast<int>(c.numHiddenLayers)),
      firstKvSharedLayerIdx(static_cast<int>(c.numHiddenLayers - c.numKvSharedLayers)),
      finalLogitSoftcapping(c.finalLogitSoftcapping),
      _perLayerProjectionScale(mx::array(std::pow(static_cast<float>(c.hiddenSize), -0.5f), mx::float32)),
      _embedTokensScale(std::sqrt(static_cast<float>(c.hiddenSize))),
      _embedTokensPerLayerScale(std::sqrt(static_cast<float>(c.hiddenSizePerLayerInput))) {
  std::vector<std::string> types;
  for (int i = 0; i < numHiddenLayers; ++i) types.push_back(c.layerType(i));
  // The configured list replaces the one built above and may be longer than the number of layers.
  // When layer_types is absent, no entry matches the names searched for below, so construction
  // ends with an exception.
  if (c.layerTypes) types = *c.layerTypes;
  auto firstOf = [&](const char* type) {
    auto it = std::find(types.begin(), types.end(), type);
    if (it == types.end())
      throw InvalidConfigurationError(std::string("Layer type '") + type + "' not found in layer_types");
    return static_cast<int>(it - types.begin());
  };
  firstSlidingIdx = firstOf(kSliding);
  firstFullIdx = firstOf(kFull);
  pattern.window = slidingWindowOf(c);
  for (int i = 0; i < numHiddenLayers; ++i) pattern.sliding.push_back(types[i] == kSliding);
  // Both masks are made from a cache of their own kind; such a cache must exist.
  if (firstFullIdx >= firstKvSharedLayerIdx || firstSlidingIdx >= firstKvSharedLayerIdx)
    throw InvalidConfigurationError(
        "Cannot build a Gemma3n model from this configuration: the first sliding_attention and full_attention "
        "layers must keep their own caches (below num_hidden_layers - num_kv_shared_layers)");
  // Finds the last cache-owning layer of each kind, whose cache the sharing layers will read. The
  // starting value 0 is never used as a default, because the check above guarantees an owner of
  // both kinds.
  int lastFull = 0, lastSliding = 0;
  for (int j = 0; j < firstKvSharedLayerIdx; ++j) {
    if (types[j] == kFull) lastFull = j;
    if (types[j] == kSliding) lastSliding = j;
    // A cache-owning layer of another kind could not be given a cache.
    if (types[j] != kFull && types[j] != kSliding)
      throw InvalidConfigurationError("Unknown layer type: " + types[j] + " for layer " + std::to_string(j));
  }
  // Owners map to themselves and later layers to the last owner of their kind. With sliding,
  // sliding, full, sliding, full, sliding, full and the last two sharing, the map is 0, 1, 2, 3,
  // 4, 3, 4.
  for (size_t j = 0; j < types.size(); ++j) {
    if (static_cast<int>(j) < firstKvSharedLayerIdx)
      layerIdxToCacheIdx.push_back(static_cast<int>(j));
    else if (types[j] == kFull)
      layerIdxToCacheIdx.push_back(lastFull);
    else if (types[j] == kSliding)
      layerIdxToCacheIdx.push_back(lastSliding);
    else
      throw InvalidConfigurationError("Unknown layer type: " + types[j]);
  }

  const int L = numHiddenLayers, P = static_cast<int>(c.hiddenSizePerLayerInput);
  embedTokens = std::make_shared<mx::nn::Embedding>(vocabSize, hiddenSize);
  layers.reserve(static_cast<size_t>(L));
  for (int i = 0; i < L; ++i) layers.push_back(std::make_shared<Gemma3nDecoderLayer>(c, i));
  // One table row holds the values for all layers side by side, L * P numbers per token;
  // perLayerInputsFromTokens splits them up again.
  embedTokensPerLayer = std::make_shared<mx::nn::Embedding>(vocabSizePerLayerInput, L * P);
  perLayerModelProjection = linear(hiddenSize, static_cast<int64_t>(L) * P);
  perLayerProjectionNorm = rmsNorm(P, c.rmsNormEps);
  // Stream 0 is the embedding itself and needs no projection, so n streams have n - 1 projections
  // in each direction. Projection j belongs to stream j + 1.
  for (int64_t j = 0; j + 1 < c.altupNumInputs; ++j) {
    altupProjections.push_back(linear(hiddenSize, hiddenSize));
    altupUnembedProjections.push_back(linear(hiddenSize, hiddenSize));
  }
  norm = rmsNorm(hiddenSize, c.rmsNormEps);
  register_module("embed_tokens", embedTokens);
  register_modules("layers", layers);
  register_module("embed_tokens_per_layer", embedTokensPerLayer);
  register_module("per_layer_model_projection", perLayerModelProjection);
  register_module("per_layer_projection_norm", perLayerProjectionNorm);
  register_modules("altup_projections", altupProjections);
  register_modules("altup_unembed_projections", altupUnembedProjections);
  register_module("norm", norm);
}

// Looks up the extra input of every layer in one go and returns it as [..., layers, P]. Ids
// outside the per-layer table, which has its own vocabulary size, are replaced by 0 so that the
// lookup stays in range.
mx::array Gemma3nLanguageModel::perLayerInputsFromTokens(const mx::array& ids) const {
  auto valid = mx::logical_and(mx::greater_equal(ids, mx::array(0, ids.dtype())),
                               mx::less(ids, mx::array(vocabSizePerLayerInput, ids.dtype())));
  auto tokens = mx::where(valid, ids, mx::zeros_like(ids));
  auto e = (*embedTokensPerLayer)(tokens);
  // Multiplied by sqrt(P) in float32 and then cast back, so the embedding keeps its own dtype for
  // the steps after it.
  e = mx::astype(mx::multiply(e, mx::array(_embedTokensPerLayerScale, mx::float32)), e.dtype());
  mx::Shape shape = ids.shape();
  shape.push_back(numHiddenLayers);
  shape.push_back(static_cast<int>(config.hiddenSizePerLayerInput));
  return mx::reshape(e, shape);
}

// Derives a per-layer input from the embeddings and, when token-based values are given, averages
// the two. The projected width L * P is split into [layers, P] before the norm, which therefore
// treats each layer's values on their own.
mx::array Gemma3nLanguageModel::combinePerLayerInputs(const mx::array& embeds,
                                                      const std::optional<mx::array>& perLayerInputs) const {
  auto proj = mx::multiply((*perLayerModelProjection)(embeds), mx::astype(_perLayerProjectionScale, embeds.dtype()));
  mx::Shape shape = embeds.shape();
  shape.pop_back();
  shape.push_back(numHiddenLayers);
  shape.push_back(static_cast<int>(config.hiddenSizePerLayerInput));
  proj = (*perLayerProjectionNorm)(mx::reshape(proj, shape));
  if (!perLayerInputs) return proj;
  auto given = *perLayerInputs;
  // Values prepared for more layers than this model has are cut to the first numHiddenLayers along
  // the layer axis, so that the addition below fits.
  if (given.shape() != proj.shape() && given.ndim() >= 2) {
    mx::Shape start(given.ndim(), 0), stop = given.shape();
    stop[given.ndim() - 2] = std::min(stop[given.ndim() - 2], numHiddenLayers);
    given = mx::slice(given, start, stop);
  }
  // The factor is 1 / sqrt(2) for the sum of two terms. It is skipped on the early return above,
  // where there is only one term.
  return mx::multiply(mx::add(proj, given), mx::astype(mx::array(0.7071067811865476f), embeds.dtype()));
}

mx::array Gemma3nLanguageModel::operator()(const std::optional<mx::array>& inputs,
                                           const std::optional<mx::array>& inputsEmbeds,
                                           const std::optional<AttentionMaskMode>& mask,
                                           const std::vector<KVCache*>* cache,
                                           const std::optional<mx::array>& perLayerInputsGiven) const {
  // Embeddings passed in by the caller are used as they are. Only those looked up here are
  // multiplied by sqrt(hidden_size), so a caller must apply that scale beforehand.
  mx::array embeds = inputsEmbeds ? *inputsEmbeds : [&] {
    if (!inputs) throw std::invalid_argument("Either inputs or inputsEmbeds must be provided");
    auto e = (*embedTokens)(*inputs);
    return mx::astype(mx::multiply(e, mx::array(_embedTokensScale, mx::float32)), e.dtype());
  }();
  if (embeds.ndim() < 2) throw std::invalid_argument("Gemma3nLanguageModel: embeddings need at least two axes");
  std::optional<mx::array> perLayer = perLayerInputsGiven;
  if (!perLayer) {
    // The per-layer table is indexed by token, so a call with embeddings alone must also bring its
    // own per-layer inputs.
    if (!inputs) throw std::invalid_argument("Cannot generate per layer inputs without input ids");
    perLayer = perLayerInputsFromTokens(*inputs);
  }
  const mx::array perLayerInputs = combinePerLayerInputs(embeds, perLayer);

  std::vector<KVCache*> caches;
  if (cache) {
    caches = *cache;
  } else {
    const int m = layerIdxToCacheIdx.empty() ? 0
                                             : *std::max_element(layerIdxToCacheIdx.begin(), layerIdxToCacheIdx.end());
    // Without caches, a list of null pointers stands in, long enough for every index that
    // layerIdxToCacheIdx can yield. The mask construction and the layer loop then need no separate
    // case.
    caches.assign(static_cast<size_t>(std::max(firstKvSharedLayerIdx, m + 1)), nullptr);
  }
  const int64_t past = !caches.empty() && caches[0] ? caches[0]->offset() : 0;

  std::optional<blocks::LayerMasks> masks;
  if (!mask) {
    // The masks are made from the caches of the first full and the first sliding layer, so the
    // list must reach the later of the two. A mask given by the caller skips this and is used for
    // every layer.
    if (static_cast<size_t>(std::max(firstFullIdx, firstSlidingIdx)) >= caches.size())
      throw std::invalid_argument("Gemma3nLanguageModel: expected at least " +
                                  std::to_string(std::max(firstFullIdx, firstSlidingIdx) + 1) + " caches, got " +
                                  std::to_string(caches.size()));
    masks.emplace(pattern, embeds.shape(1), [&](std::size_t l) { return caches[l]; });
  }

  // The streams: the embedding and its projections, rescaled to the embedding's magnitude.
  const int N = static_cast<int>(config.altupNumInputs);
  auto target = magnitude(embeds);
  auto eps = mx::array(std::numeric_limits<float>::min(), embeds.dtype());
  // Brings streams 1 and up to the root mean square of the reference, position by position: with a
  // reference of 2 and a stream at 0.5 the stream is multiplied by 4. Stream 0 is copied
  // unchanged, as it is what the reference was measured on.
  auto rescaled = [&](const std::vector<mx::array>& streams, const mx::array& reference) {
    std::vector<mx::array> out;
    out.push_back(streams[0]);
    for (int i = 1; i < N; ++i)
      out.push_back(mx::multiply(streams[i], mx::divide(reference, mx::maximum(magnitude(streams[i]), eps))));
    return out;
  };
  std::vector<mx::array> streams = {embeds};
  for (int i = 1; i < N; ++i) streams.push_back(mx::astype((*altupProjections[i - 1])(embeds), embeds.dtype()));
  // Stacking on a new first axis gives [n, B, T, H], the layout that the layers expect.
  auto h = mx::stack(rescaled(streams, target), 0);

  for (int i = 0; i < numHiddenLayers; ++i) {
    const AttentionMaskMode& layerMask = mask ? *mask : masks->of(pattern, i);
    // Ascending order matters here: a sharing layer finds this pass's keys in the cache only if
    // the owner has already run.
    const int c = layerIdxToCacheIdx[i];
    KVCache* layerCache = c < static_cast<int>(caches.size()) ? caches[c] : nullptr;
    // Axis -2 is the layer axis, so this picks layer i's slice of shape [B, T, P].
    auto layerInput = mx::take(perLayerInputs, i, -2);
    h = (*layers[i])(h, layerMask, layerCache, layerInput, past);
  }

  std::vector<mx::array> out;
  for (int i = 0; i < N; ++i) out.push_back(mx::take(h, i, 0));
  // The reference is measured again on stream 0, since the layers have changed its magnitude since
  // the start of the pass.
  target = magnitude(out[0]);
  for (int i = 1; i < N; ++i) out[i] = mx::astype((*altupUnembedProjections[i - 1])(out[i]), embeds.dtype());
  // The streams count equally in the mean because they were first brought to the same magnitude.
  auto merged = mx::mean(mx::stack(rescaled(out, target), 0), 0);
  merged = (*norm)(merged);
  // The logits are computed with the token embedding table, so there is no separate output head to
  // load or keep in step.
  return mx::nn::softcap(embedTokens->as_linear(merged), finalLogitSoftcapping);
}

// Makes one cache per owning layer and none for the sharing ones: 30 layers with 10 sharing give
// 20 caches. The position in the list is the layer index, which layerIdxToCacheIdx relies on.
KVCacheList Gemma3nLanguageModel::makeLayerCaches() const {
  return blocks::slidingLayerCaches(pattern, blocks::growingCaches(static_cast<size_t>(firstKvSharedLayerIdx), 256));
}

// ---------------------------------------------------------------- model

Gemma3nTextModel::Gemma3nTextModel(const Gemma3nTextConfiguration& c)
    : languageModel(std::make_shared<Gemma3nLanguageModel>(c)),
      config(c),
      modelType(c.modelType),
      kvHeads(static_cast<size_t>(c.numHiddenLayers), static_cast<int>(c.numKeyValueHeads)) {
  register_module("language_model", languageModel);
}

// Hands the language model plain pointers into the caller's list, which keeps ownership of the
// caches. A null or empty list both mean running without caches.
mx::array Gemma3nTextModel::forward(const std::optional<mx::array>& inputs,
                                    const std::optional<mx::array>& inputsEmbeds,
                                    const std::optional<AttentionMaskMode>& mask, KVCacheList* cache) {
  std::vector<KVCache*> caches;
  if (cache)
    for (const auto& c : *cache) caches.push_back(c.get());
  return (*languageModel)(inputs, inputsEmbeds, mask, cache && !cache->empty() ? &caches : nullptr, std::nullopt);
}

mx::array Gemma3nTextModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  return forward(inputs, std::nullopt, std::nullopt, cache);
}

// Neither the caches nor the window size is used: the prompt is not split into chunks here.
PrepareResult Gemma3nTextModel::prepare(const LMInput& input, KVCacheList&, std::optional<int>) {
  return blocks::wholePromptPrepare(input);
}

// The generation parameters are ignored; the number and kind of caches depend on the configuration
// alone.
KVCacheList Gemma3nTextModel::newCache(const GenerateParameters*) const { return languageModel->makeLayerCaches(); }

// Renames checkpoint keys to this model's parameter paths and cuts the embedding tables to
// vocab_size rows. For example "model.language_model.norm.weight" becomes
// "language_model.norm.weight". Keys without that prefix keep their names, and if two keys end up
// equal the one visited last wins.
WeightMap Gemma3nTextModel::sanitize(WeightMap weights) const {
  static const std::string from = "model.language_model.", to = "language_model.";
  WeightMap out;
  for (auto& [key, value] : weights) {
    std::string k = key;
    if (k.rfind(from, 0) == 0)
      for (size_t at = k.find(from); at != std::string::npos; at = k.find(from, at + to.size()))
        k.replace(at, from.size(), to);
    out.insert_or_assign(std::move(k), value);
  }
  // The embedding tables under both the converted name and the parameter's own.
  blocks::trimRows(out,
                {"language_model.model.embed_tokens.weight", "language_model.model.embed_tokens.scales",
                 "language_model.model.embed_tokens.biases", "language_model.embed_tokens.weight",
                 "language_model.embed_tokens.scales", "language_model.embed_tokens.biases"},
                config.vocabSize);
  return out;
}

// Returns the decoder layers themselves as shared pointers, not copies, so changes made through
// the list act on this model.
std::vector<std::shared_ptr<mx::nn::Module>> Gemma3nTextModel::loraLayers() const {
  return {languageModel->layers.begin(), languageModel->layers.end()};
}

}  // namespace lm
