#include "fake_hub.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace hub::testing {
namespace {

std::string digestHex(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

std::string gitBlobId(const std::string& content) {
  std::string framed = "blob " + std::to_string(content.size());
  framed.push_back('\0');
  framed += content;
  return digestHex(EVP_sha1(), framed);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit((unsigned char)s[i + 1]) &&
        std::isxdigit((unsigned char)s[i + 2])) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

struct FakeHub::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::vector<FakeRepo> repos;
  std::map<std::string, std::string> siblingsOverride;
  std::map<std::string, std::tuple<int, std::string, std::string>> raw;
  std::vector<RecordedRequest> log;
  int forcedStatus = 0;
  int64_t breakAfter = 0;
  int breakTimes = 0;
  size_t slowChunk = 0;
  std::chrono::milliseconds slowDelay{0};
  std::string redirectBase;
  bool ignoreRanges = false;
  std::atomic<bool> stopping{false};

  const FakeRepo* findRepo(const std::string& id) const {
    for (const auto& r : repos)
      if (r.id == id) return &r;
    return nullptr;
  }

  // 401/403 for a private repository without the right token; 0 when allowed.
  int refusal(const FakeRepo& repo, const httplib::Request& req, httplib::Response& res) const {
    if (!repo.requiredToken) return 0;
    std::string auth = req.get_header_value("Authorization");
    if (auth == "Bearer " + *repo.requiredToken) return 0;
    if (repo.gated) res.set_header("X-Error-Code", "GatedRepo");
    return auth.empty() ? 401 : 403;
  }

  json entryJson(const FakeRepo& r, bool record, bool blobs) const {
    json e;
    e["_id"] = r.commit.substr(0, 24);
    e["id"] = r.id;
    e["modelId"] = r.id;
    e["author"] = r.author.empty() ? r.id.substr(0, r.id.find('/')) : r.author;
    e["downloads"] = r.downloads;
    e["likes"] = r.likes;
    e["tags"] = r.tags;
    e["private"] = r.requiredToken.has_value() && !r.gated;
    e["gated"] = r.gated ? json("auto") : json(false);
    e["lastModified"] = r.lastModified;
    e["library_name"] = "mlx";
    int64_t total = 0;
    for (const auto& f : r.files) total += static_cast<int64_t>(f.content.size());
    if (record) {
      e["sha"] = r.commit;
      auto ov = siblingsOverride.find(r.id);
      if (ov != siblingsOverride.end()) {
        e["siblings"] = json::parse(ov->second);
      } else {
        json sib = json::array();
        for (const auto& f : r.files) {
          json s{{"rfilename", f.path}};
          if (blobs) {
            s["size"] = f.content.size();
            s["blobId"] = gitBlobId(f.content);
            if (f.lfs)
              s["lfs"] = {{"sha256", sha256Hex(f.content)}, {"size", f.content.size()}, {"pointerSize", 134}};
          }
          sib.push_back(s);
        }
        e["siblings"] = sib;
      }
      e["usedStorage"] = r.usedStorage ? *r.usedStorage : total;
    } else if (r.usedStorageInIndex) {
      e["usedStorage"] = r.usedStorage ? *r.usedStorage : total;
    }
    return e;
  }

  void serveFile(const httplib::Request& req, httplib::Response& res, const std::string& id,
                 const std::string& rev, const std::string& path, bool fromCdn) {
    std::unique_lock lock(mu);
    const FakeRepo* repo = findRepo(id);
    if (!repo) {
      res.status = 404;
      res.set_header("X-Error-Code", "RepoNotFound");
      return;
    }
    if (!fromCdn) {
      if (int s = refusal(*repo, req, res)) {
        res.status = s;
        return;
      }
    }
    if (rev != "main" && rev != repo->commit) {
      res.status = 404;
      res.set_header("X-Error-Code", "RevisionNotFound");
      return;
    }
    auto it = std::find_if(repo->files.begin(), repo->files.end(),
                           [&](const FakeFile& f) { return f.path == path; });
    if (it == repo->files.end()) {
      res.status = 404;
      res.set_header("X-Error-Code", "EntryNotFound");
      return;
    }
    res.set_header("X-Repo-Commit", repo->commit);
    res.set_header("ETag", "\"" + (it->lfs ? sha256Hex(it->content) : gitBlobId(it->content)) + "\"");
    if (!fromCdn && !redirectBase.empty()) {
      res.status = 302;
      res.set_header("Location", redirectBase + "/cdn/" + id + "/" + repo->commit + "/" + path +
                                     "?sig=abc123&expires=999");
      return;
    }
    auto content = std::make_shared<std::string>(it->content);
    int64_t cutAfter = -1;
    if (breakTimes > 0 && static_cast<int64_t>(content->size()) > breakAfter) {
      --breakTimes;
      cutAfter = breakAfter;
    }
    size_t chunk = slowChunk ? slowChunk : 64 * 1024;
    auto delay = slowDelay;
    lock.unlock();
    if (content->empty()) {
      res.set_content("", "application/octet-stream");
      return;
    }
    auto sent = std::make_shared<int64_t>(0);
    res.set_content_provider(
        content->size(), "application/octet-stream",
        [this, content, cutAfter, chunk, delay, sent](size_t offset, size_t length, httplib::DataSink& sink) {
          size_t n = std::min(length, chunk);
          if (cutAfter >= 0) {
            if (*sent >= cutAfter) return false;
            n = std::min<size_t>(n, static_cast<size_t>(cutAfter - *sent));
          }
          if (delay.count() > 0) std::this_thread::sleep_for(delay);
          if (stopping) return false;
          if (!sink.write(content->data() + offset, n)) return false;
          *sent += static_cast<int64_t>(n);
          return true;
        });
  }

  void routes() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest rec;
      rec.method = req.method;
      rec.path = req.path;
      for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
      auto q = req.target.find('?');
      if (q != std::string::npos) {
        std::stringstream ss(req.target.substr(q + 1));
        std::string item;
        while (std::getline(ss, item, '&')) {
          auto eq = item.find('=');
          rec.queryItems.emplace_back(decode(item.substr(0, eq)),
                                      eq == std::string::npos ? "" : decode(item.substr(eq + 1)));
        }
      }
      for (const auto& [k, v] : req.headers) rec.headers[lower(k)] = v;
      std::lock_guard lock(mu);
      log.push_back(std::move(rec));
      if (ignoreRanges) const_cast<httplib::Request&>(req).ranges.clear();
      if (forcedStatus) {
        res.status = forcedStatus;
        res.set_content("{}", "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
      auto r = raw.find(req.path);
      if (r != raw.end()) {
        res.status = std::get<0>(r->second);
        res.set_content(std::get<1>(r->second), std::get<2>(r->second).c_str());
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get("/api/models", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      std::string search = lower(req.get_param_value("search"));
      std::string filter = req.get_param_value("filter");
      std::string author = req.get_param_value("author");
      std::string sort = req.get_param_value("sort");
      bool descending = req.get_param_value("direction") == "-1";
      size_t limit = req.has_param("limit") ? std::stoul(req.get_param_value("limit")) : 1000;
      std::vector<const FakeRepo*> hits;
      for (const auto& r : repos) {
        if (r.requiredToken && !r.gated) continue;  // private repositories are not listed
        if (!search.empty() && lower(r.id).find(search) == std::string::npos) continue;
        if (!filter.empty() && std::find(r.tags.begin(), r.tags.end(), filter) == r.tags.end()) continue;
        std::string a = r.author.empty() ? r.id.substr(0, r.id.find('/')) : r.author;
        if (!author.empty() && a != author) continue;
        hits.push_back(&r);
      }
      auto key = [&](const FakeRepo* r) { return sort == "likes" ? r->likes : r->downloads; };
      if (sort == "downloads" || sort == "likes")
        std::stable_sort(hits.begin(), hits.end(), [&](auto* a, auto* b) {
          return descending ? key(a) > key(b) : key(a) < key(b);
        });
      if (hits.size() > limit) hits.resize(limit);
      json out = json::array();
      for (auto* r : hits) out.push_back(entryJson(*r, false, false));
      res.set_content(out.dump(), "application/json");
    });

    auto record = [this](const httplib::Request& req, httplib::Response& res, const std::string& id,
                         const std::string& rev) {
      std::lock_guard lock(mu);
      const FakeRepo* repo = findRepo(id);
      if (!repo) {
        res.status = 401;  // as the Hub answers anonymous requests for unknown repositories
        res.set_header("X-Error-Code", "RepoNotFound");
        res.set_content("{\"error\":\"Repository Not Found\"}", "application/json");
        return;
      }
      if (int s = refusal(*repo, req, res)) {
        res.status = s;
        res.set_content("{\"error\":\"Access denied\"}", "application/json");
        return;
      }
      if (rev != "main" && rev != repo->commit) {
        res.status = 404;
        res.set_header("X-Error-Code", "RevisionNotFound");
        res.set_content("{\"error\":\"Invalid rev id\"}", "application/json");
        return;
      }
      res.set_content(entryJson(*repo, true, req.get_param_value("blobs") == "true").dump(), "application/json");
    };
    server.Get(R"(/api/models/([^/]+)/([^/]+)/revision/(.+))",
               [record](const httplib::Request& req, httplib::Response& res) {
                 record(req, res, req.matches[1].str() + "/" + req.matches[2].str(), req.matches[3].str());
               });
    server.Get(R"(/api/models/([^/]+)/([^/]+))", [record](const httplib::Request& req, httplib::Response& res) {
      record(req, res, req.matches[1].str() + "/" + req.matches[2].str(), "main");
    });
    server.Get(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serveFile(req, res, req.matches[1].str() + "/" + req.matches[2].str(), req.matches[3].str(),
                req.matches[4].str(), false);
    });
    // repositories without an organisation ("gpt2")
    server.Get(R"(/api/models/([^/]+)/revision/(.+))", [record](const httplib::Request& req, httplib::Response& res) {
      record(req, res, req.matches[1].str(), req.matches[2].str());
    });
    server.Get(R"(/api/models/([^/]+))", [record](const httplib::Request& req, httplib::Response& res) {
      record(req, res, req.matches[1].str(), "main");
    });
    server.Get(R"(/([^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serveFile(req, res, req.matches[1].str(), req.matches[2].str(), req.matches[3].str(), false);
    });
    server.Get(R"(/cdn/([^/]+)/([^/]+)/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      serveFile(req, res, req.matches[1].str() + "/" + req.matches[2].str(), req.matches[3].str(),
                req.matches[4].str(), true);
    });
  }
};

