#pragma once
// Adapter folders ("adapter_config.json" + "adapters.safetensors"), their loading into a
// model's adapter blocks, fusing and unloading, and the factory choosing a loader by
// "fine_tune_type".
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/runtime/factory/model_factory.h"
#include "lm/runtime/model/language_model.h"
#include "mx/nn/module.h"

namespace lm {

class ModelAdapterError : public std::runtime_error {
 public:
  enum class Kind { unsupportedAdapterType, incompatibleModelType, invalidConfiguration };
  ModelAdapterError(Kind kind, std::string detail);
  static ModelAdapterError unsupportedAdapterType(const std::string& type);
  static ModelAdapterError incompatibleModelType();
  Kind kind() const { return kind_; }
  // The adapter type of unsupportedAdapterType, the reason of invalidConfiguration.
  const std::string& detail() const { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

struct LoRAConfiguration {
  enum class FineTuneType { lora, dora };
  struct LoRAParameters {
    int rank = 0;
    float scale = 0;
    std::optional<std::vector<std::string>> keys;
  };
  int numLayers = 0;
  FineTuneType fineTuneType = FineTuneType::lora;
  LoRAParameters loraParameters;

  // Throws ModelAdapterError (invalidConfiguration) naming the missing or wrong key.
  static LoRAConfiguration fromJSON(const nlohmann::json& j);
  nlohmann::json toJSON() const;
};

class ModelAdapter {
 public:
  virtual ~ModelAdapter() = default;
  virtual void load(LanguageModel& model) const = 0;
  virtual void fuse(LanguageModel& model) const = 0;
  virtual void unload(LanguageModel& model) const noexcept = 0;
};

class LoRAContainer : public ModelAdapter {
 public:
  LoRAContainer(LoRAConfiguration configuration, mx::nn::ModuleParameters parameters);

  // Reads an adapter folder; read, decode and safetensors errors pass on.
  static LoRAContainer fromDirectory(const std::filesystem::path& directory);
  // Freezes the model, puts adapter layers into its blocks and captures the trainable
  // (adapter) parameters.
  static LoRAContainer fromModel(LanguageModel& model, const LoRAConfiguration& configuration);

  // Converts the blocks and assigns the adapter tensors; a tensor that lands on no
  // parameter fails with mx::nn::UpdateError.
  void load(LanguageModel& model) const override;
  void fuse(LanguageModel& model) const override;
  void unload(LanguageModel& model) const noexcept override;

  LoRAConfiguration configuration;
  mx::nn::ModuleParameters parameters;
};

// Runs body with the adapter loaded; unloads afterwards whatever happened.
template <class F>
decltype(auto) perform(LanguageModel& model, const ModelAdapter& adapter, F&& body) {
  struct Unload {
    LanguageModel& m;
    const ModelAdapter& a;
    ~Unload() { a.unload(m); }
  } guard{model, adapter};
  adapter.load(model);
  return body();
}

class ModelAdapterTypeRegistry {
 public:
  using Creator = std::function<std::shared_ptr<ModelAdapter>(const std::filesystem::path&)>;
  ModelAdapterTypeRegistry() = default;
  explicit ModelAdapterTypeRegistry(std::map<std::string, Creator> creators) : creators_(std::move(creators)) {}

  void registerCreator(const std::string& type, Creator creator);
  // Throws ModelAdapterError::unsupportedAdapterType for a type without a creator.
  std::shared_ptr<ModelAdapter> createAdapter(const std::filesystem::path& directory, const std::string& type) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, Creator> creators_;
};

class ModelAdapterFactory {
 public:
  explicit ModelAdapterFactory(std::shared_ptr<ModelAdapterTypeRegistry> registry) : registry(std::move(registry)) {}
  // "lora" and "dora" both read through LoRAContainer::fromDirectory.
  static ModelAdapterFactory& shared();

  std::shared_ptr<ModelAdapter> load(const hub::Client& hub, const ModelConfiguration& configuration,
                                     const ProgressHandler& progress = {}) const;

  std::shared_ptr<ModelAdapterTypeRegistry> registry;
};

}  // namespace lm
