/*
 * Builds a decoder from shared blocks and adds four configured multipliers: on the embeddings, the
 * attention scores, each residual branch and the final logits. A configuration is decoded from
 * JSON, validated, and then handed to small builder functions that assemble the layers and the
 * stack. The base classes supply the general forward pass, while the two call operators here add
 * the residual and logit scaling. Validation has to come first, because the builders narrow the
 * 64-bit sizes to int.
 */
#include "lm/models/families/granite.h"

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/rope.h"
#include "mx/ops.h"

namespace lm {

// Does no range checks. A missing rope_theta becomes 10000000, and rope_scaling stays empty when
// it is absent.
GraniteConfiguration GraniteConfiguration::decode(const ConfigJSON& json) {
  JSONReader r(json);
  GraniteConfiguration c;
  c.hiddenSize = r.decode<int64_t>("hidden_size");
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers");
  c.intermediateSize = r.decode<int64_t>("intermediate_size");
  c.attentionHeads = r.decode<int64_t>("num_attention_heads");
  c.rmsNormEps = r.decode<float>("rms_norm_eps");
  c.vocabularySize = r.decode<int64_t>("vocab_size");
  c.logitsScaling = r.decode<float>("logits_scaling");
  c.attentionMultiplier = r.decode<float>("attention_multiplier");
  c.embeddingMultiplier = r.decode<float>("embedding_multiplier");
  c.residualMultiplier = r.decode<float>("residual_multiplier");
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings");
  c.kvHeads = r.decode<int64_t>("num_key_value_heads");
  c.attentionBias = r.decode<bool>("attention_bias");
  c.mlpBias = r.decode<bool>("mlp_bias");
  c.ropeTheta = r.decode<float>("rope_theta", 10000000.0f);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings");
  return c;
}

ConfigJSON GraniteConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["logits_scaling"] = logitsScaling;
  j["attention_multiplier"] = attentionMultiplier;
  j["embedding_multiplier"] = embeddingMultiplier;
  j["residual_multiplier"] = residualMultiplier;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  j["num_key_value_heads"] = kvHeads;
  j["attention_bias"] = attentionBias;
  j["mlp_bias"] = mlpBias;
  j["rope_theta"] = ropeTheta;
  // Written only when set, so an absent entry is still absent after a round trip through decode.
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  j["tie_word_embeddings"] = tieWordEmbeddings;
  return j;
}

void GraniteConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("Granite");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.layers("num_hidden_layers", hiddenLayers);
  // The head counts are checked ahead of the first headDim() call; keep that order, so that the
  // derived size is taken from accepted counts.
  check.heads(attentionHeads, kvHeads);
  check.headSize(headDim());
  check.product("the number of heads times the head size", {attentionHeads, headDim()});
  check.positiveNumber("rope_theta", ropeTheta);
  // GraniteModel divides the logits by this value, so 0 would turn them into infinities or NaN.
  if (logitsScaling == 0) check.fail("logits_scaling must not be 0");
  // The returned scale is dropped here; the call only brings forward complaints about
  // rope_scaling, before buildAttention asks for the same scale.
  blocks::linearRopeScale(ropeScaling);
}

namespace {

std::shared_ptr<blocks::Attention> buildAttention(const GraniteConfiguration& c) {
  const int D = static_cast<int>(c.headDim());
  blocks::AttentionOptions o;
  o.typeName = "GraniteAttention";
  o.hiddenSize = static_cast<int>(c.hiddenSize);
  o.heads = static_cast<int>(c.attentionHeads);
  o.kvHeads = static_cast<int>(c.kvHeads);
  o.headDim = D;
  // The configured multiplier takes the place of the usual 1 / sqrt(head size), so it is used as
  // it is and must not be combined with that factor.
  o.scale = c.attentionMultiplier;
  // One flag decides the bias of the input projections and the output projection alike.
  o.bias = o.outputBias = c.attentionBias;
  o.rope = std::make_shared<mx::nn::RoPE>(D, false, c.ropeTheta, blocks::linearRopeScale(c.ropeScaling));
  return std::make_shared<blocks::Attention>(o);
}

std::shared_ptr<blocks::GatedMLP> buildMLP(const GraniteConfiguration& c) {
  return std::make_shared<blocks::GatedMLP>(blocks::MLPOptions{.typeName = "GraniteMLP",
                                                               .dims = static_cast<int>(c.hiddenSize),
                                                               .hidden = static_cast<int>(c.intermediateSize),
                                                               .bias = c.mlpBias});
}

// Each call makes a new norm, so the two in a layer and the one after the stack have separate
// weights.
std::shared_ptr<mx::nn::RMSNorm> buildNorm(const GraniteConfiguration& c) {
  return std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps);
}

// Every layer is a separate object built from the same configuration. The embedding multiplier is
// handed to the stack as an option and not applied here.
std::shared_ptr<GraniteModelInner> buildStack(const GraniteConfiguration& c) {
  std::vector<std::shared_ptr<GraniteTransformerBlock>> layers;
  for (int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<GraniteTransformerBlock>(c));
  return std::make_shared<GraniteModelInner>(
      blocks::StackOptions{.typeName = "GraniteModelInner",
                           .modelName = "GraniteModel",
                           .cacheCount = blocks::CacheCount::atLeast,
                           .embeddingScale = c.embeddingMultiplier},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize)),
      std::move(layers), buildNorm(c));
}

}  // namespace

GraniteTransformerBlock::GraniteTransformerBlock(const GraniteConfiguration& c)
    : PreNormLayer("GraniteTransformerBlock", buildAttention(c), buildMLP(c), buildNorm(c), buildNorm(c)),
      residualMultiplier(c.residualMultiplier) {}

// Differs from a plain pre-norm layer only in scaling what each sublayer adds. With a multiplier
// of 0.5, x = 2 and an attention output of 4 give h = 2 + 0.5 * 4 = 4. The input itself is never
// scaled.
mx::array GraniteTransformerBlock::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                              KVCache* cache) const {
  auto a = (*attention)((*inputLayerNorm)(x), mask, cache);
  // The multiplier is created in the type of a, so half-precision activations are not promoted to
  // float32.
  auto h = mx::add(x, mx::multiply(a, mx::array(residualMultiplier, a.dtype())));
  auto m = (*mlp)((*postAttentionLayerNorm)(h));
  return mx::add(h, mx::multiply(m, mx::array(residualMultiplier, m.dtype())));
}

// Validation runs while the argument for the second constructor is being made, so a rejected
// configuration throws before any layer, head or list of key/value heads exists.
GraniteModel::GraniteModel(const GraniteConfiguration& args) : GraniteModel(args, buildStack(blocks::validated(args))) {}

GraniteModel::GraniteModel(const GraniteConfiguration& args, std::shared_ptr<GraniteModelInner> inner)
    : DecoderModel(std::move(inner),
                   blocks::untiedHead(args.tieWordEmbeddings, args.hiddenSize, args.vocabularySize),
                   std::vector<int>(static_cast<size_t>(args.hiddenLayers), static_cast<int>(args.kvHeads))),
      configuration(args),
      vocabularySize(static_cast<int>(args.vocabularySize)),
      logitsScaling(args.logitsScaling) {}

// With a scaling of 8, logits 16 and 8 become 2 and 1: for a positive value the ranking stays, but
// the softmax gets flatter. The divisor takes the type of the logits to keep their precision
// unchanged.
mx::array GraniteModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  auto logits = DecoderModel::operator()(inputs, cache);
  return mx::divide(logits, mx::array(logitsScaling, logits.dtype()));
}

}  // namespace lm