FakeHub::FakeHub() : impl_(std::make_unique<Impl>()) {
  impl_->routes();
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake Hub: cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  for (int i = 0; i < 200 && !impl_->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

FakeHub::~FakeHub() {
  impl_->stopping = true;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeHub::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
int FakeHub::port() const { return impl_->port; }

std::string FakeHub::sha256Hex(const std::string& data) { return digestHex(EVP_sha256(), data); }

void FakeHub::addRepo(FakeRepo repo) {
  if (repo.commit.empty()) repo.commit = digestHex(EVP_sha1(), repo.id);
  std::lock_guard lock(impl_->mu);
  auto& repos = impl_->repos;
  repos.erase(std::remove_if(repos.begin(), repos.end(), [&](const FakeRepo& r) { return r.id == repo.id; }),
              repos.end());
  repos.push_back(std::move(repo));
}

void FakeHub::addRepoFromFolder(const std::string& id, const fs::path& folder) {
  FakeRepo repo;
  repo.id = id;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string rel = fs::relative(e.path(), folder).generic_string();
    repo.files.push_back({rel, std::move(content), e.path().extension() == ".safetensors"});
  }
  std::sort(repo.files.begin(), repo.files.end(), [](auto& a, auto& b) { return a.path < b.path; });
  addRepo(std::move(repo));
}

void FakeHub::setSiblingsJson(const std::string& id, const std::string& siblingsJson) {
  std::lock_guard lock(impl_->mu);
  impl_->siblingsOverride[id] = siblingsJson;
}

void FakeHub::setForcedStatus(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->forcedStatus = status;
}

void FakeHub::setRawResponse(const std::string& path, int status, const std::string& body,
                             const std::string& contentType) {
  std::lock_guard lock(impl_->mu);
  impl_->raw[path] = {status, body, contentType};
}

void FakeHub::setBreakAfter(int64_t bytes, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->breakAfter = bytes;
  impl_->breakTimes = times;
}

void FakeHub::setSlow(size_t chunkBytes, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->slowChunk = chunkBytes;
  impl_->slowDelay = delay;
}

void FakeHub::setFileRedirect(const std::string& base) {
  std::lock_guard lock(impl_->mu);
  impl_->redirectBase = base;
}

void FakeHub::setIgnoreRanges(bool ignore) {
  std::lock_guard lock(impl_->mu);
  impl_->ignoreRanges = ignore;
}

std::vector<RecordedRequest> FakeHub::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void FakeHub::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace hub::testing
