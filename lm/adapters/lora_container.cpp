#include "lm/adapters/lora_container.h"

#include <fstream>
#include <sstream>

#include "lm/adapters/lora_layers.h"
#include "lm/models/llm_model.h"
#include "mx/io.h"
#include "mx/nn/quantized.h"
#include "mx/transforms.h"

namespace lm {

ModelAdapterError::ModelAdapterError(Kind kind, std::string detail)
    : std::runtime_error([&] {
        switch (kind) {
          case Kind::unsupportedAdapterType: return "Unsupported adapter type: " + detail;
          case Kind::incompatibleModelType: return std::string("The model does not support adapters");
          default: return "Invalid adapter configuration: " + detail;
        }
      }()),
      kind_(kind),
      detail_(std::move(detail)) {}

ModelAdapterError ModelAdapterError::unsupportedAdapterType(const std::string& type) {
  return ModelAdapterError(Kind::unsupportedAdapterType, type);
}
ModelAdapterError ModelAdapterError::incompatibleModelType() {
  return ModelAdapterError(Kind::incompatibleModelType, "");
}

namespace {

[[noreturn]] void invalid(const std::string& why) {
  throw ModelAdapterError(ModelAdapterError::Kind::invalidConfiguration, why);
}

const nlohmann::json& required(const nlohmann::json& j, const char* key, const std::string& where) {
  if (!j.is_object()) invalid(where.empty() ? "expected a JSON object" : "\"" + where + "\" is not an object");
  auto it = j.find(key);
  if (it == j.end()) invalid("missing key \"" + (where.empty() ? "" : where + ".") + key + "\"");
  return *it;
}

int requiredInt(const nlohmann::json& j, const char* key, const std::string& where) {
  const auto& v = required(j, key, where);
  if (!v.is_number_integer()) invalid("\"" + (where.empty() ? "" : where + ".") + key + "\" is not an integer");
  const auto n = v.get<long long>();
  if (n < 0 || n > (1LL << 30)) invalid("\"" + (where.empty() ? "" : where + ".") + key + "\" is out of range");
  return static_cast<int>(n);
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

nlohmann::json parseFile(const std::filesystem::path& file) {
  try {
    return nlohmann::json::parse(readFile(file));
  } catch (const nlohmann::json::exception& e) {
    throw ModelAdapterError(ModelAdapterError::Kind::invalidConfiguration, file.filename().string() + ": " + e.what());
  }
}

struct Target {
  std::vector<std::shared_ptr<mx::nn::Module>> blocks;
  std::set<std::string> keys;
};

const LoRAModel* loraModel(const LanguageModel& model) { return dynamic_cast<const LoRAModel*>(&model); }

Target targets(const LanguageModel& model, const LoRAConfiguration& c) {
  auto lm = loraModel(model);
  if (!lm) throw ModelAdapterError::incompatibleModelType();
  Target t;
  auto all = lm->loraLayers();
  const size_t n = std::min(all.size(), static_cast<size_t>(std::max(0, c.numLayers)));
  t.blocks.assign(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
  auto keys = c.loraParameters.keys ? *c.loraParameters.keys : lm->loraLinearLayers();
  t.keys.insert(keys.begin(), keys.end());
  return t;
}

// Replaces, in every block, the modules on the listed paths for which make gives one.
void replaceInBlocks(const Target& t,
                     const std::function<std::shared_ptr<mx::nn::Module>(mx::nn::Module&)>& make) {
  for (const auto& block : t.blocks) {
    if (!block) continue;
    std::vector<std::pair<std::string, std::shared_ptr<mx::nn::Module>>> replacements;
    for (const auto& [path, module] : block->named_modules()) {
      if (path.empty() || !t.keys.count(path)) continue;
      if (auto r = make(*module)) replacements.emplace_back(path, std::move(r));
    }
    if (!replacements.empty())
      block->update_modules(mx::nn::unflatten<std::shared_ptr<mx::nn::Module>>(replacements),
                            mx::nn::VerifyUpdate::none);
  }
}

void convert(const Target& t, const LoRAConfiguration& c) {
  const int rank = c.loraParameters.rank;
  const float scale = c.loraParameters.scale;
  const bool dora = c.fineTuneType == LoRAConfiguration::FineTuneType::dora;
  replaceInBlocks(t, [&](mx::nn::Module& m) -> std::shared_ptr<mx::nn::Module> {
    auto linear = dynamic_cast<mx::nn::Linear*>(&m);
    if (!linear) return nullptr;
    return dora ? DoRALinear::from(*linear, rank, scale) : LoRALinear::from(*linear, rank, scale);
  });
}

void evalAll(const mx::nn::ModuleParameters& p) {
  std::vector<mx::array> arrays;
  for (auto& [k, v] : mx::nn::flatten(p)) arrays.push_back(v);
  mx::eval(arrays);
}

}  // namespace

LoRAConfiguration LoRAConfiguration::fromJSON(const nlohmann::json& j) {
  LoRAConfiguration c;
  c.numLayers = requiredInt(j, "num_layers", "");
  const auto& type = required(j, "fine_tune_type", "");
  if (!type.is_string()) invalid("\"fine_tune_type\" is not a string");
  const auto s = type.get<std::string>();
  if (s == "lora")
    c.fineTuneType = FineTuneType::lora;
  else if (s == "dora")
    c.fineTuneType = FineTuneType::dora;
  else
    invalid("\"fine_tune_type\" must be \"lora\" or \"dora\", not \"" + s + "\"");
  const auto& p = required(j, "lora_parameters", "");
  c.loraParameters.rank = requiredInt(p, "rank", "lora_parameters");
  if (c.loraParameters.rank == 0) invalid("\"lora_parameters.rank\" must be positive");
  const auto& scale = required(p, "scale", "lora_parameters");
  if (!scale.is_number()) invalid("\"lora_parameters.scale\" is not a number");
  c.loraParameters.scale = scale.get<float>();
  if (auto it = p.find("keys"); it != p.end() && !it->is_null()) {
    if (!it->is_array()) invalid("\"lora_parameters.keys\" is not a list");
    std::vector<std::string> keys;
    for (const auto& k : *it) {
      if (!k.is_string()) invalid("\"lora_parameters.keys\" holds a value that is not a string");
      keys.push_back(k.get<std::string>());
    }
    c.loraParameters.keys = std::move(keys);
  }
  return c;
}

nlohmann::json LoRAConfiguration::toJSON() const {
  nlohmann::json p = {{"rank", loraParameters.rank}, {"scale", loraParameters.scale}};
  if (loraParameters.keys) p["keys"] = *loraParameters.keys;
  return {{"num_layers", numLayers},
          {"fine_tune_type", fineTuneType == FineTuneType::dora ? "dora" : "lora"},
          {"lora_parameters", p}};
}

LoRAContainer::LoRAContainer(LoRAConfiguration c, mx::nn::ModuleParameters p)
    : configuration(std::move(c)), parameters(std::move(p)) {
  evalAll(parameters);
}

LoRAContainer LoRAContainer::fromDirectory(const std::filesystem::path& directory) {
  auto configuration = LoRAConfiguration::fromJSON(parseFile(directory / "adapter_config.json"));
  auto loaded = mx::load_safetensors((directory / "adapters.safetensors").string());
  std::vector<std::pair<std::string, mx::array>> items(loaded.first.begin(), loaded.first.end());
  return LoRAContainer(std::move(configuration), mx::nn::unflatten<mx::array>(items));
}

LoRAContainer LoRAContainer::fromModel(LanguageModel& model, const LoRAConfiguration& configuration) {
  auto t = targets(model, configuration);
  model.freeze(true, std::nullopt, false);
  convert(t, configuration);
  return LoRAContainer(configuration, model.trainable_parameters());
}

void LoRAContainer::load(LanguageModel& model) const {
  auto t = targets(model, configuration);
  convert(t, configuration);
  model.update(parameters, mx::nn::VerifyUpdate::no_unused_keys | mx::nn::VerifyUpdate::shape_mismatch);
}

void LoRAContainer::fuse(LanguageModel& model) const {
  auto t = targets(model, configuration);
  load(model);
  replaceInBlocks(t, [](mx::nn::Module& m) -> std::shared_ptr<mx::nn::Module> {
    auto l = dynamic_cast<LoRALayer*>(&m);
    return l ? l->fused() : nullptr;
  });
}

void LoRAContainer::unload(LanguageModel& model) const noexcept {
  if (!loraModel(model)) return;
  try {
    auto t = targets(model, configuration);
    replaceInBlocks(t, [](mx::nn::Module& m) -> std::shared_ptr<mx::nn::Module> {
      auto l = dynamic_cast<LoRALayer*>(&m);
      return l ? l->reverted() : nullptr;
    });
  } catch (...) {
    // Replacing a module by its own base never fails; nothing to report.
  }
}

void ModelAdapterTypeRegistry::registerCreator(const std::string& type, Creator creator) {
  std::lock_guard<std::mutex> g(lock_);
  creators_[type] = std::move(creator);
}

std::shared_ptr<ModelAdapter> ModelAdapterTypeRegistry::createAdapter(const std::filesystem::path& directory,
                                                                      const std::string& type) const {
  Creator creator;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = creators_.find(type);
    if (it != creators_.end()) creator = it->second;
  }
  if (!creator) throw ModelAdapterError::unsupportedAdapterType(type);
  return creator(directory);
}

ModelAdapterFactory& ModelAdapterFactory::shared() {
  static ModelAdapterFactory factory([] {
    ModelAdapterTypeRegistry::Creator lora = [](const std::filesystem::path& d) -> std::shared_ptr<ModelAdapter> {
      return std::make_shared<LoRAContainer>(LoRAContainer::fromDirectory(d));
    };
    return std::make_shared<ModelAdapterTypeRegistry>(std::map<std::string, ModelAdapterTypeRegistry::Creator>{
        {"lora", lora}, {"dora", lora}});
  }());
  return factory;
}

std::shared_ptr<ModelAdapter> ModelAdapterFactory::load(const hub::Client& hub, const ModelConfiguration& configuration,
                                                        const ProgressHandler& progress) const {
  const auto directory = downloadModel(hub, configuration, progress);
  const auto j = parseFile(directory / "adapter_config.json");
  if (!j.is_object() || !j.contains("fine_tune_type") || !j["fine_tune_type"].is_string())
    invalid("\"fine_tune_type\" is missing or not a string");
  return registry->createAdapter(directory, j["fine_tune_type"].get<std::string>());
}

}  // namespace lm
