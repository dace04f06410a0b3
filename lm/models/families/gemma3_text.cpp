/*
 * Builds a decoder whose layers are either global or sliding, and adapts checkpoints to it. The
 * choice made by isGlobalLayer() sets a layer's rotary base as well as its entry in the sliding
 * pattern, and that pattern goes to both the stack and the cache list, so positions, masks and
 * caches stay in step. Tokens pass through the stack and then a separate output head. Since that
 * head has weights of its own, sanitize() must fill them from the embedding table when a
 * checkpoint has none.
 */
#include "lm/models/families/gemma3_text.h"

#include <algorithm>
#include <cmath>

#include "lm/models/blocks/checks.h"
#include "lm/models/blocks/decoder.h"
#include "lm/models/blocks/rope.h"
#include "lm/runtime/layers/rope.h"
#include "mx/ops.h"

namespace lm {

// ---------------------------------------------------------------- configuration

Gemma3TextConfiguration Gemma3TextConfiguration::decode(const ConfigJSON& json) {
  const JSONReader top(json);
  // A combined checkpoint nests the language model's settings under "text_config"; a text-only one
  // has them at the top level. The remaining reads use whichever object was chosen.
  const JSONReader r = top.has("text_config") ? top.nested("text_config") : top;
  Gemma3TextConfiguration c;
  c.modelType = r.decode<std::string>("model_type");
  // The struct's own initial values serve as the defaults from here on, so they are written down
  // in one place. Only "model_type" above is required.
  c.hiddenSize = r.decode<int64_t>("hidden_size", c.hiddenSize);
  c.hiddenLayers = r.decode<int64_t>("num_hidden_layers", c.hiddenLayers);
  c.intermediateSize = r.decode<int64_t>("intermediate_size", c.intermediateSize);
  c.attentionHeads = r.decode<int64_t>("num_attention_heads", c.attentionHeads);
  c.headDim = r.decode<int64_t>("head_dim", c.headDim);
  c.rmsNormEps = r.decode<float>("rms_norm_eps", c.rmsNormEps);
  c.vocabularySize = r.decode<int64_t>("vocab_size", c.vocabularySize);
  c.kvHeads = r.decode<int64_t>("num_key_value_heads", c.kvHeads);
  c.ropeTheta = r.decode<float>("rope_theta", c.ropeTheta);
  c.ropeLocalBaseFreq = r.decode<float>("rope_local_base_freq", c.ropeLocalBaseFreq);
  c.ropeTraditional = r.decode<bool>("rope_traditional", c.ropeTraditional);
  c.queryPreAttnScalar = r.decode<float>("query_pre_attn_scalar", c.queryPreAttnScalar);
  c.slidingWindow = r.decode<int64_t>("sliding_window", c.slidingWindow);
  c.slidingWindowPattern = r.decode<int64_t>("sliding_window_pattern", c.slidingWindowPattern);
  c.maxPositionEmbeddings = r.decode<int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.ropeScaling = r.decodeIfPresent<StringOrNumberMap>("rope_scaling");
  c.layerTypes = r.decodeIfPresent<std::vector<std::string>>("layer_types");
  return c;
}

ConfigJSON Gemma3TextConfiguration::encode() const {
  ConfigJSON j = ConfigJSON::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["head_dim"] = headDim;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["rope_local_base_freq"] = ropeLocalBaseFreq;
  j["rope_traditional"] = ropeTraditional;
  j["query_pre_attn_scalar"] = queryPreAttnScalar;
  j["sliding_window"] = slidingWindow;
  j["sliding_window_pattern"] = slidingWindowPattern;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  if (ropeScaling) j["rope_scaling"] = blocks::encodeMap(*ropeScaling);
  if (layerTypes) j["layer_types"] = *layerTypes;
  return j;
}

void Gemma3TextConfiguration::validateForConstruction() const {
  blocks::ConfigChecks check("Gemma3");
  check.positive("hidden_size", hiddenSize);
  check.positive("intermediate_size", intermediateSize);
  check.positive("vocab_size", vocabularySize);
  check.positive("num_attention_heads", attentionHeads);
  check.positive("num_key_value_heads", kvHeads);
  check.positive("sliding_window_pattern", slidingWindowPattern);
  check.positive("sliding_window", slidingWindow);
  check.layers("num_hidden_layers", hiddenLayers);
  if (layerTypes) {
    // A longer list is accepted and a shorter one is not, because each layer needs an entry. The
    // loop below still checks the names of surplus entries.
    if (static_cast<int64_t>(layerTypes->size()) < hiddenLayers)
      check.fail("layer_types has " + std::to_string(layerTypes->size()) + " entries, fewer than num_hidden_layers (" +
                 std::to_string(hiddenLayers) + ")");
    for (const auto& t : *layerTypes)
      if (t != "full_attention" && t != "sliding_attention") check.fail("unknown layer type '" + t + "' in layer_types");
  }
  check.multiple("num_attention_heads", attentionHeads, "num_key_value_heads", kvHeads);
  check.positive("head_dim", headDim);
  check.headSize(headDim, "head_dim");
  check.product("num_attention_heads * head_dim", {attentionHeads, headDim});
  check.positiveNumber("rope_theta", ropeTheta);
  check.positiveNumber("rope_local_base_freq", ropeLocalBaseFreq);
  check.positiveNumber("query_pre_attn_scalar", queryPreAttnScalar);
}

// Holds one flag per layer, true for sliding, in layer order. The stack and newCache() each call
// this, so a change to isGlobalLayer() reaches both.
blocks::SlidingPattern Gemma3TextConfiguration::pattern() const {
  blocks::SlidingPattern p{.window = static_cast<int>(slidingWindow)};
  for (int64_t l = 0; l < hiddenLayers; ++l) p.sliding.push_back(!isGlobalLayer(l));
  return p;
}

// ---------------------------------------------------------------- module tree

namespace {

// Global layers take rope_theta together with any rope_scaling, while sliding layers take
// rope_local_base_freq and no scaling. The position limit is clamped to 1 << 30 while still 64
// bits wide, so 4000000000 becomes 1073741824 instead of overflowing int.
std::shared_ptr<blocks::Attention> selfAttention(const Gemma3TextConfiguration& c, int layer) {
  blocks::AttentionOptions o;
  o.typeName = "Gemma3Attention";
  o.hiddenSize = static_cast<int>(c.hiddenSize);
  o.heads = static_cast<int>(c.attentionHeads);
  o.kvHeads = static_cast<int>(c.kvHeads);
  o.headDim = static_cast<int>(c.headDim);
  // The score scale comes from the configuration and not from head_dim: a scalar of 256 gives
  // 0.0625.
  o.scale = std::pow(c.queryPreAttnScalar, -0.5f);
  o.qkNorm = blocks::AttentionOptions::Norm::perHead;
  o.offsetNorms = true;
  o.normEps = c.rmsNormEps;
  // Both kinds use the half-split layout whatever "rope_traditional" says.
  if (c.isGlobalLayer(layer))
    o.rope = initializeRope(o.headDim, c.ropeTheta, false, c.ropeScaling,
                            static_cast<int>(std::min<int64_t>(c.maxPositionEmbeddings, 1 << 30)));
  else
    o.rope = initializeRope(o.headDim, c.ropeLocalBaseFreq, false, std::nullopt, std::nullopt);
  return std::make_shared<blocks::Attention>(o);
}

std::shared_ptr<Gemma::RMSNorm> norm(const Gemma3TextConfiguration& c) {
  return std::make_shared<Gemma::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps);
}

// sqrt(hidden_size) as the checkpoints were trained with it: rounded to bfloat16.
float embeddingScale(const Gemma3TextConfiguration& c) {
  // The rounding is visible in the result: for a hidden size of 1152 the root is about 33.94, but
  // bfloat16 steps by 0.25 in that range, so the scale becomes 34. The value is widened again
  // because item<float>() reads a float32.
  return mx::astype(mx::array(std::sqrt(static_cast<float>(c.hiddenSize)), mx::bfloat16), mx::float32).item<float>();
}

std::shared_ptr<Gemma3Model> stack(const Gemma3TextConfiguration& c) {
  std::vector<std::shared_ptr<Gemma3TransformerBlock>> layers;
  // The index is passed down because it decides which rotary base the layer gets, so layers must
  // be built in order from 0.
  for (int i = 0; i < static_cast<int>(c.hiddenLayers); ++i)
    layers.push_back(std::make_shared<Gemma3TransformerBlock>(c, i));
  return std::make_shared<Gemma3Model>(
      blocks::StackOptions{.typeName = "Gemma3Model",
                           .modelName = "Gemma3TextModel",
                           .embeddingScale = embeddingScale(c),
                           .pattern = c.pattern()},
      std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize)),
      std::move(layers), norm(c));
}

}  // namespace

