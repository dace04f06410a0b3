// The sidebar's foot: the two byte formatters, the CPU name and the status lines.
#include "app/core/AppState.h"
#include "app/tests/TestSupport.h"
#include "ui/common/Format.h"
#include "ui/main/Sidebar.h"

#include <gtest/gtest.h>

using namespace quorlan;
using namespace quorlan::test;
using namespace quorlan::ui;

namespace {
// Typed as 64-bit so that products such as 2048 * kGiB do not overflow an int.
constexpr qint64 kMiB = qint64(1) << 20;
constexpr qint64 kGiB = qint64(1) << 30;
}  // namespace

TEST(Sidebar, SystemInfoSizes) {
    const std::pair<qint64, const char*> cases[] = {
        {0, "0 MB"},
        {500 * kMiB, "500 MB"},
        {kGiB, "1 GB"},
        {qint64(999.6 * double(kGiB)), "1000 GB"},  // just under the threshold
        {1000 * kGiB, "1.0 TB"},                     // the threshold is 1000 GB, the divisor 1024
        {2048 * kGiB, "2.0 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(systemInfoBytes(bytes).toStdString(), text) << bytes;
}

// The marks are removed before the ends are trimmed, so "(R)(TM) " leaves a single space and then
// nothing.
TEST(Sidebar, CpuNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"Intel(R) Core(TM) i7 CPU", "Intel Core i7 CPU"},
        {" \tAMD EPYC 7B13 64-Core Processor  ", "AMD EPYC 7B13 64-Core Processor"},
        {"(R)(TM) ", ""},
        {"Name\n", "Name\n"},  // line breaks are not trimmed
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanCpuName(in).toStdString(), out) << in;
}

// Attaches a SidebarInfo to a fresh AppState. The tests change only the state and read the texts
// back.
class SidebarState : public TempXdg {
protected:
    void SetUp() override {
        TempXdg::SetUp();
        state_ = std::make_unique<AppState>(AppStateOptions{{}, std::make_shared<MemorySecretStore>()});
        info_.setState(state_.get());
    }
    // Joins six texts in a fixed order: status, mode, progress, model name, status text, memory.
    // Two bars in a row mean an empty text, so one comparison also shows what is hidden.
    std::string lines() {
        return (info_.status() + "|" + info_.mode() + "|" + info_.progressText() + "|" + info_.modelName() + "|" +
                info_.statusText() + "|" + info_.memoryText())
            .toStdString();
    }
    // Declared before info_, which points at it. Members are destroyed in reverse order, so the
    // state goes last.
    std::unique_ptr<AppState> state_;
    SidebarInfo info_;
};

TEST_F(SidebarState, StatusLines) {
    EXPECT_EQ(lines(), "stopped|none||||");
    state_->setIsLoadingModel(true);
    EXPECT_EQ(lines(), "stopped|none||||") << "loading without progress text: the ordinary lines";
    // Progress mode needs both the loading flag and a text. While it lasts, the name of an active
    // model stays hidden.
    state_->setLoadingProgress(QString("Downloading 42%"));
    state_->setActiveModelName(QString("org/Model-4bit"));
    EXPECT_EQ(lines(), "stopped|progress|Downloading 42%|||");
    state_->setIsLoadingModel(false);
    EXPECT_EQ(lines(), "stopped|model||Model-4bit|Loaded|");
    state_->setServerStatus(ServerStatus::starting());
    EXPECT_EQ(lines(), "starting|model||Model-4bit|Loaded|");
    // Sets a configured port that differs from the running one, so the two cannot be mixed up in
    // the line below.
    state_->modifyServerConfig([](ServerConfig& c) { c.port = 9000; });
    state_->setServerStatus(ServerStatus::running(8080));
    // A single byte rounds to "0 MB" but is still shown. Before any value was set the memory text
    // was empty.
    state_->setGpuMemoryActive(1);
    EXPECT_EQ(lines(), "running|model||Model-4bit|Serving on :8080|0 MB")
        << "the port the server bound, not one set since";
    EXPECT_EQ(info_.errorText(), "");
    // Multiplied before halving, so this is exactly 5.5 GB in integers. This formatter keeps one
    // decimal for gigabytes, unlike the one for the system rows.
    state_->setGpuMemoryActive(kGiB * 11 / 2);
    state_->setServerStatus(ServerStatus::error("port taken"));
    EXPECT_EQ(lines(), "error|model||Model-4bit|Loaded|5.5 GB");
    EXPECT_EQ(info_.errorText(), "Server error: port taken") << "the reason is shown with the status";
    // Without a slash the whole name is shown. With one, only the part after it is, which for
    // "org/" is empty.
    state_->setActiveModelName(QString("Whole"));
    EXPECT_EQ(info_.modelName(), "Whole");
    state_->setActiveModelName(QString("org/"));
    EXPECT_EQ(info_.modelName(), "");
    state_->setActiveModelName(std::nullopt);
    EXPECT_EQ(info_.errorText(), "Server error: port taken") << "also without a model";
    // Leaving the error status clears the reason, with no separate call to dismiss it.
    state_->setServerStatus(ServerStatus::stopped());
    EXPECT_EQ(info_.errorText(), "");
}

TEST_F(SidebarState, SystemInfoRows) {
    // An empty raw name gives the "Unknown" title.
    state_->setCpuName("");
    // The word does not change for a single core.
    state_->setCpuCoreCount(1);
    state_->setSystemMemoryTotal(16 * kGiB);
    state_->setDiskFree(300 * kGiB);
    state_->setDiskTotal(0);
    EXPECT_EQ(info_.cpuTitle(), "Unknown");
    EXPECT_EQ(info_.cpuDetail(), "1 cores");
    EXPECT_EQ(info_.memoryTitle(), "16 GB RAM");
    EXPECT_EQ(info_.diskTitle(), "300 GB free");
    EXPECT_EQ(info_.diskDetail(), "/ 0 MB");
    // This name is not empty, yet nothing is left of it once the mark is removed, so the title is
    // blank and not "Unknown".
    state_->setCpuName("(TM)");
    EXPECT_EQ(info_.cpuTitle(), "") << "the Unknown test looks at the raw name";
}
