// Shows the model screens in a window over made-up data: installed models (sparse weight
// files in a temporary HOME), a fake Hub on 127.0.0.1 with a catalogue, the scripted runtime
// and running downloads. For looking at the screens; nothing leaves this machine.
//
//   ui_models_preview [--screen models|browse|downloads] [--active] [--moving] [--chips]
//                     [--alert memory|delete] [--empty]
#include "app/core/AppState.h"
#include "app/shell/SystemImages.h"
#include "services/APIServer.h"
#include "services/InferenceEngine.h"
#include "services/ModelManager.h"
#include "services/testing/FakeRuntime.h"
#include "ui/models/ModelScreens.h"

#include <fake_hub.h>

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace quorlan;

namespace {

void writeModel(const fs::path& folder, int64_t weightBytes, bool chat) {
    fs::create_directories(folder);
    std::ofstream(folder / "config.json") << R"({"model_type":"llama"})";
    std::ofstream(folder / "model.safetensors").close();
    fs::resize_file(folder / "model.safetensors", weightBytes);  // sparse
    if (chat) std::ofstream(folder / "tokenizer_config.json") << "{}";
}

void addCatalogEntry(hub::testing::FakeHub& hub, const std::string& id, int64_t downloads, int64_t likes,
                     std::optional<int64_t> size, bool sizeInIndex = true) {
    hub::testing::FakeRepo r;
    r.id = id;
    r.downloads = downloads;
    r.likes = likes;
    r.tags = {"mlx", "safetensors"};
    r.usedStorage = size;
    r.usedStorageInIndex = sizeInIndex && size.has_value();
    r.files = {{"config.json", R"({"model_type":"llama"})", false}, {"model.safetensors", std::string(2048, 'w'), true}};
    hub.addRepo(std::move(r));
}

}  // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    setenv("HOME", home.path().toUtf8().constData(), 1);
    setenv("XDG_CACHE_HOME", (home.path() + "/.cache").toUtf8().constData(), 1);
    setenv("XDG_DATA_HOME", (home.path() + "/.local/share").toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8().constData(), 1);
    for (const char* n : {"HF_HOME", "HF_HUB_CACHE", "HF_TOKEN"}) unsetenv(n);

    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle("Fusion");
    QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << "/usr/share/icons");
    QIcon::setThemeName("Adwaita");

    QCommandLineParser args;
    args.addOption({"screen", "models, browse or downloads", "name", "models"});
    args.addOption({"active", "load the first model"});
    args.addOption({"moving", "show a move in progress"});
    args.addOption({"chips", "a second storage location, so location chips show"});
    args.addOption({"alert", "memory or delete", "name"});
    args.addOption({"empty", "no installed models and no downloads"});
    args.addOption({"all", "list models too large for the memory too"});
    args.addOption({"get", "start downloading this catalogue entry", "id"});
    args.process(app);

    hub::testing::FakeHub hub;
    setenv("HF_ENDPOINT", hub.url().c_str(), 1);
    const int64_t G = int64_t(1) << 30;
    addCatalogEntry(hub, "mlx-community/Llama-3.2-3B-Instruct-4bit", 1843210, 312, 1.8 * G);
    addCatalogEntry(hub, "mlx-community/Qwen3-8B-4bit", 956400, 188, 4.6 * G);
    addCatalogEntry(hub, "mlx-community/gemma-3-12b-it-4bit", 641233, 97, 7.2 * G);
    addCatalogEntry(hub, "mlx-community/Mistral-Small-3.1-24B-Instruct-2503-4bit", 402118, 141, 13.3 * G);
    addCatalogEntry(hub, "mlx-community/Qwen3-30B-A3B-4bit", 387004, 233, 17.2 * G);
    addCatalogEntry(hub, "mlx-community/Llama-3.3-70B-Instruct-4bit", 297551, 402, 39.7 * G);
    addCatalogEntry(hub, "mlx-community/Qwen2.5-Coder-7B-Instruct-8bit", 212870, 54, 8.1 * G, false);
    addCatalogEntry(hub, "mlx-community/SmolLM3-3B-bf16", 98012, 23, 6.2 * G, false);
    addCatalogEntry(hub, "mlx-community/Phi-4-mini-instruct-4bit", 87321, 31, 2.2 * G);
    addCatalogEntry(hub, "mlx-community/DeepSeek-R1-Distill-Qwen-1.5B-4bit", 76544, 66, 1.0 * G);
    addCatalogEntry(hub, "mlx-community/gpt-oss-20b-MXFP4-Q8", 65321, 120, 11.9 * G);
    addCatalogEntry(hub, "mlx-community/OLMo-2-0425-1B-Instruct-4bit", 12001, 8, 0.8 * G);

    const fs::path homePath = home.path().toStdString();
    const fs::path hubCache = homePath / ".cache/huggingface/hub";
    const fs::path external = homePath / "Models/llm";
    if (!args.isSet("empty")) {
        writeModel(hubCache / "models/mlx-community/Llama-3.2-3B-Instruct-4bit", int64_t(1.8 * G), true);
        writeModel(hubCache / "models/mlx-community/Qwen3-8B-4bit", int64_t(4.6 * G), true);
        writeModel(hubCache / "models/mlx-community/SmolLM3-3B-bf16", int64_t(6.2 * G), true);
        writeModel(hubCache / "models/mlx-community/Mistral-7B-Instruct-v0.3-8bit", int64_t(7.7 * G), false);
        if (args.isSet("chips")) writeModel(external / "models/mlx-community/gemma-3-12b-it-4bit", int64_t(7.2 * G), true);
    }

    AppState state(AppStateOptions{home.path() + "/data"});
    auto runtime = std::make_shared<services::testing::FakeRuntime>();
    runtime->deviceMemory = 16 * G;
    runtime->active = int64_t(2.1 * G);
    InferenceEngineOptions engineOptions;
    engineOptions.runtime = runtime;
    engineOptions.hubEndpoint = hub.url();
    InferenceEngine engine(state, engineOptions);
    APIServer server(state, engine);
    state.setSystemMemoryTotal(16 * G);
    state.modifyServerConfig([&](ServerConfig& c) {
        c.port = 18080;
        if (args.isSet("all")) c.hideOversizedModels = false;
        if (args.isSet("chips")) c.additionalModelPaths = {QString::fromStdString(external.string())};
    });
    ModelManager manager(state, state.serverConfig().additionalModelPaths);
    manager.scanModels();

    if (args.isSet("active") && !state.installedModels().isEmpty()) {
        const LocalModel m = state.installedModels()[1 % state.installedModels().size()];
        engine.loadModel(m.repoId, m.localPath, [](std::optional<QString>) {});
    }
    QTimer downloads;
    if (!args.isSet("empty")) {
        ActiveDownload a = ActiveDownload::starting("mlx-community/gemma-3-12b-it-4bit");
        a.startTime = Date::fromUnixSeconds(Date::now().unixSeconds() - 143);
        a.totalBytes = int64_t(7.2 * G);
        a.bytesDownloaded = int64_t(3.3 * G);
        a.progress = double(a.bytesDownloaded) / double(a.totalBytes);
        a.rollingBytesPerSecond = 24.6e6;
        ActiveDownload b = ActiveDownload::starting("mlx-community/Phi-4-mini-instruct-4bit");
        b.startTime = Date::fromUnixSeconds(Date::now().unixSeconds() - 8);
        b.totalBytes = int64_t(2.2 * G);
        b.bytesDownloaded = int64_t(0.19 * G);
        b.progress = double(b.bytesDownloaded) / double(b.totalBytes);
        state.modifyActiveDownloads([&](auto& all) {
            all.insert(a.id, a);
            all.insert(b.id, b);
        });
        state.modifyDownloadProgress([&](auto& all) {
            all.insert(a.id, a.progress);
            all.insert(b.id, b.progress);
        });
        // keep them moving
        QObject::connect(&downloads, &QTimer::timeout, [&state] {
            state.modifyActiveDownloads([](auto& all) {
                for (auto& d : all) {
                    d.bytesDownloaded = std::min(d.totalBytes, d.bytesDownloaded + int64_t(12e6));
                    d.progress = double(d.bytesDownloaded) / double(d.totalBytes);
                }
            });
        });
        downloads.start(500);
    }
    if (args.isSet("moving")) {
        manager.moveProgress().setModelName("Qwen3-8B-4bit");
        manager.moveProgress().setBytesTotal(int64_t(4.6 * G));
        manager.moveProgressBridge().addBytes(int64_t(1.9 * G));
        manager.moveProgressBridge().setCurrentFile("model-00001-of-00002.safetensors");
        manager.moveProgress().setIsMoving(true);
    }

    models::registerModelScreenTypes();
    QQmlApplicationEngine qml;
    qml.addImportPath("qrc:/qt/qml");
    qml.addImageProvider("sysimage", new SystemImageProvider);
    qml.rootContext()->setContextProperty("appState", &state);
    qml.rootContext()->setContextProperty("previewEngine", &engine);
    qml.rootContext()->setContextProperty("previewManager", &manager);
    qml.rootContext()->setContextProperty("previewServer", &server);
    qml.rootContext()->setContextProperty("previewScreen", args.value("screen"));
    qml.rootContext()->setContextProperty("previewAlert", args.value("alert"));
    qml.rootContext()->setContextProperty("previewGet", args.value("get"));
    if (args.isSet("get")) hub.setSlow(16, std::chrono::milliseconds(100));
    qml.load(QUrl("qrc:/ui/models/preview/Preview.qml"));
    if (qml.rootObjects().isEmpty()) return 1;
    return app.exec();
}
