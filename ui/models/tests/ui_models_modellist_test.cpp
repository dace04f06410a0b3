// The Models screen: card texts, the filter and its chips, load with the memory warning,
// stop, delete and move through the services, and the move overlay's sampling.
#include "ModelsTestSupport.h"

#include "ui/common/Format.h"
#include "ui/models/Formats.h"
#include "ui/models/ModelCardData.h"
#include "ui/models/ModelListViewModel.h"
#include "ui/models/MoveProgressOverlayModel.h"
#include "ui/models/RowsModel.h"

using namespace quorlan;
using namespace quorlan::models;
using namespace quorlan::test;

namespace {

// Tests the Models screen from its plain helpers up to the services behind it. Card rows, filters,
// chips and alert texts are computed from LocalModel values built in memory. The ModelsScreen
// tests write model folders to disk, scan them into AppState and drive a ModelListViewModel,
// reading the outcome from its cards and from the state. Loads, moves and overlay ticks finish
// later, so those tests pump the event loop until the awaited state appears. The last test records
// the change signals of RowsModel.
LocalModel localModel(const QString& repoId, QStringList tags = {}, std::optional<QString> location = std::nullopt) {
    LocalModel m;
    m.repoId = repoId;
    m.name = repoId.section('/', -1);
    m.author = repoId.section('/', 0, 0);
    m.localPath = "/data/models/" + repoId;
    // Shown as "2.5 GB" by both the card and the delete message, which count in decimal units.
    m.sizeBytes = 2500000000;
    m.tags = std::move(tags);
    m.storageLocation = std::move(location);
    return m;
}

TEST(ModelCardTexts, BadgesFactsAndMenu) {
    // Case is ignored, and a label that fits none of the known forms, such as int4, falls back to
    // gray.
    for (auto [label, colour] : std::vector<std::pair<QString, QString>>{
             {"4-bit", "green"}, {"4-BIT", "green"}, {"3-bit", "green"}, {"8-bit", "blue"},
             {"bf16", "orange"}, {"FP16", "orange"}, {"int4", "gray"}})
        EXPECT_EQ(quantBadgeColor(label), colour) << label.toStdString();

    LocalModel m = localModel("mlx-community/Qwen3-4B-4bit", {"Chat", "Tools", "Vision"}, "Default Cache");
    m.quantization = "4-BIT";
    m.likes = 5;
    // A count of zero gives an empty text, so the card shows no download figure, while the 5 likes
    // are shown.
    m.downloads = 0;
    ModelCardInputs idle;
    idle.gpuMemoryActive = 1073741824;  // shown only on the active card
    QVariantMap row = modelCardRow(m, idle);
    EXPECT_EQ(row.value("displayName"), "Qwen3-4B-4bit");
    EXPECT_EQ(row.value("quantization"), "4-BIT");
    EXPECT_EQ(row.value("quantColor"), "green");
    EXPECT_EQ(row.value("tags").toStringList(), (QStringList{"Chat", "Tools", "Vision"}));
    EXPECT_EQ(row.value("author"), "mlx-community");
    EXPECT_EQ(row.value("sizeText"), "2.5 GB");
    EXPECT_EQ(row.value("memoryText"), "");
    EXPECT_EQ(row.value("storageLocation"), "Default Cache");
    EXPECT_EQ(row.value("downloadsText"), "");
    EXPECT_EQ(row.value("likesText"), "5");
    EXPECT_EQ(row.value("showLoadMenuEntry"), true);
    EXPECT_EQ(row.value("loadDisabled"), false);

    // active: the GPU figure, no "Load Model" entry, the move submenu disabled
    struct Memory {
        qint64 bytes;
        QString text;
    };
    // The unit is chosen before rounding: one byte below 1 GiB is still counted in MB and rounds
    // up to 1024MB. Zero gives no text.
    for (const Memory& g : std::vector<Memory>{
             {1073741824, "1.0GB"}, {1073741823, "1024MB"}, {524288000, "500MB"}, {0, ""}}) {
        ModelCardInputs active;
        active.isActive = true;
        active.gpuMemoryActive = g.bytes;
        // A destination has to exist for the submenu to be shown, so that its disabled state comes
        // from the card being active.
        active.storageLocations = {{"Elsewhere", "/srv/llm"}};
        row = modelCardRow(m, active);
        EXPECT_EQ(row.value("memoryText"), g.text) << g.bytes;
        EXPECT_EQ(row.value("showLoadMenuEntry"), false);
        EXPECT_EQ(row.value("showMoveMenu"), true);
        EXPECT_EQ(row.value("moveEnabled"), false);
    }

    // while any model loads, the load button of an inactive card is disabled
    ModelCardInputs loading;
    loading.isLoading = true;
    EXPECT_EQ(modelCardRow(m, loading).value("loadDisabled"), true);
    // The active card is exempt: its button stays enabled even while the loading flag is set.
    loading.isActive = true;
    EXPECT_EQ(modelCardRow(m, loading).value("loadDisabled"), false);

    // As with memory, the unit is picked from the raw number, so 999999 becomes 1000.0K and not
    // 1.0M.
    for (auto [n, text] : std::vector<std::pair<qint64, QString>>{
             {999, "999"}, {1000, "1.0K"}, {999999, "1000.0K"}, {1000000, "1.0M"}, {1234567, "1.2M"}})
        EXPECT_EQ(ui::formatCount(n), text) << n;
}

// A model can move to each location except the one whose folder already holds it. That is decided
// from paths, and the comparison must stop at folder boundaries.
TEST(ModelCardTexts, MoveDestinationsCompareWholePathComponents) {
    const QList<StorageLocationEntry> locations = {
        {"Default Cache", "/home/u/.cache/huggingface/hub"}, {"models", "/data/models"}, {"fast", "/fast"}};
    // Returns the offered destination names together with the submenu's visibility, so one
    // comparison checks both.
    auto names = [&](const QString& path, bool canMove = true) {
        LocalModel m = localModel("org/name");
        m.localPath = path;
        ModelCardInputs in;
        in.storageLocations = locations;
        in.canMove = canMove;
        const QVariantMap row = modelCardRow(m, in);
        QStringList out;
        for (const QVariant& d : row.value("moveDestinations").toList()) out.append(d.toMap().value("name").toString());
        return std::make_pair(out, row.value("showMoveMenu").toBool());
    };
    // The second "models" folder in the path does not matter: /data/models contains the model, so
    // that location is left out.
    EXPECT_EQ(names("/data/models/models/org/name"), std::make_pair(QStringList{"Default Cache", "fast"}, true));
    // a location whose name merely starts the model's folder name is a destination
    EXPECT_EQ(names("/data/models2/org/name"), std::make_pair(QStringList{"Default Cache", "models", "fast"}, true));
    // The path is the location itself plus a trailing slash, and it still counts as lying inside.
    EXPECT_EQ(names("/data/models/"), std::make_pair(QStringList{"Default Cache", "fast"}, true));
    // /fast is a textual prefix of /fastest but not a parent folder, so it stays on offer.
    EXPECT_EQ(names("/fastest/org/name"), std::make_pair(QStringList{"Default Cache", "models", "fast"}, true));
    EXPECT_EQ(names("/fast/org/name", false).second, false);  // no move action: no submenu
    // The active cards above got a submenu without setting canMove, so here it is the empty list
    // of locations that removes it.
    ModelCardInputs none;
    EXPECT_EQ(modelCardRow(localModel("org/name"), none).value("showMoveMenu"), false);
}

// Search text, tags and location must all match, and an empty search, no tags or no location
// leaves that condition open.
TEST(ModelFilter, SearchTagsAndLocation) {
    const LocalModel qwen = localModel("mlx-community/Qwen3-4B-4bit", {"Chat"}, "Default Cache");
    const LocalModel llama = localModel("other/Llama-3.2-1B", {}, "llm");
    // Has no storage location, so choosing any location hides it.
    const LocalModel bare = localModel("solo/Thing", {"Tools"});
    struct Case {
        QString search;
        QStringList tags;
        std::optional<QString> location;
        std::vector<bool> listed;  // qwen, llama, bare
    };
    // Search ignores case but tags do not: "chat" finds nothing. In the last row qwen has the tag
    // but the wrong location, and llama the reverse, so neither is listed.
    for (const Case& c : std::vector<Case>{
             {"", {}, std::nullopt, {true, true, true}},
             {"qwen3", {}, std::nullopt, {true, false, false}},  // case folded
             {"MLX-COMMUNITY", {}, std::nullopt, {true, false, false}},
             {"qwen ", {}, std::nullopt, {false, false, false}},  // not trimmed
             {" ", {}, std::nullopt, {false, false, false}},
             {"", {"Chat", "Tools"}, std::nullopt, {true, false, true}},  // any selected tag
             {"", {"chat"}, std::nullopt, {false, false, false}},
             {"", {}, QString("llm"), {false, true, false}},  // models without a location hidden
             {"", {"Chat"}, QString("llm"), {false, false, false}},
         }) {
        const std::vector<bool> got = {matchesFilters(qwen, c.search, c.tags, c.location),
                                       matchesFilters(llama, c.search, c.tags, c.location),
                                       matchesFilters(bare, c.search, c.tags, c.location)};
        EXPECT_EQ(got, c.listed) << c.search.toStdString() << " " << c.tags.join(",").toStdString();
    }

    // "Chat" occurs twice and the last model has no location, which tests that duplicates are
    // merged and absent values skipped.
    QList<LocalModel> all = {localModel("a/x", {"chat", "Chat", "Zeta"}, "b"), localModel("a/y", {"Chat"}, "B"),
                             localModel("a/z", {}, std::nullopt)};
    // Sorting is case sensitive, with capitals first, so "Zeta" comes before "chat" and the two
    // spellings remain separate tags.
    EXPECT_EQ(allTags(all), (QStringList{"Chat", "Zeta", "chat"}));
    EXPECT_EQ(allLocations(all), (QStringList{"B", "b"}));
}

TEST(FilterChips, ItemsAndToggles) {
    // Shortens each item to the first letter of its kind and its label, with a bar for the
    // divider, so a whole chip row compares as one string.
    auto kinds = [](const QList<ChipItem>& items) {
        QStringList out;
        for (const auto& i : items) out.append(i.kind == "divider" ? "|" : i.kind[0] + QString(":") + i.label);
        return out.join(' ');
    };
    // A single location offers no choice and does not justify the bar, whereas a single tag does.
    EXPECT_FALSE(chipsBarShown({}, {"Default Cache"}));
    EXPECT_TRUE(chipsBarShown({"Chat"}, {"Default Cache"}));
    EXPECT_TRUE(chipsBarShown({}, {"a", "b"}));
    EXPECT_EQ(kinds(chipsBarItems({}, {"a", "b"}, {}, std::nullopt)), "l:a l:b");
    // The lone location gets no chip even though it is the selected one, and without location
    // chips there is no divider.
    EXPECT_EQ(kinds(chipsBarItems({"Chat", "Tools"}, {"a"}, {}, QString("a"))), "t:Chat t:Tools");
    EXPECT_EQ(kinds(chipsBarItems({"Chat"}, {"a", "b", "c"}, {}, std::nullopt)), "l:a l:b l:c | t:Chat");

    // Index 2 is the divider between the two locations and the tags, which is why the checks go
    // from 1 to 3.
    const auto items = chipsBarItems({"Chat", "Tools"}, {"a", "b"}, {"Tools"}, QString("b"));
    EXPECT_EQ(items[0], (ChipItem{"location", "a", false, "externaldrive"}));
    EXPECT_EQ(items[1], (ChipItem{"location", "b", true, "externaldrive"}));
    EXPECT_EQ(items[3], (ChipItem{"tag", "Chat", false, ""}));
    EXPECT_EQ(items[4], (ChipItem{"tag", "Tools", true, ""}));

    // Only one location can be selected: a different one replaces it, and the same one again
    // clears it.
    std::optional<QString> location;
    toggleLocation(location, "a");
    EXPECT_EQ(location, "a");
    toggleLocation(location, "b");
    EXPECT_EQ(location, "b");
    toggleLocation(location, "b");
    EXPECT_EQ(location, std::nullopt);
    // Tags add up in the order they were toggled, and toggling one off leaves the others in place.
    QStringList tags;
    toggleTag(tags, "Chat");
    toggleTag(tags, "Tools");
    EXPECT_EQ(tags, (QStringList{"Chat", "Tools"}));
    toggleTag(tags, "Chat");
    EXPECT_EQ(tags, (QStringList{"Tools"}));
}

TEST(ModelAlerts, MemoryWarningRuleAndTexts) {
    // The limit is 80 % of the total, and a size exactly on it does not warn.
    EXPECT_FALSE(needsMemoryWarning(8000, 10000));
    EXPECT_TRUE(needsMemoryWarning(8001, 10000));
    EXPECT_FALSE(needsMemoryWarning(8, 11));  // 8.8 truncates to 8
    EXPECT_TRUE(needsMemoryWarning(9, 11));
    // A total of 0 means the memory size is not known, so even 2^50 bytes pass without a warning.
    EXPECT_FALSE(needsMemoryWarning(int64_t(1) << 50, 0));
    // This message divides by 2^30: 13421772800 bytes are 12.5 and 17179869184 are 16. The delete
    // message below uses decimal units instead.
    EXPECT_EQ(memoryWarningMessage(13421772800, 17179869184),
              "This model (~12.5 GB) may use a significant portion of your 16 GB unified memory and could cause "
              "slowdowns.");
    EXPECT_EQ(deleteMessage(localModel("org/My-Model")), "Delete My-Model? This removes 2.5 GB from disk.");
}

// Puts two scanned models in the store and a view model on top of the rig's services. The view
// model gets raw pointers, so it has to go before they do.
class ModelsScreen : public ScreenRig {
protected:
    void SetUp() override {
        ScreenRig::SetUp();
        writeModel(store_ / "org/Alpha-4bit", 4000);
        writeModel(store_ / "org/Beta-8bit", 6000);
        // Scanning before the view model exists means that it has to pick up models already in the
        // state when it receives the services.
        manager_->scanModels();
        ASSERT_EQ(state_->installedModels().size(), 2u);
        vm_ = std::make_unique<ModelListViewModel>();
        vm_->setServices(state_.get(), engine_.get(), manager_.get(), server_.get());
    }
    void TearDown() override {
        // Releases the view model while the state, engine, manager and server it points to still
        // exist.
        vm_.reset();
        ScreenRig::TearDown();
    }
    bool loadsSettle() {
        return pumpUntil([&] { return !state_->isLoadingModel(); }) && (pumpFor(20), true);
    }
    // The ids of the visible cards in display order, that is, after search, tags and location have
    // been applied.
    QStringList listed() const {
        QStringList out;
        for (const auto& r : vm_->cards()->rows()) out.append(r.value("repoId").toString());
        return out;
    }
    std::unique_ptr<ModelListViewModel> vm_;
};

TEST_F(ModelsScreen, MemoryWarningBeforeLargeLoadsThenServerStarts) {
    state_->setSystemMemoryTotal(5000);  // limit 4000: Alpha (4000 + config) warns, Beta warns
    // Above the limit the call only remembers the model and raises the warning. Loading waits for
    // loadAnyway.
    vm_->startModel("org/Alpha-4bit");
    EXPECT_TRUE(vm_->showMemoryWarning());
    EXPECT_EQ(vm_->modelToLoad()->repoId, "org/Alpha-4bit");
    // The size is counted in GiB with one decimal, so about 4000 bytes come out as 0.0.
    EXPECT_TRUE(vm_->memoryWarningText().startsWith("This model (~0.0 GB)"));
    vm_->cancelMemoryWarning();
    // Gives a load that was wrongly queued the time to reach the runtime before the call list is
    // checked.
    pumpFor(30);
    EXPECT_TRUE(runtime_->loadCalls().empty());
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());

