// The application object of the settings tests: the state store in temporary XDG folders,
// the real services over the scripted runtime, and a shell that records activation policies.
#pragma once

#include "app/core/QuorlanApp.h"
#include "app/tests/TestSupport.h"
#include "services/APIServer.h"
#include "services/InferenceEngine.h"
#include "services/ModelManager.h"
#include "services/testing/FakeRuntime.h"

#include <QDir>
#include <QElapsedTimer>

namespace quorlan::test {

// Replaces only the runtime beneath the engine; engine, server and model manager are the real
// classes. The runtime is shared, so a test can go on scripting it after the factory has been
// handed to the application.
struct ScriptedServices : ServiceFactory {
    std::shared_ptr<services::testing::FakeRuntime> runtime = std::make_shared<services::testing::FakeRuntime>();
    std::unique_ptr<InferenceEngineInterface> makeEngine(AppState& state) override {
        InferenceEngineOptions options;
        options.runtime = runtime;
        return std::make_unique<InferenceEngine>(state, options);
    }
    std::unique_ptr<APIServerInterface> makeServer(AppState& state, InferenceEngineInterface& engine) override {
        // The cast is unchecked: it holds because makeEngine of this same factory builds an
        // InferenceEngine.
        return std::make_unique<APIServer>(state, static_cast<InferenceEngine&>(engine));
    }
    std::unique_ptr<ModelManagerInterface> makeModelManager(AppState& state, const QStringList& paths) override {
        return std::make_unique<ModelManager>(state, paths);
    }
};

struct RecordingPlatform : ShellPlatform {
    void setActivationPolicy(ActivationPolicy policy) override { policies.append(policy); }
    QList<ActivationPolicy> policies;
};

// Fixture that prepares folders and secrets in SetUp but leaves the application unbuilt, so a test
// can write models or settings first and then call startApp. Until that call app_ is null and
// state() must not be used.
class AppRig : public TempXdg {
protected:
    void SetUp() override {
        TempXdg::SetUp();
        // Both variables point below the temporary directory, which keeps the tests away from the
        // user's own model cache.
        qputenv("HF_HOME", QFile::encodeName(dir_.path() + "/hf"));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir_.path() + "/cache"));
        secrets_ = std::make_shared<MemorySecretStore>();
    }
    void TearDown() override {
        // The application goes first, while the test environment it was built in is still set up.
        app_.reset();
        TempXdg::TearDown();
    }
    // The application as it is once the main window has appeared.
    void startApp() {
        auto services = std::make_unique<ScriptedServices>();
        // Copied before the move below, which leaves services null.
        runtime_ = services->runtime;
        app_ = std::make_unique<QuorlanApp>(std::make_unique<AppState>(AppStateOptions{folder(), secrets_}),
                                            std::move(services), &platform_);
        app_->mainWindowAppeared();
    }
    AppState& state() { return app_->appState(); }

    // A plain organisation/name model folder under `root`.
    static QString writeModel(const QString& root, const QString& repoId) {
        const QString path = root + "/" + repoId;
        QDir().mkpath(path);
        write(path + "/config.json", R"({"model_type":"llama"})");
        // 2000 filler bytes give the weights file a known size; they are not real tensors, so the
        // folder serves for listing and not for a real load.
        write(path + "/model.safetensors", QByteArray(2000, 'w'));
        return path;
    }

    // Runs the event loop for at least the given time, for checks that something does not happen
    // or happens late. The 5 ms limit per pass keeps a busy queue from holding the loop far beyond
    // the deadline.
    static void pump(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    std::shared_ptr<MemorySecretStore> secrets_;
    std::shared_ptr<services::testing::FakeRuntime> runtime_;
    // Declared before app_, which holds its address, so it is destroyed after the application.
    RecordingPlatform platform_;
    std::unique_ptr<QuorlanApp> app_;
};

}  // namespace quorlan::test
