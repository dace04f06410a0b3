// Every screen of the build loads offscreen, through the real shell and root view, without a
// QML warning: each sidebar section, the chat with a model and a reply holding code, the
// What's New sheet and the panel.
#include "app/core/QuorlanApp.h"
#include "app/shell/DesktopShell.h"
#include "app/tests/TestSupport.h"
#include "services/APIServer.h"
#include "services/InferenceEngine.h"
#include "services/ModelManager.h"
#include "services/testing/FakeRuntime.h"
#include "ui/InstallScreens.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMutex>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

using namespace quorlan;
using namespace quorlan::test;

namespace {

QMutex logMutex;
QStringList logged;

void collect(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    // the offscreen platform's own notices are not the screens' doing
    if (message.contains(QLatin1String("This plugin does not support")) || message.contains(QLatin1String("QSystemTrayIcon")))
        return;
    QMutexLocker lock(&logMutex);
    logged << message;
}

void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct FakeServices : ServiceFactory {
    std::shared_ptr<services::testing::FakeRuntime> runtime = std::make_shared<services::testing::FakeRuntime>();
    std::unique_ptr<InferenceEngineInterface> makeEngine(AppState& state) override {
        InferenceEngineOptions options;
        options.runtime = runtime;
        options.memoryPollInterval = std::chrono::milliseconds(50);
        return std::make_unique<InferenceEngine>(state, options);
    }
    std::unique_ptr<APIServerInterface> makeServer(AppState& state, InferenceEngineInterface& engine) override {
        return std::make_unique<APIServer>(state, static_cast<InferenceEngine&>(engine));
    }
    std::unique_ptr<ModelManagerInterface> makeModelManager(AppState& state, const QStringList& paths) override {
        return std::make_unique<ModelManager>(state, paths);
    }
};

class ScreensTest : public TempXdg {
protected:
    void SetUp() override {
        TempXdg::SetUp();
        qputenv("HF_HOME", QFile::encodeName(dir_.path() + "/hf"));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir_.path() + "/cache"));
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
        logged.clear();
        previous_ = qInstallMessageHandler(collect);
    }
    void TearDown() override {
        qInstallMessageHandler(previous_);
        TempXdg::TearDown();
    }

    // What was logged since the last call, one message a line.
    std::string takeLog() {
        QMutexLocker lock(&logMutex);
        const std::string out = logged.join("\n").toStdString();
        logged.clear();
        return out;
    }

    QtMessageHandler previous_ = nullptr;
};

// The visible items of that name under `root` (delegates have no QObject parent).
int countItems(QQuickItem* root, const QString& name) {
    int n = root->objectName() == name && root->isVisible() ? 1 : 0;
    for (QQuickItem* child : root->childItems()) n += countItems(child, name);
    return n;
}

// With QUORLAN_UI_SHOTS set to a folder, each step leaves a picture of the window there.
void shot(QQuickWindow* window, const char* name) {
    const QString folder = qEnvironmentVariable("QUORLAN_UI_SHOTS");
    if (folder.isEmpty()) return;
    pump(150);
    window->grabWindow().save(folder + "/" + name + ".png");
}

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

QQuickItem* shownScreen(QQuickWindow* window) {
    auto* detail = window->findChild<QQuickItem*>(QStringLiteral("detail"));
    return detail ? qobject_cast<QQuickItem*>(detail->property("current").value<QObject*>()) : nullptr;
}

}  // namespace

