// The panel and the settings screen as the application shows them: the real shell and root
// views over the services on the scripted runtime, driven through their QML controls, failing
// on any QML warning. With QUORLAN_UI_SHOTS set to a folder each step leaves a picture there.
#include "app/core/QuorlanApp.h"
#include "app/shell/DesktopShell.h"
#include "app/tests/TestSupport.h"
#include "services/APIServer.h"
#include "services/InferenceEngine.h"
#include "services/ModelManager.h"
#include "services/testing/FakeRuntime.h"
#include "services/tests/ServicesTestSupport.h"
#include "ui/InstallScreens.h"
#include "ui/tests/ScreensTestSupport.h"

#include <QApplication>
#include <QDateTime>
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

// How long a wait for an event may take before the test gives up: only a safety net for a
// broken build, never what the test waits for.
constexpr int kPatience = 120000;

// Qt calls a message handler on whichever thread logs, so collect() and takeLog() hold this mutex
// while they touch the list.
QMutex logMutex;
QStringList logged;

// Keeps warnings and everything more severe, and drops debug and info output. The three texts
// filtered by substring come from the platform the test runs on, not from the QML under test.
// Whatever remains here turns the next check that takeLog() is empty into a failure.
void collect(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    if (message.contains(QLatin1String("This plugin does not support")) || message.contains(QLatin1String("QSystemTrayIcon")) ||
        message.contains(QLatin1String("XDG_RUNTIME_DIR")))
        return;
    QMutexLocker lock(&logMutex);
    logged << message;
}

// Runs the event loop for at least the given time, in slices of up to 5 ms. Outside a running
// event loop processEvents() does not carry out deleteLater(), so those events are sent by hand;
// otherwise a row removed from a list could still be found and counted by items().
void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // replaced delegates go
    }
}


// Items of that name under `root` that are shown, in tree order.
void collectItems(QQuickItem* root, const QString& name, QList<QQuickItem*>& out) {
    // A hidden item ends the walk for its whole subtree. For a QQuickItem this is the effective
    // visibility, so an item under a hidden parent is left out too.
    if (!root->isVisible()) return;
    // The root is tested as well, and a parent is listed before its children. Callers use this to
    // pass one exact row or button as both root and target.
    if (root->objectName() == name) out << root;
    for (QQuickItem* child : root->childItems()) collectItems(child, name, out);
}
QList<QQuickItem*> items(QQuickItem* root, const QString& name) {
    QList<QQuickItem*> out;
    collectItems(root, name, out);
    return out;
}
// The first shown match, or null. Null means hidden as well as absent, and that is how the tests
// check that a row is gone.
QQuickItem* item(QQuickItem* root, const QString& name) {
    const QList<QQuickItem*> found = items(root, name);
    return found.isEmpty() ? nullptr : found.first();
}
// A missing item gives a marker such as "<statusText hidden>" in place of a null access, so a
// failed comparison names the control that was not shown.
std::string text(QQuickItem* root, const QString& name) {
    QQuickItem* found = item(root, name);
    return found ? found->property("text").toString().toStdString() : "<" + name.toStdString() + " hidden>";
}
// A mouse click in the middle of the item.
void click(QQuickItem* root, const QString& name) {
    // The assertions below return from click() only; the calling test records the failure and goes
    // on.
    QQuickItem* found = item(root, name);
    ASSERT_NE(found, nullptr) << name.toStdString();
    ASSERT_TRUE(found->isEnabled()) << name.toStdString();
    // The click lands at a position in the window, so an item scrolled out of it cannot be hit.
    // Tests either make the window tall enough for everything or scroll the item into view first.
    const QPointF centre = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
    QTest::mouseClick(found->window(), Qt::LeftButton, {}, centre.toPoint());
    pump(30);
}
// Types into a field without clearing it first, so text already there stays; a test that wants a
// fresh value empties the field beforehand. Keys go to the window, which passes them to its focus
// item, hence the focus change before them. Only Latin-1 characters work, since toLatin1() turns
// others into 0.
void type(QQuickWindow* window, QQuickItem* root, const QString& field, const QString& keys) {
    QQuickItem* found = item(root, field);
    ASSERT_NE(found, nullptr) << field.toStdString();
    window->requestActivate();
    found->forceActiveFocus();
    pump(10);
    for (QChar c : keys) QTest::keyClick(window, c.toLatin1());
    pump(10);
}

