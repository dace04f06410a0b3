#pragma once
// A scratch folder per test, removed afterwards; model folders go to <root>/acme/<name>.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "hub/client.h"
#include "model_fixtures.h"

namespace lm::testing {

class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("lm_models_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path model(const std::string& name) const { return root_ / "acme" / name; }

  // A fixture folder at model(name).
  std::filesystem::path write(const std::string& name, const fixtures::LlamaFixture& f) const {
    auto folder = model(name);
    fixtures::writeLlamaFolder(folder, f);
    return folder;
  }

  // A client that never goes online for folder configurations.
  hub::Client hub() const { return hub::Client(hub::ClientOptions{.downloadBase = root_ / "hub"}); }

 private:
  std::filesystem::path root_;
};

#if defined(QUORLAN_REFERENCE_DIR) && defined(QUORLAN_PYTHON)
// A checkpoint folder in the published layout, written by make_reference_model.py of
// testdata/reference-models at t.model(name); `options` are the script's options after the
// folder ("--family starcoder2 --cfg '{...}'"), already quoted for the shell.
inline std::filesystem::path referenceModelFolder(const TempFolder& t, const std::string& name,
                                                  const std::string& options) {
  const auto folder = t.model(name);
  const std::string command = std::string("'") + QUORLAN_PYTHON + "' '" + QUORLAN_REFERENCE_DIR +
                              "/make_reference_model.py' '" + folder.string() + "' " + options + " >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make_reference_model.py failed: " + command);
  return folder;
}
#endif

}  // namespace lm::testing
