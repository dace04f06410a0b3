#include "test_support.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "lm/runtime/layers/attention.h"
#include "lm/runtime/layers/masks.h"
#include "lm/runtime/tokenizer/tokenizer.h"
#include "mx/nn/activations.h"
#include "mx/io.h"
#include "mx/nn/quantized.h"
#include "mx/ops.h"
#include "mx/quantized.h"
#include "mx/random.h"
#include "text/chat_template.h"

namespace lmtest {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "lmruntime-XXXXXX").string();
  path = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

namespace {

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The byte-level alphabet: printable bytes keep their code point, the others move
// to 256 and up.
std::vector<std::string> byteAlphabet() {
  std::vector<int> bs;
  for (int b = '!'; b <= '~'; ++b) bs.push_back(b);
  for (int b = 0xA1; b <= 0xAC; ++b) bs.push_back(b);
  for (int b = 0xAE; b <= 0xFF; ++b) bs.push_back(b);
  std::vector<char32_t> map(256, 0);
  std::vector<bool> seen(256, false);
  for (int b : bs) {
    map[b] = static_cast<char32_t>(b);
    seen[b] = true;
  }
  int n = 0;
  for (int b = 0; b < 256; ++b)
    if (!seen[b]) map[b] = static_cast<char32_t>(256 + n++);
  std::vector<std::string> out;
  for (int b = 0; b < 256; ++b) out.push_back(utf8(map[b]));
  return out;
}

const char* kChatTemplate =
    "{%- for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
    "{%- if add_generation_prompt %}<|im_start|>assistant\n"
    "{% if enable_thinking is defined and not enable_thinking %} nothink{% endif %}{% endif %}";

}  // namespace

void writeTokenizer(const fs::path& folder, const TokenizerOptions& options) {
  auto alphabet = byteAlphabet();
  lm::ConfigJSON vocab = lm::ConfigJSON::object();
  for (int b = 0; b < 256; ++b) vocab[alphabet[b]] = b;
  const std::string G = alphabet[' '];
  vocab["he"] = ids::he;
  vocab["ll"] = ids::ll;
  vocab["hell"] = ids::hell;
  vocab[G + "w"] = ids::spaceW;
  struct Added {
    int id;
    const char* text;
  };
  const Added added[] = {{ids::bos, "<|bos|>"},         {ids::eos, "<|eos|>"},       {ids::end, "<|end|>"},
                         {ids::unk, "<unk>"},           {ids::imStart, "<|im_start|>"}, {ids::imEnd, "<|im_end|>"},
                         {ids::toolCallStart, "<tool_call>"}, {ids::toolCallEnd, "</tool_call>"}};
  lm::ConfigJSON addedTokens = lm::ConfigJSON::array();
  for (const auto& a : added) {
    vocab[a.text] = a.id;
    const bool special =
        options.toolCallTagsSpecial || (a.id != ids::toolCallStart && a.id != ids::toolCallEnd);
    addedTokens.push_back({{"id", a.id},
                           {"content", a.text},
                           {"single_word", false},
                           {"lstrip", false},
                           {"rstrip", false},
                           {"normalized", false},
                           {"special", special}});
  }
  lm::ConfigJSON byteLevel = {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true},
                              {"use_regex", true}};
  lm::ConfigJSON tokenizer = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", addedTokens},
      {"normalizer", nullptr},
      {"pre_tokenizer", byteLevel},
      {"post_processor", nullptr},
      {"decoder", byteLevel},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"vocab", vocab},
        {"merges", lm::ConfigJSON::array({"h e", "l l", "he ll", G + " w"})}}}};
  writeText(folder / "tokenizer.json", tokenizer.dump());
  if (options.writeConfig) {
    lm::ConfigJSON config = {{"bos_token", "<|bos|>"},
                             {"eos_token", "<|eos|>"},
                             {"unk_token", "<unk>"},
                             {"add_bos_token", false},
                             {"clean_up_tokenization_spaces", false},
                             {"tokenizer_class", options.tokenizerClass}};
    if (options.chatTemplate == TokenizerOptions::Template::inConfig) config["chat_template"] = kChatTemplate;
    writeText(folder / "tokenizer_config.json", config.dump());
  }
  if (options.chatTemplate == TokenizerOptions::Template::jinjaFile)
    writeText(folder / "chat_template.jinja", kChatTemplate);
}

