#include "services/catalog/HuggingFaceAPI.h"

#include <hub/client.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

namespace quorlan {
namespace {

using json = nlohmann::json;

constexpr int64_t kGiB = int64_t(1) << 30;
constexpr int64_t kMiB = int64_t(1) << 20;

// A whole JSON number that fits in 64 bits (3 and 3.0 alike; 3.5 is not one).
std::optional<int64_t> wholeNumber(const json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<uint64_t>();
            if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
            return int64_t(u);
        }
        return v.get<int64_t>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2233720368547748e18 || d >= 9.2233720368547758e18)
            return std::nullopt;
        return int64_t(d);
    }
    return std::nullopt;
}

[[noreturn]] void badEntry(size_t index, const std::string& what) {
    throw hub::Error(hub::ErrorKind::invalidResponse,
                     "The Hub's model list could not be read: entry " + std::to_string(index + 1) + " " + what);
}

std::optional<int64_t> optionalInteger(const json& entry, const char* key, size_t index) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return std::nullopt;
    auto n = wholeNumber(*it);
    if (!n) badEntry(index, std::string("has a \"") + key + "\" that is not a whole number");
    return n;
}

bool isSafeSegment(std::string_view s) { return !s.empty() && s != "." && s != ".."; }

}  // namespace

std::string HFSearchResult::modelName() const {
    const auto slash = modelId.rfind('/');
    return slash == std::string::npos ? modelId : modelId.substr(slash + 1);
}

std::string HFSearchResult::authorName() const {
    if (author) return *author;
    return modelId.substr(0, modelId.find('/'));
}

std::optional<std::string> HFSearchResult::sizeText() const {
    if (!usedStorage || *usedStorage <= 0) return std::nullopt;
    char text[64];
    const double gib = double(*usedStorage) / double(kGiB);
    if (gib >= 1.0)
        std::snprintf(text, sizeof text, "%.1fGB", gib);
    else
        std::snprintf(text, sizeof text, "%.0fMB", double(*usedStorage) / double(kMiB));
    return std::string(text);
}

std::vector<HFSearchResult> decodeModelIndex(std::string_view body) {
    const json doc = json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded())
        throw hub::Error(hub::ErrorKind::invalidResponse, "The Hub's answer is not valid JSON");
    if (!doc.is_array())
        throw hub::Error(hub::ErrorKind::invalidResponse,
                         "The Hub's model list could not be read: expected a list of models");
    std::vector<HFSearchResult> out;
    out.reserve(doc.size());
    for (size_t i = 0; i < doc.size(); ++i) {
        const json& e = doc[i];
        if (!e.is_object()) badEntry(i, "is not an object");
        HFSearchResult r;
        auto id = e.find("modelId");
        if (id == e.end() || !id->is_string()) badEntry(i, "has no \"modelId\" text");
        r.modelId = id->get<std::string>();
        if (auto a = e.find("author"); a != e.end() && !a->is_null()) {
            if (!a->is_string()) badEntry(i, "has an \"author\" that is not text");
            r.author = a->get<std::string>();
        }
        r.downloads = optionalInteger(e, "downloads", i);
        r.likes = optionalInteger(e, "likes", i);
        if (auto t = e.find("tags"); t != e.end() && !t->is_null()) {
            if (!t->is_array()) badEntry(i, "has \"tags\" that are not a list");
            std::vector<std::string> tags;
            for (const json& tag : *t) {
                if (!tag.is_string()) badEntry(i, "has a tag that is not text");
                tags.push_back(tag.get<std::string>());
            }
            r.tags = std::move(tags);
        }
        r.usedStorage = optionalInteger(e, "usedStorage", i);
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<int64_t> decodeUsedStorage(std::string_view body) {
    const json doc = json::parse(body.begin(), body.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto it = doc.find("usedStorage");
    if (it == doc.end() || it->is_null()) return std::nullopt;
    return wholeNumber(*it);
}

HuggingFaceAPI::HuggingFaceAPI(std::string endpoint)
    : endpoint_(endpoint.empty() ? hub::defaultEndpoint() : std::move(endpoint)) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

std::string HuggingFaceAPI::searchURL(std::string_view query, int64_t limit) const {
    // Every value is percent-encoded, "&", "=", "#" and "+" included, so the text the user
    // typed stays one search value.
    const std::string_view text = query.empty() ? std::string_view("mlx") : query;
    return endpoint_ + "/api/models?search=" + hub::urlEncode(text) + "&filter=mlx&sort=downloads&direction=-1&limit=" +
           std::to_string(limit);
}

std::string HuggingFaceAPI::popularModelsURL() const {
    return endpoint_ + "/api/models?author=mlx-community&sort=downloads&direction=-1&limit=200";
}

std::optional<std::string> HuggingFaceAPI::usedStorageURL(std::string_view repoId) const {
    // Ids come from the Hub's answers: each segment is encoded and no segment may step
    // out of "/api/models/".
    std::string path;
    size_t start = 0;
    while (true) {
        const size_t end = repoId.find('/', start);
        const std::string_view segment =
            repoId.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!isSafeSegment(segment)) return std::nullopt;
        if (!path.empty()) path += '/';
        path += hub::urlEncode(segment);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return endpoint_ + "/api/models/" + path;
}

std::vector<HFSearchResult> HuggingFaceAPI::fetchIndex(const std::string& url) const {
    const hub::HttpResponse response = hub::httpGet(url);
    try {
        return decodeModelIndex(response.body);
    } catch (const hub::Error& e) {
        if (response.status >= 200 && response.status < 300) throw;
        // A refusal usually carries an error object: say what the Hub answered.
        throw hub::Error(hub::ErrorKind::invalidResponse,
                         std::string(e.what()) + " (the Hub answered with status " + std::to_string(response.status) +
                             ")",
                         response.status);
    }
}

std::vector<HFSearchResult> HuggingFaceAPI::search(std::string_view query, int64_t limit) const {
    return fetchIndex(searchURL(query, limit));
}

std::vector<HFSearchResult> HuggingFaceAPI::popularModels() const { return fetchIndex(popularModelsURL()); }

std::optional<int64_t> HuggingFaceAPI::fetchUsedStorage(std::string_view repoId) const noexcept {
    try {
        const auto url = usedStorageURL(repoId);
        if (!url) return std::nullopt;
        return decodeUsedStorage(hub::httpGet(*url).body);
    } catch (...) {
        return std::nullopt;
    }
}

std::map<std::string, int64_t> HuggingFaceAPI::fetchSizes(const std::vector<std::string>& repoIds) const {
    std::map<std::string, int64_t> sizes;
    if (repoIds.empty()) return sizes;
    std::mutex mutex;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < repoIds.size(); i = next++) {
            auto size = fetchUsedStorage(repoIds[i]);
            if (!size) continue;
            std::lock_guard lock(mutex);
            sizes[repoIds[i]] = *size;  // in the order the answers arrive
        }
    };
    std::vector<std::thread> workers;
    const size_t count = std::min(repoIds.size(), kMaxConcurrentSizeRequests);
    for (size_t i = 0; i < count; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads: the ones running (or this one) take the rest
        }
    }
    if (workers.empty()) work();
    for (auto& t : workers) t.join();
    return sizes;
}

}  // namespace quorlan
