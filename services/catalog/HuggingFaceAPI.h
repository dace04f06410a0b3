// Read-only client of the Hugging Face Hub's model index: searches for MLX models, the most
// downloaded models of "mlx-community", and the storage one repository uses. Requests are
// anonymous (no access token is ever sent). The calls block; the screens run them on worker
// threads. The client holds only its address, so calls may overlap freely.
#pragma once

#include <hub/error.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlan {

// One entry of the model index.
struct HFSearchResult {
    std::string modelId;
    std::optional<std::string> author;
    std::optional<int64_t> downloads;
    std::optional<int64_t> likes;
    std::optional<std::vector<std::string>> tags;
    std::optional<int64_t> usedStorage;  // bytes

    const std::string& id() const { return modelId; }
    // The part of modelId after its last "/" (all of it without one; empty after a trailing "/").
    std::string modelName() const;
    // `author` when present (even empty), else the part of modelId before its first "/".
    std::string authorName() const;
    // "%.1fGB" from 1 GiB, else "%.0fMB"; nothing without a positive usedStorage.
    std::optional<std::string> sizeText() const;

    friend bool operator==(const HFSearchResult&, const HFSearchResult&) = default;
};

// Decodes a model index reply: a JSON array of entries, each with a string "modelId"; the
// other keys are optional (missing or null: absent) but must have their type when present.
// Throws hub::Error(invalidResponse) for anything else.
std::vector<HFSearchResult> decodeModelIndex(std::string_view body);
// "usedStorage" of a model record; nothing when the body is not an object or the key is
// missing, null or not a whole number.
std::optional<int64_t> decodeUsedStorage(std::string_view body);

class HuggingFaceAPI {
public:
    // `endpoint`: scheme and host of the Hub; empty: hub::defaultEndpoint().
    explicit HuggingFaceAPI(std::string endpoint = {});

    const std::string& endpoint() const { return endpoint_; }

    // Addresses of the requests, with every query value percent-encoded.
    std::string searchURL(std::string_view query, int64_t limit) const;
    std::string popularModelsURL() const;
    // Nothing for an id that is not of the form segment("/"segment)* without "." or "..".
    std::optional<std::string> usedStorageURL(std::string_view repoId) const;

    // MLX models matching `query` ("mlx" when it is empty), most downloaded first. Throws
    // hub::Error for transport failures and for replies that are not a list of entries.
    std::vector<HFSearchResult> search(std::string_view query, int64_t limit) const;
    // Up to 200 models of "mlx-community", most downloaded first; throws like search.
    std::vector<HFSearchResult> popularModels() const;
    // The repository's used storage in bytes; every failure gives nothing.
    std::optional<int64_t> fetchUsedStorage(std::string_view repoId) const noexcept;
    // Used storage of each id, fetched concurrently; ids without a value are left out.
    std::map<std::string, int64_t> fetchSizes(const std::vector<std::string>& repoIds) const;

    // Requests of one fetchSizes in flight at once (as a browser's per-host limit).
    static constexpr size_t kMaxConcurrentSizeRequests = 8;

private:
    std::vector<HFSearchResult> fetchIndex(const std::string& url) const;

    std::string endpoint_;
};

}  // namespace quorlan