    vm_->startModel("org/Alpha-4bit");
    vm_->loadAnyway();  // no second check
    ASSERT_TRUE(pumpUntil([&] { return state_->activeModelName().has_value(); }));
    EXPECT_EQ(state_->activeModelName(), "org/Alpha-4bit");
    // The model becoming active and the server running are awaited separately, as the server is
    // started only after the load.
    ASSERT_TRUE(pumpUntil([&] { return state_->serverStatus().kind() == ServerStatus::Kind::running; }));
    EXPECT_EQ(vm_->cards()->row("org/Alpha-4bit").value("isActive"), true);
    EXPECT_EQ(vm_->cards()->row("org/Beta-8bit").value("isActive"), false);

    // no memory figure: no warning at all
    state_->setSystemMemoryTotal(0);
    vm_->startModel("org/Beta-8bit");
    EXPECT_FALSE(vm_->showMemoryWarning());
    // Alpha may still be active at this point, so the wait is for Beta's name and not just for any
    // name.
    ASSERT_TRUE(pumpUntil([&] { return state_->activeModelName() == QString("org/Beta-8bit"); }));

    // Stop: the server stops, the model unloads
    vm_->stopModel();
    // Checked without pumping: stopModel must have stopped the server and released the model by
    // the time it returns.
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());
    EXPECT_EQ(state_->activeModelName(), std::nullopt);
    EXPECT_EQ(engine_->modelContainer(), nullptr);
}

