// Every screen of the build loads offscreen, through the real shell and root view, without a
// QML warning: each sidebar section, the chat with a model and a reply holding code, the
// What's New sheet and the panel.
#include "ui/tests/ScreensTestSupport.h"

#include "ui/InstallScreens.h"

#include <QApplication>
#include <QFileDialog>
#include <QQuickStyle>
#include <QTest>

#include <gtest/gtest.h>

using namespace quorlan;
using namespace quorlan::test;

namespace {

class ScreensTest : public TempXdg {
protected:
    void SetUp() override {
        TempXdg::SetUp();
        qputenv("HF_HOME", QFile::encodeName(dir_.path() + "/hf"));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir_.path() + "/cache"));
        static const bool styled = (QQuickStyle::setStyle(QStringLiteral("Fusion")), true);
        (void)styled;
        takeLog();
        previous_ = qInstallMessageHandler(collectLog);
    }
    void TearDown() override {
        qInstallMessageHandler(previous_);
        TempXdg::TearDown();
    }

    QtMessageHandler previous_ = nullptr;
};

// With QUORLAN_UI_SHOTS set to a folder, each step leaves a picture of the window there.
void shot(QQuickWindow* window, const char* name) {
    if (qEnvironmentVariableIsEmpty("QUORLAN_UI_SHOTS")) return;
    settle();
    savePicture(window->grabWindow(), QString::fromLatin1(name));
}

}  // namespace

