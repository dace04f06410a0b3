// Shows the application with its model screens over made-up data: installed models (sparse
// weight files in a temporary HOME), a fake Hub on 127.0.0.1 with a catalogue, the scripted
// runtime and running downloads. For looking at the screens; nothing leaves this machine.
//
//   ui_models_preview [--screen models|browse|downloads] [--active] [--moving] [--chips]
//                     [--alert memory|delete] [--empty] [--all] [--get <repository id>]
//                     [--shot <file.png>]
#include "app/core/AppState.h"
#include "app/core/QuorlanApp.h"
#include "app/shell/DesktopShell.h"
#include "services/APIServer.h"
#include "services/InferenceEngine.h"
#include "services/ModelManager.h"
#include "services/testing/FakeRuntime.h"
#include "ui/InstallScreens.h"
#include "ui/models/ModelListViewModel.h"
#include "ui/models/BrowseModelsViewModel.h"

#include <fake_hub.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace fs = std::filesystem;
using namespace quorlan;

namespace {

// Writes just enough for a folder to look like an installed model; `chat` decides whether it also
// gets a tokenizer_config.json.
void writeModel(const fs::path& folder, int64_t weightBytes, bool chat) {
    fs::create_directories(folder);
    std::ofstream(folder / "config.json") << R"({"model_type":"llama"})";
    // resize_file needs an existing file, so an empty one is created and closed first. Growing it
    // writes no data, which lets a 7.7 GB model take next to no disk space.
    std::ofstream(folder / "model.safetensors").close();
    fs::resize_file(folder / "model.safetensors", weightBytes);  // sparse
    if (chat) std::ofstream(folder / "tokenizer_config.json") << "{}";
}

// `size` is only what the Hub reports for the repository; the weight file it serves is 2048 bytes,
// however large the entry claims to be. With `sizeInIndex` false the size is known to the Hub but
// left out of the list entry.
void addCatalogEntry(hub::testing::FakeHub& hub, const std::string& id, int64_t downloads, int64_t likes,
                     std::optional<int64_t> size, bool sizeInIndex = true) {
    hub::testing::FakeRepo r;
    r.id = id;
    r.downloads = downloads;
    r.likes = likes;
    r.tags = {"mlx", "safetensors"};
    r.usedStorage = size;
    // An entry without a size can never claim to have one in the index, whatever the caller
    // passed.
    r.usedStorageInIndex = sizeInIndex && size.has_value();
    r.files = {{"config.json", R"({"model_type":"llama"})", false}, {"model.safetensors", std::string(2048, 'w'), true}};
    hub.addRepo(std::move(r));
}

// Hands the application its real engine, server and model manager, with only the runtime and the
// Hub address replaced. Both fields are read when makeEngine runs, so they have to be set before
// the factory is moved into QuorlanApp.
struct PreviewServices : ServiceFactory {
    std::shared_ptr<services::testing::FakeRuntime> runtime = std::make_shared<services::testing::FakeRuntime>();
    std::string hubEndpoint;
    std::unique_ptr<InferenceEngineInterface> makeEngine(AppState& state) override {
        InferenceEngineOptions options;
        options.runtime = runtime;
        options.hubEndpoint = hubEndpoint;
        return std::make_unique<InferenceEngine>(state, options);
    }
    std::unique_ptr<APIServerInterface> makeServer(AppState& state, InferenceEngineInterface& engine) override {
        // The cast holds because makeEngine above creates an InferenceEngine; if it returned
        // another type, this would be undefined behaviour and would have to change with it.
        return std::make_unique<APIServer>(state, static_cast<InferenceEngine&>(engine));
    }
    std::unique_ptr<ModelManagerInterface> makeModelManager(AppState& state, const QStringList& paths) override {
        return std::make_unique<ModelManager>(state, paths);
    }
};

// The screens are built by the screen factory, which sets their visual parent only, so the
// view model is looked up item by item.
template <class T>
T* findViewModel(QQuickItem* item) {
    // Depth first: the item's own QObject children are checked before its visual children, and the
    // first match wins. A null item ends the search with null.
    if (!item) return nullptr;
    if (T* found = item->findChild<T*>(QString(), Qt::FindDirectChildrenOnly)) return found;
    for (QQuickItem* child : item->childItems())
        if (T* found = findViewModel<T>(child)) return found;
    return nullptr;
}

template <class T>
T* findViewModel(QQuickWindow* window) {
    return window ? findViewModel<T>(window->contentItem()) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // Declared first and so destroyed last: the folder is removed only after the application and
    // the Hub that use it are gone.
    QTemporaryDir home;
    // The environment is changed before QApplication and the services exist, because paths derived
    // from it may be computed once and kept.
    setenv("HOME", home.path().toUtf8().constData(), 1);
    setenv("XDG_CACHE_HOME", (home.path() + "/.cache").toUtf8().constData(), 1);
    setenv("XDG_DATA_HOME", (home.path() + "/.local/share").toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8().constData(), 1);
    // Values inherited from the user's shell would take precedence over HOME and lead to the real
    // model cache or bring in a real token.
    for (const char* n : {"HF_HOME", "HF_HUB_CACHE", "HF_TOKEN"}) unsetenv(n);

    QApplication app(argc, argv);
    QApplication::setApplicationName("Quorlan");
    // The style has to be chosen before the first Qt Quick Controls type is loaded; later calls
    // have no effect.
    QQuickStyle::setStyle("Fusion");

    QCommandLineParser args;
    args.addOption({"screen", "models, browse or downloads", "name", "models"});
    args.addOption({"active", "load a model"});
    args.addOption({"moving", "show a move in progress"});
    args.addOption({"chips", "a second storage location, so location chips show"});
    args.addOption({"alert", "memory or delete", "name"});
    args.addOption({"empty", "no installed models and no downloads"});
    args.addOption({"all", "list models too large for the memory too"});
    args.addOption({"get", "start downloading this catalogue entry", "id"});
    args.addOption({"shot", "save a picture of the window after two seconds and quit", "file"});
    args.process(app);

    hub::testing::FakeHub hub;
    setenv("HF_ENDPOINT", hub.url().c_str(), 1);
    // Slowed down only for --get, so that a download of a few kilobytes lasts long enough to be
    // seen.
    if (args.isSet("get")) hub.setSlow(16, std::chrono::milliseconds(100));
    // Sizes below are multiples of 2^30 computed as doubles and cut to whole bytes: 1.8 * G
    // becomes 1932735283.
    const int64_t G = int64_t(1) << 30;
    addCatalogEntry(hub, "mlx-community/Llama-3.2-3B-Instruct-4bit", 1843210, 312, 1.8 * G);
    addCatalogEntry(hub, "mlx-community/Qwen3-8B-4bit", 956400, 188, 4.6 * G);
    addCatalogEntry(hub, "mlx-community/gemma-3-12b-it-4bit", 641233, 97, 7.2 * G);
    addCatalogEntry(hub, "mlx-community/Mistral-Small-3.1-24B-Instruct-2503-4bit", 402118, 141, 13.3 * G);
    addCatalogEntry(hub, "mlx-community/Qwen3-30B-A3B-4bit", 387004, 233, 17.2 * G);
    addCatalogEntry(hub, "mlx-community/Llama-3.3-70B-Instruct-4bit", 297551, 402, 39.7 * G);
    // The size of this entry and the next is missing from the index, so the Browse screen starts
    // from an estimate and has to ask for the real size.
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
        // Written without a tokenizer_config.json and absent from the catalogue above; --alert
        // memory starts this model by its id.
        writeModel(hubCache / "models/mlx-community/Mistral-7B-Instruct-v0.3-8bit", int64_t(7.7 * G), false);
        if (args.isSet("chips")) writeModel(external / "models/mlx-community/gemma-3-12b-it-4bit", int64_t(7.2 * G), true);
    }