TEST_F(ModelsScreen, FailedLoadShowsTheErrorAndLeavesTheServerStopped) {
    // The message given here has to reach the alert unchanged.
    runtime_->failLoads("Beta-8bit", "Unsupported model type: nonsense");
    vm_->startModel("org/Beta-8bit");
    ASSERT_TRUE(pumpUntil([&] { return vm_->hasLoadError(); }));
    EXPECT_EQ(vm_->loadErrorText(), "Unsupported model type: nonsense");
    // A server start that followed the failed load would show up during this pause.
    pumpFor(30);
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());
    vm_->dismissLoadError();
    EXPECT_FALSE(vm_->hasLoadError());

    // the API switched off: a good load starts no server
    state_->modifyServerConfig([](ServerConfig& c) { c.apiEnabled = false; });
    vm_->startModel("org/Alpha-4bit");
    ASSERT_TRUE(pumpUntil([&] { return state_->activeModelName().has_value(); }));
    // The model is already active, so the pause leaves room for an unwanted server start to become
    // visible.
    pumpFor(30);
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());
}

// Deletion takes two steps: the request only opens the question, and the folder goes after
// confirmation. A model in use must first be stopped and unloaded.
TEST_F(ModelsScreen, DeletingTheLoadedModelStopsItFirst) {
    vm_->startModel("org/Alpha-4bit");
    ASSERT_TRUE(pumpUntil([&] { return state_->serverStatus().kind() == ServerStatus::Kind::running; }));
    vm_->requestDelete("org/Alpha-4bit");
    EXPECT_TRUE(vm_->showDeleteConfirm());
    // Alpha's 4000 bytes of weights plus its small config round to 4 KB.
    EXPECT_EQ(vm_->deleteConfirmText(), "Delete Alpha-4bit? This removes 4 KB from disk.");
    vm_->cancelDelete();
    EXPECT_TRUE(fs::exists(store_ / "org/Alpha-4bit"));

    vm_->requestDelete("org/Alpha-4bit");
    vm_->confirmDelete();
    EXPECT_FALSE(vm_->showDeleteConfirm());
    // All of this holds as soon as confirmDelete returns, including the card's removal, without a
    // scan or refresh by the test.
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());
    EXPECT_EQ(state_->activeModelName(), std::nullopt);
    EXPECT_FALSE(fs::exists(store_ / "org/Alpha-4bit"));
    EXPECT_EQ(listed(), QStringList{"org/Beta-8bit"});
}

