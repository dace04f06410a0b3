/*
 * Decodes, checks and builds a decoder language model whose feed-forward blocks use a learned
 * activation. A JSON configuration passes through decode, which rejects a bad rope scaling at
 * once, and through validateForConstruction, whose limits have to hold before the sizes are
 * narrowed to int for the modules. stack then creates an attention, an MLP and two norms for each
 * layer and hands them to the shared decoder stack, and the model class adds the output head and
 * the per-layer key/value head counts.
 */
#include "lm/models/families/apertus.h"

#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/rope.h"
#include "mx/ops.h"

namespace lm {

namespace {
const char* const kRopeScaling = "rope_scaling";

// Relies on r.corrupted throwing: both iterators are dereferenced further down without another
// test against end().
void validateRopeScaling(const JSONReader& r, const StringOrNumberMap& scaling) {
  auto factor = scaling.find("factor");
  if (factor == scaling.end()) r.corrupted(kRopeScaling, "rope_scaling must contain 'factor'");
  auto type = scaling.find("type");
  // "type" wins when both spellings are present; "rope_type" is looked up only as a fallback.
  if (type == scaling.end()) type = scaling.find("rope_type");
  if (type == scaling.end()) r.corrupted(kRopeScaling, "rope_scaling must contain either 'type' or 'rope_type'");
  if (type->second.kind() == StringOrNumber::Kind::string) {
    const std::string t = *type->second.asString();
    if (t != "linear" && t != "dynamic" && t != "llama3")
      r.corrupted(kRopeScaling, "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
  }
  // A factor that scales positions by zero, a negative or a non-finite amount would turn
  // every rotation into NaN.
  if (auto f = factor->second.asFloat(); f && !(std::isfinite(*f) && *f > 0))
    r.corrupted(kRopeScaling, "rope_scaling 'factor' must be a positive finite number");
}
}  // namespace

ApertusConfiguration ApertusConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  ApertusConfiguration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.numHiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.numAttentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabSize = r.decode<int64_t>("vocab_size");
  // Has to follow the read of num_attention_heads, which is its default. A file with 32 heads and
  // no such key gets 32 key/value heads, so each query head has its own.
  c.numKeyValueHeads = r.decode<int64_t>("num_key_value_heads", c.numAttentionHeads);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", true);
  c.maxPositionEmbeddings = r.decodeIfPresent<int64_t>("max_position_embeddings");
  c.ropeTheta = r.decode<float>("rope_theta", 1000000.0f);
  c.ropeTraditional = r.decode<bool>("rope_traditional", false);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>(kRopeScaling);
  // The map is checked during decoding; validateForConstruction does not look at it.
  if (c.ropeScaling) validateRopeScaling(r, *c.ropeScaling);
  return c;
}

ConfigJSON ApertusConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["intermediate_size"] = intermediateSize;
  j["num_hidden_layers"] = numHiddenLayers;
  j["num_attention_heads"] = numAttentionHeads;
  j["num_key_value_heads"] = numKeyValueHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabSize;
  j["tie_word_embeddings"] = tieWordEmbeddings;
  // Optional values are written only when set, so decoding the result leaves them unset again
  // instead of finding a made-up value.
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  j["rope_theta"] = ropeTheta;
  j["rope_traditional"] = ropeTraditional;
  if (ropeScaling) j[kRopeScaling] = blocks::encodeMap(*ropeScaling);
  return j;
}

// The model constructor names blocks::validated first in a braced initialiser, which is evaluated
// left to right. Keep it first: the later arguments cast the layer count to size_t, where a
// negative number would become a huge vector length.
void ApertusConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("Apertus");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabSize);
  check.layers("num_hidden_layers", numHiddenLayers);
  check.positive("num_attention_heads", numAttentionHeads);
  check.positive("num_key_value_heads", numKeyValueHeads);
  check.multiple("num_attention_heads", numAttentionHeads, "num_key_value_heads", numKeyValueHeads);
  // headDim() is an integer quotient that yields 0 for a non-positive head count instead of
  // dividing by zero; 4096 over 32 heads gives 128.
  check.headSize(headDim());
  check.product("the number of heads times the head size", {numAttentionHeads, headDim()});
  check.positiveNumber("rope_theta", ropeTheta);
}

// ---------------------------------------------------------------- xIELU and MLP

XIELU::XIELU()
    : alphaPParam(mx::array({0.55f}, {1}, mx::float32)),
      alphaNParam(mx::array({0.55f}, {1}, mx::float32)),
      betaParam(mx::array(0.5f)),
      epsParam(mx::array(-1e-6f)) {
  // The two alphas have shape [1] and the other two are scalars, so all of them broadcast over an
  // input of any shape. The alphas are stored raw and pass through softplus at each call.
  register_parameter("alpha_p", alphaPParam);
  register_parameter("alpha_n", alphaNParam);
  register_parameter("beta", betaParam);
  register_parameter("eps", epsParam);
}

