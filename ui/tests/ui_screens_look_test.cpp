// Every screen, offscreen through the real shell, in a light and a dark desktop palette (and,
// registered a second time, at twice the scale): no text or icon is drawn in (or near) the
// colour of what is behind it, every icon takes the theme's colour and none is larger than
// its row. With QUORLAN_UI_SHOTS set to a folder, each step leaves a picture there.
#include "ui/tests/LookCheck.h"
#include "ui/tests/ScreensTestSupport.h"

#include "ui/InstallScreens.h"
#include "ui/models/DownloadFailures.h"

#include <fake_hub.h>

#include <QApplication>
#include <QPalette>
#include <QQuickStyle>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quorlan;
using namespace quorlan::test;

namespace {

namespace fs = std::filesystem;

// A desktop palette: the active colour of each role and, where it differs, the disabled one.
QPalette makePalette(bool dark) {
    // One row per palette role. A null disabled colour means that the role keeps its ordinary
    // colour when disabled, as Window does in both palettes.
    struct Role {
        QPalette::ColorRole role;
        const char *light, *lightDisabled, *dark, *darkDisabled;
    };
    static const Role roles[] = {
        {QPalette::Window, "#f6f5f4", nullptr, "#353535", nullptr},
        {QPalette::WindowText, "#2e3436", "#8b8e8f", "#eeeeec", "#7f8081"},
        {QPalette::Base, "#ffffff", "#f6f5f4", "#2d2d2d", "#353535"},
        {QPalette::AlternateBase, "#f0f0f0", nullptr, "#3a3a3a", nullptr},
        {QPalette::Text, "#2e3436", "#8b8e8f", "#eeeeec", "#7f8081"},
        {QPalette::Button, "#ededed", "#f6f5f4", "#3d3d3d", "#353535"},
        {QPalette::ButtonText, "#2e3436", "#8b8e8f", "#eeeeec", "#7f8081"},
        {QPalette::Highlight, "#3584e4", "#d0d0d0", "#3584e4", "#505050"},
        {QPalette::HighlightedText, "#ffffff", "#8b8e8f", "#ffffff", "#aaaaaa"},
        {QPalette::PlaceholderText, "#7f8c8d", nullptr, "#8b8e8f", nullptr},
        {QPalette::Light, "#ffffff", nullptr, "#505050", nullptr},
        {QPalette::Midlight, "#f0f0f0", nullptr, "#454545", nullptr},
        {QPalette::Mid, "#c0bfbc", nullptr, "#2a2a2a", nullptr},
        {QPalette::Dark, "#9a9996", nullptr, "#1e1e1e", nullptr},
        {QPalette::Shadow, "#000000", nullptr, "#000000", nullptr},
        {QPalette::ToolTipBase, "#ffffff", nullptr, "#2d2d2d", nullptr},
        {QPalette::ToolTipText, "#2e3436", nullptr, "#eeeeec", nullptr},
        {QPalette::Link, "#1b6acb", nullptr, "#62a0ea", nullptr},
        {QPalette::BrightText, "#ffffff", nullptr, "#ffffff", nullptr},
    };
    // The order inside the loop matters: the first call sets all three colour groups, Disabled
    // included, and the second then overrides Disabled alone. In the dark palette WindowText
    // becomes #eeeeec everywhere and then #7f8081 when disabled. The other way round, the general
    // colour would wipe out the disabled one.
    QPalette p;
    for (const Role& r : roles) {
        p.setColor(QPalette::All, r.role, QColor(dark ? r.dark : r.light));
        if (const char* disabled = dark ? r.darkDisabled : r.lightDisabled)
            p.setColor(QPalette::Disabled, r.role, QColor(disabled));
    }
    return p;
}

// Creates the parent folders first, since a stream cannot. The stream is a temporary, so the file
// is flushed and closed by the end of the statement.
void writeFile(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// One Hugging Face cache for the process (the model manager computes its roots once) with two
// models in it.
const fs::path& processHfHome() {
    // The lambda runs on the first call only. Both palettes run in one process and so share this
    // folder and the models in it.
    static const fs::path home = [] {
        // mkdtemp writes the chosen name over the X's, so it needs a buffer of its own that it may
        // change, not a literal.
        std::string tmpl = (fs::temp_directory_path() / "ui-look-hf-XXXXXX").string();
        fs::path p = mkdtemp(tmpl.data());
        for (const char* id : {"mlx-community--Tiny-4bit", "mlx-community--Qwen2.5-0.5B-Instruct-4bit"}) {
            // Follows the layout of the Hugging Face cache, where the slash of a model id becomes
            // two dashes: mlx-community/Tiny-4bit, which the test loads later, is found under
            // hub/models--mlx-community--Tiny-4bit/snapshots. A snapshot folder is named by a
            // 40-digit hex commit hash, a shape that forty a's have too.
            const fs::path snap = p / "hub" / (std::string("models--") + id) / "snapshots" / std::string(40, 'a');
            writeFile(snap / "config.json", R"({"model_type":"llama"})");
            writeFile(snap / "model.safetensors", std::string(2000, 'w'));
        }
        // A cache variable set on the developer's machine would take precedence over HF_HOME and
        // lead to real models, so those are cleared, and the token with them.
        qputenv("HF_HOME", QFile::encodeName(QString::fromStdString(p.string())));
        qunsetenv("HF_HUB_CACHE");
        qunsetenv("HUGGINGFACE_HUB_CACHE");
        qunsetenv("HF_TOKEN");
        return p;
    }();
    return home;
}

// The parameter picks the palette: false is light, true is dark. Each run gets its own fake hub,
// while the cache folder and the control style are shared by the process.
class LookTest : public TempXdg, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        TempXdg::SetUp();
        // Has to come before an app is built, because the model roots are computed once and would
        // otherwise keep whatever HF_HOME said at that time.
        processHfHome();
        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir_.path() + "/cache"));
        qputenv("HF_ENDPOINT", QByteArray::fromStdString(hub_.url()));
        for (const char* name : {"mlx-community/Llama-3.2-1B-Instruct-4bit", "mlx-community/Qwen2.5-7B-Instruct-4bit",
                                 "mlx-community/gemma-2-2b-it-4bit"}) {
            // The catalogue step waits for three names, one for each repository added here, so the
            // two have to change together.
            hub::testing::FakeRepo r;
            r.id = name;
            r.author = "mlx-community";
            r.downloads = 120000;
            r.likes = 340;
            r.tags = {"mlx"};
            r.usedStorage = int64_t(900) << 20;
            r.usedStorageInIndex = true;
            r.files = {{"config.json", R"({"model_type":"llama"})", false}};
            hub_.addRepo(r);
        }
        // A control style has to be chosen before Qt Quick Controls are first loaded and cannot
        // change afterwards. The static makes the second palette's run skip the call.
        static const bool styled = (QQuickStyle::setStyle(QStringLiteral("Fusion")), true);
        (void)styled;
        previousPalette_ = QGuiApplication::palette();
        QGuiApplication::setPalette(makePalette(GetParam()));
        // Drops what was logged earlier, so that the first check sees this test's messages alone.
        takeLog();
        previous_ = qInstallMessageHandler(collectLog);
    }
    void TearDown() override {
        // Undoes SetUp for what outlives the fixture: the message handler, palette and endpoint
        // belong to the whole process and would carry over into the next test. The app is local to
        // the test body, so it is already gone by now.
        qInstallMessageHandler(previous_);
        QGuiApplication::setPalette(previousPalette_);
        qunsetenv("HF_ENDPOINT");
        TempXdg::TearDown();
    }

    // Pictures the window and checks what `root` (the whole window when null) shows.
    void look(QQuickWindow* window, const char* step, QQuickItem* root = nullptr) {
        // Bindings and layout have to come to rest first, because the picture and the item
        // positions checked against it must belong to the same moment.
        settle();
        const QImage image = window->grabWindow();
        const QString scale = QString::number(window->devicePixelRatio());
        // Gives names such as dark-2x-chat. The scale keeps the second registration from
        // overwriting the pictures of the first.
        savePicture(image, QStringLiteral("%1-%2x-%3").arg(GetParam() ? "dark" : "light", scale, step));
        LookCheck check(window, image);
        const QStringList problems = check.problems(root);
        // These are EXPECTs so that one bad screen does not keep the later ones from being looked
        // at.
        EXPECT_TRUE(problems.isEmpty()) << step << ":\n" << problems.join("\n").toStdString();
        // A screen that came up blank would have no problems to report, so at least one item must
        // have been checked.
        EXPECT_GT(check.checked(), 0) << step;
        EXPECT_EQ(takeLog(), "") << step;
    }

    hub::testing::FakeHub hub_;
    QPalette previousPalette_;
    QtMessageHandler previous_ = nullptr;
};

