// Fit ratings of catalogue entries against the memory size, and the order of the Browse list.
#include "ui/models/FitRating.h"

#include <gtest/gtest.h>

namespace quorlan::models {
namespace {

constexpr int64_t k16GiB = 17179869184;

HFSearchResult entry(std::string id, std::optional<int64_t> usedStorage = std::nullopt,
                     std::optional<int64_t> downloads = std::nullopt, std::optional<int64_t> likes = std::nullopt) {
    HFSearchResult r{std::move(id)};
    r.usedStorage = usedStorage;
    r.downloads = downloads;
    r.likes = likes;
    return r;
}

std::vector<std::string> ids(const std::vector<HFSearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.modelId);
    return out;
}

TEST(FitParameterCount, ReadFromTheShortNameOnly) {
    struct Case {
        const char* id;
        std::optional<double> billions;
    };
    for (const Case& c : std::vector<Case>{
             {"mlx-community/chat-3.2-3B-Instruct-4bit", 3},
             {"x/tiny-0.5B-bf16", 0.5},
             {"x/mix-8x22B", 22},
             {"x/model-4bit", std::nullopt},
             {"x/base-1b5", 1},
             {"7b-org/model-4bit", std::nullopt},  // the organisation is not searched
             {"x/Qwen2.5-72B", 72},
             {"x/v1.5.b", 5},                       // "5.b": a point may stand before the b
             {"x/thing-2bar", std::nullopt},
             {"x/7b", 7},
         }) {
        EXPECT_EQ(parameterCount(HFSearchResult{c.id}), c.billions) << c.id;
    }
}

TEST(FitRating, WorkedExampleOnSixteenGiB) {
    const std::vector<HFSearchResult> five = {entry("o/m-7b"), entry("o/m-8b"), entry("o/m-24b"), entry("o/m-27b"),
                                              entry("o/m-32b")};
    const std::vector<int64_t> estimates = {4133906022, 4724464025, 14173392076, 15945066086, 18897856102};
    const std::vector<int64_t> needed = {4340601323, 4960687226, 14882061679, 16742319390, 19842748907};
    for (size_t i = 0; i < five.size(); ++i) {
        EXPECT_EQ(estimatedBytes(five[i]), estimates[i]) << five[i].modelId;
        EXPECT_EQ(neededBytes(estimates[i]), needed[i]) << five[i].modelId;
    }
    EXPECT_EQ(usableBytes(k16GiB), 15461882265);

    FitRatings r = computeFitRatings(five, k16GiB);
    EXPECT_EQ(r["o/m-7b"], ModelFit::compatible);  // below 0.33 x 24
    EXPECT_EQ(r["o/m-8b"], ModelFit::recommended);
    EXPECT_EQ(r["o/m-24b"], ModelFit::recommended);
    EXPECT_EQ(r["o/m-27b"], ModelFit::compatible);  // above 90 %, below the whole
    EXPECT_EQ(r["o/m-32b"], ModelFit::tooLarge);

    // A real size replaces the estimate: a 70b of 8 GiB fits and raises the bar to 23.1.
    auto six = five;
    six.push_back(entry("o/x-70b", 8589934592));
    r = computeFitRatings(six, k16GiB);
    EXPECT_EQ(r["o/x-70b"], ModelFit::recommended);
    EXPECT_EQ(r["o/m-24b"], ModelFit::recommended);
    EXPECT_EQ(r["o/m-8b"], ModelFit::compatible);

    // Nothing fits 90 %: no threshold, nothing recommended.
    r = computeFitRatings(five, 4000000000);
    for (const auto& [id, fit] : r) EXPECT_NE(fit, ModelFit::recommended) << id;
}

TEST(FitRating, RulesForSizesNamesAndExtremes) {
    // size known, no count in the name: at best compatible
    EXPECT_EQ(rateFit(entry("o/some-model", 1000), 0, k16GiB), ModelFit::compatible);
    EXPECT_EQ(rateFit(entry("o/some-model", k16GiB), 0, k16GiB), ModelFit::tooLarge);
    EXPECT_EQ(rateFit(entry("o/some-model"), 0, k16GiB), ModelFit::unknown);
    // the real size counts whatever the name says
    EXPECT_EQ(rateFit(entry("o/huge-400b", 2000000000), 400, k16GiB), ModelFit::recommended);
    // zero parameters is never recommended
    EXPECT_EQ(rateFit(entry("o/m-0b"), 0, k16GiB), ModelFit::compatible);
    // no memory figure: everything with an estimate is too large
    EXPECT_EQ(rateFit(entry("o/m-1b"), 0, 0), ModelFit::tooLarge);
    // names claiming absurd counts saturate instead of overflowing
    const std::string digits(400, '9');
    for (const std::string& id : {std::string("o/m-99999999999999999999b"), "o/m-" + digits + "b"}) {
        EXPECT_EQ(estimatedBytes(entry(id)), INT64_MAX);
        EXPECT_EQ(rateFit(entry(id), 0, k16GiB), ModelFit::tooLarge);
    }
    EXPECT_EQ(neededBytes(INT64_MAX), INT64_MAX);
    EXPECT_EQ(rateFit(entry("o/s", INT64_MAX), 0, k16GiB), ModelFit::tooLarge);
    // a repeated id keeps the rating of its later occurrence
    FitRatings r = computeFitRatings({entry("o/a-8b", 1), entry("o/a-8b", k16GiB * 2)}, k16GiB);
    EXPECT_EQ(r["o/a-8b"], ModelFit::tooLarge);
}

TEST(FitDisplayed, HideSettingUsesRealSizesAndUnknownsAreDropped) {
    const std::vector<HFSearchResult> results = {
        entry("o/exact", 16361780176),   // needs exactly 16 GiB
        entry("o/over", 16361780177),    // one byte more
        entry("o/big-70b"),              // too large by estimate only
        entry("o/no-count-no-size"),     // rated unknown
        entry("o/sized-no-count", 5000),
    };
    const FitRatings r = computeFitRatings(results, k16GiB);
    const SortState byDownloads;
    EXPECT_EQ(ids(displayedResults(results, r, byDownloads, k16GiB, true)),
              (std::vector<std::string>{"o/exact", "o/big-70b", "o/sized-no-count"}));
    EXPECT_EQ(ids(displayedResults(results, r, byDownloads, k16GiB, false)),
              (std::vector<std::string>{"o/exact", "o/over", "o/big-70b", "o/sized-no-count"}));
    EXPECT_EQ(r.at("o/big-70b"), ModelFit::tooLarge);
}

TEST(FitOrder, RecommendedFirstThenTheKeyWithItsDirection) {
    // r-8b and r-9b are recommended; the others are not (no count, or too small for the bar).
    const std::vector<HFSearchResult> results = {
        entry("o/a-sized", 3000000000, 50, 1),
        entry("o/r-8b", std::nullopt, 10, 9),
        entry("o/b-unknown-size-1b", std::nullopt, 500, 5),
        entry("o/C-sized", 1000000000, 50, 30),
        entry("o/r-9b", std::nullopt, 20, 2),
    };
    const FitRatings r = computeFitRatings(results, k16GiB);
    ASSERT_EQ(r.at("o/r-8b"), ModelFit::recommended);
    ASSERT_EQ(r.at("o/r-9b"), ModelFit::recommended);
    ASSERT_EQ(r.at("o/b-unknown-size-1b"), ModelFit::compatible);

    struct Case {
        std::vector<ModelSortOption> choices;  // menu choices from the initial state
        QString chevron;
        std::vector<std::string> order;
    };
    using O = ModelSortOption;
    for (const Case& c : std::vector<Case>{
             {{}, "chevron.down", {"o/r-9b", "o/r-8b", "o/b-unknown-size-1b", "o/a-sized", "o/C-sized"}},
             {{O::downloads}, "chevron.up", {"o/r-8b", "o/r-9b", "o/a-sized", "o/C-sized", "o/b-unknown-size-1b"}},
             {{O::likes}, "chevron.down", {"o/r-8b", "o/r-9b", "o/C-sized", "o/b-unknown-size-1b", "o/a-sized"}},
             {{O::likes, O::likes}, "chevron.up", {"o/r-9b", "o/r-8b", "o/a-sized", "o/b-unknown-size-1b", "o/C-sized"}},
             // smallest first, unknown sizes (0) leading
             {{O::size}, "chevron.down", {"o/r-8b", "o/r-9b", "o/b-unknown-size-1b", "o/C-sized", "o/a-sized"}},
             {{O::size, O::size}, "chevron.up", {"o/r-8b", "o/r-9b", "o/a-sized", "o/C-sized", "o/b-unknown-size-1b"}},
             // names A to Z ignoring case; the key change resets the flag
             {{O::likes, O::likes, O::name}, "chevron.down",
              {"o/r-8b", "o/r-9b", "o/a-sized", "o/b-unknown-size-1b", "o/C-sized"}},
             {{O::name, O::name}, "chevron.up", {"o/r-9b", "o/r-8b", "o/C-sized", "o/b-unknown-size-1b", "o/a-sized"}},
         }) {
        SortState s;
        for (O o : c.choices) s.select(o);
        EXPECT_EQ(s.chevron(), c.chevron);
        EXPECT_EQ(ids(displayedResults(results, r, s, k16GiB, true)), c.order) << rawValue(s.option).toStdString();
    }
}

TEST(FitOrder, EqualKeysKeepTheCatalogueOrder) {
    std::vector<HFSearchResult> results;
    for (int i = 0; i < 40; ++i) results.push_back(entry("o/m" + std::to_string(i), 1000, i % 2 ? 7 : 3));
    const auto shown = displayedResults(results, {}, SortState{}, k16GiB, true);
    std::vector<std::string> expected;
    for (int i = 1; i < 40; i += 2) expected.push_back("o/m" + std::to_string(i));
    for (int i = 0; i < 40; i += 2) expected.push_back("o/m" + std::to_string(i));
    EXPECT_EQ(ids(shown), expected);

    EXPECT_EQ(sortOptionFromRawValue("Likes"), ModelSortOption::likes);
    EXPECT_EQ(sortOptionFromRawValue("likes"), std::nullopt);
}

}  // namespace
}  // namespace quorlan::models
