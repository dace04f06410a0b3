// The Downloads screen: speed, time left and elapsed texts, the card order, the once-a-second
// refresh and the empty state.
#include "ui/models/DownloadsViewModel.h"
#include "ui/models/Formats.h"

#include "app/core/AppState.h"
#include "app/tests/TestSupport.h"
#include "services/tests/ServicesTestSupport.h"

#include <gtest/gtest.h>

using namespace quorlan;
using namespace quorlan::models;

namespace {

// Exercises the Downloads screen in two ways. The text functions receive the current time as an
// argument, so tables of records and instants pin their output exactly. The screen test instead
// feeds real start times into AppState and reads the view model's card rows back, first right
// after each change and then after a tick of the refresh. Seconds after this fixed start are the
// only clock the tables use.
constexpr double kStart = 1700000000;

// A rolling speed of 0 stands for "nothing measured yet", which sends the speed text to the
// average since the start.
ActiveDownload record(double startOffset, qint64 done, qint64 total, double rolling = 0, double progress = 0) {
    ActiveDownload d = ActiveDownload::starting("mlx-community/Model-4bit");
    d.startTime = Date::fromUnixSeconds(kStart + startOffset);
    d.lastSnapshotTime = d.startTime;
    d.bytesDownloaded = done;
    d.totalBytes = total;
    d.rollingBytesPerSecond = rolling;
    d.progress = progress;
    return d;
}

TEST(DownloadTexts, SpeedRemainingElapsedAndPercent) {
    struct Case {
        ActiveDownload d;
        double at;  // seconds after kStart
        QString speed, eta, elapsed;
    };
    // Worked rows: 1000 bytes in 2.5 s average 400 bytes/s, and the 9000 left take 22.5 s, cut to
    // 22. At 2000 bytes/s, 180000 bytes take 90 s and read as 1m, because units are cut down and
    // not rounded.
    for (const Case& c : std::vector<Case>{
             // just started: no speed, no estimate, the elapsed time only
             {record(0, 0, 0), 0, "", "", "0s"},
             // average since the start only after more than 2 s and a byte
             {record(0, 1000, 10000), 2.0, "", "", "2s"},
             {record(0, 0, 10000), 2.5, "", "", "2s"},
             {record(0, 1000, 10000), 2.5, "400 bytes/s", "~22s left", "2s"},
             // a measured speed wins over the average
             {record(0, 1000, 121000, 2000000), 1, "2 MB/s", "~0s left", "1s"},
             {record(0, 1000, 61000, 2000), 10, "2 KB/s", "~30s left", "10s"},
             {record(0, 0, 180000, 2000), 59.9, "2 KB/s", "~1m left", "59s"},
             {record(0, 0, 7198000, 2000), 60, "2 KB/s", "~59m left", "1m 0s"},
             {record(0, 0, 14400000, 2000), 3599, "2 KB/s", "~2h left", "59m 59s"},
             {record(0, 5, 5, 2000), 3600, "2 KB/s", "", "1h 0m"},  // everything in: no estimate
             {record(0, 7, 3, 2000), 7265, "2 KB/s", "", "2h 1m"},
         }) {
        // All three texts are asked for the same instant, so a row describes one consistent card.
        const double now = kStart + c.at;
        EXPECT_EQ(downloadSpeedText(c.d, now), c.speed) << c.at;
        EXPECT_EQ(downloadEtaText(c.d, now), c.eta) << c.at;
        EXPECT_EQ(downloadElapsedText(c.d, now), c.elapsed) << c.at;
    }
    // With neither bytes nor a total there is no text at all, not a pair of zeros.
    EXPECT_EQ(downloadBytesText(record(0, 0, 0)), "");
    EXPECT_EQ(downloadBytesText(record(0, 1500000, 4000000000)), "1.5 MB / 4 GB");
    // Percentages are cut, not rounded: 0.999 stays at 99%, so 100% appears only for a full
    // fraction.
    for (auto [fraction, text] : std::vector<std::pair<double, QString>>{
             {0, "0%"}, {0.429, "42%"}, {0.999, "99%"}, {1.0, "100%"}})
        EXPECT_EQ(percentText(fraction), text) << fraction;
}

TEST(DownloadTexts, ByteCountsInTheFileStyle) {
    // Units are decimal and rounding can carry into the next one: 999999 bytes would be 1000 KB
    // and so reads 1 MB, while 1499 falls back to 1 KB.
    for (auto [bytes, text] : std::vector<std::pair<qint64, QString>>{
             {0, "Zero KB"},
             {1, "1 byte"},
             {999, "999 bytes"},
             {1000, "1 KB"},
             {1499, "1 KB"},
             {999999, "1 MB"},
             {1500000, "1.5 MB"},
             {1234567890, "1.23 GB"},
             {8000000000, "8 GB"},
             {4000000000000, "4 TB"},
         })
        EXPECT_EQ(fileByteCount(bytes), text) << bytes;
}

class DownloadsScreen : public quorlan::test::TempXdg {};

TEST_F(DownloadsScreen, CardsNewestFirstRefreshedEverySecond) {
    // The state is declared before the view model that points to it, so it is destroyed after it.
    AppState state(AppStateOptions{folder(), std::make_shared<quorlan::test::MemorySecretStore>()});
    DownloadsViewModel vm;
    vm.setAppState(&state);
    EXPECT_TRUE(vm.isEmpty());

    const double now = Date::now().unixSeconds();
    ActiveDownload older = ActiveDownload::starting("org/older");
    older.startTime = Date::fromUnixSeconds(now - 100);
    ActiveDownload newer = ActiveDownload::starting("org/newer");
    // The extra half second is slack: the text is cut to 30s, and the checks below have almost 0.5
    // s before it would turn to 31s.
    newer.startTime = Date::fromUnixSeconds(now - 30.5);
    // The older download goes in first, so the order of the cards cannot come from the order of
    // insertion.
    state.modifyActiveDownloads([&](auto& d) {
        d.insert(older.id, older);
        d.insert(newer.id, newer);
    });
    EXPECT_FALSE(vm.isEmpty());
    // Stops the test here on a wrong count, since the rows are indexed next.
    ASSERT_EQ(vm.cards()->count(), 2);
    EXPECT_EQ(vm.cards()->rows()[0].value("id"), "org/newer");
    EXPECT_EQ(vm.cards()->rows()[0].value("modelName"), "newer");
    EXPECT_EQ(vm.cards()->rows()[0].value("elapsedText"), "30s");
    EXPECT_EQ(vm.cards()->rows()[1].value("elapsedText"), "1m 40s");

    // without new progress, each tick recomputes the texts
    const int tick = vm.refreshTick();
    quorlan::test::pumpUntil([&] { return vm.refreshTick() > tick; }, 3000);
    EXPECT_GT(vm.refreshTick(), tick);
    // The start lay 30.5 s back, so half a second of pumping is enough to reach 31s.
    EXPECT_NE(vm.cards()->rows()[0].value("elapsedText"), "30s");

    // the earlier one finishes: its card goes, the other stays; then the empty state
    state.modifyActiveDownloads([&](auto& d) { d.remove("org/older"); });
    ASSERT_EQ(vm.cards()->count(), 1);
    EXPECT_EQ(vm.cards()->rows()[0].value("id"), "org/newer");
    state.modifyActiveDownloads([&](auto& d) { d.clear(); });
    EXPECT_TRUE(vm.isEmpty());
    EXPECT_EQ(vm.cards()->count(), 0);

    state.setSelectedNavigation(NavigationItem::downloads);
    vm.showBrowse();
    EXPECT_EQ(state.selectedNavigation(), NavigationItem::browse);
}

}  // namespace
