// The Browse screen's state against the fake Hub: the popular list and searches, what starts
// a load, failures, the size fetch that replaces estimates, the cards and the Get button.
#include "ModelsTestSupport.h"

#include "ui/models/BrowseModelsViewModel.h"
#include "ui/models/DownloadFailures.h"

#include "hub/paths.h"

using namespace quorlan;
using namespace quorlan::models;
using namespace quorlan::test;

namespace {

class Browse : public ScreenRig {
protected:
    void SetUp() override {
        ScreenRig::SetUp();
        runtime_->deviceMemory = int64_t(16) << 30;
        state_->setSystemMemory(int64_t(16) << 30);
        vm_ = std::make_unique<BrowseModelsViewModel>();
        vm_->setCatalog(std::make_shared<HuggingFaceAPI>(hub_.url()));
        vm_->setServices(state_.get(), engine_.get(), manager_.get());
    }
    void TearDown() override {
        vm_.reset();
        ScreenRig::TearDown();
    }
    bool settled() {
        return pumpUntil([&] { return !vm_->isSearching(); });
    }
    std::vector<std::string> shownIds() const {
        std::vector<std::string> out;
        for (const auto& row : vm_->cards()->rows()) out.push_back(row.value("modelId").toString().toStdString());
        return out;
    }
    QVariantMap card(const QString& id) const { return vm_->cards()->row(id); }
    std::vector<std::string> searchesSent() const {
        std::vector<std::string> out;
        for (const auto& r : hub_.requests())
            if (r.path == "/api/models")
                out.push_back(r.params.count("search") ? "search:" + r.params.find("search")->second : "popular");
        return out;
    }