TEST_F(ModelsScreen, MoveToAnotherLocationAndItsFailure) {
    const fs::path other = fs::path(dir_.path().toStdString()) / "other";
    fs::create_directories(other);
    const QString otherPath = QString::fromStdString(other.string());
    manager_->setAdditionalPaths({QString::fromStdString(store_.string()), otherPath});
    manager_->scanModels();
    // Rebuilds the cards so that their destination lists include the folder just added.
    vm_->refresh();
    QStringList destinations;
    for (const QVariant& d : vm_->cards()->row("org/Alpha-4bit").value("moveDestinations").toList())
        destinations.append(d.toMap().value("name").toString());
    // The store itself is missing from the list because Alpha already lives there.
    EXPECT_EQ(destinations, (QStringList{"Default Cache", "other"}));

    vm_->startModel("org/Alpha-4bit");
    ASSERT_TRUE(pumpUntil([&] { return state_->activeModelName().has_value(); }));
    bool sawOverlay = false;
    // The moving flag can rise and fall within one round of pumping, where looking at it
    // afterwards would miss it. The signal handler keeps any true value it sees.
    QObject::connect(vm_.get(), &ModelListViewModel::isMovingChanged, [&] { sawOverlay |= vm_->isMoving(); });
    vm_->moveModel("org/Alpha-4bit", otherPath);
    EXPECT_EQ(state_->activeModelName(), std::nullopt);  // stopped before the move
    // The config file may arrive before the move is over, so the wait also requires the flag to be
    // down. Models land under a "models" folder in the destination.
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(other / "models/org/Alpha-4bit/config.json") && !vm_->isMoving(); }));
    pumpFor(20);
    EXPECT_TRUE(sawOverlay);
    EXPECT_FALSE(vm_->hasMoveError());
    EXPECT_EQ(vm_->cards()->row("org/Alpha-4bit").value("storageLocation"), "other");
    EXPECT_EQ(state_->activeModelName(), std::nullopt);  // nothing reloads it

    // a second model of that id already there: the manager's error in the alert
    writeModel(other / "models/org/Beta-8bit");
    vm_->moveModel("org/Beta-8bit", otherPath);
    // The refusal arrives through the event loop, like a finished move, and not as a result of the
    // call.
    ASSERT_TRUE(pumpUntil([&] { return vm_->hasMoveError(); }));
    EXPECT_EQ(vm_->moveErrorText(), "Model already exists at destination.");
    vm_->dismissMoveError();
    EXPECT_FALSE(vm_->hasMoveError());
}