// With the initial parameters, ap is about 1.0055 and an about 1.5055. Then x = 2 gives 1.0055 * 4
// + 0.5 * 2, about 5.02, and x = -1 gives 1.5055 * (0.3679 - 1 + 1) - 0.5, about 0.054.
mx::array XIELU::operator()(const mx::array& x) const {
  // log(exp(t) + 1) written as logaddexp(t, 0), which does not overflow for large t. The result is
  // positive even when the stored alpha is negative.
  auto softplus = [](const mx::array& t) { return mx::logaddexp(t, mx::zeros_like(t)); };
  auto ap = softplus(alphaPParam);
  auto an = mx::add(betaParam, softplus(alphaNParam));
  auto positive = mx::add(mx::multiply(ap, mx::square(x)), mx::multiply(betaParam, x));
  // Both branches are computed for every element and where() picks afterwards. Capping the
  // exponent at eps keeps exp from overflowing on large positive x, where an infinity in the
  // unused branch could still turn gradients into NaN.
  auto negative = mx::add(mx::subtract(mx::multiply(an, mx::subtract(mx::exp(mx::minimum(x, epsParam)), mx::array(1.0f))),
                                       mx::multiply(an, x)),
                          mx::multiply(betaParam, x));
  // Both branches approach 0 with slope beta at x = 0, up to the tiny effect of eps, so the curve
  // has no kink there. Zero itself takes the negative branch.
  return mx::where(mx::greater(x, mx::zeros_like(x)), positive, negative);
}

// Each MLP owns its XIELU, so the curve is learned per layer and shared by all hidden units of
// that layer.
ApertusMLP::ApertusMLP(int dimensions, int hiddenDimensions)
    : upProj(std::make_shared<mx::nn::Linear>(dimensions, hiddenDimensions, false)),
      downProj(std::make_shared<mx::nn::Linear>(hiddenDimensions, dimensions, false)),
      act(std::make_shared<XIELU>()) {
  register_module("up_proj", upProj);
  register_module("down_proj", downProj);
  register_module("act_fn", act);
}

mx::array ApertusMLP::operator()(const mx::array& x) const { return (*downProj)((*act)((*upProj)(x))); }

// ---------------------------------------------------------------- modules

namespace {

std::shared_ptr<blocks::Attention> attention(const ApertusConfiguration& c) {
  auto o =
      blocks::headsAttention("ApertusAttention", c.hiddenSize, c.numAttentionHeads, c.numKeyValueHeads, c.headDim());
  o.qkNorm = blocks::AttentionOptions::Norm::perHead;
  o.normEps = c.rmsNormEps;
  // The rotary size is the head size and not the model width, since the rotation is applied to
  // each head separately.
  o.rope = std::make_shared<blocks::ScaledRoPE>("LlamaDynamicNTKScalingRoPE", o.headDim, c.maxPositionEmbeddings,
                                                c.ropeTraditional, c.ropeTheta,
                                                blocks::ropeTypeLinearScale(c.ropeScaling), c.ropeScaling,
                                                blocks::kTwoPiDown);
  return std::make_shared<blocks::Attention>(o);
}

std::shared_ptr<ApertusModelInner> stack(const ApertusConfiguration& c) {
  const int H = static_cast<int>(c.hiddenSize);
  // A factory rather than one shared module: each call yields a norm with its own weights, two per
  // layer and one after the last layer.
  auto norm = [&] { return std::make_shared<mx::nn::RMSNorm>(H, c.rmsNormEps); };
  // These strings replace the default norm names and must match the checkpoint's keys. In this
  // pre-norm block the second one normalises the input of the MLP.
  const blocks::LayerKeys keys{.inputNorm = "attention_layernorm", .postAttentionNorm = "feedforward_layernorm"};
  std::vector<std::shared_ptr<ApertusBlock>> layers;
  for (int64_t i = 0; i < c.numHiddenLayers; ++i)
    layers.push_back(std::make_shared<ApertusBlock>(
        "ApertusBlock", attention(c), std::make_shared<ApertusMLP>(H, static_cast<int>(c.intermediateSize)), norm(),
        norm(), keys));
  return std::make_shared<ApertusModelInner>(
      blocks::StackOptions{
          .typeName = "ApertusModelInner", .modelName = "ApertusModel", .cacheCount = blocks::CacheCount::atLeast},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabSize), H), std::move(layers), norm());
}

}  // namespace

// ---------------------------------------------------------------- model

ApertusModel::ApertusModel(const ApertusConfiguration& args)
    : DecoderModel{stack(blocks::validated(args)), blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabSize),
                   std::vector<int>(static_cast<size_t>(args.numHiddenLayers), static_cast<int>(args.numKeyValueHeads))} {}

WeightMap ApertusModel::sanitize(WeightMap weights) const {
  blocks::eraseContaining(weights, "self_attn.rotary_emb.inv_freq");
  return weights;
}

std::shared_ptr<MessageGenerator> ApertusModel::messageGenerator(const Tokenizer& tokenizer) const {
  return blocks::systemProbingMessageGenerator(tokenizer);
}

}  // namespace lm