// Does nothing without the folder variable, so ordinary runs skip the extra wait. The pause lets
// animations settle before the picture is taken. The folder must already exist, as saving an image
// does not create it.
void shot(QQuickWindow* window, const char* name) {
    const QString folder = qEnvironmentVariable("QUORLAN_UI_SHOTS");
    if (folder.isEmpty()) return;
    pump(150);
    window->grabWindow().save(folder + "/" + name + ".png");
}

// Builds the whole application for each test on a temporary folder, a scripted runtime and secrets
// held in memory. The shell is a plain member because the app takes its address when it is built.
class MenuScreens : public TempXdg {
protected:
    void SetUp() override {
        TempXdg::SetUp();
        // Both variables are set before the app is created, so code that reads them finds the
        // test's folder and not the user's own caches.
        qputenv("HF_HOME", QFile::encodeName(dir_.path() + "/hf"));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(dir_.path() + "/cache"));
        // The style has to be chosen before any Quick Controls type is loaded, and that holds for
        // the whole process. The static runs the call once, for the first test, and skips it for
        // the later ones.
        static const bool styled = (QQuickStyle::setStyle(QStringLiteral("Fusion")), true);
        (void)styled;
        logged.clear();
        // Installed before the app and its views exist, so messages from loading the QML are
        // collected too.
        previous_ = qInstallMessageHandler(collect);
        auto factory = std::make_unique<FakeServices>();
        // The runtime is shared out before the factory moves into the app; the tests later steer
        // model loads through this pointer.
        runtime_ = factory->runtime;
        app_ = std::make_unique<QuorlanApp>(
            std::make_unique<AppState>(AppStateOptions{{}, secrets_}), std::move(factory), &shell_);
        // The shell needs its app and its screens before show(), which is where a start-up failure
        // ends the test.
        shell_.setApp(app_.get());
        installScreens(shell_);
        ASSERT_TRUE(shell_.show());
        pump(100);
        app_->appState().setShowWhatsNew(false);
        pump(30);
        // Throws away what start-up logged, so a later takeLog() reports only what came after this
        // point.
        takeLog();
    }
    // The shell is shut down while the app it points to still exists. The previous handler returns
    // only after both steps, so messages from closing go to the list, which the next SetUp clears.
    void TearDown() override {
        shell_.shutdown();
        app_.reset();
        qInstallMessageHandler(previous_);
        TempXdg::TearDown();
    }
    // Returns the messages since the last call, one per line, and empties the list. Each check
    // therefore covers just the steps between two calls.
    std::string takeLog() {
        QMutexLocker lock(&logMutex);
        const std::string out = logged.join("\n").toStdString();
        logged.clear();
        return out;
    }
    AppState& state() { return app_->appState(); }
    // Writes a small model folder, a config and 3000 bytes of weights, and returns its path. The
    // slash in a repository id becomes a nested folder, so "org/Beta-8bit" ends up under
    // models/org.
    QString modelFolder(const QString& repoId) {
        const QString path = dir_.path() + "/models/" + repoId;
        QDir().mkpath(path);
        write(path + "/config.json", R"({"model_type":"llama"})");
        write(path + "/model.safetensors", QByteArray(3000, 'w'));
        return path;
    }

    std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
    std::shared_ptr<services::testing::FakeRuntime> runtime_;
    DesktopShell shell_;
    std::unique_ptr<QuorlanApp> app_;
    // The handler that was active before the test, put back in TearDown.
    QtMessageHandler previous_ = nullptr;
};

