#include "lm/runtime/factory/model_factory.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "hub/error.h"
#include "mx/io.h"
#include "mx/nn/module.h"
#include "mx/nn/quantized.h"

namespace lm {

ModelFactoryError ModelFactoryError::unsupportedModelType(const std::string& type) {
  return ModelFactoryError(Kind::unsupportedModelType, "Unsupported model type: " + type, type);
}

ModelFactoryError ModelFactoryError::unsupportedProcessorType(const std::string& type) {
  return ModelFactoryError(Kind::unsupportedProcessorType, "Unsupported processor type: " + type, type);
}

ModelFactoryError ModelFactoryError::configurationFileError(const std::string& file, const std::string& model,
                                                            const std::string& underlyingDescription) {
  return ModelFactoryError(Kind::configurationFileError,
                           "Error reading '" + file + "' for model '" + model + "': " + underlyingDescription, file,
                           model);
}

ModelFactoryError ModelFactoryError::configurationDecodingError(const std::string& file, const std::string& model,
                                                                const std::exception& decodingError) {
  return ModelFactoryError(Kind::configurationDecodingError,
                           "Failed to parse " + file + " for model '" + model + "': " +
                               describeDecodingError(decodingError),
                           file, model);
}

ModelFactoryError ModelFactoryError::noModelFactoryAvailable() {
  return ModelFactoryError(Kind::noModelFactoryAvailable, "No model factory available via ModelFactoryRegistry");
}

std::shared_ptr<ModelContainer> ModelFactory::loadContainer(const hub::Client& hub,
                                                            const ModelConfiguration& configuration,
                                                            const ProgressHandler& progress) {
  return std::make_shared<ModelContainer>(load(hub, configuration, progress));
}

namespace {
struct TrampolineTable {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const ModelFactoryTrampoline>> classes;
};
TrampolineTable& trampolineTable() {
  static TrampolineTable* table = new TrampolineTable();
  return *table;
}
}  // namespace

void registerTrampolineClass(const std::string& className, std::shared_ptr<const ModelFactoryTrampoline> trampoline) {
  auto& t = trampolineTable();
  std::lock_guard<std::mutex> guard(t.lock);
  t.classes.insert_or_assign(className, std::move(trampoline));
}

std::shared_ptr<const ModelFactoryTrampoline> lookupTrampolineClass(const std::string& className) {
  auto& t = trampolineTable();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.classes.find(className);
  return it == t.classes.end() ? nullptr : it->second;
}

ModelFactoryRegistry::ModelFactoryRegistry(std::vector<Trampoline> trampolines)
    : trampolines_(std::move(trampolines)) {}

ModelFactoryRegistry& ModelFactoryRegistry::shared() {
  static ModelFactoryRegistry* registry = new ModelFactoryRegistry(
      {named("Tindrel.TrampolineModelFactory"), named("Parvane.TrampolineModelFactory")});
  return *registry;
}

ModelFactoryRegistry::Trampoline ModelFactoryRegistry::named(std::string className) {
  return [className = std::move(className)]() -> std::shared_ptr<ModelFactory> {
    auto trampoline = lookupTrampolineClass(className);
    return trampoline ? trampoline->modelFactory() : nullptr;
  };
}

std::vector<std::shared_ptr<ModelFactory>> ModelFactoryRegistry::modelFactories() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::shared_ptr<ModelFactory>> out;
  for (const auto& t : trampolines_)
    if (auto f = t()) out.push_back(std::move(f));
  return out;
}

void ModelFactoryRegistry::addTrampoline(Trampoline trampoline) {
  std::lock_guard<std::mutex> guard(lock_);
  trampolines_.push_back(std::move(trampoline));
}

const hub::Client& defaultHubClient() {
  static const hub::Client* client = [] {
    hub::ClientOptions options;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
      options.downloadBase = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
      options.downloadBase = std::filesystem::path(home) / ".cache";
    return new hub::Client(options);
  }();
  return *client;
}

namespace {
template <typename Result, typename Load>
Result tryFactories(Load&& load) {
  auto factories = ModelFactoryRegistry::shared().modelFactories();
  if (factories.empty()) throw ModelFactoryError::noModelFactoryAvailable();
  for (std::size_t i = 0; i < factories.size(); ++i) {
    try {
      return load(*factories[i]);
    } catch (...) {
      if (i + 1 == factories.size()) throw;
    }
  }
  throw ModelFactoryError::noModelFactoryAvailable();
}
}  // namespace

ModelContext loadModel(const hub::Client& hub, const ModelConfiguration& configuration,
                       const ProgressHandler& progress) {
  return tryFactories<ModelContext>([&](ModelFactory& f) { return f.load(hub, configuration, progress); });
}

std::shared_ptr<ModelContainer> loadModelContainer(const hub::Client& hub, const ModelConfiguration& configuration,
                                                   const ProgressHandler& progress) {
  return tryFactories<std::shared_ptr<ModelContainer>>(
      [&](ModelFactory& f) { return f.loadContainer(hub, configuration, progress); });
}

ModelContext loadModel(const hub::Client& hub, const std::string& id, const std::string& revision,
                       const ProgressHandler& progress) {
  return loadModel(hub, ModelConfiguration::fromId(id, revision), progress);
}

