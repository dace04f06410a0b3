/*
 * Runs adapters end to end against a small Llama model written to a temporary folder. One model
 * gets random adapter tensors, which are saved as an adapter folder and read back through the
 * shared factory. Fresh models from the same model folder then show that loading and fusing
 * reproduce the adapted outputs and that unloading restores the base outputs. A second test spoils
 * the adapter folder in one way at a time and expects an exception.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "lm/adapters/lora_container.h"
#include "lm/adapters/lora_layers.h"
#include "lm/models/llm_model.h"
#include "lm/runtime/factory/model_factory.h"
#include "model_fixtures.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

namespace lm {
namespace {

namespace fs = std::filesystem;
using mx::array;

class Adapters : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; the remove_all below clears
    // what an earlier run with the same id may have left.
    root = fs::temp_directory_path() / ("lm_adapters_test_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fixtures::LlamaFixture f;
    f.dtype = mx::float32;
    fixtures::writeLlamaFolder(root / "model", f);
  }
  void TearDown() override { fs::remove_all(root); }

  // Reads the same model folder on each call, so separate models start from equal weights and
  // their logits can be compared.
  std::shared_ptr<LanguageModel> freshModel() {
    hub::Client hub(hub::ClientOptions{.downloadBase = root / "hub"});
    return loadModel(hub, root / "model").model;
  }

  static array logits(LanguageModel& m) {
    auto out = m(array({1, 5, 9, 30, 2}, {1, 5}, mx::int32), nullptr);
    // MLX arrays are lazy, so eval makes the computation happen here.
    mx::eval(out);
    return out;
  }

  static float maxAbsDiff(const array& a, const array& b) {
    auto d = mx::max(mx::abs(mx::subtract(a, b)));
    mx::eval(d);
    return d.item<float>();
  }

  static int adapterLayerCount(LanguageModel& m) {
    int n = 0;
    // Adapter layers are recognised by their LoRALayer base, whatever their concrete class. A
    // match adds 1.
    for (auto& [p, mod] : m.named_modules()) n += dynamic_cast<LoRALayer*>(mod.get()) != nullptr;
    return n;
  }

  // Trains nothing: puts random values into every adapter tensor and writes the folder.
  fs::path writeAdapter(LanguageModel& m, const LoRAConfiguration& c) {
    // fromModel changes m itself, so after writeAdapter the caller's model carries the adapter
    // with the same random values as the saved file.
    auto container = LoRAContainer::fromModel(m, c);
    std::vector<std::pair<std::string, array>> random;
    // The random values also replace the zero lora_b, without which the adapter would change
    // nothing. For DoRA they cover m as well.
    for (auto& [k, v] : mx::nn::flatten(container.parameters))
      random.emplace_back(k, mx::multiply(array(0.2f), mx::random::normal(v.shape(), mx::float32)));
    // unflatten turns the dotted names back into a tree. The flags make a name or shape that does
    // not fit an error.
    m.update(mx::nn::unflatten<array>(random), mx::nn::VerifyUpdate::no_unused_keys | mx::nn::VerifyUpdate::shape_mismatch);
    auto dir = root / "adapter";
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(dir / "adapter_config.json") << c.toJSON().dump();
    std::unordered_map<std::string, array> tensors(random.begin(), random.end());
    mx::save_safetensors((dir / "adapters.safetensors").string(), tensors);
    return dir;
  }

  fs::path root;
};

LoRAConfiguration config(LoRAConfiguration::FineTuneType type, int layers = 1) {
  LoRAConfiguration c;
  c.numLayers = layers;
  c.fineTuneType = type;
  // Rank 4, scale 2 and no keys, so the model's default layer paths are used.
  c.loraParameters = {4, 2.0f, std::nullopt};
  return c;
}

TEST_F(Adapters, SavedAdapterLoadsFusesAndUnloads) {
  for (auto type : {LoRAConfiguration::FineTuneType::lora, LoRAConfiguration::FineTuneType::dora}) {
    SCOPED_TRACE(type == LoRAConfiguration::FineTuneType::lora ? "lora" : "dora");
    mx::random::seed(11);
    auto trained = freshModel();
    auto base = logits(*trained);
    auto dir = writeAdapter(*trained, config(type));
    auto adapted = logits(*trained);
    // Guards the checks below: if the adapter hardly changed the output, comparing with the
    // adapted or the base logits would tell nothing apart.
    ASSERT_GT(maxAbsDiff(adapted, base), 1e-3f);
    // One block of two: its seven projections only.
    EXPECT_EQ(adapterLayerCount(*trained), 7);

    // The loader is chosen from the "fine_tune_type" in the written config, so both rounds go
    // through the registry.
    auto adapter = ModelAdapterFactory::shared().load(hub::Client(hub::ClientOptions{.downloadBase = root / "hub"}),
                                                      ModelConfiguration::fromDirectory(dir));
    auto model = freshModel();
    auto pathsBefore = dynamic_cast<LoRAModel&>(*model).loraLinearLayers();
    adapter->load(*model);
    EXPECT_LT(maxAbsDiff(logits(*model), adapted), 1e-4f);
    // Adapter layers are linear layers too: the default paths stay the same.
    auto pathsAfter = dynamic_cast<LoRAModel&>(*model).loraLinearLayers();
    EXPECT_EQ(std::set<std::string>(pathsAfter.begin(), pathsAfter.end()),
              std::set<std::string>(pathsBefore.begin(), pathsBefore.end()));
    // Loading twice wraps the adapters again and gives the same outputs.
    adapter->load(*model);
    EXPECT_LT(maxAbsDiff(logits(*model), adapted), 1e-4f);
    adapter->unload(*model);
    EXPECT_EQ(adapterLayerCount(*model), 0);
    // The base logits came from another model before it was adapted; the match shows that two
    // loads leave no trace after one unload.
    EXPECT_LT(maxAbsDiff(logits(*model), base), 1e-5f);

    auto fused = freshModel();
    // Fusing starts from a model without the adapter loaded. The limit is looser than for loading,
    // as the sum is now rounded into the weight.
    adapter->fuse(*fused);
    EXPECT_EQ(adapterLayerCount(*fused), 0);
    EXPECT_LT(maxAbsDiff(logits(*fused), adapted), 1e-3f);

    // The body's failure still leaves the model without adapter layers.
    auto other = freshModel();
    // The throw leaves perform while its guard is alive, and the guard's destructor unloads during
    // unwinding. The count of 7 inside the body shows that the adapter really was loaded.
    EXPECT_THROW(perform(*other, *adapter, [&]() -> int {
                   EXPECT_EQ(adapterLayerCount(*other), 7);
                   throw std::runtime_error("body");
                 }),
                 std::runtime_error);
    EXPECT_EQ(adapterLayerCount(*other), 0);
  }
}

TEST_F(Adapters, MismatchesAreRefused) {
  mx::random::seed(5);
  auto dir = writeAdapter(*freshModel(), config(LoRAConfiguration::FineTuneType::lora));
  auto tensors = mx::load_safetensors((dir / "adapters.safetensors").string()).first;
  const std::string some = tensors.begin()->first;

  // spoil damages the folder, and message is text that the resulting exception must contain.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* message;
  };
  auto writeConfig = [&](const std::string& json) { std::ofstream(dir / "adapter_config.json") << json; };
  auto writeTensors = [&](std::unordered_map<std::string, array> t) {
    mx::save_safetensors((dir / "adapters.safetensors").string(), std::move(t));
  };
  const std::string good = config(LoRAConfiguration::FineTuneType::lora).toJSON().dump();
  std::vector<Case> cases = {
      {"unknown tensor", [&] { auto t = tensors; t.emplace("model.layers.1.self_attn.nope.lora_a", t.at(some)); writeTensors(t); }, "nope"},
      {"wrong shape", [&] { auto t = tensors; t.at(some) = mx::zeros({3, 3}, mx::float32); writeTensors(t); }, ""},
      {"no blocks", [&] { writeConfig(config(LoRAConfiguration::FineTuneType::lora, 0).toJSON().dump()); }, ""},
      {"bad type", [&] { writeConfig(R"({"num_layers":1,"fine_tune_type":"qlora","lora_parameters":{"rank":4,"scale":2}})"); }, "qlora"},
      {"missing rank", [&] { writeConfig(R"({"num_layers":1,"fine_tune_type":"lora","lora_parameters":{"scale":2}})"); }, "rank"},
      {"negative layers", [&] { writeConfig(R"({"num_layers":-1,"fine_tune_type":"lora","lora_parameters":{"rank":4,"scale":2}})"); }, "num_layers"},
      {"not json", [&] { writeConfig("{"); }, "adapter_config.json"},
  };
  // Both files are restored first, because the case before may have damaged either one. The model
  // is new too, so no case sees what an earlier load did.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(good);
    writeTensors(tensors);
    c.spoil();
    auto model = freshModel();
    try {
      auto adapter = ModelAdapterFactory::shared().load(
          hub::Client(hub::ClientOptions{.downloadBase = root / "hub"}), ModelConfiguration::fromDirectory(dir));
      adapter->load(*model);
      // Reached only if loading raised nothing. ADD_FAILURE records the failure without throwing,
      // so the catch below does not swallow it.
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }

  // A type the registry does not know.
  writeConfig(R"({"fine_tune_type":"ia3"})");
  // The config holds nothing but the type, yet the error must be about the type, so the type has
  // to be looked up before the other keys are required. Only ModelAdapterError is caught; another
  // exception fails the test.
  try {
    ModelAdapterFactory::shared().load(hub::Client(hub::ClientOptions{.downloadBase = root / "hub"}),
                                       ModelConfiguration::fromDirectory(dir));
    ADD_FAILURE() << "accepted";
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e.kind(), ModelAdapterError::Kind::unsupportedAdapterType);
    EXPECT_EQ(e.detail(), "ia3");
  }
}

}  // namespace
}  // namespace lm
