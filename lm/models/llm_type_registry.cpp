#include "lm/models/llm_type_registry.h"

#include "lm/models/families/minimax.h"
#include "lm/models/llama.h"
#include "lm/runtime/factory/model_factory.h"

namespace lm::LLMTypeRegistry {

namespace {

// Decodes the family's configuration from the whole file and builds the network.
template <class Configuration, class Model>
std::shared_ptr<LanguageModel> create(const std::string& configData) {
  return std::make_shared<Model>(Configuration::decode(parseConfigJSON(configData)));
}

// A type of the table whose family this build does not contain.
ModelTypeRegistry::Creator unsupported(const std::string& type) {
  return [type](const std::string&) -> std::shared_ptr<LanguageModel> {
    throw ModelFactoryError::unsupportedModelType(type);
  };
}

struct Entry {
  const char* type;
  ModelTypeRegistry::Creator creator;  // empty: family not built
};

const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {"mistral", create<LlamaConfiguration, LlamaModel>},
      {"llama", create<LlamaConfiguration, LlamaModel>},
      {"phi", {}},
      {"phi3", {}},
      {"phimoe", {}},
      {"gemma", {}},
      {"gemma2", {}},
      {"gemma3", {}},
      {"gemma3_text", {}},
      {"gemma3n", {}},
      {"qwen2", {}},
      {"qwen3", {}},
      {"qwen3_moe", {}},
      {"qwen3_next", {}},
      {"qwen3_5", {}},
      {"qwen3_5_moe", {}},
      {"minicpm", {}},
      {"starcoder2", {}},
      {"cohere", {}},
      {"openelm", {}},
      {"internlm2", {}},
      {"deepseek_v3", {}},
      {"granite", {}},
      {"granitemoehybrid", {}},
      {"mimo", {}},
      {"mimo_v2_flash", {}},
      {"minimax", create<MiniMaxConfiguration, MiniMaxModel>},
      {"glm4", {}},
      {"glm4_moe", {}},
      {"glm4_moe_lite", {}},
      {"acereason", {}},
      {"falcon_h1", {}},
      {"bitnet", {}},
      {"smollm3", {}},
      {"ernie4_5", {}},
      {"lfm2", {}},
      {"baichuan_m1", {}},
      {"exaone4", {}},
      {"gpt_oss", {}},
      {"lille-130m", {}},
      {"olmoe", {}},
      {"olmo2", {}},
      {"olmo3", {}},
      {"bailing_moe", {}},
      {"lfm2_moe", {}},
      {"nanochat", {}},
      {"nemotron_h", {}},
      {"afmoe", {}},
      {"jamba_3b", {}},
      {"mistral3", {}},
      {"apertus", {}},
  };
  return entries;
}

}  // namespace

const std::vector<std::string>& modelTypes() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> out;
    for (const auto& e : table()) out.emplace_back(e.type);
    return out;
  }();
  return types;
}

std::map<std::string, ModelTypeRegistry::Creator> creators() {
  std::map<std::string, ModelTypeRegistry::Creator> out;
  for (const auto& e : table()) out.emplace(e.type, e.creator ? e.creator : unsupported(e.type));
  return out;
}

ModelTypeRegistry& shared() {
  static ModelTypeRegistry* registry = new ModelTypeRegistry(creators());
  return *registry;
}

}  // namespace lm::LLMTypeRegistry
