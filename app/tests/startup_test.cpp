#include "app/core/QuorlanApp.h"
#include "app/core/Task.h"
#include "app/core/Text.h"

#include "TestSupport.h"

using namespace quorlan;
using namespace quorlan::test;

namespace {

struct Journal {
    int enginesMade = 0;
    QList<std::pair<QString, std::optional<QString>>> loads;
    int serverStarts = 0;
    int scans = 0;
    QList<QStringList> pathsGiven;
    QList<ActivationPolicy> policies;
    bool failLoads = false;
};

class FakeEngine : public InferenceEngineInterface {
public:
    explicit FakeEngine(Journal& j) : j_(j) {}
    void loadModel(const QString& repoId, const std::optional<QString>& localPath, LoadDone done) override {
        j_.loads.append({repoId, localPath});
        const bool fail = j_.failLoads;
        // finishes later, on the main thread, as the real engine does
        runOnMain([done, fail] { done(fail ? std::optional<QString>("no such model") : std::nullopt); });
    }

private:
    Journal& j_;
};

class FakeServer : public APIServerInterface {
public:
    explicit FakeServer(Journal& j) : j_(j) {}
    void start() override { ++j_.serverStarts; }

private:
    Journal& j_;
};

class FakeManager : public ModelManagerInterface {
public:
    FakeManager(Journal& j, AppState& s, QStringList paths) : j_(j), s_(s), paths_(std::move(paths)) {}
    QStringList additionalPaths() const override { return paths_; }
    void setAdditionalPaths(const QStringList& p) override {
        paths_ = p;
        j_.pathsGiven.append(p);
    }
    void scanModels() override {
        ++j_.scans;
        LocalModel m;
        m.repoId = "mlx-community/Installed-4bit";
        m.localPath = "/models/Installed-4bit";
        s_.setInstalledModels({m});
    }

private:
    Journal& j_;
    AppState& s_;
    QStringList paths_;
};

class FakeFactory : public ServiceFactory {
public:
    explicit FakeFactory(Journal& j) : j_(j) {}
    std::unique_ptr<InferenceEngineInterface> makeEngine(AppState&) override {
        ++j_.enginesMade;
        return std::make_unique<FakeEngine>(j_);
    }
    std::unique_ptr<APIServerInterface> makeServer(AppState&, InferenceEngineInterface&) override {
        return std::make_unique<FakeServer>(j_);
    }
    std::unique_ptr<ModelManagerInterface> makeModelManager(AppState& s, const QStringList& p) override {
        j_.pathsGiven.append(p);
        return std::make_unique<FakeManager>(j_, s, p);
    }

private:
    Journal& j_;
};

class FakePlatform : public ShellPlatform {
public:
    explicit FakePlatform(Journal& j) : j_(j) {}
    void setActivationPolicy(ActivationPolicy p) override { j_.policies.append(p); }

private:
    Journal& j_;
};

}  // namespace

class StartupTest : public TempXdg {
protected:
    std::unique_ptr<QuorlanApp> launch(const std::function<void(ServerConfig&)>& settings) {
        auto state = std::make_unique<AppState>(AppStateOptions{{}, std::make_shared<MemorySecretStore>()});
        ServerConfig c = state->serverConfig();
        settings(c);
        state->setServerConfig(c);
        return std::make_unique<QuorlanApp>(std::move(state), std::make_unique<FakeFactory>(journal), &platform);
    }
    // Lets queued tasks and load completions run.
    static void settle() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    Journal journal;
    FakePlatform platform{journal};
};

