#include "ui/models/ModelListViewModel.h"

#include "app/core/AppState.h"
#include "app/core/Task.h"
#include "services/APIServer.h"
#include "services/InferenceEngine.h"
#include "services/ModelManager.h"
#include "ui/models/ModelCardData.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

namespace quorlan::models {
namespace {

// Stops the API server (when there is one), then unloads the model.
void stopServing(APIServer* server, InferenceEngine* engine) {
    if (server) server->stop();
    if (engine) engine->unloadModel();
}

}  // namespace

ModelListViewModel::ModelListViewModel(QObject* parent)
    : QObject(parent),
      cards_({"repoId", "displayName", "localPath", "quantization", "quantColor", "isActive", "isHovered", "tags",
              "author", "sizeText", "memoryText", "storageLocation", "lastModifiedText", "downloadsText", "likesText",
              "loadDisabled", "showLoadMenuEntry", "moveDestinations", "showMoveMenu", "moveEnabled"},
             "repoId") {}

void ModelListViewModel::setServices(AppState* state, InferenceEngine* engine, ModelManager* modelManager,
                                     APIServer* server) {
    if (state_ != state) {
        if (state_) disconnect(state_, nullptr, this, nullptr);
        state_ = state;
        if (state_) {
            for (auto signal : {&AppState::installedModelsChanged, &AppState::activeModelNameChanged,
                                &AppState::isLoadingModelChanged, &AppState::gpuMemoryActiveChanged})
                connect(state_, signal, this, &ModelListViewModel::rebuild);
            // the storage locations follow the settings, once the application has handed them on
            connect(state_, &AppState::serverConfigChanged, this, &ModelListViewModel::rebuild, Qt::QueuedConnection);
        }
    }
    if (modelManager_ != modelManager) {
        if (modelManager_) disconnect(&modelManager_->moveProgress(), nullptr, this, nullptr);
        modelManager_ = modelManager;
        if (modelManager_)
            connect(&modelManager_->moveProgress(), &MoveProgress::isMovingChanged, this,
                    &ModelListViewModel::isMovingChanged);
        emit isMovingChanged();
    }
    engine_ = engine;
    server_ = server;
    rebuild();
    emit servicesChanged();
}

QObject* ModelListViewModel::appStateObject() const { return state_.data(); }
QObject* ModelListViewModel::engineObject() const { return engine_.data(); }
QObject* ModelListViewModel::modelManagerObject() const { return modelManager_.data(); }
QObject* ModelListViewModel::serverObject() const { return server_.data(); }
void ModelListViewModel::setAppStateObject(QObject* o) {
    setServices(qobject_cast<AppState*>(o), engine_, modelManager_, server_);
}
void ModelListViewModel::setEngineObject(QObject* o) {
    setServices(state_, qobject_cast<InferenceEngine*>(o), modelManager_, server_);
}
void ModelListViewModel::setModelManagerObject(QObject* o) {
    setServices(state_, engine_, qobject_cast<ModelManager*>(o), server_);
}
void ModelListViewModel::setServerObject(QObject* o) {
    setServices(state_, engine_, modelManager_, qobject_cast<APIServer*>(o));
}

void ModelListViewModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    emit filtersChanged();
    rebuild();
}

void ModelListViewModel::setHoveredModelIdText(const QString& id) {
    std::optional<QString> v = id.isEmpty() ? std::nullopt : std::optional<QString>(id);
    if (v == hoveredModelId_) return;
    hoveredModelId_ = v;
    emit hoveredModelIdChanged();
    rebuild();
}

bool ModelListViewModel::isEmpty() const { return !state_ || state_->installedModels().isEmpty(); }

QStringList ModelListViewModel::allTags() const {
    return state_ ? models::allTags(state_->installedModels()) : QStringList();
}

QStringList ModelListViewModel::allLocations() const {
    return state_ ? models::allLocations(state_->installedModels()) : QStringList();
}

bool ModelListViewModel::showChips() const { return chipsBarShown(allTags(), allLocations()); }

QVariantList ModelListViewModel::chips() const {
    QVariantList out;
    for (const ChipItem& c : chipsBarItems(allTags(), allLocations(), activeFilters_, activeLocationFilter_))
        out.append(QVariantMap{{QStringLiteral("kind"), c.kind},
                               {QStringLiteral("label"), c.label},
                               {QStringLiteral("isActive"), c.isActive},
                               {QStringLiteral("icon"), c.icon}});
    return out;
}

QList<LocalModel> ModelListViewModel::listedModels() const {
    QList<LocalModel> out;
    if (!state_) return out;
    for (const LocalModel& m : state_->installedModels())
        if (matchesFilters(m, searchText_, activeFilters_, activeLocationFilter_)) out.append(m);
    return out;
}

bool ModelListViewModel::isMoving() const { return modelManager_ && modelManager_->moveProgress().isMoving(); }

QString ModelListViewModel::memoryWarningText() const {
    if (!modelToLoad_) return {};
    return memoryWarningMessage(modelToLoad_->sizeBytes, state_ ? state_->systemMemoryTotal() : 0);
}

QString ModelListViewModel::deleteConfirmText() const { return modelToDelete_ ? deleteMessage(*modelToDelete_) : QString(); }

void ModelListViewModel::toggleTag(const QString& tag) {
    models::toggleTag(activeFilters_, tag);
    emit filtersChanged();
    rebuild();
}

