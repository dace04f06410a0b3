#include "hub/client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "http.h"
#include "hub/paths.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace hub {
namespace {

constexpr size_t kMaxListingBytes = 64u << 20;

bool isHexCommit(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string encodePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    out += urlEncode(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out += '/';
    start = end + 1;
  }
  return out;
}

std::string hostOf(const std::string& url) {
  auto o = detail::originOf(url);
  return o ? o->host : std::string("the Hub");
}

// True when `inner` lies inside `outer` (both absolute, normalized).
bool isWithin(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

Error httpError(long status, const detail::Headers& headers, const std::string& what, bool sentToken) {
  auto code = headers.count("x-error-code") ? headers.at("x-error-code") : std::string();
  if (status == 401 || status == 403) {
    std::string msg;
    if (code == "GatedRepo")
      msg = what + " is gated: accept its conditions on the Hub and set an access token";
    else if (sentToken)
      msg = "The access token has no access to " + what;
    else
      msg = what + " requires authorization: it is private or gated (or does not exist); set a Hugging Face access token";
    return Error(ErrorKind::authorizationRequired, msg + " (HTTP " + std::to_string(status) + ")", status);
  }
  if (status == 404) {
    std::string msg = code == "RevisionNotFound" ? "Revision not found for " + what : "Not found on the Hub: " + what;
    return Error(ErrorKind::notFound, msg, status);
  }
  return Error(ErrorKind::httpStatus,
               "The Hub answered HTTP " + std::to_string(status) + " for " + what, status);
}

Error transportError(const detail::Response& r, const std::string& url) {
  if (detail::isUnreachable(r))
    return Error(ErrorKind::networkUnreachable,
                 "Cannot reach " + hostOf(url) + ": no network connection (" + r.curlMessage + ")");
  return Error(ErrorKind::transfer, "Transfer from " + hostOf(url) + " failed: " + r.curlMessage);
}

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes a download in whole 2 MiB pieces at 2 MiB offsets, so the page cache holds the
// file in huge folios and a model mapped from it is backed by huge pages.
class ChunkedWriter {
 public:
  static constexpr size_t kChunk = size_t(2) << 20;
  ChunkedWriter(int fd, int64_t offset) : fd_(fd), flushed_(offset) { pending_.reserve(kChunk); }
  // Starts over at `offset`, dropping what is pending.
  void reset(int64_t offset) {
    pending_.clear();
    flushed_ = offset;
  }
  bool write(const char* d, size_t n) {
    while (n > 0) {
      const size_t room = kChunk - static_cast<size_t>((flushed_ + static_cast<int64_t>(pending_.size())) % kChunk);
      if (pending_.empty() && n >= room) {
        if (!writeAll(fd_, d, room)) return false;
        flushed_ += static_cast<int64_t>(room);
        d += room;
        n -= room;
        continue;
      }
      const size_t take = std::min(room, n);
      pending_.insert(pending_.end(), d, d + take);
      d += take;
      n -= take;
      if (take == room && !flush()) return false;
    }
    return true;
  }
  // A failed write drops what is pending: written again it could land twice.
  bool flush() {
    if (pending_.empty()) return true;
    if (!writeAll(fd_, pending_.data(), pending_.size())) {
      pending_.clear();
      return false;
    }
    flushed_ += static_cast<int64_t>(pending_.size());
    pending_.clear();
    return true;
  }

 private:
  int fd_;
  int64_t flushed_;
  std::vector<char> pending_;
};

// Progress of one snapshot, shared by its file transfers.
class ProgressState {
 public:
  ProgressState(const ProgressHandler& handler, int64_t total, int64_t completed)
      : handler_(handler), total_(total), done_(completed) {}

  // `planned` is what was counted for this file's partial download before it started.
  void beginFile(const std::string& file, int64_t planned) {
    current_ = file;
    done_ -= planned;
    inFile_ = 0;
  }
  void setBytesInFile(int64_t n) { inFile_ = n; }
  void finishFile(int64_t size, int64_t listedSize) {
    if (listedSize < 0) total_ += size;  // learnt only now
    done_ += size;
    inFile_ = 0;
  }
  bool cancelled() const { return cancelled_; }

  // Reports at most every 100 ms unless forced; remembers a cancellation.
  bool report(bool force) {
    if (cancelled_) return false;
    if (!handler_) return true;
    auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return true;
    last_ = now;
    Progress p;
    p.completedBytes = done_ + inFile_;
    p.totalBytes = std::max(total_, p.completedBytes);
    double f = p.totalBytes > 0 ? double(p.completedBytes) / double(p.totalBytes) : 0.0;
    fraction_ = std::clamp(std::max(fraction_, f), 0.0, 1.0);
    p.fractionCompleted = fraction_;
    p.currentFile = current_;
    if (!handler_(p)) cancelled_ = true;
    return !cancelled_;
  }
  bool reportDone() {
    if (cancelled_) return false;
    if (!handler_) return true;
    Progress p;
    p.completedBytes = done_;
    p.totalBytes = std::max(total_, done_);
    p.fractionCompleted = 1.0;
    fraction_ = 1.0;
    if (!handler_(p)) cancelled_ = true;
    return !cancelled_;
  }

 private:
  const ProgressHandler& handler_;
  int64_t total_;
  int64_t done_;
  int64_t inFile_ = 0;
  std::string current_;
  double fraction_ = 0;
  bool cancelled_ = false;
  std::chrono::steady_clock::time_point last_{};
};

struct Metadata {
  std::string commit;
  std::string contentId;
  int64_t size = -1;
};

std::optional<Metadata> readMetadata(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  Metadata m;
  std::string size;
  if (!std::getline(in, m.commit) || !std::getline(in, m.contentId) || !std::getline(in, size))
    return std::nullopt;
  char* end = nullptr;
  m.size = std::strtoll(size.c_str(), &end, 10);
  if (end == size.c_str()) return std::nullopt;
  return m;
}

void writeMetadata(const fs::path& p, const Metadata& m) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << m.commit << '\n' << m.contentId << '\n' << m.size << '\n';
    if (!out) return;  // bookkeeping only: a later snapshot fetches the file again
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
}

std::string contentIdOf(const RepoFile& f) { return !f.sha256.empty() ? f.sha256 : f.blobId; }

// Drops what a failed check found wrong but keeps the file under its temporary name: the
// folder stays marked incomplete until every file has passed its checks, and the next
// snapshot fetches this one again from the start.
void discardPartial(const fs::path& tempPath) {
  std::error_code ec;
  fs::resize_file(tempPath, 0, ec);
}

void ensureParentWithin(const fs::path& file, const fs::path& root) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    throw Error(ErrorKind::fileSystem, "Cannot create folder " + file.parent_path().string() + ": " + ec.message());
  fs::path real = fs::weakly_canonical(file.parent_path(), ec);
  if (ec || !isWithin(real, root))
    throw Error(ErrorKind::invalidInput, "Refusing to write outside " + root.string() + ": " + file.string());
}

}  // namespace