TEST_F(MenuScreens, SettingsScreenThroughItsControls) {
    QQuickWindow* window = shell_.mainWindow();
    window->resize(1000, 2600);  // every card on screen at once
    state().setSelectedNavigation(NavigationItem::settings);
    pump(150);
    QQuickItem* root = window->contentItem();
    // The streamed takeLog() runs only if the assertion fails, so on success the messages are
    // still there for the next check.
    ASSERT_NE(item(root, "settingsView"), nullptr) << takeLog();
    EXPECT_EQ(takeLog(), "") << "opening the screen";

    // Joins the titles of the shown cards in tree order, so one comparison covers which cards are
    // visible and how they are arranged. It searches again on each call, because the request log
    // card appears later.
    auto titles = [&] {
        std::string out;
        for (QQuickItem* t : items(root, "cardTitle")) out += t->property("text").toString().toStdString() + "|";
        return out;
    };
    EXPECT_EQ(titles(), "Server|Generation|Prompts|Endpoint|Usage|Status|Storage|Updates|");
    state().logAPIRequest("/v1/chat/completions", 128, 2345, true);
    pump(50);
    EXPECT_EQ(titles(), "Server|Generation|Prompts|Endpoint|Usage|API Request Log|Status|Storage|Updates|");
    EXPECT_FALSE(QFileInfo::exists(state().configURL())) << "showing the screen saves nothing";

    // bind address: Custom with an empty field binds 0.0.0.0 and shows the row
    EXPECT_EQ(item(root, "customIPField"), nullptr);
    // The segments count from 0: localhost, all interfaces, Custom.
    click(root, "bindSegment2");
    EXPECT_NE(item(root, "customIPField"), nullptr);
    EXPECT_EQ(text(root, "endpointText"), "http://0.0.0.0:8080/v1");
    type(window, root, "customIPField", "10.1.2.3");
    EXPECT_EQ(text(root, "endpointText"), "http://0.0.0.0:8080/v1") << "typing alone binds nothing";
    QTest::keyClick(window, Qt::Key_Return);
    pump(20);
    EXPECT_EQ(text(root, "endpointText"), "http://10.1.2.3:8080/v1");
    click(root, "bindSegment0");
    EXPECT_EQ(item(root, "customIPField"), nullptr);
    EXPECT_EQ(text(root, "endpointText"), "http://127.0.0.1:8080/v1");

    // the port field applies a valid number on Return and shows the stored port after anything else
    QQuickItem* port = item(root, "portField");
    // Emptied directly because type() adds to what is there. 70000 is above the highest port,
    // 65535, so the stored 8080 stays and comes back into the field.
    port->setProperty("text", QString());
    type(window, root, "portField", "70000");
    QTest::keyClick(window, Qt::Key_Return);
    pump(20);
    EXPECT_EQ(state().serverConfig().port, 8080);
    EXPECT_EQ(text(root, "portField"), "8080");
    port->setProperty("text", QString());
    type(window, root, "portField", "9090");
    QTest::keyClick(window, Qt::Key_Return);
    pump(20);
    EXPECT_EQ(state().serverConfig().port, 9090);
    EXPECT_EQ(text(root, "endpointText"), "http://127.0.0.1:9090/v1");

    // the API key: masked, typed into the settings, kept out of the file
    QQuickItem* key = item(root, "apiKeyField");
    // In a QML text input echo mode 2 is Password and 0 is Normal.
    EXPECT_EQ(key->property("echoMode").toInt(), 2) << "masked";
    EXPECT_EQ(text(root, "authChip"), "No Auth");
    // Unlike the port and the custom address, the key reaches the settings with each keystroke and
    // needs no Return.
    type(window, root, "apiKeyField", "s3cret");
    EXPECT_EQ(state().serverConfig().apiKey, "s3cret");
    EXPECT_EQ(text(root, "authChip"), "Auth Required");
    click(root, "generateKeyButton");
    const QString generated = state().serverConfig().apiKey;
    // Four characters of prefix and 28 random ones make 32.
    EXPECT_TRUE(generated.startsWith("mlx_") && generated.size() == 32) << generated.toStdString();
    EXPECT_EQ(key->property("echoMode").toInt(), 2) << "generating does not reveal the key";
    click(root, "showApiKeyButton");
    EXPECT_EQ(key->property("echoMode").toInt(), 0);
    EXPECT_EQ(key->property("text").toString(), generated);
    // Both the typed and the generated key are looked for in the file, while the credential store
    // must hold the latest one.
    EXPECT_FALSE(read(state().configURL()).contains("s3cret"));
    EXPECT_FALSE(read(state().configURL()).contains(generated.toUtf8()));
    EXPECT_EQ(secrets_->read(Secret::apiKey), generated);

    // prompts: two new rows, both in the pickers
    click(root, "addPromptButton");
    click(root, "addPromptButton");
    EXPECT_EQ(items(root, "promptRow").size(), 2);
    EXPECT_EQ(item(root, "noPromptsText"), nullptr);
    // "Default" plus the two new prompts makes three entries, so the first prompt sits at index 1.
    EXPECT_EQ(item(root, "chatPromptPicker")->property("count").toInt(), 3);
    QQuickItem* chatPicker = item(root, "chatPromptPicker");
    // Emits the signal the picker sends when the user chooses an entry, without opening its popup.
    QMetaObject::invokeMethod(chatPicker, "activated", Q_ARG(int, 1));
    pump(20);
    EXPECT_EQ(state().serverConfig().chatPromptId, state().serverConfig().prompts[0].id);
    // Two rows have a field of this name and the first is used. The text lands after the existing
    // "New Prompt".
    type(window, root, "promptName", "X");
    EXPECT_EQ(state().serverConfig().prompts[0].name, "New PromptX");
    EXPECT_EQ(chatPicker->property("currentIndex").toInt(), 1) << "a rename keeps the choice";
    EXPECT_EQ(chatPicker->property("displayText").toString(), "New PromptX");
    // The button itself is passed as the root, so exactly the first row's button is clicked.
    click(items(root, "deletePrompt")[0], "deletePrompt");
    EXPECT_EQ(items(root, "promptRow").size(), 1);
    EXPECT_EQ(chatPicker->property("currentIndex").toInt(), 0) << "deleting the chosen prompt";
    EXPECT_EQ(chatPicker->property("displayText").toString(), "Default");

    // generation: stepper and switches write their fields
    click(root, "maxTokensUp");
    // One step is 256: 4096 + 256 = 4352.
    EXPECT_EQ(text(root, "maxTokensValue"), "4352");
    EXPECT_EQ(text(root, "temperatureValue"), "0.7");
    click(root, "hideThinkingToggle");
    EXPECT_FALSE(state().serverConfig().hideThinking);

    // storage: "Change" opens a folder panel; the chosen folder is listed with the badge
    const QString folder = dir_.path() + "/external";
    QDir().mkpath(folder);
    click(root, "changeDownloadButton");
    QFileDialog* dialog = nullptr;
    // The dialog is a widget with its own window, outside the QML tree, so it is looked for among
    // the visible top-level widgets until it appears.
    pumpUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
        return dialog != nullptr;
    }, kPatience);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Select a folder for downloading models");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    dialog->setDirectory(folder);
    // accept() is protected in QFileDialog, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(dialog, "accept");
    pump(50);
    EXPECT_EQ(state().serverConfig().preferredDownloadPath, folder);
    EXPECT_EQ(items(root, "locationRow").size(), 1);
    EXPECT_EQ(items(root, "downloadBadge").size(), 1);
    EXPECT_EQ(text(root, "downloadLocation"), folder.toStdString());

    EXPECT_EQ(text(root, "activeModelText"), "None");
    EXPECT_EQ(item(root, "speedText"), nullptr);
    shot(window, "settings");
    EXPECT_EQ(takeLog(), "") << "working the controls";
}