TEST_F(StartupTest, AutoLoadThenServerStartAsTheSettingsSay) {
    struct Case {
        const char* what;
        std::optional<QString> autoLoad;
        bool apiEnabled;
        bool loadFails;
        bool expectLoad;
        std::optional<QString> expectFolder;
        int expectStarts;
    };
    const Case cases[] = {
        {"no auto-load starts nothing", std::nullopt, true, false, false, std::nullopt, 0},
        {"empty id is none", QString(""), true, false, false, std::nullopt, 0},
        {"installed model loads from its folder", QString("mlx-community/Installed-4bit"), true, false, true,
         QString("/models/Installed-4bit"), 1},
        {"unknown model loads by id", QString("mlx-community/Other"), true, false, true, std::nullopt, 1},
        {"failed load still starts the server", QString("mlx-community/Other"), true, true, true, std::nullopt, 1},
        {"API off: no start after success", QString("mlx-community/Installed-4bit"), false, false, true,
         QString("/models/Installed-4bit"), 0},
        {"API off: no start after failure", QString("mlx-community/Other"), false, true, true, std::nullopt, 0},
        {"a path is not a repository id", QString("../../../etc"), true, false, false, std::nullopt, 0},
        {"nor is an absolute path", QString("/home/u/model"), true, false, false, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        journal = Journal{};
        journal.failLoads = c.loadFails;
        testing::internal::CaptureStdout();
        auto app = launch([&](ServerConfig& s) {
            s.autoLoadModelId = c.autoLoad;
            s.apiEnabled = c.apiEnabled;
        });
        EXPECT_EQ(app->engine(), nullptr) << "no service before the window appears";
        app->mainWindowAppeared();
        settle();
        const std::string out = testing::internal::GetCapturedStdout();
        // a failed load says why, in one line
        const std::string failure = "could not be loaded at launch: no such model\n";
        EXPECT_EQ(out.find(failure) != std::string::npos, c.loadFails) << c.what << ": " << out;
        if (c.loadFails) EXPECT_NE(out.find("Quorlan: the model " + c.autoLoad->toStdString()), std::string::npos);
        EXPECT_EQ(journal.scans, 1) << c.what;
        ASSERT_EQ(journal.loads.size(), c.expectLoad ? 1 : 0) << c.what;
        if (c.expectLoad) {
            EXPECT_EQ(journal.loads[0].first, *c.autoLoad) << c.what;
            EXPECT_EQ(journal.loads[0].second, c.expectFolder) << c.what;
        }
        EXPECT_EQ(journal.serverStarts, c.expectStarts) << c.what;
    }
}

TEST_F(StartupTest, ServicesAreCreatedOnceAndFollowTheSettings) {
    auto app = launch([](ServerConfig& s) {
        s.autoLoadModelId = "mlx-community/Installed-4bit";
        s.menuBarOnly = true;
        s.additionalModelPaths = {"/a"};
    });
    EXPECT_EQ(qgetenv("MLX_METAL_FAST_SYNCH"), "1");
    app->modelPathsChanged({"/early"});  // before the services exist: nothing
    app->mainWindowAppeared();
    app->mainWindowAppeared();  // the window shown again
    settle();
    EXPECT_EQ(journal.enginesMade, 1);
    EXPECT_EQ(journal.loads.size(), 1);
    EXPECT_EQ(journal.pathsGiven, (QList<QStringList>{{"/a"}}));
    EXPECT_EQ(journal.policies, QList<ActivationPolicy>{ActivationPolicy::accessory});
    EXPECT_NE(app->engine(), nullptr);

    // a change of apiEnabled after launch plays no part; later setting changes take effect
    app->appState().modifyServerConfig([](ServerConfig& s) { s.menuBarOnly = false; });
    EXPECT_EQ(journal.policies.last(), ActivationPolicy::regular);
    const int policies = journal.policies.size();
    app->appState().modifyServerConfig([](ServerConfig& s) { s.port = 1; });
    EXPECT_EQ(journal.policies.size(), policies) << "only a real change of menuBarOnly";
    const int scans = journal.scans;
    app->appState().modifyServerConfig([](ServerConfig& s) { s.additionalModelPaths = {"/a", "/b"}; });
    EXPECT_EQ(journal.pathsGiven.last(), (QStringList{"/a", "/b"}));
    EXPECT_EQ(journal.scans, scans + 1);
}

TEST_F(StartupTest, TheServerStartDecisionUsesTheSettingsOfLaunch) {
    auto app = launch([](ServerConfig& s) {
        s.autoLoadModelId = "mlx-community/Other";
        s.apiEnabled = true;
    });
    app->mainWindowAppeared();
    app->appState().modifyServerConfig([](ServerConfig& s) { s.apiEnabled = false; });
    settle();
    EXPECT_EQ(journal.serverStarts, 1);
}

TEST(RepoIds, OnlyOrganisationSlashName) {
    for (const char* ok : {"mlx-community/Qwen3-0.6B-4bit", "a/b", "Org_1/model.v2"})
        EXPECT_TRUE(isValidRepoId(ok)) << ok;
    for (const char* bad : {"", "model", "/abs/path", "a/b/c", "../x", "a/..", "./b", "a/", "a b/c", "a/b\n",
                            "~/x", "a\\b/c"})
        EXPECT_FALSE(isValidRepoId(bad)) << bad;
}

TEST(StartTask, RunsOnTheMainLoopAndCanBeCancelled) {
    int ran = 0;
    TaskHandle h = startTask(TaskPriority::userInitiated, [&](TaskHandle self) {
        ran += self.isCancelled() ? 10 : 1;
    });
    EXPECT_EQ(ran, 0) << "starts at the loop's next turn";
    EXPECT_EQ(h.priority(), TaskPriority::userInitiated);
    EXPECT_TRUE(processEventsUntil([&] { return ran > 0; }));
    EXPECT_EQ(ran, 1);

    bool sawCancel = false;
    TaskHandle c = startTask([&](TaskHandle self) { sawCancel = self.isCancelled(); });
    c.cancel();
    processEventsUntil([&] { return sawCancel; });
    EXPECT_TRUE(sawCancel);
}