void ModelListViewModel::toggleLocation(const QString& location) {
    models::toggleLocation(activeLocationFilter_, location);
    emit filtersChanged();
    rebuild();
}

void ModelListViewModel::refresh() {
    if (!modelManager_) return;
    modelManager_->scanModels();
    rebuild();
}

std::optional<LocalModel> ModelListViewModel::installed(const QString& repoId) const {
    if (!state_) return std::nullopt;
    for (const LocalModel& m : state_->installedModels())
        if (m.repoId == repoId) return m;
    return std::nullopt;
}

void ModelListViewModel::startModel(const QString& repoId) {
    if (auto m = installed(repoId)) startModel(*m);
}

void ModelListViewModel::startModel(const LocalModel& model) {
    if (needsMemoryWarning(model.sizeBytes, state_ ? state_->systemMemoryTotal() : 0)) {
        modelToLoad_ = model;
        showMemoryWarning_ = true;
        emit alertsChanged();
        return;
    }
    QPointer<ModelListViewModel> self(this);
    startTask([self, model](TaskHandle) {
        if (self) self->loadModel(model);
    });
}

void ModelListViewModel::loadAnyway() {
    showMemoryWarning_ = false;
    emit alertsChanged();
    if (!modelToLoad_) return;
    QPointer<ModelListViewModel> self(this);
    startTask([self, model = *modelToLoad_](TaskHandle) {
        if (self) self->loadModel(model);
    });
}

void ModelListViewModel::cancelMemoryWarning() {
    showMemoryWarning_ = false;
    emit alertsChanged();
}

void ModelListViewModel::loadModel(const LocalModel& model) {
    // The load outlives the screen: the server starts after it even when the screen is gone;
    // only the failure message needs the screen.
    QPointer<ModelListViewModel> self(this);
    QPointer<APIServer> server = server_;
    QPointer<AppState> state = state_;
    auto startServer = [server, state] {
        if (server && state && state->serverConfig().apiEnabled) server->start();
    };
    if (!engine_) {
        startServer();
        return;
    }
    engine_->loadModel(model.repoId, model.localPath, [self, startServer](std::optional<QString> error) {
        if (error) {
            if (self) {
                self->loadError_ = *error;
                emit self->alertsChanged();
            }
            return;
        }
        startServer();
    });
}

void ModelListViewModel::stopModel() { stopServing(server_, engine_); }

void ModelListViewModel::requestDelete(const QString& repoId) {
    auto m = installed(repoId);
    if (!m) return;
    modelToDelete_ = *m;
    showDeleteConfirm_ = true;
    emit alertsChanged();
}

void ModelListViewModel::confirmDelete() {
    showDeleteConfirm_ = false;
    emit alertsChanged();
    if (modelToDelete_) deleteModel(*modelToDelete_);
}

void ModelListViewModel::cancelDelete() {
    showDeleteConfirm_ = false;
    emit alertsChanged();
}

void ModelListViewModel::deleteModel(const LocalModel& model) {
    if (state_ && state_->activeModelName() == model.repoId) stopModel();
    if (!modelManager_) return;
    try {
        modelManager_->deleteModel(model);
    } catch (const std::exception&) {
        // not reported: the list shows what the manager left
    }
}

void ModelListViewModel::moveModel(const QString& repoId, const QString& destination) {
    if (auto m = installed(repoId)) moveModel(*m, destination);
}

void ModelListViewModel::moveModel(const LocalModel& model, const QString& destination) {
    if (state_ && state_->activeModelName() == model.repoId) stopModel();
    QPointer<ModelListViewModel> self(this);
    QPointer<ModelManager> manager = modelManager_;
    startTask([self, manager, model, destination](TaskHandle) {
        if (!manager) return;
        manager->moveModel(model, destination, [self](std::optional<QString> error) {
            if (error && self) {
                self->moveError_ = *error;
                emit self->alertsChanged();
            }
        });
    });
}

void ModelListViewModel::dismissLoadError() {
    loadError_.reset();
    emit alertsChanged();
}

void ModelListViewModel::dismissMoveError() {
    moveError_.reset();
    emit alertsChanged();
}

void ModelListViewModel::showBrowse() {
    if (state_ && state_->selectedNavigation() != NavigationItem::browse)
        state_->setSelectedNavigation(NavigationItem::browse);
}

void ModelListViewModel::showInFinder(const QString& repoId) {
    if (auto m = installed(repoId)) QDesktopServices::openUrl(QUrl::fromLocalFile(m->localPath));
}

void ModelListViewModel::copyModelId(const QString& repoId) {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(repoId);
    }
}

void ModelListViewModel::rebuild() {
    ModelCardInputs in;
    if (state_) {
        in.isLoading = state_->isLoadingModel();
        in.gpuMemoryActive = state_->gpuMemoryActive();
    }
    if (modelManager_) in.storageLocations = modelManager_->storageLocations();
    QList<QVariantMap> rows;
    for (const LocalModel& m : listedModels()) {
        ModelCardInputs card = in;
        card.isActive = state_ && state_->activeModelName() == m.repoId;
        card.isHovered = hoveredModelId_ == m.repoId;
        rows.append(modelCardRow(m, card));
    }
    cards_.setRows(rows);
    emit listChanged();
}

}  // namespace quorlan::models