TEST_F(ModelsScreen, ChipsFilterTheCardsAndSelectionsOutliveTheirChips) {
    writeFile(store_ / "org/Alpha-4bit/tokenizer_config.json", "{}");  // tagged "Chat"
    // The view model follows the scan by itself: the chip is expected without a call to refresh.
    manager_->scanModels();
    EXPECT_TRUE(vm_->showChips());
    // The single storage location adds no chip, so the tag's chip is the only one.
    ASSERT_EQ(vm_->chips().size(), 1);
    EXPECT_EQ(vm_->chips()[0].toMap().value("label"), "Chat");

    vm_->toggleTag("Chat");
    EXPECT_EQ(listed(), QStringList{"org/Alpha-4bit"});
    EXPECT_EQ(vm_->chips()[0].toMap().value("isActive"), true);
    vm_->toggleTag("Chat");
    // Found although the folder is spelled "Beta", since the search ignores case.
    vm_->setSearchText("BETA");
    EXPECT_EQ(listed(), QStringList{"org/Beta-8bit"});
    vm_->setSearchText("");

    // a selected location stays in force after its chip has gone
    vm_->toggleLocation("store");
    EXPECT_EQ(listed(), (QStringList{"org/Alpha-4bit", "org/Beta-8bit"}));
    // Without this file the model loses its tag on the next scan, and with one location and no
    // tags the bar disappears.
    fs::remove(store_ / "org/Alpha-4bit/tokenizer_config.json");
    manager_->scanModels();
    EXPECT_FALSE(vm_->showChips());
    EXPECT_EQ(vm_->activeLocationFilter(), "store");
    vm_->toggleLocation("store");
    // No model is stored at this location, so the filter hides them all.
    vm_->toggleLocation("elsewhere");
    EXPECT_TRUE(listed().isEmpty());
    // An empty filter result is not the empty state, which depends on installed models and not on
    // listed ones.
    EXPECT_FALSE(vm_->isEmpty());

    // The location filter is still set here, so only the missing models can turn the empty state
    // on.
    fs::remove_all(store_ / "org");
    vm_->refresh();
    EXPECT_TRUE(vm_->isEmpty());

    state_->setSelectedNavigation(NavigationItem::models);
    vm_->showBrowse();
    EXPECT_EQ(state_->selectedNavigation(), NavigationItem::browse);
}

