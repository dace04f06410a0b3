// The Browse screen: the catalogue's popular MLX models or the results of a search, rated
// against this machine's memory and sorted, with sizes filled in and a Get button per entry.
#pragma once

#include "services/catalog/HuggingFaceAPI.h"
#include "ui/models/FitRating.h"
#include "ui/models/RowsModel.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace quorlan {
class AppState;
class InferenceEngine;
class ModelManager;
}  // namespace quorlan

namespace quorlan::models {

// What one catalogue card shows.
struct BrowseModelCard {
    HFSearchResult result;
    bool isInstalled = false;
    bool isDownloading = false;
    double downloadProgress = 0;
    ModelFit fit = ModelFit::unknown;

    QVariantMap row() const;
};

QString fitName(ModelFit fit);  // "recommended", "compatible", "tooLarge", "unknown"

class BrowseModelsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appStateObject WRITE setAppStateObject NOTIFY servicesChanged)
    Q_PROPERTY(QObject* engine READ engineObject WRITE setEngineObject NOTIFY servicesChanged)
    Q_PROPERTY(QObject* modelManager READ modelManagerObject WRITE setModelManagerObject NOTIFY servicesChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchTextChanged)
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY isSearchingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(QString content READ content NOTIFY displayChanged)
    Q_PROPERTY(QString title READ title NOTIFY displayChanged)
    Q_PROPERTY(QString countText READ countText NOTIFY displayChanged)
    Q_PROPERTY(QString sortLabel READ sortLabel NOTIFY sortChanged)
    Q_PROPERTY(QString sortChevron READ sortChevron NOTIFY sortChanged)
    Q_PROPERTY(QStringList sortOptions READ sortOptions CONSTANT)
    Q_PROPERTY(QAbstractItemModel* cards READ cards CONSTANT)

public:
    enum class Load { popular, search };

    explicit BrowseModelsViewModel(QObject* parent = nullptr);

    void setServices(AppState* state, InferenceEngine* engine, ModelManager* modelManager);
    // The catalogue client (by default one over the Hub's address).
    void setCatalog(std::shared_ptr<const HuggingFaceAPI> api);

    QObject* appStateObject() const;
    QObject* engineObject() const;
    QObject* modelManagerObject() const;
    void setAppStateObject(QObject* o);
    void setEngineObject(QObject* o);
    void setModelManagerObject(QObject* o);

    const QString& searchText() const { return searchText_; }
    // An empty new text starts the popular load; typing never searches by itself.
    void setSearchText(const QString& text);
    bool isSearching() const { return isSearching_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    QString errorMessageText() const { return errorMessage_.value_or(QString()); }
    // "searching", "error", "noResults" or "list".
    QString content() const;
    QString title() const;
    QString countText() const;
    QString sortLabel() const { return rawValue(sort_.option); }
    QString sortChevron() const { return sort_.chevron(); }
    QStringList sortOptions() const;
    RowsModel* cards() { return &cards_; }

    const std::vector<HFSearchResult>& results() const { return results_; }
    const FitRatings& cachedFitRatings() const { return cachedFitRatings_; }
    const SortState& sortState() const { return sort_; }
    const QSet<QString>& downloadingModels() const { return downloadingModels_; }
    std::vector<HFSearchResult> displayedResults() const;
    BrowseModelCard modelCard(const HFSearchResult& entry) const;

    // The screen came into view: loads the popular list while nothing is held.
    Q_INVOKABLE void appeared();
    // Return in the search field, and "Retry": a search with the current text.
    Q_INVOKABLE void submitSearch();
    Q_INVOKABLE void retry() { submitSearch(); }
    // A sort-menu item by its label.
    Q_INVOKABLE void selectSort(const QString& option);
    Q_INVOKABLE void startDownload(const QString& modelId);

    void startLoad(Load load);
    void updateFitCache();

signals:
    void servicesChanged();
    void searchTextChanged();
    void isSearchingChanged();
    void errorMessageChanged();
    void displayChanged();
    void sortChanged();

private:
    void loadFinished(std::vector<HFSearchResult> results);
    void loadFailed(const QString& message);
    void fetchMissingSizes();
    void mergeSizes(const std::map<std::string, int64_t>& sizes);
    void setIsSearching(bool v);
    void setErrorMessage(const std::optional<QString>& v);
    void refresh();
    int64_t memory() const;

    QPointer<AppState> state_;
    QPointer<InferenceEngine> engine_;
    QPointer<ModelManager> modelManager_;
    std::shared_ptr<const HuggingFaceAPI> api_;

    QString searchText_;
    std::vector<HFSearchResult> results_;
    bool isSearching_ = false;
    std::optional<QString> errorMessage_;
    QSet<QString> downloadingModels_;
    SortState sort_;
    FitRatings cachedFitRatings_;

    RowsModel cards_;
    QString lastContent_, lastTitle_, lastCount_;
};

}  // namespace quorlan::models