Gemma3MLP::Gemma3MLP(int dimensions, int hiddenDimensions)
    : GatedMLP({.typeName = "Gemma3MLP",
                .dims = dimensions,
                .hidden = hiddenDimensions,
                .activation = blocks::Activation::geluTanh}) {}

// The four norms are separate modules with equal settings. The feed-forward block uses the tanh
// form of GELU in each layer, with no configuration key to change it.
Gemma3TransformerBlock::Gemma3TransformerBlock(const Gemma3TextConfiguration& c, int layer)
    : SandwichLayer("Gemma3TransformerBlock", selfAttention(c, layer),
                    std::make_shared<Gemma3MLP>(static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize)),
                    norm(c), norm(c), norm(c), norm(c), {.clipFloat16 = true}) {}

// ---------------------------------------------------------------- model

Gemma3TextModel::Gemma3TextModel(const Gemma3TextConfiguration& args)
    : model(stack(blocks::validated(args))),
      lmHead(std::make_shared<mx::nn::Linear>(static_cast<int>(args.hiddenSize),
                                              static_cast<int>(args.vocabularySize), false)),
      config(args) {
  // These names are the prefixes of the parameter keys, and sanitize() writes its keys to match
  // them.
  register_module("model", model);
  register_module("lm_head", lmHead);
}

