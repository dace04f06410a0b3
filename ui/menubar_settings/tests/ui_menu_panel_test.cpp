// The tray panel over the real engine and API server on the scripted runtime: what it shows
// for each server and model state, the downloads, recent chats and picker lists, and what the
// server, stop, pick, open and quit controls do.
#include "services/tests/ServicesTestSupport.h"
#include "ui/menubar_settings/MenuBarModel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTcpServer>

using namespace quorlan;
using namespace quorlan::test;
using quorlan::menubar::MenuBarModel;

namespace {

// Stands in for the desktop shell: records what the panel asks of it.
class FakeShell : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void openWindow(const QString& id) { calls << "openWindow " + id; }
    Q_INVOKABLE void hidePanel() { calls << "hidePanel"; }
    Q_INVOKABLE void quit() { calls << "quit"; }
    QStringList calls;
};

class Panel : public ServiceRig {
protected:
    void SetUp() override {
        ServiceRig::SetUp();
        panel_.setState(state_.get());
        panel_.setEngine(engine_.get());
        panel_.setServer(server_.get());
        panel_.setShell(&shell_);
    }

    LocalModel installed(const QString& repoId, qint64 size = 4'250'000'000) {
        LocalModel m;
        m.repoId = repoId;
        m.name = repoId.section('/', -1);
        m.author = repoId.section('/', 0, 0);
        m.localPath = modelFolder(m.name);
        m.sizeBytes = size;
        return m;
    }

    // The panel's look in one line: pill, section, port, endpoint chip.
    std::string look() const {
        return (panel_.statusKind() + " " + panel_.statusText() + " " + panel_.modelSection() + " " +
                (panel_.serving() ? panel_.portText() : "-") + " " + (panel_.serving() ? panel_.endpointURL() : "-"))
            .toStdString();
    }

    void waitForStatus() {
        ASSERT_TRUE(pumpUntil([&] { return state_->serverStatus().kind() != ServerStatus::Kind::starting; }));
    }

    MenuBarModel panel_;
    FakeShell shell_;
};

TEST_F(Panel, StatusPillAndModelSectionFollowTheServerAndTheModel) {
    EXPECT_EQ(look(), "stopped Idle none - -");
    EXPECT_EQ(panel_.loadingText(), "Loading…");

    loadModel("mlx-community/Qwen3-4B-4bit");
    EXPECT_EQ(look(), "stopped Loaded active - -");
    EXPECT_EQ(panel_.activeModelShortName(), "Qwen3-4B-4bit");

    startServer();
    const std::string port = std::to_string(port_);
    EXPECT_EQ(look(), "running Serving active :" + port + " http://127.0.0.1:" + port + "/v1");

    // a load while serving: the engine drops the old model first, the server stays up
    runtime_->holdLoads(true);
    bool done = false;
    engine_->loadModel("org/Next-4bit", modelFolder("Next-4bit"), [&](auto) { done = true; });
    ASSERT_TRUE(pumpUntil([&] { return state_->isLoadingModel() && !state_->activeModelName(); }));
    EXPECT_EQ(look(), "running Loading loading :" + port + " http://127.0.0.1:" + port + "/v1");
    EXPECT_EQ(panel_.loadingText().toStdString(), state_->loadingProgress().value_or("?").toStdString());
    runtime_->releaseLoad("Next-4bit");
    ASSERT_TRUE(pumpUntil([&] { return done; }));

    // error and starting: the dot follows the server, the text the model
    state_->setServerStatus(ServerStatus::error("Address already in use"));
    EXPECT_EQ(look(), "error Loaded active - -");
    state_->setServerStatus(ServerStatus::starting());
    EXPECT_EQ(look(), "starting Loaded active - -");
}

TEST_F(Panel, ChipsAndTheirTexts) {
    loadModel();
    EXPECT_EQ(panel_.rateText(), "") << "no rate before a reply";
    EXPECT_EQ(panel_.tokenText(), "");
    runtime_->active = 0;
    engine_->updateMemoryStats();
    EXPECT_EQ(panel_.memoryText(), "") << "no memory chip at 0 bytes";

    state_->setTokensPerSecond(12.6);
    EXPECT_EQ(panel_.rateText(), "13 t/s");
    runtime_->active = int64_t(6) << 30;
    engine_->updateMemoryStats();
    EXPECT_EQ(panel_.memoryText(), "6.0 GB");
    state_->recordTokens(1'234'567, "m");
    EXPECT_EQ(panel_.tokenText(), "1.2M");

    // the endpoint follows the settings, all interfaces shown literally, a custom text as stored
    state_->modifyServerConfig([](ServerConfig& c) {
        c.host = ServerConfig::HostBinding::allInterfaces();
        c.port = 9000;
    });
    EXPECT_EQ(panel_.endpointURL(), "http://0.0.0.0:9000/v1");
    state_->modifyServerConfig([](ServerConfig& c) { c.host = ServerConfig::HostBinding::custom("my box"); });
    EXPECT_EQ(panel_.endpointURL(), "http://my box:9000/v1");
}

