#include "ui/models/BrowseModelsViewModel.h"

#include "app/core/AppState.h"
#include "services/InferenceEngine.h"
#include "services/ModelManager.h"
#include "ui/models/Background.h"
#include "ui/models/DownloadFailures.h"
#include "ui/common/Format.h"
#include "ui/models/Formats.h"

#include <variant>

namespace quorlan::models {
namespace {

constexpr int64_t kSearchLimit = 100;
constexpr size_t kMaxSizeFetches = 30;

using LoadResult = std::variant<std::vector<HFSearchResult>, QString>;

QString describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return QString::fromStdString(x.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace

QString fitName(ModelFit fit) {
    switch (fit) {
    case ModelFit::recommended: return QStringLiteral("recommended");
    case ModelFit::compatible: return QStringLiteral("compatible");
    case ModelFit::tooLarge: return QStringLiteral("tooLarge");
    case ModelFit::unknown: return QStringLiteral("unknown");
    }
    return {};
}

QVariantMap BrowseModelCard::row() const {
    const auto count = [](const std::optional<int64_t>& n) {
        return n && *n >= 1 ? ui::formatCount(*n) : QString();
    };
    return {
        {QStringLiteral("modelId"), QString::fromStdString(result.modelId)},
        {QStringLiteral("modelName"), QString::fromStdString(result.modelName())},
        {QStringLiteral("authorName"), QString::fromStdString(result.authorName())},
        {QStringLiteral("downloadsText"), count(result.downloads)},
        {QStringLiteral("likesText"), count(result.likes)},
        {QStringLiteral("sizeText"), QString::fromStdString(result.sizeText().value_or(std::string()))},
        {QStringLiteral("fit"), fitName(fit)},
        {QStringLiteral("isInstalled"), isInstalled},
        {QStringLiteral("isDownloading"), isDownloading},
        {QStringLiteral("downloadProgress"), downloadProgress},
        {QStringLiteral("percentText"), percentText(downloadProgress)},
    };
}

BrowseModelsViewModel::BrowseModelsViewModel(QObject* parent)
    : QObject(parent),
      api_(std::make_shared<HuggingFaceAPI>()),
      cards_({"modelId", "modelName", "authorName", "downloadsText", "likesText", "sizeText", "fit", "isInstalled",
              "isDownloading", "downloadProgress", "percentText"},
             "modelId") {
    lastContent_ = content();
    lastTitle_ = title();
    lastCount_ = countText();
}

void BrowseModelsViewModel::setServices(AppState* state, InferenceEngine* engine, ModelManager* modelManager) {
    if (state_ != state) {
        if (state_) disconnect(state_, nullptr, this, nullptr);
        state_ = state;
        if (state_) {
            connect(state_, &AppState::systemMemoryChanged, this, &BrowseModelsViewModel::refresh);
            connect(state_, &AppState::serverConfigChanged, this, &BrowseModelsViewModel::refresh);
            connect(state_, &AppState::installedModelsChanged, this, &BrowseModelsViewModel::refresh);
            connect(state_, &AppState::downloadProgressChanged, this, &BrowseModelsViewModel::refresh);
        }
    }
    engine_ = engine;
    modelManager_ = modelManager;
    refresh();
    emit servicesChanged();
}

void BrowseModelsViewModel::setCatalog(std::shared_ptr<const HuggingFaceAPI> api) { api_ = std::move(api); }

QObject* BrowseModelsViewModel::appStateObject() const { return state_.data(); }
QObject* BrowseModelsViewModel::engineObject() const { return engine_.data(); }
QObject* BrowseModelsViewModel::modelManagerObject() const { return modelManager_.data(); }
void BrowseModelsViewModel::setAppStateObject(QObject* o) {
    setServices(qobject_cast<AppState*>(o), engine_, modelManager_);
}
void BrowseModelsViewModel::setEngineObject(QObject* o) {
    setServices(state_, qobject_cast<InferenceEngine*>(o), modelManager_);
}
void BrowseModelsViewModel::setModelManagerObject(QObject* o) {
    setServices(state_, engine_, qobject_cast<ModelManager*>(o));
}

void BrowseModelsViewModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    emit searchTextChanged();
    refresh();
    if (text.isEmpty()) startLoad(Load::popular);
}

QString BrowseModelsViewModel::content() const {
    if (isSearching_ && results_.empty()) return QStringLiteral("searching");
    if (errorMessage_ && results_.empty()) return QStringLiteral("error");
    if (!searchText_.isEmpty() && cards_.count() == 0) return QStringLiteral("noResults");
    return QStringLiteral("list");
}

QString BrowseModelsViewModel::title() const {
    return searchText_.isEmpty() ? QStringLiteral("Popular MLX Models") : QStringLiteral("Results");
}

QString BrowseModelsViewModel::countText() const { return QString::number(cards_.count()) + QStringLiteral(" models"); }

QStringList BrowseModelsViewModel::sortOptions() const {
    QStringList out;
    for (ModelSortOption o : kAllSortOptions) out.append(rawValue(o));
    return out;
}

int64_t BrowseModelsViewModel::memory() const { return state_ ? state_->systemMemory() : 0; }

std::vector<HFSearchResult> BrowseModelsViewModel::displayedResults() const {
    const bool hide = state_ ? state_->serverConfig().hideOversizedModels : true;
    return models::displayedResults(results_, cachedFitRatings_, sort_, memory(), hide);
}

BrowseModelCard BrowseModelsViewModel::modelCard(const HFSearchResult& entry) const {
    BrowseModelCard card;
    card.result = entry;
    const QString id = QString::fromStdString(entry.modelId);
    if (state_) {
        for (const LocalModel& m : state_->installedModels())
            if (m.repoId == id) card.isInstalled = true;
        card.downloadProgress = state_->downloadProgress().value(id, 0);
    }
    card.isDownloading = downloadingModels_.contains(id);
    auto fit = cachedFitRatings_.find(entry.modelId);
    card.fit = fit == cachedFitRatings_.end() ? ModelFit::unknown : fit->second;
    return card;
}

void BrowseModelsViewModel::appeared() {
    if (results_.empty()) startLoad(Load::popular);
}

void BrowseModelsViewModel::submitSearch() { startLoad(Load::search); }

void BrowseModelsViewModel::selectSort(const QString& option) {
    const auto chosen = sortOptionFromRawValue(option);
    if (!chosen) return;
    sort_.select(*chosen);
    emit sortChanged();
    refresh();
}

void BrowseModelsViewModel::startLoad(Load load) {
    setIsSearching(true);
    setErrorMessage(std::nullopt);
    std::shared_ptr<const HuggingFaceAPI> api = api_;
    const std::string query = searchText_.toStdString();
    QPointer<BrowseModelsViewModel> self(this);
    runInBackground(
        [api, load, query]() -> LoadResult {
            try {
                return load == Load::popular ? api->popularModels() : api->search(query, kSearchLimit);
            } catch (...) {
                return describe(std::current_exception());
            }
        },
        [self](LoadResult result) {
            if (!self) return;
            if (auto* list = std::get_if<std::vector<HFSearchResult>>(&result))
                self->loadFinished(std::move(*list));
            else
                self->loadFailed(std::get<QString>(result));
        });
}

void BrowseModelsViewModel::loadFinished(std::vector<HFSearchResult> results) {
    results_ = std::move(results);
    updateFitCache();
    setIsSearching(false);
    fetchMissingSizes();
}

void BrowseModelsViewModel::loadFailed(const QString& message) {
    setErrorMessage(message);
    setIsSearching(false);
}

void BrowseModelsViewModel::fetchMissingSizes() {
    std::vector<std::string> ids;
    for (const auto& r : results_) {
        if (ids.size() == kMaxSizeFetches) break;
        if (!r.usedStorage && parameterCount(r)) ids.push_back(r.modelId);
    }
    if (ids.empty()) return;
    std::shared_ptr<const HuggingFaceAPI> api = api_;
    QPointer<BrowseModelsViewModel> self(this);
    runInBackground([api, ids] { return api->fetchSizes(ids); },
                    [self](std::map<std::string, int64_t> sizes) {
                        if (self) self->mergeSizes(sizes);
                    });
}

void BrowseModelsViewModel::mergeSizes(const std::map<std::string, int64_t>& sizes) {
    for (auto& r : results_) {
        auto it = sizes.find(r.modelId);
        if (it != sizes.end()) r.usedStorage = it->second;
    }
    updateFitCache();
}

void BrowseModelsViewModel::updateFitCache() {
    cachedFitRatings_ = computeFitRatings(results_, memory());
    refresh();
}

void BrowseModelsViewModel::startDownload(const QString& modelId) {
    downloadingModels_.insert(modelId);
    refresh();
    QPointer<BrowseModelsViewModel> self(this);
    QPointer<ModelManager> manager = modelManager_;
    QPointer<InferenceEngine> engine = engine_;
    QPointer<AppState> state = state_;
    // The download outlives the screen: the rescan happens, and a failure is kept to be
    // shown, whether or not the screen is still there.
    auto finished = [self, manager, state, modelId](std::optional<QString> error) {
        if (!error && manager) manager->scanModels();
        if (error && state) DownloadFailureList::of(*state).add(modelId, *error);
        if (self) {
            self->downloadingModels_.remove(modelId);
            self->refresh();
        }
    };
    startTask([engine, modelId, finished](TaskHandle) {
        if (!engine) {
            finished(std::nullopt);
            return;
        }
        engine->downloadModel(modelId, finished);
    });
}

void BrowseModelsViewModel::setIsSearching(bool v) {
    if (v == isSearching_) return;
    isSearching_ = v;
    emit isSearchingChanged();
    refresh();
}

void BrowseModelsViewModel::setErrorMessage(const std::optional<QString>& v) {
    if (v == errorMessage_) return;
    errorMessage_ = v;
    emit errorMessageChanged();
    refresh();
}

void BrowseModelsViewModel::refresh() {
    QList<QVariantMap> rows;
    for (const auto& r : displayedResults()) rows.append(modelCard(r).row());
    cards_.setRows(rows);
    const QString c = content(), t = title(), n = countText();
    if (c != lastContent_ || t != lastTitle_ || n != lastCount_) {
        lastContent_ = c;
        lastTitle_ = t;
        lastCount_ = n;
        emit displayChanged();
    }
}

}  // namespace quorlan::models