std::shared_ptr<lm::Tokenizer> testTokenizer(const TokenizerOptions& options) {
  static std::mutex lock;
  static std::map<int, std::shared_ptr<lm::Tokenizer>> cache;
  std::lock_guard<std::mutex> g(lock);
  int key = (static_cast<int>(options.chatTemplate) * 2 + (options.writeConfig ? 1 : 0)) * 2 +
            (options.toolCallTagsSpecial ? 1 : 0);
  auto& slot = cache[key];
  if (!slot) {
    TempDir dir;
    writeTokenizer(dir.path, options);
    slot = lm::PreTrainedTokenizer::fromFolder(dir.path);
  }
  return slot;
}

TinyConfiguration TinyConfiguration::decode(const std::string& configData) {
  lm::JSONReader r(lm::parseConfigJSON(configData));
  TinyConfiguration c;
  c.vocabularySize = r.decode<int>("vocab_size");
  c.hiddenSize = r.decode<int>("hidden_size");
  c.layers = r.decode<int>("num_hidden_layers");
  c.heads = r.decode<int>("num_attention_heads");
  c.kvHeads = r.decode<int>("num_key_value_heads", c.heads);
  c.ropeTheta = r.decode<float>("rope_theta", 10000.0f);
  c.rmsNormEps = r.decode<float>("rms_norm_eps", 1e-5f);
  c.tieWordEmbeddings = r.decode<bool>("tie_word_embeddings", false);
  if (c.vocabularySize <= 0) r.corrupted("vocab_size", "must be positive");
  if (c.heads <= 0 || c.hiddenSize % c.heads != 0) r.corrupted("num_attention_heads", "must divide hidden_size");
  if (c.kvHeads <= 0 || c.heads % c.kvHeads != 0) r.corrupted("num_key_value_heads", "must divide the heads");
  if (c.layers < 0) r.corrupted("num_hidden_layers", "must not be negative");
  return c;
}

namespace {

using mx::nn::Linear;
using mx::nn::Module;

class TinyAttention : public Module {
 public:
  TinyAttention(const TinyConfiguration& c)
      : heads(c.heads),
        kvHeads(c.kvHeads),
        headDim(c.hiddenSize / c.heads),
        q_proj(std::make_shared<Linear>(c.hiddenSize, c.hiddenSize, false)),
        k_proj(std::make_shared<Linear>(c.hiddenSize, headDim * c.kvHeads, false)),
        v_proj(std::make_shared<Linear>(c.hiddenSize, headDim * c.kvHeads, false)),
        o_proj(std::make_shared<Linear>(c.hiddenSize, c.hiddenSize, false)),
        rope(std::make_shared<mx::nn::RoPE>(headDim, false, c.ropeTheta)) {
    register_module("q_proj", q_proj);
    register_module("k_proj", k_proj);
    register_module("v_proj", v_proj);
    register_module("o_proj", o_proj);
    register_module("rope", rope);
  }

  mx::array operator()(const mx::array& x, lm::KVCache* cache, const lm::AttentionMaskMode& mask) const {
    const int B = x.shape(0), L = x.shape(1);
    auto split = [&](const mx::array& a, int h) { return mx::transpose(mx::reshape(a, {B, L, h, -1}), {0, 2, 1, 3}); };
    mx::array q = split((*q_proj)(x), heads);
    mx::array k = split((*k_proj)(x), kvHeads);
    mx::array v = split((*v_proj)(x), kvHeads);
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    q = (*rope)(q, offset);
    k = (*rope)(k, offset);
    mx::array o = lm::attentionWithCacheUpdate(q, k, v, cache, 1.0f / std::sqrt(static_cast<float>(headDim)), mask);
    return (*o_proj)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
  }