TEST_F(ModelsScreen, MoveOverlaySamplesTheBridgeFourTimesASecond) {
    MoveProgressOverlayModel overlay;
    overlay.setModelManager(manager_.get());
    // The move is described by two objects: this one holds the flag, the name and the total, while
    // the bridge collects the copied bytes and the current file.
    MoveProgress& progress = manager_->moveProgress();
    MoveProgressBridge& bridge = manager_->moveProgressBridge();
    progress.setIsMoving(true);
    progress.setModelName("Qwen3-4B-4bit");
    progress.setBytesTotal(8000000000);
    // Clears the counter before the first bytes are added, so the 4 GB expected below are exactly
    // those added here.
    bridge.reset();
    bridge.addBytes(4000000000);
    bridge.setCurrentFile("model-00001-of-00002.safetensors");

    // The headline comes straight from the progress object and is right before any tick, unlike
    // the bytes and the file name.
    EXPECT_EQ(overlay.headline(), QString("Moving Qwen3-4B-4bit") + QChar(0x2026));
    EXPECT_EQ(overlay.displayBytes(), 0);  // until the first tick
    EXPECT_EQ(overlay.fraction(), 0);
    EXPECT_EQ(overlay.displayFile(), "");
    // One second leaves room for several samples, so a late tick does not fail the test.
    ASSERT_TRUE(pumpUntil([&] { return overlay.displayBytes() == 4000000000; }, 1000));
    EXPECT_DOUBLE_EQ(overlay.fraction(), 0.5);
    EXPECT_EQ(overlay.bytesText(), "4 GB / 8 GB");
    EXPECT_EQ(overlay.displayFile(), "model-00001-of-00002.safetensors");

    bridge.addBytes(5000000000);  // above the total: not clamped
    ASSERT_TRUE(pumpUntil([&] { return overlay.displayBytes() == 9000000000; }, 1000));
    // The bridge adds up to 9 of 8 GB, and the fraction passes 1 accordingly.
    EXPECT_DOUBLE_EQ(overlay.fraction(), 1.125);
    progress.setBytesTotal(0);
    // A total of zero yields 0 and avoids the division. The new total counts at once, without
    // waiting for a tick.
    EXPECT_EQ(overlay.fraction(), 0);
    progress.reset();
}

}  // namespace