TEST_F(Panel, DownloadsRecentChatsAndPickerLists) {
    state_->modifyDownloadProgress([](QMap<QString, double>& d) {
        d.insert("org/Alpha-4bit", 0.999);
        d.insert("org/Beta-8bit", 1.0);
    });
    const QVariantList downloads = panel_.downloads();
    ASSERT_EQ(downloads.size(), 2);
    EXPECT_EQ(downloads[0].toMap()["name"], "Alpha-4bit");
    EXPECT_EQ(downloads[0].toMap()["percentText"], "99%");
    EXPECT_EQ(downloads[1].toMap()["percentText"], "100%");

    EXPECT_TRUE(panel_.recentChats().isEmpty());
    for (int i = 0; i < 5; ++i) {
        state_->newConversation();
        state_->setActiveMessages({ChatMessage("user", QString("question %1").arg(i))});
    }
    const QVariantList chats = panel_.recentChats();
    ASSERT_EQ(chats.size(), 3) << "the first three in stored order";
    EXPECT_EQ(chats[0].toMap()["title"], "question 4");
    EXPECT_EQ(chats[2].toMap()["title"], "question 2");
    EXPECT_EQ(chats[0].toMap()["messageCount"], 1);

    // no model: the models button is off and the picker hidden even when asked for
    panel_.setShowModelPicker(true);
    EXPECT_FALSE(panel_.hasInstalledModels());
    EXPECT_FALSE(panel_.pickerVisible());
    state_->setInstalledModels({installed("org/Only-4bit")});
    EXPECT_EQ(panel_.modelsCaption(), "1 Models");
    EXPECT_TRUE(panel_.pickerVisible());

    QList<LocalModel> many;
    for (int i = 0; i < 10; ++i) many << installed(QString("org/M%1").arg(i), 1'500'000);
    state_->setInstalledModels(many);
    loadModel("org/M3");
    const QVariantList rows = panel_.pickerModels();
    ASSERT_EQ(rows.size(), 8);
    EXPECT_EQ(panel_.modelsCaption(), "10 Models");
    EXPECT_EQ(rows[7].toMap()["repoId"], "org/M7");
    EXPECT_EQ(rows[0].toMap()["sizeText"], "1.5 MB");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rows[i].toMap()["active"].toBool(), i == 3) << i;
}

TEST_F(Panel, ServerButtonAndStop) {
    // without a model the server button does nothing
    panel_.toggleServer();
    pumpFor(20);
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());

    loadModel();
    EXPECT_EQ(panel_.serverCaption(), "Server Off");
    panel_.toggleServer();
    waitForStatus();
    ASSERT_EQ(state_->serverStatus(), ServerStatus::running(port_));
    EXPECT_EQ(panel_.serverCaption(), "Server On");
    EXPECT_EQ(panel_.serverIcon(), "antenna.radiowaves.left.and.right");
    EXPECT_EQ(send(requestText("GET", "/health")).status, 200);

    panel_.toggleServer();
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());
    EXPECT_EQ(send(requestText("GET", "/health")).status, 0) << "nothing listens after the stop";
    EXPECT_TRUE(state_->activeModelName()) << "the server button leaves the model loaded";

    // Stop: server off and model unloaded, from running, from stopped and from error
    for (const char* from : {"running", "stopped", "error"}) {
        if (!state_->activeModelName()) loadModel();
        if (std::string(from) == "running") startServer();
        if (std::string(from) == "error") state_->setServerStatus(ServerStatus::error("boom"));
        panel_.stopModel();
        EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped()) << from;
        EXPECT_FALSE(state_->activeModelName()) << from;
        EXPECT_EQ(state_->gpuMemoryActive(), 0) << from;
    }
    EXPECT_EQ(send(requestText("GET", "/health")).status, 0);
}

// The server switch and Stop also reach a server that runs without a model (started after a
// failed load); without a model and a server there is nothing for them to do.
TEST_F(Panel, ServerButtonAndStopWithoutAModel) {
    EXPECT_FALSE(panel_.canToggleServer());
    EXPECT_FALSE(panel_.canStop());
    startServer();
    ASSERT_FALSE(state_->activeModelName());
    EXPECT_TRUE(panel_.canToggleServer());
    EXPECT_TRUE(panel_.canStop());
    panel_.toggleServer();
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());
    EXPECT_EQ(send(requestText("GET", "/health")).status, 0) << "the switch stopped it";

    startServer();
    panel_.stopModel();
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped()) << "Stop stopped it";
    EXPECT_FALSE(panel_.canStop());

    state_->setServerStatus(ServerStatus::error("boom"));
    EXPECT_TRUE(panel_.canStop()) << "Stop clears an error";
    EXPECT_FALSE(panel_.canToggleServer());
    panel_.stopModel();
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());
}

