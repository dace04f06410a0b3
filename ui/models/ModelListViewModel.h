// The Models screen: the installed models as cards, narrowed by the search text and the
// filter chips, with load (after a memory warning for large models), stop, delete and move.
#pragma once

#include "app/core/LocalModel.h"
#include "ui/models/RowsModel.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>

namespace quorlan {
class AppState;
class APIServer;
class InferenceEngine;
class ModelManager;
}  // namespace quorlan

namespace quorlan::models {

class ModelListViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appStateObject WRITE setAppStateObject NOTIFY servicesChanged)
    Q_PROPERTY(QObject* engine READ engineObject WRITE setEngineObject NOTIFY servicesChanged)
    Q_PROPERTY(QObject* modelManager READ modelManagerObject WRITE setModelManagerObject NOTIFY servicesChanged)
    Q_PROPERTY(QObject* server READ serverObject WRITE setServerObject NOTIFY servicesChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY filtersChanged)
    Q_PROPERTY(QString hoveredModelId READ hoveredModelIdText WRITE setHoveredModelIdText NOTIFY hoveredModelIdChanged)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY listChanged)
    Q_PROPERTY(bool showChips READ showChips NOTIFY listChanged)
    Q_PROPERTY(QVariantList chips READ chips NOTIFY listChanged)
    Q_PROPERTY(QAbstractItemModel* cards READ cards CONSTANT)
    Q_PROPERTY(bool isMoving READ isMoving NOTIFY isMovingChanged)
    Q_PROPERTY(bool hasLoadError READ hasLoadError NOTIFY alertsChanged)
    Q_PROPERTY(QString loadError READ loadErrorText NOTIFY alertsChanged)
    Q_PROPERTY(bool showMemoryWarning READ showMemoryWarning NOTIFY alertsChanged)
    Q_PROPERTY(QString memoryWarningText READ memoryWarningText NOTIFY alertsChanged)
    Q_PROPERTY(bool showDeleteConfirm READ showDeleteConfirm NOTIFY alertsChanged)
    Q_PROPERTY(QString deleteConfirmText READ deleteConfirmText NOTIFY alertsChanged)
    Q_PROPERTY(bool hasMoveError READ hasMoveError NOTIFY alertsChanged)
    Q_PROPERTY(QString moveError READ moveErrorText NOTIFY alertsChanged)

public:
    explicit ModelListViewModel(QObject* parent = nullptr);

    void setServices(AppState* state, InferenceEngine* engine, ModelManager* modelManager, APIServer* server);

    QObject* appStateObject() const;
    QObject* engineObject() const;
    QObject* modelManagerObject() const;
    QObject* serverObject() const;
    void setAppStateObject(QObject* o);
    void setEngineObject(QObject* o);
    void setModelManagerObject(QObject* o);
    void setServerObject(QObject* o);

    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    const QStringList& activeFilters() const { return activeFilters_; }
    const std::optional<QString>& activeLocationFilter() const { return activeLocationFilter_; }
    QString hoveredModelIdText() const { return hoveredModelId_.value_or(QString()); }
    // An empty text is "none".
    void setHoveredModelIdText(const QString& id);

    bool isEmpty() const;
    QStringList allTags() const;
    QStringList allLocations() const;
    bool showChips() const;
    QVariantList chips() const;
    RowsModel* cards() { return &cards_; }
    QList<LocalModel> listedModels() const;
    bool isMoving() const;

    bool hasLoadError() const { return loadError_.has_value(); }
    QString loadErrorText() const { return loadError_.value_or(QString()); }
    bool showMemoryWarning() const { return showMemoryWarning_; }
    QString memoryWarningText() const;
    const std::optional<LocalModel>& modelToLoad() const { return modelToLoad_; }
    bool showDeleteConfirm() const { return showDeleteConfirm_; }
    QString deleteConfirmText() const;
    bool hasMoveError() const { return moveError_.has_value(); }
    QString moveErrorText() const { return moveError_.value_or(QString()); }

    Q_INVOKABLE void toggleTag(const QString& tag);
    Q_INVOKABLE void toggleLocation(const QString& location);
    // The toolbar's refresh: rescans the storage locations.
    Q_INVOKABLE void refresh();
    // A card's load: the memory check, then the warning or the load.
    Q_INVOKABLE void startModel(const QString& repoId);
    Q_INVOKABLE void loadAnyway();
    Q_INVOKABLE void cancelMemoryWarning();
    // Stops the API server, then unloads the model.
    Q_INVOKABLE void stopModel();
    Q_INVOKABLE void requestDelete(const QString& repoId);
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void cancelDelete();
    Q_INVOKABLE void moveModel(const QString& repoId, const QString& destination);
    Q_INVOKABLE void dismissLoadError();
    Q_INVOKABLE void dismissMoveError();
    Q_INVOKABLE void showBrowse();
    Q_INVOKABLE void showInFinder(const QString& repoId);
    Q_INVOKABLE void copyModelId(const QString& repoId);

    void startModel(const LocalModel& model);
    void loadModel(const LocalModel& model);
    void deleteModel(const LocalModel& model);
    void moveModel(const LocalModel& model, const QString& destination);

signals:
    void servicesChanged();
    void filtersChanged();
    void hoveredModelIdChanged();
    void listChanged();
    void isMovingChanged();
    void alertsChanged();

private:
    std::optional<LocalModel> installed(const QString& repoId) const;
    void rebuild();

    QPointer<AppState> state_;
    QPointer<InferenceEngine> engine_;
    QPointer<ModelManager> modelManager_;
    QPointer<APIServer> server_;

    bool showDeleteConfirm_ = false;
    std::optional<LocalModel> modelToDelete_;
    QString searchText_;
    std::optional<QString> loadError_;
    std::optional<QString> hoveredModelId_;
    QStringList activeFilters_;
    std::optional<LocalModel> modelToLoad_;
    bool showMemoryWarning_ = false;
    std::optional<QString> moveError_;
    std::optional<QString> activeLocationFilter_;

    RowsModel cards_;
};

}  // namespace quorlan::models