  int heads, kvHeads, headDim;
  std::shared_ptr<Linear> q_proj, k_proj, v_proj, o_proj;
  std::shared_ptr<mx::nn::RoPE> rope;
};

class TinyMLP : public Module {
 public:
  TinyMLP(int hidden)
      : up_proj(std::make_shared<Linear>(hidden, 2 * hidden, false)),
        down_proj(std::make_shared<Linear>(2 * hidden, hidden, false)) {
    register_module("up_proj", up_proj);
    register_module("down_proj", down_proj);
  }
  mx::array operator()(const mx::array& x) const { return (*down_proj)(mx::nn::silu((*up_proj)(x))); }
  std::shared_ptr<Linear> up_proj, down_proj;
};

class TinyBlock : public Module {
 public:
  TinyBlock(const TinyConfiguration& c)
      : self_attn(std::make_shared<TinyAttention>(c)),
        mlp(std::make_shared<TinyMLP>(c.hiddenSize)),
        input_layernorm(std::make_shared<mx::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)),
        post_attention_layernorm(std::make_shared<mx::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
    register_module("self_attn", self_attn);
    register_module("mlp", mlp);
    register_module("input_layernorm", input_layernorm);
    register_module("post_attention_layernorm", post_attention_layernorm);
  }
  mx::array operator()(const mx::array& x, lm::KVCache* cache, const lm::AttentionMaskMode& mask) const {
    mx::array h = mx::add(x, (*self_attn)((*input_layernorm)(x), cache, mask));
    return mx::add(h, (*mlp)((*post_attention_layernorm)(h)));
  }
  std::shared_ptr<TinyAttention> self_attn;
  std::shared_ptr<TinyMLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> input_layernorm, post_attention_layernorm;
};

class TinyInner : public Module {
 public:
  TinyInner(const TinyConfiguration& c)
      : embed_tokens(std::make_shared<mx::nn::Embedding>(c.vocabularySize, c.hiddenSize)),
        norm(std::make_shared<mx::nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)) {
    for (int i = 0; i < c.layers; ++i) layers.push_back(std::make_shared<TinyBlock>(c));
    register_module("embed_tokens", embed_tokens);
    register_modules("layers", layers);
    register_module("norm", norm);
  }
  std::shared_ptr<mx::nn::Embedding> embed_tokens;
  std::vector<std::shared_ptr<TinyBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class TinyModel : public lm::LanguageModel, public lm::KVCacheDimensionProvider {
 public:
  explicit TinyModel(const TinyConfiguration& c) : config(c), model(std::make_shared<TinyInner>(c)) {
    register_module("model", model);
    if (!c.tieWordEmbeddings) lm_head = std::make_shared<Linear>(c.hiddenSize, c.vocabularySize, false);
    register_module("lm_head", lm_head);
  }
  std::string type_name() const override { return "TinyModel"; }

  mx::array operator()(const mx::array& inputs, lm::KVCacheList* cache) override {
    mx::array h = (*model->embed_tokens)(inputs);
    lm::AttentionMaskMode mask = lm::createAttentionMask(h, cache ? (*cache)[0].get() : nullptr);
    for (std::size_t i = 0; i < model->layers.size(); ++i)
      h = (*model->layers[i])(h, cache ? (*cache)[i].get() : nullptr, mask);
    h = (*model->norm)(h);
    return lm_head ? (*lm_head)(h) : model->embed_tokens->as_linear(h);
  }
  using lm::LanguageModel::operator();

  std::vector<int> kvHeads() const override { return std::vector<int>(config.layers, config.kvHeads); }

  lm::WeightMap sanitize(lm::WeightMap weights) const override {
    for (auto it = weights.begin(); it != weights.end();) {
      if (it->first.ends_with(".rotary_emb.inv_freq") || (config.tieWordEmbeddings && it->first.starts_with("lm_head.")))
        it = weights.erase(it);
      else
        ++it;
    }
    return weights;
  }

  TinyConfiguration config;
  std::shared_ptr<TinyInner> model;
  std::shared_ptr<Linear> lm_head;
};

}  // namespace

std::shared_ptr<lm::LanguageModel> makeTinyModel(const TinyConfiguration& configuration) {
  return std::make_shared<TinyModel>(configuration);
}

mx::array fullForward(lm::LanguageModel& model, const std::vector<int>& tokens) {
  return model(mx::expand_dims(tokenArray(tokens), 0), nullptr);
}

