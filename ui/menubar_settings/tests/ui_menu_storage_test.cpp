// The Storage card: choosing and resetting the download folder, adding and removing read
// locations (the model scan follows at once), the badge and the exact-text comparisons.
#include "MenuTestSupport.h"
#include "ui/menubar_settings/SettingsScreen.h"
#include "ui/menubar_settings/StorageSettings.h"

using namespace quorlan;
using namespace quorlan::test;
using quorlan::menubar::SettingsScreen;
using quorlan::menubar::StorageSettings;

namespace {

class Storage : public AppRig {
protected:
    void SetUp() override {
        AppRig::SetUp();
        startApp();
        screen_.setState(&state());
        storage_.setState(&state());
    }
    void TearDown() override {
        screen_.setState(nullptr);
        storage_.setState(nullptr);
        AppRig::TearDown();
    }
    QUrl folderUrl(const QString& name) {
        const QString path = dir_.path() + "/" + name;
        QDir().mkpath(path);
        return QUrl::fromLocalFile(path + "/");  // panels hand folders back with a slash
    }
    QString path(const QString& name) const { return dir_.path() + "/" + name; }
    // Each row as "path" or "path [Download]".
    QStringList rows() const {
        QStringList out;
        for (const QVariant& row : storage_.locations()) {
            const QVariantMap m = row.toMap();
            out << m["path"].toString().mid(dir_.path().size() + 1) + (m["isDownload"].toBool() ? " [Download]" : "");
        }
        return out;
    }
    const ServerConfig& config() { return state().serverConfig(); }

    SettingsScreen screen_;
    StorageSettings storage_;
};

TEST_F(Storage, AddingALocationScansItsModels) {
    EXPECT_EQ(storage_.downloadLocationText(), "~/.cache/huggingface/hub (default)");
    EXPECT_TRUE(rows().isEmpty());
    writeModel(path("external"), "org/Found-4bit");

    storage_.addModelLocation(folderUrl("external"));
    EXPECT_EQ(config().additionalModelPaths, QStringList{path("external")}) << "stored without the slash";
    ASSERT_EQ(state().installedModels().size(), 1) << "the application rescans at once";
    EXPECT_EQ(state().installedModels()[0].repoId, "org/Found-4bit");
    EXPECT_TRUE(read(file("config.json")).contains("external")) << "and the list is saved";

    storage_.addModelLocation(folderUrl("external"));
    EXPECT_EQ(rows(), QStringList{"external"}) << "the same text is not added twice";
    storage_.addModelLocation(QUrl("https://example.org/models"));
    storage_.addModelLocation(QUrl());
    EXPECT_EQ(rows(), QStringList{"external"}) << "only local folders count";
    EXPECT_FALSE(config().preferredDownloadPath) << "adding never sets the download folder";

    storage_.removeModelLocation(path("external"), 0);
    EXPECT_TRUE(rows().isEmpty());
    EXPECT_TRUE(state().installedModels().isEmpty());
}

TEST_F(Storage, DownloadFolderChangeResetAndBadge) {
    storage_.addModelLocation(folderUrl("a"));
    storage_.addModelLocation(folderUrl("b"));

    // Change with a listed folder: the download path is set, the list stays, the row is badged
    storage_.chooseDownloadFolder(folderUrl("b"));
    EXPECT_EQ(config().preferredDownloadPath, path("b"));
    EXPECT_EQ(rows(), QStringList({"a", "b [Download]"}));
    EXPECT_TRUE(storage_.hasDownloadPath());
    EXPECT_EQ(storage_.downloadLocationText(), path("b"));

    // Change with a new folder appends it, badged
    storage_.chooseDownloadFolder(folderUrl("c"));
    EXPECT_EQ(rows(), QStringList({"a", "b", "c [Download]"}));

    // Reset: default text, no badge, the row stays
    storage_.resetDownloadLocation();
    EXPECT_FALSE(storage_.hasDownloadPath());
    EXPECT_EQ(storage_.downloadLocationText(), "~/.cache/huggingface/hub (default)");
    EXPECT_EQ(rows(), QStringList({"a", "b", "c"}));

    // removing the badged row clears the download folder; removing another leaves it
    storage_.chooseDownloadFolder(folderUrl("a"));
    storage_.removeModelLocation(path("b"), 1);
    EXPECT_EQ(config().preferredDownloadPath, path("a"));
    storage_.removeModelLocation(path("a"), 0);
    EXPECT_FALSE(config().preferredDownloadPath);
    EXPECT_EQ(rows(), QStringList{"c"});

    // a stale row position does nothing
    storage_.removeModelLocation(path("a"), 0);
    EXPECT_EQ(rows(), QStringList{"c"});
}

TEST_F(Storage, SettingsKeptByHandAreShownAsTheyAre) {
    // a download path that is not listed, and one path listed twice
    state().modifyServerConfig([&](ServerConfig& c) {
        c.preferredDownloadPath = path("dl");
        c.additionalModelPaths = {path("x"), path("x")};
    });
    EXPECT_EQ(storage_.downloadLocationText(), path("dl"));
    EXPECT_EQ(rows(), QStringList({"x", "x"}));

    state().modifyServerConfig([&](ServerConfig& c) { c.preferredDownloadPath = path("x"); });
    EXPECT_EQ(rows(), QStringList({"x [Download]", "x [Download]"}));
    storage_.removeModelLocation(path("x"), 1);
    EXPECT_EQ(rows(), QStringList{"x"}) << "only that position goes";
    EXPECT_FALSE(config().preferredDownloadPath);
}

TEST_F(Storage, HideOversizedSwitch) {
    EXPECT_TRUE(storage_.hideOversizedModels());
    storage_.setHideOversizedModels(false);
    EXPECT_TRUE(read(file("config.json")).contains(R"("hideOversizedModels":false)"));
}

}  // namespace
