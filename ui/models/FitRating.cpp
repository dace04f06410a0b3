#include "ui/models/FitRating.h"

#include "ui/models/TextOrder.h"

#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace quorlan::models {
namespace {

constexpr double kGiB = 1073741824.0;

// double → int64 truncating toward zero, saturating outside the range.
int64_t saturatingInt64(double x) {
    if (std::isnan(x)) return INT64_MAX;
    if (x >= 9.2233720368547758e18) return INT64_MAX;
    if (x <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(x);
}

bool isRecommended(const HFSearchResult& r, const FitRatings& ratings) {
    auto it = ratings.find(r.modelId);
    return it != ratings.end() && it->second == ModelFit::recommended;
}

}  // namespace

QString rawValue(ModelSortOption option) {
    switch (option) {
    case ModelSortOption::downloads: return QStringLiteral("Downloads");
    case ModelSortOption::likes: return QStringLiteral("Likes");
    case ModelSortOption::size: return QStringLiteral("Size");
    case ModelSortOption::name: return QStringLiteral("Name");
    }
    return {};
}

std::optional<ModelSortOption> sortOptionFromRawValue(const QString& text) {
    for (ModelSortOption o : kAllSortOptions)
        if (rawValue(o) == text) return o;
    return std::nullopt;
}

void SortState::select(ModelSortOption chosen) {
    if (chosen == option) {
        ascending = !ascending;
    } else {
        option = chosen;
        ascending = false;
    }
}

QString SortState::chevron() const { return ascending ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down"); }

std::optional<double> parameterCount(const HFSearchResult& entry) {
    static const QRegularExpression pattern(QStringLiteral("(\\d+\\.?\\d*)b(?![a-z])"));
    const QString name = QString::fromStdString(entry.modelName()).toLower();
    const QRegularExpressionMatch m = pattern.match(name);
    if (!m.hasMatch()) return std::nullopt;
    const std::string digits = m.captured(1).toStdString();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size()) return std::nullopt;
    return value;  // a name with hundreds of digits gives infinity, rated too large
}

std::optional<int64_t> estimatedBytes(const HFSearchResult& entry) {
    if (entry.usedStorage) return entry.usedStorage;
    if (auto p = parameterCount(entry)) return saturatingInt64(*p * 0.55 * kGiB);
    return std::nullopt;
}

int64_t neededBytes(int64_t estimate) { return saturatingInt64(double(estimate) * 1.05); }

int64_t usableBytes(int64_t memory) { return saturatingInt64(double(memory) * 0.9); }

ModelFit rateFit(const HFSearchResult& entry, double threshold, int64_t memory) {
    const auto estimate = estimatedBytes(entry);
    if (!estimate) return ModelFit::unknown;
    const int64_t needed = neededBytes(*estimate);
    if (memory < needed) return ModelFit::tooLarge;
    const auto p = parameterCount(entry);
    if (p && *p > 0 && usableBytes(memory) >= needed && *p >= 0.33 * threshold) return ModelFit::recommended;
    return ModelFit::compatible;
}

FitRatings computeFitRatings(const std::vector<HFSearchResult>& results, int64_t memory) {
    const int64_t usable = usableBytes(memory);
    double threshold = 0;
    for (const auto& r : results) {
        const auto p = parameterCount(r);
        if (!p) continue;
        const auto estimate = estimatedBytes(r);
        if (usable >= neededBytes(*estimate) && *p >= threshold) threshold = *p;
    }
    FitRatings ratings;
    for (const auto& r : results) ratings[r.modelId] = rateFit(r, threshold, memory);
    return ratings;
}

bool resultPrecedes(const HFSearchResult& a, const HFSearchResult& b, const FitRatings& ratings,
                    const SortState& sort) {
    const bool ra = isRecommended(a, ratings);
    const bool rb = isRecommended(b, ratings);
    if (ra != rb) return ra;
    switch (sort.option) {
    case ModelSortOption::downloads: {
        const int64_t x = a.downloads.value_or(0), y = b.downloads.value_or(0);
        return sort.ascending ? x < y : x > y;
    }
    case ModelSortOption::likes: {
        const int64_t x = a.likes.value_or(0), y = b.likes.value_or(0);
        return sort.ascending ? x < y : x > y;
    }
    case ModelSortOption::size: {
        const int64_t x = a.usedStorage.value_or(0), y = b.usedStorage.value_or(0);
        return sort.ascending ? x > y : x < y;
    }
    case ModelSortOption::name: {
        const int c = localizedCaseInsensitiveCompare(QString::fromStdString(a.modelName()),
                                                      QString::fromStdString(b.modelName()));
        return sort.ascending ? c > 0 : c < 0;
    }
    }
    return false;
}

std::vector<HFSearchResult> displayedResults(const std::vector<HFSearchResult>& results, const FitRatings& ratings,
                                             const SortState& sort, int64_t memory, bool hideOversized) {
    std::vector<HFSearchResult> shown;
    shown.reserve(results.size());
    for (const auto& r : results) {
        if (hideOversized && r.usedStorage && neededBytes(*r.usedStorage) > memory) continue;
        if (!r.usedStorage && !parameterCount(r)) continue;
        shown.push_back(r);
    }
    std::stable_sort(shown.begin(), shown.end(), [&](const HFSearchResult& a, const HFSearchResult& b) {
        return resultPrecedes(a, b, ratings, sort);
    });
    return shown;
}

}  // namespace quorlan::models