lm::WeightMap writeTinyModelFolder(const fs::path& folder, const TinyFolderOptions& options) {
  fs::create_directories(folder);
  const TinyConfiguration& c = options.configuration;
  auto reference = std::make_shared<TinyModel>(c);
  std::vector<std::pair<std::string, mx::array>> params = mx::nn::flatten(reference->parameters());

  lm::WeightMap dequantized;
  std::unordered_map<std::string, mx::array> files[2];
  uint64_t seed = options.seed;
  int index = 0;
  for (auto& [name, p] : params) {
    mx::array value = mx::multiply(mx::random::normal(p.shape(), mx::float32, 0.0f, 1.0f, mx::random::key(seed++)),
                                   mx::array(name.ends_with("norm.weight") ? 0.1f : 0.3f));
    if (name.ends_with("norm.weight")) value = mx::add(value, mx::array(1.0f));
    auto& file = files[options.split ? (index++ % 2) : 0];
    const bool packable = name.ends_with(".weight") && !name.ends_with("norm.weight");
    if (options.quantized && packable) {
      auto q = mx::quantize(value, 32, 4);
      const std::string base = name.substr(0, name.size() - std::string(".weight").size());
      file.insert_or_assign(name, q[0]);
      file.insert_or_assign(base + ".scales", q[1]);
      file.insert_or_assign(base + ".biases", q[2]);
      dequantized.insert_or_assign(name, mx::dequantize(q[0], q[1], q[2], 32, 4));
    } else {
      file.insert_or_assign(name, value);
      dequantized.insert_or_assign(name, value);
    }
  }
  // A tensor the family's sanitize drops.
  files[0].insert_or_assign("model.layers.0.self_attn.rotary_emb.inv_freq", mx::ones({4}));

  lm::ConfigJSON config = {{"model_type", kTinyModelType},
                           {"vocab_size", c.vocabularySize},
                           {"hidden_size", c.hiddenSize},
                           {"num_hidden_layers", c.layers},
                           {"num_attention_heads", c.heads},
                           {"num_key_value_heads", c.kvHeads},
                           {"rope_theta", c.ropeTheta},
                           {"rms_norm_eps", c.rmsNormEps},
                           {"tie_word_embeddings", c.tieWordEmbeddings}};
  if (options.quantized) config["quantization"] = {{"group_size", 32}, {"bits", 4}};
  for (auto it = options.extraConfig.begin(); it != options.extraConfig.end(); ++it) config[it.key()] = it.value();
  writeText(folder / "config.json", config.dump(2));
  mx::save_safetensors((folder / "model-00001-of-00002.safetensors").string(), files[0]);
  if (options.split) mx::save_safetensors((folder / "model-00002-of-00002.safetensors").string(), files[1]);
  writeTokenizer(folder, options.tokenizer);
  return dequantized;
}

TemplateInputProcessor::TemplateInputProcessor(std::shared_ptr<const lm::Tokenizer> tokenizer,
                                               std::shared_ptr<lm::MessageGenerator> generator)
    : tokenizer_(std::move(tokenizer)),
      generator_(generator ? std::move(generator) : std::make_shared<lm::DefaultMessageGenerator>()) {}

lm::LMInput TemplateInputProcessor::prepare(const lm::UserInput& input) {
  std::vector<lm::Message> messages = generator_->generate(input);
  std::vector<int> tokens;
  try {
    tokens = tokenizer_->applyChatTemplate(messages, input.tools, input.additionalContext);
  } catch (const text::ChatTemplateError& e) {
    if (e.kind() != text::ChatTemplateError::Kind::missingTemplate) throw;
    std::string joined;
    for (const auto& m : messages) {
      if (!m.contains("content") || !m["content"].is_string()) continue;
      if (!joined.empty()) joined += "\n\n";
      joined += m["content"].get<std::string>();
    }
    tokens = tokenizer_->encode(joined);
  }
  return lm::LMInput(tokenArray(tokens));
}

TestModelFactory::TestModelFactory() {
  types_.registerModelType(kTinyModelType, [](const std::string& data) {
    return makeTinyModel(TinyConfiguration::decode(data));
  });
}

