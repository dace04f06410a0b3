#pragma once
// Repository ids, file names from listings, glob patterns and the Hugging Face cache layout.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub {

// owner/name, or a name alone (the Hub's older repositories, "gpt2"): each part of
// [A-Za-z0-9._-], neither "." nor "..".
bool isValidRepoId(std::string_view repoId);
// Throws Error(invalidInput) when the id is not valid.
void validateRepoId(std::string_view repoId);

// A relative path inside a repository: "/"-separated, no empty, "." or ".." segment,
// no leading "/", no backslash, no NUL or other control character.
bool isSafeRelativePath(std::string_view path);

// Shell-style wildcard match as the Hub tools do it: "*" also matches "/".
bool matchesPattern(std::string_view path, std::string_view pattern);
// True when the path matches one of the patterns, or when there are none.
bool matchesAnyPattern(std::string_view path, const std::vector<std::string>& patterns);

// The Hugging Face cache folder: HF_HUB_CACHE, else HUGGINGFACE_HUB_CACHE, else HF_HOME/hub,
// else XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub.
std::filesystem::path hubCacheDirectory();

// "models--org--name" for "org/name".
std::string cacheFolderName(std::string_view repoId);
// The repository id of a cache folder name ("models--org--name" -> "org/name");
// nothing when the name does not start with "models--".
std::optional<std::string> repoIdFromCacheFolderName(std::string_view folderName);

// The snapshot folder of a cached repository for a revision: a commit hash names its
// snapshot directly, a branch or tag is looked up in refs/. Nothing when absent.
std::optional<std::filesystem::path> cachedSnapshot(const std::filesystem::path& cacheDir,
                                                    std::string_view repoId,
                                                    std::string_view revision = "main");

// Where the client keeps its bookkeeping inside a downloaded repository folder, and the
// suffix of files that are still being downloaded.
inline constexpr std::string_view kStagingFolder = ".cache/huggingface/download";
inline constexpr std::string_view kIncompleteSuffix = ".incomplete";

// True when a downloaded repository folder still holds files under their temporary
// names (an interrupted or running download).
bool hasIncompleteDownload(const std::filesystem::path& repoFolder);
// The same for a repository folder of the cache layout (blobs/*.incomplete).
bool hasIncompleteCacheDownload(const std::filesystem::path& cacheRepoFolder);

}  // namespace hub