TEST_F(ScreensTest, EveryScreenLoadsWithoutQmlWarnings) {
    Running run;
    std::shared_ptr<services::testing::FakeRuntime> runtime = run.runtime;
    DesktopShell& shell = run.shell;
    QuorlanApp& app = run.app;
    ASSERT_TRUE(shell.show()) << takeLog();
    AppState& state = app.appState();
    QQuickWindow* window = shell.mainWindow();
    ASSERT_NE(window, nullptr);
    settle();
    EXPECT_EQ(window->minimumSize(), QSize(860, 540));

    // the first showing raises the notes of a new build; Continue records it
    if (state.showWhatsNew()) {
        auto* continueButton = window->findChild<QObject*>(QStringLiteral("continueButton"));
        if (continueButton) QMetaObject::invokeMethod(continueButton, "clicked");
        settle();
    }
    state.setShowWhatsNew(true);
    settle();
    shot(window, "whatsnew");
    state.setShowWhatsNew(false);
    settle();
    EXPECT_EQ(takeLog(), "") << "start-up and the What's New sheet";

    const std::pair<std::optional<NavigationItem>, const char*> sections[] = {
        {NavigationItem::models, "ModelListView"}, {NavigationItem::chat, "ChatView"},
        {NavigationItem::browse, "BrowseModelsView"}, {NavigationItem::downloads, "DownloadsView"},
        {NavigationItem::settings, "SettingsView"}, {std::nullopt, "WelcomeView"}};
    for (const auto& [section, type] : sections) {
        state.setSelectedNavigation(section);
        settle();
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
    ASSERT_TRUE(waitFor([&] { return loaded; }));
    state.setSelectedNavigation(NavigationItem::chat);
    ASSERT_TRUE(waitFor([&] { return findShown(window->contentItem(), "greeting") != nullptr; }));
    shot(window, "greeting");
    state.setActiveMessages(codeConversation());
    ASSERT_TRUE(waitFor([&] { return countItems(window->contentItem(), "codeBlock") == 1; }));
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
    // the Conversations button's tooltip shows on hover and goes when its menu opens
    {
        QQuickItem* button = findShown(window->contentItem(), "conversationsButton");
        ASSERT_NE(button, nullptr);
        QObject* tip = nullptr;
        for (QObject* child : button->children())
            if (child->inherits("QQuickToolTip")) tip = child;
        ASSERT_NE(tip, nullptr);
        const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
        QTest::mouseMove(window, centre - QPoint(1, 0));
        QTest::mouseMove(window, centre);
        ASSERT_TRUE(waitFor([&] { return tip->property("visible").toBool(); })) << "the tooltip shows on hover";
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
        QObject* menu = window->findChild<QObject*>(QStringLiteral("conversationsMenu"));
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
        EXPECT_FALSE(tip->property("visible").toBool()) << "the tooltip would cover the menu";
        shot(window, "menu");
        QMetaObject::invokeMethod(menu, "close");
        ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
        QTest::mouseMove(window, QPoint(520, 200));
        settle();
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
    EXPECT_TRUE(state.isGenerating());
    EXPECT_TRUE(waitFor([&] { return countItems(window->contentItem(), "replyTyping") == 1; }));
    shot(window, "typing");
    streamed.hold->open();
    EXPECT_TRUE(waitFor([&] { return !state.isGenerating(); }));
    settle();
    EXPECT_EQ(state.activeMessages().back().content.toStdString(), "Hello there");
    EXPECT_EQ(countItems(window->contentItem(), "replyTyping"), 0);

    // a reply that ends without a word ends its typing indicator too
    container->setReply(services::testing::FakeReply::pieces({}));
    chat->setProperty("inputText", "Anything?");
    QMetaObject::invokeMethod(chat, "sendMessage");
    EXPECT_TRUE(waitFor([&] { return !state.isGenerating(); }));
    settle();
    EXPECT_EQ(countItems(window->contentItem(), "replyTyping"), 0) << "typing after an empty reply";
    const int before = int(state.activeMessages().size());
    EXPECT_EQ(takeLog(), "") << "chat with a model";

    // typing into the field and Return send; export through the save dialog
    container->setReply(services::testing::FakeReply::pieces({"Typed reply"}));
    QQuickItem* input = findItem(window->contentItem(), "messageInput");
    ASSERT_NE(input, nullptr);
    window->requestActivate();
    input->forceActiveFocus();
    settle();
    for (char c : std::string("Typed")) QTest::keyClick(window, c);
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return int(state.activeMessages().size()) == before + 2 && !state.isGenerating(); }));
    ASSERT_EQ(int(state.activeMessages().size()), before + 2);
    EXPECT_EQ(state.activeMessages()[before].content.toStdString(), "Typed");
    EXPECT_EQ(chat->property("inputText").toString().toStdString(), "");
    QMetaObject::invokeMethod(chat, "showExportDialog", Q_ARG(bool, false));
    QFileDialog* dialog = nullptr;
    waitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
        return dialog != nullptr;
    });
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    const QString target = dir_.path() + "/exported.md";
    dialog->selectFile(target);
    QMetaObject::invokeMethod(dialog, "accept");
    EXPECT_TRUE(waitFor([&] { return QFile::exists(target); }));
    EXPECT_TRUE(read(target).startsWith("# Show me *some* code\n\n### User\n")) << read(target).toStdString();
    EXPECT_TRUE(read(target).contains("Typed reply"));
    EXPECT_EQ(takeLog(), "") << "typing and export";

    // pieces that arrive faster than frames reach the message together, every piece in
    // order: the stream is held until every piece is waiting, then let through at once
    {
        std::vector<std::string> words;
        std::string want;
        for (int i = 0; i < 200; ++i) {
            words.push_back((i ? " w" : "w") + std::to_string(i));
            want += words.back();
        }
        services::testing::FakeReply fast = services::testing::FakeReply::pieces(words);
        fast.hold = std::make_shared<services::testing::Gate>();
        container->setReply(fast);
        const int started = container->started;
        const int completed = container->completed;
        chat->setProperty("inputText", "Go");
        QMetaObject::invokeMethod(chat, "sendMessage");
        ASSERT_TRUE(waitFor([&] { return container->started > started; }));
        settle();
        int updates = 0;
        auto counter = QObject::connect(&state, &AppState::conversationsChanged, [&] { ++updates; });
        // the generation runs on its own thread; this one takes no event until it is done
        fast.hold->open();
        QElapsedTimer limit;
        limit.start();
        while (container->completed == completed && limit.elapsed() < 120000) QThread::msleep(2);
        ASSERT_GT(container->completed, completed);
        EXPECT_TRUE(waitFor([&] { return !state.isGenerating(); }));
        QObject::disconnect(counter);
        EXPECT_EQ(state.activeMessages().back().content.toStdString(), want);
        EXPECT_LE(updates, 6) << "updates for 200 pieces that were all waiting";
        EXPECT_EQ(takeLog(), "") << "fast stream";
    }

    // leaving and coming back, and the panel
    state.setSelectedNavigation(NavigationItem::models);
    settle();
    state.setSelectedNavigation(NavigationItem::chat);
    settle();
    shell.showPanel();
    settle();
    shell.hidePanel();
    EXPECT_EQ(takeLog(), "") << "coming back and the panel";
}