std::string urlEncode(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string defaultEndpoint() {
  const char* env = std::getenv("HF_ENDPOINT");
  std::string e = env && *env ? std::string(env) : std::string(kDefaultEndpoint);
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  endpoint_ = options_.endpoint.empty() ? defaultEndpoint() : options_.endpoint;
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  auto origin = detail::originOf(endpoint_);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https"))
    throw Error(ErrorKind::invalidInput, "Invalid Hub address \"" + endpoint_ + "\": expected an http or https URL");
}

fs::path Client::localRepoFolder(std::string_view repoId) const {
  validateRepoId(repoId);
  return options_.downloadBase / "models" / std::string(repoId);
}

RepoListing Client::listFiles(std::string_view repoId, std::string_view revision) const {
  validateRepoId(repoId);
  if (revision.empty()) throw Error(ErrorKind::invalidInput, "Empty revision");
  const std::string what = "repository " + std::string(repoId);
  detail::Request req;
  req.url = endpoint_ + "/api/models/" + std::string(repoId) + "/revision/" + urlEncode(revision) +
            "?blobs=true";
  req.headers = {"Accept: application/json"};
  if (hasToken()) {
    req.authorization = "Authorization: Bearer " + *options_.token;
    req.tokenOrigin = detail::originOf(endpoint_);
  }
  req.connectTimeoutSeconds = options_.connectTimeout.count();
  req.stallTimeoutSeconds = options_.stallTimeout.count();
  std::string body;
  bool tooLarge = false;
  req.onBody = [&](long, const detail::Headers&, const char* d, size_t n) {
    if (body.size() + n > kMaxListingBytes) {
      tooLarge = true;
      return false;
    }
    body.append(d, n);
    return true;
  };
  auto r = detail::perform(req);
  if (tooLarge) throw Error(ErrorKind::invalidResponse, "The file listing of " + what + " is too large");
  if (r.curlCode != 0) throw transportError(r, req.url);
  if (r.status < 200 || r.status >= 300) throw httpError(r.status, r.headers, what, hasToken());

  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    throw Error(ErrorKind::invalidResponse, "The Hub sent an unreadable file listing for " + what);
  RepoListing listing;
  listing.repoId = std::string(repoId);
  listing.revision = std::string(revision);
  if (auto it = doc.find("sha"); it != doc.end() && it->is_string() && isHexCommit(it->get<std::string>()))
    listing.commit = it->get<std::string>();
  auto sib = doc.find("siblings");
  if (sib == doc.end() || !sib->is_array())
    throw Error(ErrorKind::invalidResponse, "The file listing of " + what + " has no files");
  for (const auto& s : *sib) {
    if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string())
      throw Error(ErrorKind::invalidResponse, "The file listing of " + what + " has a malformed entry");
    RepoFile f;
    f.path = s["rfilename"].get<std::string>();
    if (!isSafeRelativePath(f.path))
      throw Error(ErrorKind::invalidInput,
                  "Refusing the file listing of " + what + ": unsafe file name \"" + f.path + "\"");
    if (auto it = s.find("size"); it != s.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
      f.size = it->get<int64_t>();
    if (auto it = s.find("blobId"); it != s.end() && it->is_string()) f.blobId = it->get<std::string>();
    if (auto lfs = s.find("lfs"); lfs != s.end() && lfs->is_object()) {
      for (const char* key : {"sha256", "oid"}) {
        auto h = lfs->find(key);
        if (h != lfs->end() && h->is_string()) {
          std::string v = h->get<std::string>();
          if (v.rfind("sha256:", 0) == 0) v = v.substr(7);
          std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
          if (isHex64(v)) {
            f.sha256 = v;
            break;
          }
        }
      }
      if (auto it = lfs->find("size"); f.size < 0 && it != lfs->end() && it->is_number_integer())
        f.size = std::max<int64_t>(-1, it->get<int64_t>());
    }
    listing.files.push_back(std::move(f));
  }
  return listing;
}

fs::path Client::snapshot(std::string_view repoId, std::string_view revision,
                          const std::vector<std::string>& patterns,
                          const ProgressHandler& progress) const {
  validateRepoId(repoId);
  if (options_.downloadBase.empty())
    throw Error(ErrorKind::invalidInput, "The Hub client has no download folder");
  RepoListing listing = listFiles(repoId, revision);

  const fs::path repoFolder = localRepoFolder(repoId);
  std::error_code ec;
  fs::create_directories(repoFolder, ec);
  if (ec) throw Error(ErrorKind::fileSystem, "Cannot create " + repoFolder.string() + ": " + ec.message());
  const fs::path root = fs::canonical(repoFolder, ec);
  if (ec) throw Error(ErrorKind::fileSystem, "Cannot open " + repoFolder.string() + ": " + ec.message());
  const fs::path staging = root / fs::path(std::string(kStagingFolder));
  const std::string stagingPrefix = ".cache/huggingface/";

  struct Job {
    RepoFile file;
    fs::path finalPath, tempPath, metaPath;
    int64_t planned = 0;
  };
  std::vector<Job> jobs;
  int64_t total = 0, already = 0;
  for (const auto& f : listing.files) {
    if (f.path.rfind(stagingPrefix, 0) == 0) continue;  // never overwrite our own bookkeeping
    if (!matchesAnyPattern(f.path, patterns)) continue;
    Job j{f, root / f.path, staging / (f.path + std::string(kIncompleteSuffix)), staging / (f.path + ".metadata")};
    std::error_code e2;
    if (fs::is_regular_file(j.finalPath, e2) && !fs::is_symlink(j.finalPath, e2)) {
      auto meta = readMetadata(j.metaPath);
      auto size = static_cast<int64_t>(fs::file_size(j.finalPath, e2));
      if (meta && !e2 && size == meta->size && (f.size < 0 || f.size == size) &&
          (contentIdOf(f).empty() ? meta->commit == listing.commit && !listing.commit.empty()
                                  : meta->contentId == contentIdOf(f)))
        continue;  // already in place
    }
    total += std::max<int64_t>(f.size, 0);
    jobs.push_back(std::move(j));
  }

  // Every pending file gets its temporary name before any transfer starts, so an
  // interrupted snapshot is recognisable as incomplete.
  for (auto& j : jobs) {
    ensureParentWithin(j.tempPath, root);
    ensureParentWithin(j.finalPath, root);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (j.file.sha256.empty() ? O_TRUNC : 0);
    int fd = ::open(j.tempPath.c_str(), flags, 0644);
    if (fd < 0)
      throw Error(ErrorKind::fileSystem, "Cannot write " + j.tempPath.string() + ": " + std::strerror(errno));
    ::close(fd);
    if (!j.file.sha256.empty()) {
      auto sz = static_cast<int64_t>(fs::file_size(j.tempPath, ec));
      if (!ec && (j.file.size < 0 || sz <= j.file.size)) j.planned = sz;
      already += j.planned;
    }
  }

  ProgressState state(progress, total, already);
  if (!state.report(true)) throw Error(ErrorKind::cancelled, "Download cancelled");

  const std::string commitPart = listing.commit.empty() ? urlEncode(revision) : listing.commit;
  for (const auto& j : jobs) {
    const RepoFile& f = j.file;
    const std::string what = "file " + f.path + " of " + std::string(repoId);
    const std::string url = endpoint_ + "/" + std::string(repoId) + "/resolve/" + commitPart + "/" + encodePath(f.path);
    const bool resumable = !f.sha256.empty();
    int failures = 0;
    bool restartedAfterMismatch = false;
    state.beginFile(f.path, j.planned);

    while (true) {
      FdCloser fd;
      fd.fd = ::open(j.tempPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd.fd < 0)
        throw Error(ErrorKind::fileSystem, "Cannot write " + j.tempPath.string() + ": " + std::strerror(errno));
      int64_t offset = resumable ? static_cast<int64_t>(::lseek(fd.fd, 0, SEEK_END)) : 0;
      if (offset < 0 || (f.size >= 0 && offset > f.size)) offset = 0;
      if (::ftruncate(fd.fd, offset) != 0 || ::lseek(fd.fd, offset, SEEK_SET) != offset)
        throw Error(ErrorKind::fileSystem, "Cannot write " + j.tempPath.string() + ": " + std::strerror(errno));

      Sha256 sha;
      if (resumable && offset > 0) {  // hash what an earlier attempt already wrote
        std::vector<char> buf(1 << 20);
        ::lseek(fd.fd, 0, SEEK_SET);
        int64_t left = offset;
        while (left > 0) {
          ssize_t r = ::read(fd.fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
          if (r <= 0) throw Error(ErrorKind::fileSystem, "Cannot read " + j.tempPath.string());
          sha.update(buf.data(), static_cast<size_t>(r));
          left -= r;
        }
      }
      state.setBytesInFile(offset);

      int64_t written = offset;
      bool complete = f.size >= 0 && offset == f.size;
      bool retry = false;
      if (!complete) {
        detail::Request req;
        req.url = url;
        req.headers = {"Accept-Encoding: identity"};
        if (offset > 0) req.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
        if (hasToken()) {
          req.authorization = "Authorization: Bearer " + *options_.token;
          req.tokenOrigin = detail::originOf(endpoint_);
        }
        req.connectTimeoutSeconds = options_.connectTimeout.count();
        req.stallTimeoutSeconds = options_.stallTimeout.count();
        std::optional<Error> sinkError;
        bool started = false;
        ChunkedWriter out(fd.fd, offset);
        req.onBody = [&](long status, const detail::Headers& headers, const char* d, size_t n) {
          if (!started) {
            started = true;
            if (offset > 0) {
              bool ranged = false;
              if (status == 206) {
                auto it = headers.find("content-range");
                ranged = it != headers.end() &&
                         it->second.rfind("bytes " + std::to_string(offset) + "-", 0) == 0;
              }
              if (!ranged) {  // the server sends the whole file: start over
                if (status == 206) {
                  sinkError = Error(ErrorKind::invalidResponse, "The Hub sent a wrong byte range for " + what);
                  return false;
                }
                if (::ftruncate(fd.fd, 0) != 0 || ::lseek(fd.fd, 0, SEEK_SET) != 0) {
                  sinkError = Error(ErrorKind::fileSystem, "Cannot write " + j.tempPath.string());
                  return false;
                }
                sha.reset();
                written = 0;
                out.reset(0);
              }
            }
          }
          if (f.size >= 0 && written + static_cast<int64_t>(n) > f.size) {
            sinkError = Error(ErrorKind::integrity, "The Hub sent more bytes than listed for " + what);
            return false;
          }
          if (!out.write(d, n)) {
            sinkError = Error(ErrorKind::fileSystem, "Cannot write " + j.tempPath.string() + ": " + std::strerror(errno));
            return false;
          }
          sha.update(d, n);
          written += static_cast<int64_t>(n);
          state.setBytesInFile(written);
          return state.report(false);
        };
        req.onTick = [&] { return state.report(false); };
        auto r = detail::perform(req);
        // what arrived stays on disk, also for a resumed attempt after a broken transfer
        if (!out.flush() && !sinkError)
          sinkError = Error(ErrorKind::fileSystem, "Cannot write " + j.tempPath.string() + ": " + std::strerror(errno));
        if (state.cancelled()) throw Error(ErrorKind::cancelled, "Download cancelled");
        if (sinkError) {
          if (sinkError->kind() == ErrorKind::integrity) discardPartial(j.tempPath);
          throw *sinkError;
        }
        if (r.curlCode != 0) {
          if (detail::isUnreachable(r) && written == offset && failures == 0) throw transportError(r, url);
          retry = true;
        } else if (r.status == 416 && offset > 0) {
          if (::ftruncate(fd.fd, 0) != 0)
            throw Error(ErrorKind::fileSystem, "Cannot write " + j.tempPath.string());
          retry = true;
        } else if (r.status >= 500 || r.status == 429) {
          retry = true;
        } else if (r.status < 200 || r.status >= 300) {
          throw httpError(r.status, r.headers, what, hasToken());
        } else if (f.size >= 0 && written < f.size) {
          retry = true;  // the server ended the body early
        } else {
          complete = true;
        }
        if (retry) {
          if (++failures > options_.maxRetries) {
            if (r.curlCode != 0) throw transportError(r, url);
            if (r.status >= 400) throw httpError(r.status, r.headers, what, hasToken());
            throw Error(ErrorKind::transfer, "Transfer of " + what + " ended early");
          }
          ::close(fd.fd);
          fd.fd = -1;
          auto until = std::chrono::steady_clock::now() + options_.retryDelay * failures;
          while (std::chrono::steady_clock::now() < until) {
            if (!state.report(false)) throw Error(ErrorKind::cancelled, "Download cancelled");
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
          }
          continue;
        }
      }

      // Complete: check and move into place.
      if (::fdatasync(fd.fd) != 0)
        throw Error(ErrorKind::fileSystem, "Cannot write " + j.tempPath.string() + ": " + std::strerror(errno));
      ::close(fd.fd);
      fd.fd = -1;
      if (f.size >= 0 && written != f.size) {
        discardPartial(j.tempPath);
        throw Error(ErrorKind::integrity, "Size mismatch for " + what);
      }
      if (!f.sha256.empty() && sha.hex() != f.sha256) {
        discardPartial(j.tempPath);
        if (offset > 0 && !restartedAfterMismatch) {  // the partial file was stale
          restartedAfterMismatch = true;
          continue;
        }
        throw Error(ErrorKind::integrity, "SHA-256 mismatch for " + what);
      }
      ensureParentWithin(j.finalPath, root);
      if (fs::is_directory(j.finalPath, ec))
        throw Error(ErrorKind::fileSystem, "A folder is in the way of " + j.finalPath.string());
      fs::rename(j.tempPath, j.finalPath, ec);
      if (ec) throw Error(ErrorKind::fileSystem, "Cannot move " + f.path + " into place: " + ec.message());
      writeMetadata(j.metaPath, Metadata{listing.commit, contentIdOf(f), written});
      state.finishFile(written, f.size);
      if (!state.report(true)) throw Error(ErrorKind::cancelled, "Download cancelled");
      break;
    }
  }
  if (!state.reportDone()) throw Error(ErrorKind::cancelled, "Download cancelled");
  return repoFolder;
}

HttpResponse httpGet(const std::string& url, std::chrono::seconds timeout) {
  auto origin = detail::originOf(url);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https"))
    throw Error(ErrorKind::invalidInput, "Invalid address \"" + url + "\"");
  detail::Request req;
  req.url = url;
  req.headers = {"Accept: application/json"};
  req.totalTimeoutSeconds = timeout.count();
  HttpResponse out;
  req.onBody = [&](long, const detail::Headers&, const char* d, size_t n) {
    if (out.body.size() + n > kMaxListingBytes) return false;
    out.body.append(d, n);
    return true;
  };
  auto r = detail::perform(req);
  if (r.curlCode != 0) throw transportError(r, url);
  out.status = r.status;
  if (r.status < 200 || r.status >= 300) out.body = r.errorBody;
  return out;
}

}  // namespace hub