// The port shown is the one the server bound; a server that cannot start says why.
TEST_F(Panel, BoundPortAndStartFailure) {
    loadModel();
    startServer();
    const int bound = port_;
    state_->modifyServerConfig([](ServerConfig& c) { c.port = 1; });
    EXPECT_EQ(panel_.portText().toStdString(), ":" + std::to_string(bound)) << "a changed setting waits for a restart";
    EXPECT_EQ(panel_.endpointURL().toStdString(), "http://127.0.0.1:" + std::to_string(bound) + "/v1");
    EXPECT_EQ(panel_.serverErrorText(), "");
    server_->stop();

    // another program holds the port
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    state_->modifyServerConfig([&](ServerConfig& c) { c.port = squatter.serverPort(); });
    panel_.toggleServer();
    ASSERT_TRUE(pumpUntil([&] { return state_->serverStatus().kind() == ServerStatus::Kind::error; }));
    EXPECT_EQ(panel_.statusKind(), "error");
    EXPECT_TRUE(panel_.serverErrorText().startsWith("Server error: ")) << panel_.serverErrorText().toStdString();
    EXPECT_GT(panel_.serverErrorText().size(), QString("Server error: ").size()) << "with the reason";
    panel_.stopModel();
    EXPECT_EQ(panel_.serverErrorText(), "");
}

TEST_F(Panel, PickingAModelLoadsItAndThenStartsTheServer) {
    const LocalModel a = installed("org/A-4bit"), b = installed("org/B-4bit");
    state_->setInstalledModels({a, b});
    panel_.setShowModelPicker(true);
    panel_.selectModel(b.repoId);
    EXPECT_FALSE(panel_.showModelPicker()) << "a pick closes the picker at once";
    ASSERT_TRUE(pumpUntil([&] { return state_->serverStatus().kind() == ServerStatus::Kind::running; }));
    EXPECT_EQ(state_->activeModelName(), b.repoId);
    const auto calls = runtime_->loadCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].configuration.directory, std::filesystem::path(b.localPath.toStdString()));

    // picking the active model loads it again; the running server stays up through the load
    panel_.selectModel(b.repoId);
    ASSERT_TRUE(pumpUntil([&] { return runtime_->loadCalls().size() == 2 && !state_->isLoadingModel(); }));
    EXPECT_EQ(state_->activeModelName(), b.repoId);
    EXPECT_EQ(state_->serverStatus(), ServerStatus::running(port_));

    // a failed load still starts the server, which then serves without a model
    server_->stop();
    runtime_->failLoads("A-4bit", "Unsupported model type: nope");
    panel_.selectModel(a.repoId);
    ASSERT_TRUE(pumpUntil([&] { return state_->serverStatus().kind() == ServerStatus::Kind::running; }));
    EXPECT_FALSE(state_->activeModelName());
    EXPECT_EQ(panel_.modelSection(), "none");

    // with the API off a pick only loads
    server_->stop();
    state_->modifyServerConfig([](ServerConfig& c) { c.apiEnabled = false; });
    panel_.selectModel(b.repoId);
    ASSERT_TRUE(pumpUntil([&] { return state_->activeModelName() == b.repoId; }));
    pumpFor(30);
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());
}

TEST_F(Panel, WithoutServicesThePickStillStartsAServerThatExists) {
    state_->setInstalledModels({installed("org/A-4bit")});
    MenuBarModel early;  // before the main window appeared: no engine
    early.setState(state_.get());
    early.setServer(server_.get());
    early.selectModel("org/A-4bit");
    ASSERT_TRUE(pumpUntil([&] { return state_->serverStatus().kind() == ServerStatus::Kind::running; }));
    EXPECT_TRUE(runtime_->loadCalls().empty());
    server_->stop();

    MenuBarModel bare;  // no services at all: the controls do nothing
    bare.setState(state_.get());
    bare.selectModel("org/A-4bit");
    bare.toggleServer();
    bare.stopModel();
    pumpFor(30);
    EXPECT_EQ(state_->serverStatus(), ServerStatus::stopped());
}

TEST_F(Panel, OpenConversationMainWindowAndQuit) {
    state_->newConversation();
    const QUuid older = state_->conversations().first().id;
    state_->newConversation();
    state_->setSelectedNavigation(NavigationItem::models);

    panel_.openConversation(older.toString(QUuid::WithoutBraces));
    EXPECT_EQ(state_->activeConversationId(), older);
    EXPECT_EQ(state_->selectedNavigation(), NavigationItem::chat);
    EXPECT_EQ(shell_.calls, QStringList({"openWindow main", "hidePanel"}));

    shell_.calls.clear();
    panel_.openMainWindow();
    panel_.quit();
    EXPECT_EQ(shell_.calls, QStringList({"openWindow main", "hidePanel", "quit"}));
}

TEST_F(Panel, EndpointCopyAndItsCheckMark) {
    startServer();
    panel_.setCopyResetInterval(300);
    panel_.copyEndpoint();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString("http://127.0.0.1:%1/v1").arg(port_));
    EXPECT_TRUE(panel_.copiedEndpoint());
    pumpFor(150);
    panel_.copyEndpoint();  // a second copy does not push the reset back
    pumpFor(200);
    EXPECT_FALSE(panel_.copiedEndpoint()) << "the first copy's reset clears the check mark";
}

}  // namespace

#include "ui_menu_panel_test.moc"