mx::array Gemma3TextModel::operator()(const mx::array& inputs, KVCacheList* cache) {
  return (*lmHead)((*model)(inputs, cache));
}

// The cache and the step size are ignored, so a requested step size does not split the prompt
// here.
PrepareResult Gemma3TextModel::prepare(const LMInput& input, KVCacheList&, std::optional<int>) {
  return blocks::wholePromptPrepare(input);
}

// The generation parameters are ignored, so a cache limit set there has no effect. Growing caches
// are made for the full list first and then combined with the pattern for the sliding layers.
KVCacheList Gemma3TextModel::newCache(const GenerateParameters*) const {
  return blocks::slidingLayerCaches(config.pattern(), blocks::growingCaches(model->layers.size(), 1024));
}

// Turns a checkpoint into the keys this model registers, in three steps whose order matters: strip
// the prefix, trim the vocabulary rows, then fill a missing head. The later steps look for
// unprefixed names.
WeightMap Gemma3TextModel::sanitize(WeightMap weights) const {
  static const std::string prefix = "language_model.";
  bool combined = false;
  for (const auto& [k, v] : weights)
    if (k.rfind(prefix, 0) == 0) {
      // One prefixed key is enough to treat the checkpoint as combined.
      combined = true;
      break;
    }
  if (combined) {
    // Only prefixed entries are kept, so weights of other parts are dropped:
    // "language_model.model.norm.weight" becomes "model.norm.weight", while a key without the
    // prefix disappears.
    WeightMap text;
    for (auto& [k, v] : weights)
      if (k.rfind(prefix, 0) == 0) text.emplace(k.substr(prefix.size()), v);
    weights = std::move(text);
  }
  // Trimming comes before the head is filled, so a head copied from the embeddings has the trimmed
  // rows too.
  blocks::trimRows(weights,
                {"model.embed_tokens.weight", "model.embed_tokens.scales", "model.embed_tokens.biases",
                 "lm_head.weight", "lm_head.scales", "lm_head.biases"},
                config.vocabularySize);
  // A checkpoint without its own head shares the embedding table. Scales and biases are copied
  // along because quantized weights cannot be read without them; in an unquantized checkpoint they
  // are absent and skipped.
  if (!weights.count("lm_head.weight"))
    for (const char* suffix : {"weight", "scales", "biases"}) {
      auto it = weights.find(std::string("model.embed_tokens.") + suffix);
      if (it != weights.end()) weights.insert_or_assign(std::string("lm_head.") + suffix, it->second);
    }
  return weights;
}

std::vector<std::shared_ptr<mx::nn::Module>> Gemma3TextModel::loraLayers() const {
  // The returned pointers share ownership of the model's own blocks, so changes made through them
  // act on this model.
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace lm