std::shared_ptr<ModelContainer> loadModelContainer(const hub::Client& hub, const std::string& id,
                                                   const std::string& revision, const ProgressHandler& progress) {
  return loadModelContainer(hub, ModelConfiguration::fromId(id, revision), progress);
}

ModelContext loadModel(const hub::Client& hub, const std::filesystem::path& folder, const ProgressHandler& progress) {
  return loadModel(hub, ModelConfiguration::fromDirectory(folder), progress);
}

std::shared_ptr<ModelContainer> loadModelContainer(const hub::Client& hub, const std::filesystem::path& folder,
                                                   const ProgressHandler& progress) {
  return loadModelContainer(hub, ModelConfiguration::fromDirectory(folder), progress);
}

const std::vector<std::string>& modelSnapshotPatterns() {
  static const std::vector<std::string> patterns{"*.safetensors", "*.json", "*.jinja"};
  return patterns;
}

std::filesystem::path downloadModel(const hub::Client& hub, const ModelConfiguration& configuration,
                                    const ProgressHandler& progress) {
  if (configuration.isDirectory()) return configuration.modelDirectory(hub);
  const auto& repo = std::get<ModelConfiguration::RepositoryId>(configuration.id());
  try {
    return hub.snapshot(repo.id, repo.revision, modelSnapshotPatterns(), progress);
  } catch (const hub::Error& e) {
    if (e.kind() == hub::ErrorKind::authorizationRequired || e.kind() == hub::ErrorKind::networkUnreachable)
      return configuration.modelDirectory(hub);
    throw;
  }
}

WeightMap loadWeightFiles(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) throw std::runtime_error("Cannot list the model folder " + folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw std::runtime_error("Cannot list the model folder " + folder.string() + ": " + ec.message());
    std::error_code fileEc;
    if (it->path().extension() == ".safetensors" && it->is_regular_file(fileEc)) files.push_back(it->path());
  }
  if (ec) throw std::runtime_error("Cannot list the model folder " + folder.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());
  WeightMap weights;
  for (const auto& file : files) {
    auto [arrays, metadata] = mx::load_safetensors(file.string());
    for (auto& [name, array] : arrays) weights.insert_or_assign(name, std::move(array));
  }
  return weights;
}

std::optional<BaseConfiguration::Quantization> layerQuantization(
    const std::string& path, const WeightMap& weights,
    const std::optional<BaseConfiguration::Quantization>& quantization,
    const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  if (!weights.count(path + ".scales")) return std::nullopt;
  if (perLayerQuantization) return perLayerQuantization->quantizationForLayer(path);
  return quantization;
}

namespace {

// A floating-point parameter given an integer or boolean tensor would compute with the
// stored codes as if they were values: each such tensor is a problem of the update. Packed
// quantized weights are integer parameters themselves and pass.
std::vector<mx::nn::UpdateError::Problem> integerTensorsForFloatParameters(
    const LanguageModel& model, const std::vector<std::pair<std::string, mx::array>>& tensors) {
  std::unordered_map<std::string, mx::Dtype> parameters;
  for (const auto& [key, value] : mx::nn::flatten(model.parameters())) parameters.emplace(key, value.dtype());
  std::vector<mx::nn::UpdateError::Problem> problems;
  for (const auto& [key, value] : tensors) {
    auto it = parameters.find(key);
    if (it == parameters.end() || !mx::issubdtype(it->second, mx::floating) || mx::issubdtype(value.dtype(), mx::floating))
      continue;
    problems.push_back({mx::nn::UpdateError::Kind::incompatible, key,
                        std::string("a ") + mx::dtype_name(it->second) + " parameter given a " + mx::dtype_name(value.dtype()) +
                            " tensor"});
  }
  return problems;
}

}  // namespace

void loadWeights(const std::filesystem::path& folder, LanguageModel& model,
                 const std::optional<BaseConfiguration::Quantization>& quantization,
                 const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  WeightMap weights = model.sanitize(loadWeightFiles(folder));
  if (quantization || perLayerQuantization) {
    mx::nn::quantize(model, 64, 4, "affine",
                     [&](const std::string& path, mx::nn::Module&) -> std::optional<mx::nn::QuantizationSettings> {
                       auto q = layerQuantization(path, weights, quantization, perLayerQuantization);
                       if (!q) return std::nullopt;
                       return mx::nn::QuantizationSettings{static_cast<int>(q->groupSize), static_cast<int>(q->bits),
                                                           quantizationModeText(q->mode())};
                     });
  }
  std::vector<std::pair<std::string, mx::array>> flat(weights.begin(), weights.end());
  std::vector<mx::nn::UpdateError::Problem> wrongTypes = integerTensorsForFloatParameters(model, flat);
  try {
    model.update(mx::nn::unflatten<mx::array>(flat), mx::nn::VerifyUpdate::all);
  } catch (const mx::nn::UpdateError& e) {
    std::vector<mx::nn::UpdateError::Problem> problems = e.problems();
    problems.insert(problems.end(), wrongTypes.begin(), wrongTypes.end());
    throw mx::nn::UpdateError(std::move(problems));
  }
  if (!wrongTypes.empty()) throw mx::nn::UpdateError(std::move(wrongTypes));
  mx::nn::eval(model);
}

}  // namespace lm
