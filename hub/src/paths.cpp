#include "hub/paths.h"

#include <fnmatch.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "hub/error.h"

namespace fs = std::filesystem;

namespace hub {
namespace {

bool isIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool isValidIdPart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part)
    if (!isIdChar(c)) return false;
  return true;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool isHexCommit(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

const char* toString(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::authorizationRequired: return "authorizationRequired";
    case ErrorKind::notFound: return "notFound";
    case ErrorKind::networkUnreachable: return "networkUnreachable";
    case ErrorKind::httpStatus: return "httpStatus";
    case ErrorKind::transfer: return "transfer";
    case ErrorKind::invalidResponse: return "invalidResponse";
    case ErrorKind::integrity: return "integrity";
    case ErrorKind::invalidInput: return "invalidInput";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::fileSystem: return "fileSystem";
  }
  return "unknown";
}

bool isValidRepoId(std::string_view repoId) {
  auto slash = repoId.find('/');
  if (slash == std::string_view::npos) return isValidIdPart(repoId);
  return isValidIdPart(repoId.substr(0, slash)) && isValidIdPart(repoId.substr(slash + 1));
}

void validateRepoId(std::string_view repoId) {
  if (!isValidRepoId(repoId))
    throw Error(ErrorKind::invalidInput,
                "Invalid repository id \"" + std::string(repoId) +
                    "\": expected owner/name or a name, made of letters, digits, '.', '_' and '-'");
}

bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

bool matchesPattern(std::string_view path, std::string_view pattern) {
  std::string p(path), pat(pattern);
  return fnmatch(pat.c_str(), p.c_str(), 0) == 0;
}

bool matchesAnyPattern(std::string_view path, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return true;
  for (const auto& pat : patterns)
    if (matchesPattern(path, pat)) return true;
  return false;
}

fs::path hubCacheDirectory() {
  if (auto v = envOr("HF_HUB_CACHE"); !v.empty()) return fs::path(v);
  if (auto v = envOr("HUGGINGFACE_HUB_CACHE"); !v.empty()) return fs::path(v);
  if (auto v = envOr("HF_HOME"); !v.empty()) return fs::path(v) / "hub";
  if (auto v = envOr("XDG_CACHE_HOME"); !v.empty() && fs::path(v).is_absolute())
    return fs::path(v) / "huggingface" / "hub";
  return fs::path(envOr("HOME")) / ".cache" / "huggingface" / "hub";
}

std::string cacheFolderName(std::string_view repoId) {
  std::string out = "models--";
  for (char c : repoId) {
    if (c == '/')
      out += "--";
    else
      out += c;
  }
  return out;
}

std::optional<std::string> repoIdFromCacheFolderName(std::string_view folderName) {
  constexpr std::string_view prefix = "models--";
  if (folderName.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string rest(folderName.substr(prefix.size()));
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '-' && i + 1 < rest.size() && rest[i + 1] == '-') {
      out += '/';
      ++i;
    } else {
      out += rest[i];
    }
  }
  return out;
}

std::optional<fs::path> cachedSnapshot(const fs::path& cacheDir, std::string_view repoId,
                                       std::string_view revision) {
  if (!isValidRepoId(repoId)) return std::nullopt;
  fs::path repo = cacheDir / cacheFolderName(repoId);
  std::string commit;
  if (isHexCommit(revision)) {
    commit = std::string(revision);
  } else {
    if (!isSafeRelativePath(revision)) return std::nullopt;
    std::ifstream ref(repo / "refs" / std::string(revision));
    if (!ref) return std::nullopt;
    std::getline(ref, commit);
    while (!commit.empty() && (commit.back() == '\r' || commit.back() == ' ')) commit.pop_back();
    if (!isHexCommit(commit)) return std::nullopt;
  }
  fs::path snap = repo / "snapshots" / commit;
  std::error_code ec;
  if (!fs::is_directory(snap, ec)) return std::nullopt;
  return snap;
}

namespace {
bool anyIncompleteUnder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > kIncompleteSuffix.size() &&
        name.compare(name.size() - kIncompleteSuffix.size(), kIncompleteSuffix.size(),
                     kIncompleteSuffix) == 0)
      return true;
  }
  return false;
}
}  // namespace

bool hasIncompleteDownload(const fs::path& repoFolder) {
  return anyIncompleteUnder(repoFolder / fs::path(std::string(kStagingFolder)));
}

bool hasIncompleteCacheDownload(const fs::path& cacheRepoFolder) {
  return anyIncompleteUnder(cacheRepoFolder / "blobs");
}

}  // namespace hub