// A new list changes the rows around the ones that stay: a model that appears (a download
// finished) is inserted, so the cards under the pointer keep their delegates and place.
TEST(RowsModelUpdates, RowsThatStayKeepTheirPlace) {
    // The second argument names the column that identifies a row, so rows are matched by id and a
    // changed name is an update.
    RowsModel model({"id", "name"}, "id");
    auto rows = [](std::initializer_list<std::pair<const char*, const char*>> list) {
        QList<QVariantMap> out;
        for (auto [id, name] : list) out.append({{"id", id}, {"name", name}});
        return out;
    };
    // Each signal is logged as a short word with its row numbers, so both the kind and the order
    // of the changes can be compared.
    QStringList events;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { events << "reset"; });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](auto, int a, int) { events << "insert " + QString::number(a); });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&](auto, int a, int) { events << "remove " + QString::number(a); });
    QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                     [&](auto, int a, int, auto, int to) { events << QString("move %1 %2").arg(a).arg(to); });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& a, auto, auto) { events << "change " + QString::number(a.row()); });

    model.setRows(rows({{"a", "A"}, {"c", "C"}}));
    // Drops the signals of the first fill, because only the steps between two lists matter.
    events.clear();
    QPersistentModelIndex c = model.index(1);
    model.setRows(rows({{"a", "A"}, {"b", "B"}, {"c", "C"}}));
    EXPECT_EQ(events.join(","), "insert 1");
    EXPECT_EQ(c.row(), 2) << "the card that was there moved with its row";
    events.clear();
    // One move brings c from row 2 to row 0, and only then is its new name reported, at the row it
    // now has. The rows a and b shift without signals of their own.
    model.setRows(rows({{"c", "C2"}, {"a", "A"}, {"b", "B"}}));
    EXPECT_EQ(events.join(","), "move 2 0,change 0");
    EXPECT_EQ(model.rows()[0].value("name"), "C2");
    events.clear();
    // After the move the order was c, a, b, so dropping a removes row 1.
    model.setRows(rows({{"c", "C2"}, {"b", "B"}}));
    EXPECT_EQ(events.join(","), "remove 1");
    events.clear();
    model.setRows(rows({{"c", "C2"}, {"b", "B"}}));
    EXPECT_EQ(events.join(","), "") << "the same list changes nothing";
    // With a repeated id, rows can no longer be matched one to one, so the model falls back to a
    // full reset and still keeps both rows.
    model.setRows(rows({{"x", "1"}, {"x", "2"}}));
    EXPECT_EQ(events.join(","), "reset") << "repeated ids start over";
    EXPECT_EQ(model.count(), 2);
}