namespace {

// The real shell and app, shown.

QPoint centreOf(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

void drag(QQuickWindow* window, QPoint from, QPoint to) {
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, from);
    const int steps = 10;
    for (int i = 1; i <= steps; ++i) {
        const QPoint at = from + (to - from) * i / steps;
        QMouseEvent move(QEvent::MouseMove, at, window->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &move);
    }
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, to);
    settle();
}

}  // namespace

// The line between the sidebar and the screen can be dragged, from a few points either side
// of it: the sidebar widens without a limit and narrows down to its minimum.
TEST_F(ScreensTest, SidebarDividerResizesTheSidebar) {
    Running run;
    QQuickWindow* window = run.show();
    ASSERT_NE(window, nullptr) << takeLog();
    window->resize(1200, 700);
    settle();
    QQuickItem* sidebar = findItem(window->contentItem(), "sidebar");
    QQuickItem* divider = findItem(window->contentItem(), "sidebarDivider");
    ASSERT_NE(sidebar, nullptr);
    ASSERT_NE(divider, nullptr);
    const double start = sidebar->width();

    // grabbed three points right of the line
    const QPoint grab = centreOf(divider) + QPoint(3, 0);
    drag(window, grab, grab + QPoint(260, 0));
    EXPECT_NEAR(sidebar->width(), start + 260, 2);
    drag(window, centreOf(divider) - QPoint(3, 0), centreOf(divider) - QPoint(600, 0));
    EXPECT_NEAR(sidebar->width(), 200, 1) << "the sidebar's minimum";
    EXPECT_EQ(takeLog(), "");
}

// The window's title names the section shown.
TEST_F(ScreensTest, WindowTitleNamesTheSection) {
    Running run;
    QQuickWindow* window = run.show();
    ASSERT_NE(window, nullptr) << takeLog();
    const std::pair<std::optional<NavigationItem>, const char*> sections[] = {
        {NavigationItem::models, "Models"},       {NavigationItem::chat, "Chat"},
        {NavigationItem::browse, "Browse"},       {NavigationItem::downloads, "Downloads"},
        {NavigationItem::settings, "Settings"},   {std::nullopt, "Quorlan"}};
    for (const auto& [section, title] : sections) {
        run.state().setSelectedNavigation(section);
        settle();
        EXPECT_EQ(window->title().toStdString(), title);
    }
    EXPECT_EQ(takeLog(), "");
}

// The sidebar takes keyboard focus: the arrow keys move the selection and the focused list
// shows a ring that a click does not.
TEST_F(ScreensTest, SidebarMovesWithTheArrowKeys) {
    Running run;
    QQuickWindow* window = run.show();
    ASSERT_NE(window, nullptr) << takeLog();
    run.state().setSelectedNavigation(NavigationItem::models);
    settle();
    window->requestActivate();
    QQuickItem* list = findItem(window->contentItem(), "sidebarList");
    ASSERT_NE(list, nullptr);
    // the ring: the border of the selected row
    auto ringShown = [&] {
        for (const char* item : {"models", "chat", "browse", "downloads", "settings"}) {
            QQuickItem* row = findItem(list, QStringLiteral("sidebarRow_") + item);
            if (!row || row->property("selected").toBool() == false) continue;
            QQuickItem* background = findItem(row, "sidebarRowBackground");
            return background && background->property("border").value<QObject*>()->property("width").toDouble() > 0;
        }
        return false;
    };

    // a click selects and focuses without the ring
    QQuickItem* chatRow = findItem(list, "sidebarRow_chat");
    ASSERT_NE(chatRow, nullptr);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centreOf(chatRow));
    settle();
    EXPECT_EQ(run.state().selectedNavigation(), NavigationItem::chat);
    EXPECT_TRUE(list->hasActiveFocus()) << "the chat's input must not take the focus from the sidebar";
    EXPECT_FALSE(ringShown());

    QTest::keyClick(window, Qt::Key_Down);
    settle();
    EXPECT_EQ(run.state().selectedNavigation(), NavigationItem::browse);
    EXPECT_TRUE(ringShown()) << "keyboard focus is visible";
    QTest::keyClick(window, Qt::Key_Up);
    QTest::keyClick(window, Qt::Key_Up);
    settle();
    EXPECT_EQ(run.state().selectedNavigation(), NavigationItem::models);
    QTest::keyClick(window, Qt::Key_End);
    settle();
    EXPECT_EQ(run.state().selectedNavigation(), NavigationItem::settings);
    QTest::keyClick(window, Qt::Key_Home);
    settle();
    EXPECT_EQ(run.state().selectedNavigation(), NavigationItem::models);
    EXPECT_EQ(takeLog(), "");
}
