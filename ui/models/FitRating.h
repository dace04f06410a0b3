// How well a catalogue entry fits this machine's memory, and which entries the Browse screen
// shows in which order.
#pragma once

#include "services/catalog/HuggingFaceAPI.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorlan::models {

enum class ModelFit { recommended, compatible, tooLarge, unknown };

enum class ModelSortOption { downloads, likes, size, name };
inline constexpr std::array<ModelSortOption, 4> kAllSortOptions = {
    ModelSortOption::downloads, ModelSortOption::likes, ModelSortOption::size, ModelSortOption::name};
// "Downloads", "Likes", "Size", "Name": the menu labels.
QString rawValue(ModelSortOption option);
std::optional<ModelSortOption> sortOptionFromRawValue(const QString& text);

// The sort key and its direction flag. With the flag false: most downloads and likes first,
// smallest size first, names A to Z; the flag reverses each.
struct SortState {
    ModelSortOption option = ModelSortOption::downloads;
    bool ascending = false;
    // A menu choice: the current key flips the flag, another key is taken with the flag false.
    void select(ModelSortOption chosen);
    // "chevron.down" while the flag is false, else "chevron.up".
    QString chevron() const;
};

using FitRatings = std::unordered_map<std::string, ModelFit>;

// Billions of parameters read from the short name ("…-3B-…" gives 3, "4bit" nothing).
std::optional<double> parameterCount(const HFSearchResult& entry);
// usedStorage when known, else 0.55 GiB per billion parameters.
std::optional<int64_t> estimatedBytes(const HFSearchResult& entry);
// The estimate with 5 % headroom (saturating at the 64-bit limit).
int64_t neededBytes(int64_t estimate);
// 90 % of the memory.
int64_t usableBytes(int64_t memory);

ModelFit rateFit(const HFSearchResult& entry, double threshold, int64_t memory);
// The recommended threshold (largest parameter count among entries fitting 90 % of memory)
// and the rating of every entry by its id; a repeated id keeps its later rating.
FitRatings computeFitRatings(const std::vector<HFSearchResult>& results, int64_t memory);

bool resultPrecedes(const HFSearchResult& a, const HFSearchResult& b, const FitRatings& ratings,
                    const SortState& sort);
// Entries to show: without oversized ones by real size when hiding, without those that have
// neither a size nor a parameter count, recommended first, then by the sort (stable).
std::vector<HFSearchResult> displayedResults(const std::vector<HFSearchResult>& results, const FitRatings& ratings,
                                             const SortState& sort, int64_t memory, bool hideOversized);

}  // namespace quorlan::models
