#include "app/core/QuorlanApp.h"

#include "app/core/Task.h"
#include "app/core/Text.h"

#include <cstdio>

namespace quorlan {

QuorlanApp::QuorlanApp(std::unique_ptr<AppState> state, std::unique_ptr<ServiceFactory> factory,
                       ShellPlatform* platform, QObject* parent)
    : QObject(parent),
      appState_(std::move(state)),
      factory_(std::move(factory)),
      platform_(platform),
      defaults_(std::make_unique<UserDefaults>(appState_->folder())),
      updater_(std::make_unique<UpdateChecker>(*defaults_)) {
    updater_->start();
    qputenv("MLX_METAL_FAST_SYNCH", "1");
}

QuorlanApp::~QuorlanApp() {
    // the server uses the engine; both use the store
    server_.reset();
    modelManager_.reset();
    engine_.reset();
}

void QuorlanApp::mainWindowAppeared() {
    startServices();
    if (watching_) return;
    watching_ = true;
    lastMenuBarOnly_ = appState_->serverConfig().menuBarOnly;
    lastModelPaths_ = appState_->serverConfig().additionalModelPaths;
    connect(appState_.get(), &AppState::serverConfigChanged, this, &QuorlanApp::settingsChanged);
}

void QuorlanApp::settingsChanged() {
    const ServerConfig& config = appState_->serverConfig();
    if (config.menuBarOnly != lastMenuBarOnly_) {
        lastMenuBarOnly_ = config.menuBarOnly;
        menuBarOnlyChanged(lastMenuBarOnly_);
    }
    if (config.additionalModelPaths != lastModelPaths_) {
        lastModelPaths_ = config.additionalModelPaths;
        modelPathsChanged(lastModelPaths_);
    }
}

void QuorlanApp::startServices() {
    if (engine_) return;
    AppState& state = *appState_;
    engine_ = factory_->makeEngine(state);
    server_ = factory_->makeServer(state, *engine_);
    modelManager_ = factory_->makeModelManager(state, state.serverConfig().additionalModelPaths);
    emit servicesChanged();
    modelManager_->scanModels();
    if (platform_)
        platform_->setActivationPolicy(state.serverConfig().menuBarOnly ? ActivationPolicy::accessory
                                                                        : ActivationPolicy::regular);

    const std::optional<QString> id = state.serverConfig().autoLoadModelId;
    if (!id || id->isEmpty()) return;
    if (!isValidRepoId(*id)) {
        std::printf("Quorlan: the model to load at launch (autoLoadModelId) is not a repository "
                    "id of the form organisation/name; no model is loaded at launch\n");
        std::fflush(stdout);
        return;
    }
    std::optional<QString> folder;
    for (const LocalModel& m : state.installedModels()) {
        if (m.repoId == *id) {
            folder = m.localPath;
            break;
        }
    }
    const ServerConfig settings = state.serverConfig();
    InferenceEngineInterface* engine = engine_.get();
    APIServerInterface* server = server_.get();
    startTask([engine, server, id = *id, folder, settings](TaskHandle) {
        engine->loadModel(id, folder, [server, settings, id](std::optional<QString> error) {
            // without a window this line is all a user sees of why no model is loaded
            if (error) {
                QString reason = *error;
                reason.replace(QLatin1Char('\n'), QLatin1Char(' '));
                std::printf("Quorlan: the model %s could not be loaded at launch: %s\n", qPrintable(id),
                            qPrintable(reason));
                std::fflush(stdout);
            }
            // a failed load still starts the server when the API is enabled
            if (settings.apiEnabled && server) server->start();
        });
    });
}

void QuorlanApp::menuBarOnlyChanged(bool menuBarOnly) {
    if (platform_)
        platform_->setActivationPolicy(menuBarOnly ? ActivationPolicy::accessory : ActivationPolicy::regular);
}

void QuorlanApp::modelPathsChanged(const QStringList& paths) {
    if (!modelManager_) return;
    modelManager_->setAdditionalPaths(paths);
    modelManager_->scanModels();
}

}  // namespace quorlan
