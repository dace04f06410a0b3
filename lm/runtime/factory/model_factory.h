#pragma once
// From a repository id or a model folder to a loaded model: the factory interface the
// model library implements, the process-wide registry that finds factories by name, the
// free loading functions, the snapshot download with its offline fallback, and the
// merging of a folder's weight files.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub/client.h"
#include "lm/runtime/config/base_configuration.h"
#include "lm/runtime/config/model_configuration.h"
#include "lm/runtime/container/model_container.h"
#include "lm/runtime/container/serial_access.h"
#include "lm/runtime/model/language_model.h"

namespace lm {

class ModelFactoryError : public std::runtime_error {
 public:
  enum class Kind {
    unsupportedModelType,        // "Unsupported model type: " + type
    unsupportedProcessorType,    // "Unsupported processor type: " + type
    configurationFileError,      // "Error reading '<file>' for model '<model>': <error>"
    configurationDecodingError,  // "Failed to parse <file> for model '<model>': <detail>"
    noModelFactoryAvailable,     // "No model factory available via ModelFactoryRegistry"
  };

  static ModelFactoryError unsupportedModelType(const std::string& type);
  static ModelFactoryError unsupportedProcessorType(const std::string& type);
  static ModelFactoryError configurationFileError(const std::string& file, const std::string& model,
                                                  const std::string& underlyingDescription);
  // The detail is describeDecodingError(decodingError).
  static ModelFactoryError configurationDecodingError(const std::string& file, const std::string& model,
                                                      const std::exception& decodingError);
  static ModelFactoryError noModelFactoryAvailable();

  Kind kind() const { return kind_; }
  // The model type, processor type or file name, where the case has one.
  const std::string& subject() const { return subject_; }
  const std::string& modelName() const { return modelName_; }

 private:
  ModelFactoryError(Kind kind, const std::string& message, std::string subject = {}, std::string modelName = {})
      : std::runtime_error(message), kind_(kind), subject_(std::move(subject)), modelName_(std::move(modelName)) {}
  Kind kind_;
  std::string subject_;
  std::string modelName_;
};

// Download progress; returning false cancels the download.
using ProgressHandler = hub::ProgressHandler;

// The interface of a model library's factory. Loads may run on any thread, several at
// a time.
class ModelFactory {
 public:
  virtual ~ModelFactory() = default;

  // The factory's known configurations.
  virtual const AbstractModelRegistry& modelRegistry() const = 0;
  // The model's folder (downloaded when needed), configuration, network, tokenizer,
  // weights and input processor.
  virtual ModelContext load(const hub::Client& hub, const ModelConfiguration& configuration,
                            const ProgressHandler& progress) = 0;
  // load, wrapped in a new container (unlocked, no waiters). Errors of load pass on.
  virtual std::shared_ptr<ModelContainer> loadContainer(const hub::Client& hub,
                                                        const ModelConfiguration& configuration,
                                                        const ProgressHandler& progress);

  // The registered configuration, or one for that repository id at revision "main".
  ModelConfiguration configuration(const std::string& id) const { return modelRegistry().configuration(id); }
  bool contains(const std::string& id) const { return modelRegistry().contains(id); }
};

// What a library registers under a class name so that ModelFactoryRegistry finds its
// factory without a compile-time reference.
class ModelFactoryTrampoline {
 public:
  virtual ~ModelFactoryTrampoline() = default;
  virtual std::shared_ptr<ModelFactory> modelFactory() const = 0;
};

// The process-wide table of trampolines by class name ("Parvane.TrampolineModelFactory").
// Registering a name again replaces the entry.
void registerTrampolineClass(const std::string& className, std::shared_ptr<const ModelFactoryTrampoline> trampoline);
// Nothing when no class of that name is registered.
std::shared_ptr<const ModelFactoryTrampoline> lookupTrampolineClass(const std::string& className);

class ModelFactoryRegistry {
 public:
  // Asked for its factory; nothing when it has none.
  using Trampoline = std::function<std::shared_ptr<ModelFactory>()>;