lm::ModelContext TestModelFactory::load(const hub::Client& hub, const lm::ModelConfiguration& configuration,
                                        const lm::ProgressHandler& progress) {
  ++loads;
  fs::path folder = lm::downloadModel(hub, configuration, progress);
  std::string data;
  {
    std::ifstream in(folder / "config.json", std::ios::binary);
    if (!in)
      throw lm::ModelFactoryError::configurationFileError("config.json", configuration.name(),
                                                          "The file could not be opened.");
    std::ostringstream s;
    s << in.rdbuf();
    data = s.str();
  }
  lm::BaseConfiguration base;
  try {
    base = lm::BaseConfiguration::decode(data);
  } catch (const lm::DecodingError& e) {
    throw lm::ModelFactoryError::configurationDecodingError("config.json", configuration.name(), e);
  }
  std::shared_ptr<lm::LanguageModel> model;
  try {
    model = types_.createModel(data, base.modelType);
  } catch (const lm::DecodingError& e) {
    throw lm::ModelFactoryError::configurationDecodingError("config.json", configuration.name(), e);
  }
  lm::ModelConfiguration working = configuration;
  std::set<int64_t> eos;
  if (base.eosTokenIds) eos.insert(base.eosTokenIds->values.begin(), base.eosTokenIds->values.end());
  try {
    std::ifstream in(folder / "generation_config.json", std::ios::binary);
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      auto g = lm::GenerationConfigFile::decode(s.str());
      if (g.eosTokenIds) eos = std::set<int64_t>(g.eosTokenIds->values.begin(), g.eosTokenIds->values.end());
    }
  } catch (const std::exception&) {
  }
  working.setEosTokenIds(eos);
  if (!working.toolCallFormat()) working.setToolCallFormat(lm::ToolCallFormat::infer(base.modelType));
  std::shared_ptr<lm::Tokenizer> tokenizer = lm::loadTokenizer(configuration, hub);
  lm::loadWeights(folder, *model, std::nullopt, base.perLayerQuantization());
  return lm::ModelContext{working, model, std::make_shared<TemplateInputProcessor>(tokenizer), tokenizer};
}

namespace {
class TestTrampoline : public lm::ModelFactoryTrampoline {
 public:
  explicit TestTrampoline(std::shared_ptr<TestModelFactory> f) : factory(std::move(f)) {}
  std::shared_ptr<lm::ModelFactory> modelFactory() const override { return factory; }
  std::shared_ptr<TestModelFactory> factory;
};
}  // namespace

std::shared_ptr<TestModelFactory> registerTestFactory() {
  static std::shared_ptr<TestModelFactory> factory = [] {
    auto f = std::make_shared<TestModelFactory>();
    lm::registerTrampolineClass("Parvane.TrampolineModelFactory", std::make_shared<TestTrampoline>(f));
    return f;
  }();
  return factory;
}

ScriptedModel::ScriptedModel(int vocabularySize, std::function<int(int)> script, int layers)
    : vocabularySize_(vocabularySize), script_(std::move(script)), layers_(layers) {}

mx::array ScriptedModel::operator()(const mx::array& inputs, lm::KVCacheList* cache) {
  ++forwardPasses;
  const int L = inputs.shape(1);
  int offset = 0;
  if (cache) {
    offset = static_cast<int>((*cache)[0]->offset());
    for (auto& c : *cache) c->update(mx::zeros({1, 1, L, 1}), mx::zeros({1, 1, L, 1}));
  } else {
    ++cachelessPasses;
  }
  if (onForward) onForward(L, offset);
  std::vector<float> logits(static_cast<size_t>(L) * vocabularySize_, 0.0f);
  for (int i = 0; i < L; ++i) {
    int t = script_(offset + i);
    if (t >= 0 && t < vocabularySize_) logits[static_cast<size_t>(i) * vocabularySize_ + t] = 10.0f;
  }
  return mx::array(logits.begin(), {1, L, vocabularySize_}, mx::float32);
}

lm::ModelContext makeContext(std::shared_ptr<lm::LanguageModel> model,
                             std::optional<lm::ModelConfiguration> configuration) {
  auto tokenizer = testTokenizer();
  return lm::ModelContext{configuration ? *configuration : lm::ModelConfiguration::fromId("test/scripted"),
                          std::move(model), std::make_shared<TemplateInputProcessor>(tokenizer), tokenizer};
}

mx::array tokenArray(const std::vector<int>& tokens) {
  return mx::array(tokens.begin(), {static_cast<int>(tokens.size())}, mx::int32);
}

Collected collect(lm::GenerationStream& stream) {
  Collected c;
  while (auto g = stream.next()) {
    if (auto* t = g->chunk()) {
      c.text += *t;
      c.pieces.push_back(*t);
      c.order += 'c';
    } else if (auto* call = g->toolCall()) {
      c.toolCalls.push_back(*call);
      c.order += 't';
    } else if (auto* info = g->info()) {
      c.info = *info;
      ++c.infoCount;
      c.order += 'i';
    }
  }
  return c;
}

}  // namespace lmtest
