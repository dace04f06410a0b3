// The Status card: the loaded model and its speed, the auto-load picker, launch at login
// through the XDG autostart entry, and menu-bar-only mode reaching the shell at once.
#include "MenuTestSupport.h"
#include "app/core/Autostart.h"
#include "ui/menubar_settings/SettingsScreen.h"
#include "ui/menubar_settings/StatusSettings.h"

#include <QFileInfo>

#include <sys/stat.h>

using namespace quorlan;
using namespace quorlan::test;
using quorlan::menubar::SettingsScreen;
using quorlan::menubar::StatusSettings;

namespace {

class Startup : public AppRig {
protected:
    void SetUp() override {
        AppRig::SetUp();
        startApp();
        screen_.setState(&state());
        status_.setState(&state());
    }
    void TearDown() override {
        screen_.setState(nullptr);
        status_.setState(nullptr);
        AppRig::TearDown();
    }
    SettingsScreen screen_;
    StatusSettings status_;
};

TEST_F(Startup, ActiveModelAndSpeed) {
    EXPECT_EQ(status_.activeModelText(), "None");
    EXPECT_FALSE(status_.hasSpeed());
    bool done = false;
    app_->engine()->loadModel("org/model-4bit", std::nullopt, [&](auto) { done = true; });
    ASSERT_TRUE(processEventsUntil([&] { return done; }));
    EXPECT_EQ(status_.activeModelText(), "model-4bit");
    state().setTokensPerSecond(12.345);
    EXPECT_EQ(status_.speedText(), "12.3 tokens/sec");
    state().setTokensPerSecond(0);
    EXPECT_FALSE(status_.hasSpeed());
    EXPECT_EQ(status_.cacheText(), "~/.cache/huggingface/hub");
}

TEST_F(Startup, AutoLoadPicker) {
    LocalModel a, b;
    a.repoId = "org/A-4bit", a.name = "A-4bit";
    b.repoId = "org/B-8bit", b.name = "B-8bit";
    state().setInstalledModels({a, b});
    EXPECT_EQ(status_.autoLoadEntries(), QStringList({"None", "A-4bit", "B-8bit"}));
    EXPECT_EQ(status_.autoLoadIndex(), 0);

    status_.chooseAutoLoad(2);
    EXPECT_EQ(state().serverConfig().autoLoadModelId, QString("org/B-8bit"));
    EXPECT_TRUE(read(file("config.json")).contains(R"("autoLoadModelId":"org\/B-8bit")"));
    EXPECT_EQ(status_.autoLoadIndex(), 2);

    status_.chooseAutoLoad(0);
    EXPECT_FALSE(state().serverConfig().autoLoadModelId);
    EXPECT_FALSE(read(file("config.json")).contains("autoLoadModelId")) << "None removes the key";

    // an id that names no installed model stays stored, and no entry stands for it
    state().modifyServerConfig([](ServerConfig& c) { c.autoLoadModelId = "org/Gone-4bit"; });
    EXPECT_EQ(status_.autoLoadIndex(), -1);
    EXPECT_EQ(status_.autoLoadText(), "Gone-4bit");
    state().setInstalledModels({a});
    EXPECT_EQ(state().serverConfig().autoLoadModelId, QString("org/Gone-4bit"));
}

TEST_F(Startup, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
    const QString entry = dir_.path() + "/config/autostart/quorlan.desktop";
    EXPECT_EQ(autostartEntryPath(), entry);
    EXPECT_FALSE(status_.launchAtLogin());

    status_.setExecutable("/opt/Quorlan 1.0/quorlan");
    status_.setLaunchAtLogin(true);
    EXPECT_TRUE(status_.launchAtLogin());
    EXPECT_TRUE(read(entry).contains("Exec=\"/opt/Quorlan 1.0/quorlan\"\n")) << read(entry).toStdString();

    // switched off outside the application: the switch reads the entry again
    write(entry, read(entry).replace("X-GNOME-Autostart-enabled=true", "Hidden=true"));
    EXPECT_FALSE(status_.launchAtLogin());

    status_.setLaunchAtLogin(false);
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_FALSE(read(file("config.json")).contains("launch")) << "the application keeps no copy";
}

TEST_F(Startup, ALoginItemThatCannotBeWrittenIsReportedOnStandardOutput) {
    // the autostart folder cannot be made: a file stands where it should be
    QDir().mkpath(dir_.path() + "/config");
    write(dir_.path() + "/config/autostart", "not a folder");
    status_.setExecutable("/usr/bin/quorlan");
    int notified = 0;
    QObject::connect(&status_, &StatusSettings::launchAtLoginChanged, [&] { ++notified; });
    testing::internal::CaptureStdout();
    status_.setLaunchAtLogin(true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Launch at login error: ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_FALSE(status_.launchAtLogin()) << "the switch shows the entry's real state";
    EXPECT_EQ(notified, 1);

    testing::internal::CaptureStdout();
    status_.setExecutable("relative/quorlan");
    QFile::remove(dir_.path() + "/config/autostart");
    status_.setLaunchAtLogin(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Launch at login error: ", 0), 0u);
    EXPECT_FALSE(status_.launchAtLogin());
}

TEST_F(Startup, MenuBarOnlySwitchesTheActivationPolicyAtOnceAndIsSaved) {
    ASSERT_EQ(platform_.policies, QList<ActivationPolicy>{ActivationPolicy::regular});
    status_.setMenuBarOnly(true);
    EXPECT_EQ(platform_.policies, QList<ActivationPolicy>({ActivationPolicy::regular, ActivationPolicy::accessory}));
    EXPECT_TRUE(read(file("config.json")).contains(R"("menuBarOnly":true)"));
    status_.setMenuBarOnly(false);
    EXPECT_EQ(platform_.policies.last(), ActivationPolicy::regular);
    EXPECT_TRUE(read(file("config.json")).contains(R"("menuBarOnly":false)"));
}

}  // namespace