// The smaller things of the settings screen: its title, a generated key that fits its field,
// where the secrets are kept, the wheel over a prompt that fits its box scrolling the
// screen, and Auto-Check without an update feed.
TEST_F(MenuScreens, SettingsTitleKeyFieldWheelAndUpdates) {
    QQuickWindow* window = shell_.mainWindow();
    // Low enough that the cards do not all fit, which the wheel check needs. Controls further down
    // must be revealed before a click.
    window->resize(1000, 640);
    state().setSelectedNavigation(NavigationItem::settings);
    pump(50);
    QQuickItem* root = window->contentItem();
    ASSERT_NE(item(root, "settingsView"), nullptr) << takeLog();
    EXPECT_EQ(text(item(root, "settingsView"), "screenTitle"), "Settings");
    QQuickItem* settings = item(root, "settingsScroll");
    // The scroll view's content item is the flickable, and the flickable's own content item
    // carries the cards. Positions measured in the latter do not change with scrolling.
    auto* flick = settings->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(flick, nullptr);
    auto* content = flick->property("contentItem").value<QQuickItem*>();
    // scrolls the settings so that the item is in the upper part of the screen
    auto reveal = [&](const QString& name) {
        QQuickItem* target = item(root, name);
        if (!target) return;
        const double y = target->mapToItem(content, QPointF(0, 0)).y();
        // The furthest the view can scroll, kept at 0 or more because std::clamp needs its upper
        // bound not below the lower. With content 2000 high in a view of 600 the limit is 1400: an
        // item at 900 scrolls to 800, one at 1900 stops at 1400.
        const double most = std::max(0.0, flick->property("contentHeight").toDouble() - flick->height());
        flick->setProperty("contentY", std::clamp(y - 100, 0.0, most));
        pump(20);
    };

    // a generated key shows whole
    reveal("generateKeyButton");
    click(root, "generateKeyButton");
    click(root, "showApiKeyButton");
    QQuickItem* key = item(root, "apiKeyField");
    ASSERT_NE(key, nullptr);
    // The width left for text between the paddings. The key was made visible first, so its real
    // characters are measured and not the mask.
    const double room = key->width() - key->property("leftPadding").toDouble() - key->property("rightPadding").toDouble();
    EXPECT_LE(key->property("contentWidth").toDouble(), room) << "the key is cut off";
    EXPECT_EQ(text(root, "secretsText"), "The API key and the HF token are kept in memory.");

    // the wheel over a short prompt scrolls the settings
    reveal("addPromptButton");
    click(root, "addPromptButton");
    reveal("promptScroller");
    QQuickItem* scroller = item(root, "promptScroller");
    ASSERT_NE(scroller, nullptr);
    const double before = flick->property("contentY").toDouble();
    // At the lower end the wheel could not move the view, and the wait below would run into its
    // time limit.
    ASSERT_LT(before, flick->property("contentHeight").toDouble() - flick->height() - 50) << "room to scroll";
    const QPointF at = scroller->mapToScene(QPointF(scroller->width() / 2, scroller->height() / 2));
    // An angle of -240 is two notches of 120 downwards, which increases contentY.
    QWheelEvent wheel(at, window->mapToGlobal(at), QPoint(), QPoint(0, -240), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // An event built by hand has timestamp 0, so it gets the current time as a real one would.
    wheel.setTimestamp(ulong(QDateTime::currentMSecsSinceEpoch()));
    // Sent to the window, which delivers it by position: the prompt editor under the pointer gets
    // its turn first and has to let it through to the settings.
    QCoreApplication::sendEvent(window, &wheel);
    // The view may take several frames to move, so the test waits for more than one pixel of
    // change.
    ASSERT_TRUE(pumpUntil([&] { return flick->property("contentY").toDouble() > before + 1; }, kPatience))
        << "the wheel over the prompt editor did not scroll the settings";

    // no update feed in this build: Auto-Check is off and says so
    reveal("autoCheckToggle");
    QQuickItem* autoCheck = item(root, "autoCheckToggle");
    ASSERT_NE(autoCheck, nullptr);
    EXPECT_FALSE(autoCheck->property("checked").toBool());
    EXPECT_FALSE(autoCheck->isEnabled());
    EXPECT_FALSE(item(root, "checkUpdatesButton")->isEnabled());
    EXPECT_EQ(text(root, "updateStatus"), "No update feed is configured.");
    EXPECT_EQ(takeLog(), "");
}

TEST_F(MenuScreens, PanelFollowsTheModelAndTheServer) {
    QQuickWindow* panel = shell_.panelWindow();
    ASSERT_NE(panel, nullptr);
    shell_.showPanel();
    pump(100);
    QQuickItem* root = panel->contentItem();
    ASSERT_NE(item(root, "menuBarView"), nullptr) << takeLog();
    EXPECT_EQ(text(root, "statusText"), "Idle");
    EXPECT_NE(item(root, "noModelRow"), nullptr);
    EXPECT_FALSE(item(root, "serverButton")->isEnabled());
    EXPECT_FALSE(item(root, "modelsButton")->isEnabled());
    // The baseline for the check that the panel grows once it has content.
    const int idleHeight = panel->height();
    shot(panel, "panel-idle");

    // a model, a running server, a download and conversations
    state().modifyServerConfig([](ServerConfig& c) { c.port = freePort(); });
    modelFolder("org/Alpha-4bit");
    LocalModel alpha;
    alpha.repoId = "org/Alpha-4bit";
    alpha.name = "Alpha-4bit";
    alpha.localPath = dir_.path() + "/models/org/Alpha-4bit";
    // Only the number in the record; the file on disk has 3000 bytes.
    alpha.sizeBytes = 4'250'000'000;
    LocalModel beta = alpha;
    beta.repoId = "org/Beta-8bit";
    beta.name = "Beta-8bit";
    beta.localPath = modelFolder("org/Beta-8bit");
    state().setInstalledModels({alpha, beta});
    bool loaded = false;
    // The callback carries an error or nothing, so loaded turns true only on success. A failed
    // load shows up as the wait below running out.
    app_->engine()->loadModel(alpha.repoId, alpha.localPath, [&](std::optional<QString> e) { loaded = !e; });
    ASSERT_TRUE(pumpUntil([&] { return loaded; }, kPatience));
    // This button was disabled while there was no model, and click() insists that it is enabled
    // now.
    click(root, "serverButton");
    ASSERT_TRUE(pumpUntil([&] { return state().serverStatus().kind() == ServerStatus::Kind::running; }, kPatience))
        << state().serverStatus().message().toStdString() << " " << state().activeModelName().value_or("-").toStdString();
    state().setTokenStats(TokenStats{1'234'567, {{"org/Alpha-4bit", 1'234'567}}});
    // Shown as a whole number: 12.6 becomes "13 t/s".
    state().setTokensPerSecond(12.6);
    state().setDownloadProgress({{"mlx-community/Qwen3-8B-4bit", 0.42}});
    state().newConversation();
    state().newConversation();
    ASSERT_TRUE(pumpUntil([&] { return text(root, "statusText") == "Serving" && text(root, "rateText") == "13 t/s"; }, kPatience))
        << text(root, "statusText");
    pump(80);

    EXPECT_EQ(text(root, "statusText"), "Serving");
    EXPECT_EQ(text(root, "modelName"), "Alpha-4bit");
    EXPECT_EQ(text(root, "portText"), ":" + std::to_string(state().serverConfig().port));
    EXPECT_EQ(text(root, "rateText"), "13 t/s");
    EXPECT_NE(item(root, "endpointChip"), nullptr);
    EXPECT_NE(item(root, "tokenChip"), nullptr);
    // The panel lists at most three conversations, so the expected number is taken from the state
    // and capped.
    EXPECT_EQ(items(root, "recentChatRow").size(), std::min<qsizetype>(3, state().conversations().size()));
    EXPECT_GT(panel->height(), idleHeight) << "the panel grows with its content";
    // A fractional content height is rounded up before the 2 is added: 300.4 would give 303.
    EXPECT_EQ(panel->height(), int(std::ceil(item(root, "menuBarView")->implicitHeight())) + 2);

    click(root, "modelsButton");
    ASSERT_TRUE(pumpUntil([&] { return items(root, "pickerRow").size() == 2; }, kPatience))
        << items(root, "pickerRow").size() << " rows in the picker";
    // the picker finishes opening before a row is clicked
    ASSERT_TRUE(pumpUntil([&] { return item(root, "modelPicker")->property("shown").toReal() == 1.0; }, kPatience));
    shot(panel, "panel-serving");

    // a pick closes the picker and loads the model; the server stays up
    runtime_->holdLoads(true);
    // Rows follow the order of the installed models, so index 1 is Beta.
    click(items(root, "pickerRow")[1], "pickerRow");
    ASSERT_TRUE(pumpUntil([&] { return state().isLoadingModel(); }, kPatience));
    pump(50);
    EXPECT_EQ(text(root, "statusText"), "Loading");
    EXPECT_NE(item(root, "loadingRow"), nullptr);
    EXPECT_EQ(item(root, "activeModelCard"), nullptr);
    shot(panel, "panel-loading");
    runtime_->releaseLoad("Beta-8bit");
    ASSERT_TRUE(pumpUntil([&] { return state().activeModelName() == QString("org/Beta-8bit"); }, kPatience));
    // The model name in the state can change before the panel has caught up, so the closed picker
    // and the new title are awaited together.
    ASSERT_TRUE(pumpUntil([&] { return items(root, "pickerRow").empty() && text(root, "modelName") == "Beta-8bit"; }, kPatience))
        << items(root, "pickerRow").size() << " rows, model " << text(root, "modelName");
    EXPECT_EQ(state().serverStatus().kind(), ServerStatus::Kind::running);

    // Stopping also unloads the model. The checks follow with no wait beyond the short one inside
    // click().
    click(root, "stopButton");
    EXPECT_EQ(state().serverStatus().kind(), ServerStatus::Kind::stopped);
    EXPECT_FALSE(state().activeModelName().has_value());
    EXPECT_EQ(text(root, "statusText"), "Idle");
    EXPECT_EQ(takeLog(), "") << "the panel";
}

}  // namespace