// The popup item a control inside an open popup sits in.
QQuickItem* popupOf(QQuickItem* inside) {
    // Climbs until the parent is the overlay that Qt Quick Controls puts popups in, which leaves
    // the popup's outermost item. Null gives null, which look() takes as the whole window; an item
    // outside any overlay gives the topmost item above it.
    QQuickItem* item = inside;
    while (item && item->parentItem() && !item->parentItem()->inherits("QQuickOverlay")) item = item->parentItem();
    return item;
}

void click(QQuickWindow* window, QQuickItem* item) {
    // A failed ASSERT leaves this function but not the test that called it; the caller's next wait
    // then fails, as what the click should open never shows.
    ASSERT_NE(item, nullptr);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

}  // namespace

// One app goes through all the steps and its state carries over, so their order counts: the chat
// is seen without a model before one is loaded, and the empty downloads before any are added.
// After a change the test mostly waits for a named item to show or go, as the screens follow the
// state with a delay.
TEST_P(LookTest, EveryScreenStandsOutFromItsBackground) {
    auto factory = std::make_unique<FakeServices>();
    factory->hubEndpoint = hub_.url();
    auto store = std::make_unique<AppState>(AppStateOptions{{}, std::make_shared<MemorySecretStore>()});
    // a second place to keep models, so the cards offer a move
    const QString extra = dir_.path() + "/extra-models";
    // The folder and the setting are in place before the app is built, so it starts out knowing
    // both.
    QDir().mkpath(extra);
    store->modifyServerConfig([&](ServerConfig& c) { c.additionalModelPaths = {extra}; });
    Running run(std::move(factory), std::move(store));
    std::shared_ptr<services::testing::FakeRuntime> runtime = run.runtime;
    DesktopShell& shell = run.shell;
    QuorlanApp& app = run.app;
    ASSERT_TRUE(shell.show()) << takeLog();
    AppState& state = app.appState();
    QQuickWindow* window = shell.mainWindow();
    ASSERT_NE(window, nullptr);
    window->resize(1100, 720);
    // Messages from start-up and the resize are dropped, so that the first look reports on its own
    // step.
    takeLog();

    state.setShowWhatsNew(true);
    QQuickItem* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = findShown(window->contentItem(), "whatsNewVersion")) != nullptr; }));
    // Just the popup is checked here, not the window behind it.
    look(window, "whatsnew", popupOf(sheet));
    state.setShowWhatsNew(false);
    ASSERT_TRUE(waitFor([&] { return findShown(window->contentItem(), "whatsNewVersion") == nullptr; }));

    state.setSelectedNavigation(std::nullopt);
    look(window, "welcome");

    // the installed models, and a card's menu
    state.setSelectedNavigation(NavigationItem::models);
    // Two is the number of models that processHfHome() put in the cache.
    ASSERT_TRUE(waitFor([&] { return countItems(window->contentItem(), "modelName") >= 2; }));
    look(window, "models");
    click(window, findShown(window->contentItem(), "menuButton"));
    ASSERT_TRUE(waitFor([&] { return findShown(window->contentItem(), "moveMenuItem") != nullptr; }));
    look(window, "models-menu");
    // The menu must be gone before the next step, or it would lie over the chat.
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return findShown(window->contentItem(), "moveMenuItem") == nullptr; }));

    // the chat without a model, then with one and a conversation
    state.setSelectedNavigation(NavigationItem::chat);
    ASSERT_TRUE(waitFor([&] { return findShown(window->contentItem(), "noModelView") != nullptr; }));
    look(window, "chat-no-model");
    auto container = std::make_shared<services::testing::FakeContainer>(
        services::testing::FakeReply::pieces({"Hello", " there"}));
    runtime->setContainer(container);
    bool loaded = false;
    // The callback gets no value on success and a message on failure. A failed load leaves the
    // flag false, so the wait below fails.
    app.engine()->loadModel("mlx-community/Tiny-4bit", std::nullopt, [&](std::optional<QString> e) { loaded = !e; });
    ASSERT_TRUE(waitFor([&] { return loaded; }));
    ASSERT_TRUE(waitFor([&] { return findShown(window->contentItem(), "greeting") != nullptr; }));
    look(window, "chat-greeting");
    state.setActiveMessages(codeConversation());
    ASSERT_TRUE(waitFor([&] { return countItems(window->contentItem(), "codeBlock") == 1; }));
    QTest::mouseMove(window, QPoint(640, 200));
    look(window, "chat");
    auto* conversations = window->findChild<QObject*>(QStringLiteral("conversationsMenu"));
    ASSERT_NE(conversations, nullptr);
    QMetaObject::invokeMethod(conversations, "open");
    look(window, "chat-conversations");
    QMetaObject::invokeMethod(conversations, "close");

    // a conversation that cannot be written out says so
    QObject* chat = shownScreen(window)->property("controller").value<QObject*>();
    ASSERT_NE(chat, nullptr);
    // The parent folders do not exist, so the file cannot be opened for writing and the alert
    // comes up.
    QMetaObject::invokeMethod(chat, "saveExport", Q_ARG(QString, dir_.path() + "/missing/folder/out.md"),
                              Q_ARG(QString, "text"));
    QQuickItem* exportAlert = nullptr;
    ASSERT_TRUE(waitFor([&] { return (exportAlert = findShown(window->contentItem(), "alertMessage")) != nullptr; }));
    look(window, "chat-export-failed", popupOf(exportAlert));
    QMetaObject::invokeMethod(chat, "dismissExportError");
    ASSERT_TRUE(waitFor([&] { return findShown(window->contentItem(), "alertMessage") == nullptr; }));

    // the catalogue: its failure, the list and a failed download
    hub_.setForcedStatus(500);
    state.setSelectedNavigation(NavigationItem::browse);
    ASSERT_TRUE(waitFor([&] { return findShown(window->contentItem(), "errorView") != nullptr; }));
    look(window, "browse-error");
    hub_.setForcedStatus(0);
    QObject* browse = shownScreen(window)->property("viewModel").value<QObject*>();
    ASSERT_NE(browse, nullptr);
    QMetaObject::invokeMethod(browse, "retry");
    ASSERT_TRUE(waitFor([&] { return countItems(window->contentItem(), "catalogName") >= 3; }));
    look(window, "browse");
    models::DownloadFailureList::of(state).add("mlx-community/private-model",
                                               "Access denied: the repository is private or gated (401)");
    QQuickItem* downloadAlert = nullptr;
    ASSERT_TRUE(waitFor([&] { return (downloadAlert = findShown(window->contentItem(), "alertMessage")) != nullptr; }));
    look(window, "browse-download-failed", popupOf(downloadAlert));
    // One failure was added, so dismissing the first empties the list and closes the alert.
    models::DownloadFailureList::of(state).dismissFirst();
    ASSERT_TRUE(waitFor([&] { return findShown(window->contentItem(), "alertMessage") == nullptr; }));

    // downloads: none, then two under way
    state.setSelectedNavigation(NavigationItem::downloads);
    ASSERT_TRUE(waitFor([&] { return findShown(window->contentItem(), "downloadsEmptyState") != nullptr; }));
    look(window, "downloads-empty");
    state.modifyActiveDownloads([](QMap<QString, ActiveDownload>& d) {
        ActiveDownload a = ActiveDownload::starting("mlx-community/Llama-3.2-1B-Instruct-4bit");
        // The three figures agree: 400 of 1000 MiB is 0.4. The second download has just started,
        // so both stages are in the picture.
        a.progress = 0.4;
        a.bytesDownloaded = 400 << 20;
        a.totalBytes = 1000 << 20;
        d.insert(a.id, a);
        d.insert("mlx-community/gemma-2-2b-it-4bit", ActiveDownload::starting("mlx-community/gemma-2-2b-it-4bit"));
    });
    ASSERT_TRUE(waitFor([&] { return findShown(window->contentItem(), "downloadList") != nullptr; }));
    look(window, "downloads");

    // the settings, every part of them, and the sidebar's server error
    state.setSelectedNavigation(NavigationItem::settings);
    QQuickItem* scroll = nullptr;
    ASSERT_TRUE(waitFor([&] { return (scroll = findShown(window->contentItem(), "settingsScroll")) != nullptr; }));
    auto* flick = scroll->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(flick, nullptr);
    // Each step scrolls by four fifths of the visible height, so neighbouring pictures overlap and
    // nothing falls between them. With content 2000 high in a view of 700, the furthest offset is
    // 1300 and the stops are 0, 560, 1120 and 1300. Content that fits gives one picture. The cap
    // on pages ends the loop if the offset never gets there.
    for (int page = 0;; ++page) {
        look(window, qPrintable(QStringLiteral("settings-%1").arg(page)));
        const double y = flick->property("contentY").toDouble();
        const double most = flick->property("contentHeight").toDouble() - flick->height();
        if (y >= most - 1 || page > 20) break;
        flick->setProperty("contentY", std::min(most, y + flick->height() * 0.8));
    }
    // This error stays set until the panel has been looked at, since the panel's first picture
    // shows it too.
    state.setServerStatus(ServerStatus::error("Address already in use (port 8080)"));
    ASSERT_TRUE(waitFor([&] { return findShown(window->contentItem(), "serverErrorLine") != nullptr; }));
    look(window, "sidebar-server-error", findShown(window->contentItem(), "sidebar"));

    // the panel: its error, then a running server with downloads
    shell.showPanel();
    // The panel is a window of its own, so it is searched and pictured through its own content
    // item.
    QQuickWindow* panel = shell.panelWindow();
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(waitFor([&] { return findShown(panel->contentItem(), "serverErrorText") != nullptr; }));
    look(panel, "panel-server-error");
    state.setServerStatus(ServerStatus::running(8080));
    ASSERT_TRUE(waitFor([&] { return findShown(panel->contentItem(), "serverErrorText") == nullptr; }));
    look(panel, "panel");
    state.setDownloadProgress({{"mlx-community/gemma-2-2b-it-4bit", 0.42}});
    // The server stays running while the model goes, so this picture has a running server, a
    // download at 42% and no model.
    static_cast<InferenceEngine*>(app.engine())->unloadModel();
    ASSERT_TRUE(waitFor([&] { return findShown(panel->contentItem(), "noModelRow") != nullptr; }));
    look(panel, "panel-no-model");
    shell.hidePanel();
}

// The names end in Light and Dark instead of 0 and 1, so a failure tells which palette it came
// from.
INSTANTIATE_TEST_SUITE_P(Palettes, LookTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Dark" : "Light"; });
