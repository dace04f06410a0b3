// Repository ids, listed file names, patterns and the Hugging Face cache layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "hub/error.h"
#include "hub/paths.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "hubpaths-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void touch(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

TEST(HubPaths, RepoIds) {
  struct Case {
    const char* id;
    bool valid;
  } cases[] = {
      {"mlx-community/Qwen3-4B-4bit", true}, {"org/name.v1_2", true}, {"a/b", true},
      {"gpt2", true},                        {"bert-base-uncased", true},
      {"/name", false},                      {"org/", false},         {"/", false},
      {"org/name/extra", false},             {"../etc", false},       {"org/..", false},
      {"./name", false},                     {"org/na me", false},    {"org\\name", false},
      {"org/na\\me", false},                 {"", false},             {"org/name\n", false},
      {"..", false},                         {".", false},            {"/etc/passwd", false},
      {"na me", false},                      {"name\\..", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub::isValidRepoId(c.id), c.valid) << c.id;
    if (!c.valid) {
      try {
        hub::validateRepoId(c.id);
        ADD_FAILURE() << "accepted " << c.id;
      } catch (const hub::Error& e) {
        EXPECT_EQ(e.kind(), hub::ErrorKind::invalidInput);
      }
    }
  }
  EXPECT_FALSE(hub::isValidRepoId(std::string("org/na\0me", 9)));
}

TEST(HubPaths, ListedFileNames) {
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"config.json", true},  {"sub/dir/model.safetensors", true}, {".hidden", true},
      {"a..b", true},         {"../x", false},                      {"/etc/passwd", false},
      {"a/../../b", false},   {"a/./b", false},                     {"a//b", false},
      {"a/", false},          {"", false},                          {"a\\..\\b", false},
      {"..", false},          {std::string("a\0b", 3), false},      {"tab\there", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::isSafeRelativePath(c.path), c.safe) << c.path;
}

TEST(HubPaths, Patterns) {
  const std::vector<std::string> app = {"*.safetensors", "*.json", "tokenizer.model", "*.tiktoken",
                                        "*.txt", "*.jinja"};
  struct Case {
    const char* path;
    bool fetched;
  } cases[] = {
      {"config.json", true},        {"model-00001-of-00002.safetensors", true},
      {"sub/dir/x.json", true},     {"tokenizer.model", true},
      {"sub/tokenizer.model", false}, {"merges.txt", true},
      {"chat_template.jinja", true}, {"README.md", false},
      {"pytorch_model.bin", false}, {"model.SAFETENSORS", false},
      {"json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::matchesAnyPattern(c.path, app), c.fetched) << c.path;
  EXPECT_TRUE(hub::matchesAnyPattern("anything/at/all", {}));
  EXPECT_TRUE(hub::matchesPattern("model-00001.safetensors", "model-?????.safetensors"));
  EXPECT_TRUE(hub::matchesPattern("a1.json", "a[0-9].json"));
}

class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n.c_str());
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i])
        setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else
        unsetenv(names_[i].c_str());
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(HubPaths, CacheDirectoryFromEnvironment) {
  EnvGuard guard({"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HOME", "XDG_CACHE_HOME", "HOME"});
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* expected;
  } cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u/.cache/huggingface/hub"},
      {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/xdg"}}, "/xdg/huggingface/hub"},
      {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "relative"}}, "/home/u/.cache/huggingface/hub"},
      {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/xdg"}, {"HF_HOME", "/hf"}}, "/hf/hub"},
      {{{"HF_HOME", "/hf"}, {"HUGGINGFACE_HUB_CACHE", "/old"}}, "/old"},
      {{{"HF_HOME", "/hf"}, {"HUGGINGFACE_HUB_CACHE", "/old"}, {"HF_HUB_CACHE", "/new"}}, "/new"},
  };
  for (const auto& c : cases) {
    for (const char* n : {"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HOME", "XDG_CACHE_HOME", "HOME"})
      unsetenv(n);
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    EXPECT_EQ(hub::hubCacheDirectory(), fs::path(c.expected));
  }
}

TEST(HubPaths, CacheFolderNames) {
  EXPECT_EQ(hub::cacheFolderName("mlx-community/Qwen3-4B-4bit"), "models--mlx-community--Qwen3-4B-4bit");
  EXPECT_EQ(hub::repoIdFromCacheFolderName("models--mlx-community--Qwen3-4B-4bit"),
            "mlx-community/Qwen3-4B-4bit");
  EXPECT_EQ(hub::repoIdFromCacheFolderName("models--org--name--beta"), "org/name/beta");
  EXPECT_EQ(hub::repoIdFromCacheFolderName("models--gpt2"), "gpt2");
  EXPECT_EQ(hub::repoIdFromCacheFolderName("datasets--org--name"), std::nullopt);
}

TEST(HubPaths, CachedSnapshotFollowsRefs) {
  TempDir dir;
  const std::string a(40, 'a'), b(40, 'b');
  fs::path repo = dir.path / "models--org--name";
  touch(repo / "snapshots" / a / "config.json");
  touch(repo / "snapshots" / b / "config.json");
  touch(repo / "refs" / "main", b + "\n");
  touch(repo / "refs" / "broken", "not-a-commit");

  EXPECT_EQ(hub::cachedSnapshot(dir.path, "org/name"), repo / "snapshots" / b);
  EXPECT_EQ(hub::cachedSnapshot(dir.path, "org/name", a), repo / "snapshots" / a);
  EXPECT_EQ(hub::cachedSnapshot(dir.path, "org/name", std::string(40, 'c')), std::nullopt);
  EXPECT_EQ(hub::cachedSnapshot(dir.path, "org/name", "broken"), std::nullopt);
  EXPECT_EQ(hub::cachedSnapshot(dir.path, "org/name", "v1"), std::nullopt);
  EXPECT_EQ(hub::cachedSnapshot(dir.path, "org/name", "../../x"), std::nullopt);
  EXPECT_EQ(hub::cachedSnapshot(dir.path, "other/name"), std::nullopt);
}

TEST(HubPaths, IncompleteDownloads) {
  TempDir dir;
  fs::path flat = dir.path / "flat";
  touch(flat / "config.json");
  touch(flat / ".cache/huggingface/download/config.json.metadata");
  EXPECT_FALSE(hub::hasIncompleteDownload(flat));
  touch(flat / ".cache/huggingface/download/sub/model.safetensors.incomplete");
  EXPECT_TRUE(hub::hasIncompleteDownload(flat));
  // A file of the model's own that merely ends in the suffix does not count.
  fs::path other = dir.path / "other";
  touch(other / "notes.incomplete");
  EXPECT_FALSE(hub::hasIncompleteDownload(other));

  fs::path cached = dir.path / "models--org--name";
  touch(cached / "blobs" / std::string(64, 'e'));
  EXPECT_FALSE(hub::hasIncompleteCacheDownload(cached));
  touch(cached / "blobs" / (std::string(64, 'f') + ".incomplete"));
  EXPECT_TRUE(hub::hasIncompleteCacheDownload(cached));
}

}  // namespace