    std::unique_ptr<BrowseModelsViewModel> vm_;
};

TEST_F(Browse, PopularListWithSizesFetchedForEstimatesOnly) {
    addHubModel("mlx-community/Big-Model", 900, int64_t(30) << 30);  // hidden: too large by real size
    addHubModel("mlx-community/Llama-8B-4bit", 800);                 // estimate fits; real size too large
    addHubModel("mlx-community/Qwen-4B-4bit", 700);                  // gets its real size
    addHubModel("mlx-community/no-count", 600);                      // neither: not listed, not asked
    addHubModel("mlx-community/Sized-0.5B", 500, 400000000);         // size in the index: not asked
    hub_.setRawResponse("/api/models/mlx-community/Llama-8B-4bit", 200, R"({"usedStorage": 34359738368})");
    hub_.setRawResponse("/api/models/mlx-community/Qwen-4B-4bit", 200, R"({"usedStorage": 2362232012})");

    EXPECT_EQ(vm_->content(), "list");
    vm_->appeared();
    EXPECT_EQ(vm_->content(), "searching");
    ASSERT_TRUE(settled());
    EXPECT_EQ(vm_->title(), "Popular MLX Models");
    EXPECT_EQ(vm_->errorMessage(), std::nullopt);
    ASSERT_EQ(vm_->results().size(), 5u);

    // before the sizes arrive the Llama's estimate fits (and is the largest: recommended)
    EXPECT_EQ(vm_->cachedFitRatings().at("mlx-community/Llama-8B-4bit"), ModelFit::recommended);
    ASSERT_TRUE(pumpUntil([&] { return vm_->results()[1].usedStorage.has_value(); }));
    pumpFor(20);

    EXPECT_EQ(vm_->results()[1].usedStorage, 34359738368);
    EXPECT_EQ(vm_->results()[2].usedStorage, 2362232012);
    EXPECT_EQ(vm_->cachedFitRatings().at("mlx-community/Llama-8B-4bit"), ModelFit::tooLarge);
    EXPECT_EQ(vm_->cachedFitRatings().at("mlx-community/Qwen-4B-4bit"), ModelFit::recommended);
    std::vector<std::string> sized;
    for (const auto& r : hub_.requests())
        if (r.path.rfind("/api/models/", 0) == 0) sized.push_back(r.path);
    std::sort(sized.begin(), sized.end());
    EXPECT_EQ(sized, (std::vector<std::string>{"/api/models/mlx-community/Llama-8B-4bit",
                                               "/api/models/mlx-community/Qwen-4B-4bit"}))
        << "only entries without a size in the index but with a parameter count are asked";

    // hidden by real size: Big-Model and now the Llama; the recommended Qwen leads
    EXPECT_EQ(shownIds(), (std::vector<std::string>{"mlx-community/Qwen-4B-4bit", "mlx-community/Sized-0.5B"}));
    EXPECT_EQ(vm_->countText(), "2 models");
    const QVariantMap qwen = card("mlx-community/Qwen-4B-4bit");
    EXPECT_EQ(qwen.value("fit"), "recommended");
    EXPECT_EQ(qwen.value("sizeText"), "2.2GB");
    EXPECT_EQ(qwen.value("downloadsText"), "700");
    EXPECT_EQ(qwen.value("likesText"), "7");
    EXPECT_EQ(qwen.value("authorName"), "mlx-community");
    EXPECT_EQ(qwen.value("isInstalled"), false);

    // the hide setting re-filters at once; the ratings stay those of the last recompute
    state_->modifyServerConfig([](ServerConfig& c) { c.hideOversizedModels = false; });
    EXPECT_EQ(shownIds(), (std::vector<std::string>{"mlx-community/Qwen-4B-4bit", "mlx-community/Big-Model",
                                                    "mlx-community/Llama-8B-4bit", "mlx-community/Sized-0.5B"}));
    EXPECT_EQ(card("mlx-community/Big-Model").value("fit"), "tooLarge");
    EXPECT_EQ(card("mlx-community/Big-Model").value("sizeText"), "30.0GB");
}

TEST_F(Browse, WhatStartsALoad) {
    addHubModel("mlx-community/Qwen-4B-4bit", 700);
    addHubModel("other/qwen-coder-7B", 50);
    vm_->appeared();
    ASSERT_TRUE(settled());
    vm_->appeared();  // coming back while results are held loads nothing
    vm_->setSearchText("qwen");
    vm_->setSearchText("qwen ");  // typing never searches
    pumpFor(50);
    EXPECT_EQ(searchesSent(), std::vector<std::string>{"popular"});
    EXPECT_EQ(vm_->title(), "Results");

    vm_->submitSearch();  // not trimmed
    ASSERT_TRUE(settled());
    EXPECT_EQ(searchesSent().back(), "search:qwen ");
    vm_->setSearchText("qwen");
    vm_->submitSearch();
    ASSERT_TRUE(settled());
    EXPECT_EQ(shownIds(), (std::vector<std::string>{"mlx-community/Qwen-4B-4bit", "other/qwen-coder-7B"}));

    // clearing the field: the title changes at once, the old results stay until the popular list is in
    vm_->setSearchText("");
    EXPECT_EQ(vm_->title(), "Popular MLX Models");
    EXPECT_EQ(vm_->isSearching(), true);
    EXPECT_EQ(vm_->content(), "list");
    EXPECT_EQ(shownIds().size(), 2u);
    ASSERT_TRUE(settled());
    EXPECT_EQ(searchesSent().back(), "popular");
    EXPECT_EQ(shownIds(), std::vector<std::string>{"mlx-community/Qwen-4B-4bit"});

    // Return on the empty field searches with the default query, not the popular list
    vm_->submitSearch();
    ASSERT_TRUE(settled());
    EXPECT_EQ(searchesSent().back(), "search:mlx");
    EXPECT_EQ(vm_->title(), "Popular MLX Models");

    // nothing to show: the placeholder for a search, an empty list with its header otherwise
    vm_->setSearchText("nothing-like-this");
    vm_->submitSearch();
    ASSERT_TRUE(settled());
    EXPECT_EQ(vm_->content(), "noResults");
    hub_.setRawResponse("/api/models", 200, "[]");
    vm_->setSearchText("");
    ASSERT_TRUE(settled());
    EXPECT_EQ(vm_->content(), "list");
    EXPECT_EQ(vm_->countText(), "0 models");
}

TEST_F(Browse, FailuresShowOnlyWhileNothingIsHeld) {
    hub_.setRawResponse("/api/models", 500, R"({"error": "Internal Error"})");
    vm_->appeared();
    ASSERT_TRUE(settled());
    EXPECT_EQ(vm_->content(), "error");
    ASSERT_TRUE(vm_->errorMessage().has_value());
    EXPECT_TRUE(vm_->errorMessage()->contains("500")) << vm_->errorMessage()->toStdString();

    // Retry searches with the current (empty) text and clears the message
    hub_.setRawResponse("/api/models", 200, R"([{"modelId": "mlx-community/A-1B", "downloads": 5}])");
    vm_->retry();
    EXPECT_EQ(vm_->errorMessage(), std::nullopt);
    ASSERT_TRUE(settled());
    EXPECT_EQ(searchesSent().back(), "search:mlx");
    EXPECT_EQ(vm_->content(), "list");

    // a failure while a list is shown changes nothing on screen
    hub_.setRawResponse("/api/models", 200, "not json");
    vm_->setSearchText("x");
    vm_->submitSearch();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(vm_->errorMessage().has_value());
    EXPECT_EQ(vm_->content(), "list");
    EXPECT_EQ(shownIds(), std::vector<std::string>{"mlx-community/A-1B"});
}

TEST_F(Browse, GetDownloadsRescansAndShowsInstalled) {
    addHubModel("mlx-community/Qwen-4B-4bit", 700);
    addHubModel("mlx-community/Llama-1B-4bit", 600);
    vm_->appeared();
    ASSERT_TRUE(settled());

    hub_.setSlow(512, std::chrono::milliseconds(30));
    vm_->startDownload("mlx-community/Qwen-4B-4bit");
    EXPECT_TRUE(vm_->downloadingModels().contains("mlx-community/Qwen-4B-4bit"));
    EXPECT_EQ(card("mlx-community/Qwen-4B-4bit").value("isDownloading"), true);
    EXPECT_EQ(card("mlx-community/Qwen-4B-4bit").value("percentText"), "0%");
    ASSERT_TRUE(pumpUntil([&] {
        const double p = card("mlx-community/Qwen-4B-4bit").value("downloadProgress").toDouble();
        return p > 0 && p < 1;
    }));
    const QVariantMap midway = card("mlx-community/Qwen-4B-4bit");
    EXPECT_EQ(midway.value("percentText"), QString::number(int(midway.value("downloadProgress").toDouble() * 100)) + "%");

    ASSERT_TRUE(pumpUntil([&] { return vm_->downloadingModels().isEmpty(); }, 20000));
    EXPECT_TRUE(fs::exists(store_ / "models/mlx-community/Qwen-4B-4bit/model.safetensors"));
    EXPECT_EQ(card("mlx-community/Qwen-4B-4bit").value("isInstalled"), true);
    EXPECT_EQ(card("mlx-community/Llama-1B-4bit").value("isInstalled"), false);
    ASSERT_EQ(state_->installedModels().size(), 1u);

    // a failed download is dropped: the mark goes and Get is offered again
    hub_.setSlow(0, std::chrono::milliseconds(0));
    hub_.setForcedStatus(404);
    vm_->startDownload("mlx-community/Llama-1B-4bit");
    ASSERT_TRUE(pumpUntil([&] { return vm_->downloadingModels().isEmpty(); }, 20000));
    hub_.setForcedStatus(0);
    const QVariantMap failed = card("mlx-community/Llama-1B-4bit");
    EXPECT_EQ(failed.value("isInstalled"), false);
    EXPECT_EQ(failed.value("isDownloading"), false);
    EXPECT_TRUE(state_->activeDownloads().isEmpty());
}

// A download that fails is shown, with the engine's reason: a private repository's refusal,
// and a last file that fails its check, whose folder is then not listed as installed.
TEST_F(Browse, FailedDownloadsAreShownAndNotListed) {
    hub::testing::FakeRepo privateRepo;
    privateRepo.id = "mlx-community/Private-4bit";
    privateRepo.requiredToken = "hf_secret";
    privateRepo.tags = {"mlx"};
    privateRepo.files = {{"config.json", R"({"model_type":"llama"})", false},
                         {"model.safetensors", std::string(4096, 'w'), true}};
    addHubModel("mlx-community/Broken-1B-4bit", 500);
    vm_->appeared();
    ASSERT_TRUE(settled());
    ASSERT_EQ(shownIds(), std::vector<std::string>{"mlx-community/Broken-1B-4bit"});
    hub_.addRepo(privateRepo);
    DownloadFailureNotice notice;
    notice.setAppState(state_.get());
    EXPECT_EQ(notice.message(), "");

    vm_->startDownload("mlx-community/Private-4bit");
    ASSERT_TRUE(pumpUntil([&] { return vm_->downloadingModels().isEmpty(); }, 20000));
    ASSERT_FALSE(notice.message().isEmpty()) << "the failure reaches the screen";
    EXPECT_TRUE(notice.message().contains("mlx-community/Private-4bit")) << notice.message().toStdString();
    EXPECT_TRUE(notice.message().contains("authoriz") || notice.message().contains("401")) << notice.message().toStdString();
    notice.dismiss();
    EXPECT_EQ(notice.message(), "");

    // the weights (the last file) do not match the listing's hash
    hub_.setSiblingsJson("mlx-community/Broken-1B-4bit",
                         R"([{"rfilename":"config.json"},{"rfilename":"README.md"},)"
                         R"({"rfilename":"model.safetensors","size":4096,"lfs":{"sha256":")" +
                             hub::testing::FakeHub::sha256Hex("other") + R"(","size":4096}}])");
    vm_->startDownload("mlx-community/Broken-1B-4bit");
    ASSERT_TRUE(pumpUntil([&] { return vm_->downloadingModels().isEmpty(); }, 20000));
    EXPECT_FALSE(notice.message().isEmpty()) << "a file that fails its check is an error";
    EXPECT_TRUE(notice.message().contains("mlx-community/Broken-1B-4bit")) << notice.message().toStdString();
    manager_->scanModels();
    pumpFor(20);
    EXPECT_TRUE(state_->installedModels().isEmpty()) << "a folder with a file that failed is not a model";
    EXPECT_EQ(card("mlx-community/Broken-1B-4bit").value("isInstalled"), false) << "Get is offered again";
    const fs::path folder = store_ / "models/mlx-community/Broken-1B-4bit";
    if (fs::exists(folder)) EXPECT_TRUE(hub::hasIncompleteDownload(folder));
}