  // Created on first use with the trampolines of "Tindrel.TrampolineModelFactory" and
  // "Parvane.TrampolineModelFactory", in this order.
  static ModelFactoryRegistry& shared();
  explicit ModelFactoryRegistry(std::vector<Trampoline> trampolines);

  // Under the lock, every trampoline's factory in order (those that give none left out).
  // A trampoline must not call back into the registry.
  std::vector<std::shared_ptr<ModelFactory>> modelFactories() const;
  void addTrampoline(Trampoline trampoline);

  // A trampoline that looks the class name up in the trampoline table.
  static Trampoline named(std::string className);

 private:
  mutable std::mutex lock_;
  std::vector<Trampoline> trampolines_;
};

// A Hub client whose download base is the user's cache folder ($XDG_CACHE_HOME, else
// ~/.cache); created on first use.
const hub::Client& defaultHubClient();

// Through ModelFactoryRegistry::shared(): the first factory whose load succeeds; with
// every factory failing, the last one's error; with none, noModelFactoryAvailable.
ModelContext loadModel(const hub::Client& hub, const ModelConfiguration& configuration,
                       const ProgressHandler& progress = {});
std::shared_ptr<ModelContainer> loadModelContainer(const hub::Client& hub, const ModelConfiguration& configuration,
                                                   const ProgressHandler& progress = {});
// By repository id at a revision, default prompt "hello".
ModelContext loadModel(const hub::Client& hub, const std::string& id, const std::string& revision,
                       const ProgressHandler& progress = {});
std::shared_ptr<ModelContainer> loadModelContainer(const hub::Client& hub, const std::string& id,
                                                   const std::string& revision, const ProgressHandler& progress = {});
// By model folder.
ModelContext loadModel(const hub::Client& hub, const std::filesystem::path& folder,
                       const ProgressHandler& progress = {});
std::shared_ptr<ModelContainer> loadModelContainer(const hub::Client& hub, const std::filesystem::path& folder,
                                                   const ProgressHandler& progress = {});

// The files a model snapshot fetches.
const std::vector<std::string>& modelSnapshotPatterns();

// A folder configuration: that folder, unexamined. A repository: a snapshot of its
// revision restricted to modelSnapshotPatterns() ("*.safetensors", "*.json", "*.jinja");
// when the Hub asks for authorization or cannot be reached, the folder where an earlier
// download would be (unchecked). Other errors pass on; an invalid repository id is
// refused (hub::Error invalidInput).
std::filesystem::path downloadModel(const hub::Client& hub, const ModelConfiguration& configuration,
                                    const ProgressHandler& progress = {});

// Every ".safetensors" file below the folder (subfolders included), read in sorted path
// order into one map; a name in several files keeps the value of the file read last.
// An unreadable file fails with the reader's error (std::runtime_error), a folder that
// cannot be listed with std::runtime_error.
WeightMap loadWeightFiles(const std::filesystem::path& folder);

// The quantization settings loadWeights uses for the layer at `path`: none unless the
// weights hold `path` + ".scales"; then the per-layer entry (skip: none), or the
// per-layer structure's global settings, or `quantization` when there is no per-layer
// structure.
std::optional<BaseConfiguration::Quantization> layerQuantization(
    const std::string& path, const WeightMap& weights,
    const std::optional<BaseConfiguration::Quantization>& quantization,
    const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization);

// Loads every weight file of the folder into the model: merged (loadWeightFiles), passed
// through model.sanitize, layers quantized where layerQuantization gives settings (mode
// affine when none is written), then assigned with every check of the verified update on
// (a tensor without a parameter, a parameter without a tensor, a shape mismatch, or an
// integer tensor for a floating-point parameter throws mx::nn::UpdateError naming each
// one) and evaluated. On failure the model may be partly quantized:
// drop it.
void loadWeights(const std::filesystem::path& folder, LanguageModel& model,
                 const std::optional<BaseConfiguration::Quantization>& quantization,
                 const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization);

}  // namespace lm