    auto state = std::make_unique<AppState>();
    // Stays valid after `state` is moved into QuorlanApp: the object keeps its address and only
    // the owner changes, while `state` itself is null from then on.
    AppState& s = *state;
    // Set before QuorlanApp is built, so the services start with these values. With --chips the
    // extra path must be the `external` folder the model was written to.
    s.modifyServerConfig([&](ServerConfig& c) {
        c.port = 18080;
        c.apiEnabled = false;
        c.hideOversizedModels = !args.isSet("all");
        if (args.isSet("chips")) c.additionalModelPaths = {QString::fromStdString(external.string())};
    });
    // Any other name, a mistyped one included, opens the models screen.
    s.setSelectedNavigation(args.value("screen") == "browse"      ? NavigationItem::browse
                            : args.value("screen") == "downloads" ? NavigationItem::downloads
                                                                  : NavigationItem::models);
    auto factory = std::make_unique<PreviewServices>();
    factory->hubEndpoint = hub.url();
    // The catalogue entries of 17.2 G and 39.7 G are larger than this memory.
    factory->runtime->deviceMemory = 16 * G;
    factory->runtime->active = int64_t(2.1 * G);

    // The application takes the shell in its constructor, so the shell learns of the application
    // afterwards through setApp. In this order the application is also destroyed before the shell
    // it points to.
    DesktopShell shell;
    QuorlanApp quorlanApp(std::move(state), std::move(factory), &shell);
    shell.setApp(&quorlanApp);
    // this build's notes count as read, so the sheet does not cover the screens
    quorlanApp.userDefaults().setInteger(QStringLiteral("lastSeenBuild"), std::numeric_limits<int>::max());
    installScreens(shell);
    QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << "/usr/share/icons");
    if (!shell.show()) return 1;
    if (QQuickWindow* w = shell.mainWindow()) w->resize(1280, 800);

    // Lives outside the block below, as a timer destroyed at the end of that block would never
    // fire.
    QTimer downloads;
    if (!args.isSet("empty")) {
        // These two downloads exist only as entries in the state; nothing is fetched for them. The
        // first starts at 3.3 of 7.2 G, about 46%, with a start time 143 seconds in the past.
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
        s.modifyActiveDownloads([&](auto& all) {
            all.insert(a.id, a);
            all.insert(b.id, b);
        });
        // Progress is kept in a second map under the same ids, so both maps are filled with the
        // same values.
        s.modifyDownloadProgress([&](auto& all) {
            all.insert(a.id, a.progress);
            all.insert(b.id, b.progress);
        });
        QObject::connect(&downloads, &QTimer::timeout, [&s] {
            s.modifyActiveDownloads([](auto& all) {
                for (auto& d : all) {
                    // 12e6 bytes every 500 ms is 24e6 a second, close to the 24.6e6 shown for the
                    // first download. The cap keeps progress at 1 at most: the second one has
                    // 2158221066 bytes left and is full after 180 ticks, or 90 seconds.
                    d.bytesDownloaded = std::min(d.totalBytes, d.bytesDownloaded + int64_t(12e6));
                    d.progress = double(d.bytesDownloaded) / double(d.totalBytes);
                }
            });
        });
        downloads.start(500);
    }

    // Null when the application holds another implementation, hence the checks before each use.
    auto* engine = dynamic_cast<InferenceEngine*>(quorlanApp.engine());
    auto* manager = dynamic_cast<ModelManager*>(quorlanApp.modelManager());
    if (args.isSet("active") && engine && !s.installedModels().isEmpty()) {
        const LocalModel m = s.installedModels()[0];
        engine->loadModel(m.repoId, m.localPath, [](std::optional<QString>) {});
    }
    // Only the progress display is filled in; no file is moved. The name and the total are set
    // before isMoving, so they are in place when the move becomes visible.
    if (args.isSet("moving") && manager) {
        manager->moveProgress().setModelName("Qwen3-8B-4bit");
        manager->moveProgress().setBytesTotal(int64_t(4.6 * G));
        manager->moveProgressBridge().addBytes(int64_t(1.9 * G));
        manager->moveProgressBridge().setCurrentFile("model-00001-of-00002.safetensors");
        manager->moveProgress().setIsMoving(true);
    }
    const QString alert = args.value("alert");
    const QString get = args.value("get");
    // Delayed until the event loop has run for a while, since the view models can be found only
    // once the screens are built. Capturing by reference works because main's locals outlive
    // exec().
    QTimer::singleShot(600, [&] {
        if (alert == "memory") {
            // With the total lowered to 8 G, the model's 7.7 G of weights leave only 0.3 G. On a
            // screen without this view model the lookup gives null and nothing is started.
            s.setSystemMemoryTotal(8 * G);
            if (auto* vm = findViewModel<models::ModelListViewModel>(shell.mainWindow()))
                vm->startModel(QStringLiteral("mlx-community/Mistral-7B-Instruct-v0.3-8bit"));
        } else if (alert == "delete") {
            if (auto* vm = findViewModel<models::ModelListViewModel>(shell.mainWindow()))
                vm->requestDelete(QStringLiteral("mlx-community/Qwen3-8B-4bit"));
        }
        // Takes effect only while the Browse screen is shown, so --get goes together with --screen
        // browse.
        if (!get.isEmpty())
            if (auto* vm = findViewModel<models::BrowseModelsViewModel>(shell.mainWindow())) vm->startDownload(get);
    });
    // Fires 1.4 seconds after the actions above, which gives an alert or a started download time
    // to appear in the picture.
    if (args.isSet("shot"))
        QTimer::singleShot(2000, [&] {
            if (QQuickWindow* w = shell.mainWindow()) w->grabWindow().save(args.value("shot"));
            app.quit();
        });
    const int status = app.exec();
    // Runs after the event loop has ended but while the application, the state and the fake Hub
    // still exist.
    shell.shutdown();
    return status;
}