TEST_F(ScreensTest, EveryScreenLoadsWithoutQmlWarnings) {
    auto factory = std::make_unique<FakeServices>();
    std::shared_ptr<services::testing::FakeRuntime> runtime = factory->runtime;
    DesktopShell shell;
    QuorlanApp app(std::make_unique<AppState>(AppStateOptions{{}, std::make_shared<MemorySecretStore>()}),
                   std::move(factory), &shell);
    shell.setApp(&app);
    installScreens(shell);
    ASSERT_TRUE(shell.show()) << takeLog();
    AppState& state = app.appState();
    QQuickWindow* window = shell.mainWindow();
    ASSERT_NE(window, nullptr);
    pump(100);
    EXPECT_EQ(window->minimumSize(), QSize(860, 540));

    // the first showing raises the notes of a new build; Continue records it
    if (state.showWhatsNew()) {
        auto* continueButton = window->findChild<QObject*>(QStringLiteral("continueButton"));
        if (continueButton) QMetaObject::invokeMethod(continueButton, "clicked");
        pump(50);
    }
    state.setShowWhatsNew(true);
    pump(50);
    shot(window, "whatsnew");
    state.setShowWhatsNew(false);
    pump(50);
    EXPECT_EQ(takeLog(), "") << "start-up and the What's New sheet";

    const std::pair<std::optional<NavigationItem>, const char*> sections[] = {
        {NavigationItem::models, "ModelListView"}, {NavigationItem::chat, "ChatView"},
        {NavigationItem::browse, "BrowseModelsView"}, {NavigationItem::downloads, "DownloadsView"},
        {NavigationItem::settings, "SettingsView"}, {std::nullopt, "WelcomeView"}};
    for (const auto& [section, type] : sections) {
        state.setSelectedNavigation(section);
        pump(80);
        QQuickItem* screen = shownScreen(window);
        ASSERT_NE(screen, nullptr) << type;
        EXPECT_EQ(takeLog(), "") << type;
        if (std::string(type) == "ChatView") {
            EXPECT_EQ(screen->objectName(), "chatView");
        }
    }

    // a loaded model, a conversation with prose, code and statistics, and a streamed reply
    auto container = std::make_shared<services::testing::FakeContainer>(
        services::testing::FakeReply::pieces({"<think>hm</think>", "Hello", " there"}));
    runtime->setContainer(container);
    bool loaded = false;
    app.engine()->loadModel("mlx-community/Tiny-4bit", std::nullopt, [&](std::optional<QString> e) { loaded = !e; });
    pump(200);
    ASSERT_TRUE(loaded);
    state.setSelectedNavigation(NavigationItem::chat);
    pump(80);
    shot(window, "greeting");
    ChatMessage user("user", "Show me *some* code");
    ChatMessage reply("assistant",
                      "Here is a **small** program with *one* function and a ~~long~~ short `main`:\n"
                      "```cpp\nint main() {\n    return 0;  // nothing to do\n}\n```\n"
                      "# Notes\n- it compiles as is\n- see [the reference](https://en.cppreference.com)\n\nDone.");
    reply.tokenCount = 12;
    reply.tokensPerSecond = 30.5;
    reply.promptTokenCount = 7;
    reply.timeToFirstToken = 0.25;
    state.setActiveMessages({user, reply});
    pump(120);
    state.setServerStatus(ServerStatus::running(8080));
    state.modifyActiveDownloads([](QMap<QString, ActiveDownload>& d) {
        d.insert("org/a", ActiveDownload::starting("org/a"));
        d.insert("org/b", ActiveDownload::starting("org/b"));
    });
    shot(window, "chat");
    EXPECT_EQ(countItems(window->contentItem(), "codeBlock"), 1);
    EXPECT_EQ(countItems(window->contentItem(), "proseBlock"), 2);
    EXPECT_EQ(countItems(window->contentItem(), "statsLine"), 1);
    EXPECT_EQ(countItems(window->contentItem(), "userBubble"), 1);

    QTest::mouseMove(window, QPoint(520, 200));  // over the reply: its copy button shows
    shot(window, "hover");
    if (auto* menu = window->findChild<QObject*>(QStringLiteral("conversationsMenu"))) {
        QMetaObject::invokeMethod(menu, "open");
        shot(window, "menu");
        QMetaObject::invokeMethod(menu, "close");
    }

    // a reply that waits before its first piece shows the typing indicator, then streams
    services::testing::FakeReply streamed =
        services::testing::FakeReply::pieces({"<think>hm</think>", "Hello", " there"});
    streamed.hold = std::make_shared<services::testing::Gate>();
    container->setReply(streamed);
    QObject* chat = shownScreen(window)->property("controller").value<QObject*>();
    ASSERT_NE(chat, nullptr);
    chat->setProperty("inputText", "Hi");
    QMetaObject::invokeMethod(chat, "sendMessage");
    pump(100);
    EXPECT_TRUE(state.isGenerating());
    shot(window, "typing");
    streamed.hold->open();
    EXPECT_TRUE(processEventsUntil([&] { return !state.isGenerating(); }));
    pump(80);
    EXPECT_EQ(state.activeMessages().back().content.toStdString(), "Hello there");
    EXPECT_EQ(takeLog(), "") << "chat with a model";

    // typing into the field and Return send; export through the save dialog
    container->setReply(services::testing::FakeReply::pieces({"Typed reply"}));
    QQuickItem* input = findItem(window->contentItem(), "messageInput");
    ASSERT_NE(input, nullptr);
    window->requestActivate();
    input->forceActiveFocus();
    pump(20);
    for (char c : std::string("Typed")) QTest::keyClick(window, c);
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(processEventsUntil([&] { return state.activeMessages().size() == 6 && !state.isGenerating(); }));
    ASSERT_EQ(state.activeMessages().size(), 6);
    EXPECT_EQ(state.activeMessages()[4].content.toStdString(), "Typed");
    EXPECT_EQ(chat->property("inputText").toString().toStdString(), "");
    QMetaObject::invokeMethod(chat, "showExportDialog", Q_ARG(bool, false));
    QFileDialog* dialog = nullptr;
    processEventsUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
        return dialog != nullptr;
    });
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    const QString target = dir_.path() + "/exported.md";
    dialog->selectFile(target);
    QMetaObject::invokeMethod(dialog, "accept");
    pump(50);
    EXPECT_TRUE(read(target).startsWith("# Show me *some* code\n\n### User\n")) << read(target).toStdString();
    EXPECT_TRUE(read(target).contains("Typed reply"));
    EXPECT_EQ(takeLog(), "") << "typing and export";

    // a fast stream reaches the message at most about once a frame, every piece in order
    {
        std::vector<std::string> words;
        std::string want;
        for (int i = 0; i < 200; ++i) {
            words.push_back((i ? " w" : "w") + std::to_string(i));
            want += words.back();
        }
        services::testing::FakeReply fast = services::testing::FakeReply::pieces(words);
        fast.passTime = std::chrono::microseconds(2000);
        container->setReply(fast);
        int updates = 0;
        auto counter = QObject::connect(&state, &AppState::conversationsChanged, [&] { ++updates; });
        chat->setProperty("inputText", "Go");
        QMetaObject::invokeMethod(chat, "sendMessage");
        EXPECT_TRUE(processEventsUntil([&] { return !state.isGenerating(); }));
        QObject::disconnect(counter);
        EXPECT_EQ(state.activeMessages().back().content.toStdString(), want);
        EXPECT_LT(updates, 60) << "updates for 200 pieces";
        EXPECT_EQ(takeLog(), "") << "fast stream";
    }

    // leaving and coming back, and the panel
    state.setSelectedNavigation(NavigationItem::models);
    pump(50);
    state.setSelectedNavigation(NavigationItem::chat);
    pump(50);
    shell.showPanel();
    pump(80);
    shell.hidePanel();
    EXPECT_EQ(takeLog(), "") << "coming back and the panel";
    shell.shutdown();
}