TEST_F(Browse, DownloadOutlivesTheScreen) {
    addHubModel("mlx-community/Qwen-4B-4bit", 700);
    vm_->appeared();
    ASSERT_TRUE(settled());
    hub_.setSlow(1024, std::chrono::milliseconds(20));
    vm_->startDownload("mlx-community/Qwen-4B-4bit");
    ASSERT_TRUE(pumpUntil([&] { return !state_->activeDownloads().isEmpty(); }));
    vm_.reset();  // the user leaves the section
    ASSERT_TRUE(pumpUntil([&] { return state_->activeDownloads().isEmpty(); }, 20000));
    pumpFor(20);
    ASSERT_EQ(state_->installedModels().size(), 1u);  // rescanned all the same
    EXPECT_EQ(state_->installedModels()[0].repoId, "mlx-community/Qwen-4B-4bit");
}

TEST_F(Browse, WithoutServicesGetOnlyMarks) {
    BrowseModelsViewModel bare;
    bare.setCatalog(std::make_shared<HuggingFaceAPI>(hub_.url()));
    bare.setServices(state_.get(), nullptr, nullptr);
    bare.startDownload("mlx-community/X");
    EXPECT_TRUE(bare.downloadingModels().contains("mlx-community/X"));
    ASSERT_TRUE(pumpUntil([&] { return bare.downloadingModels().isEmpty(); }));
    EXPECT_TRUE(state_->activeDownloads().isEmpty());

    // the sort menu: the current key flips the direction, another key starts descending
    bare.selectSort("Likes");
    EXPECT_EQ(bare.sortLabel(), "Likes");
    EXPECT_EQ(bare.sortChevron(), "chevron.down");
    bare.selectSort("Likes");
    EXPECT_EQ(bare.sortChevron(), "chevron.up");
    bare.selectSort("Name");
    EXPECT_EQ(bare.sortChevron(), "chevron.down");
    bare.selectSort("Bogus");
    EXPECT_EQ(bare.sortLabel(), "Name");
}

}  // namespace
