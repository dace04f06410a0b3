// What's New: the build number, when the notes are due, which notes, and Continue.
#include "app/core/UserDefaults.h"
#include "app/tests/TestSupport.h"
#include "ui/main/WhatsNew.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace quorlan;
using namespace quorlan::test;
using namespace quorlan::ui;

// Accepted text is an optional sign followed by ASCII digits that fit in 64 bits, with no spaces
// around it. Everything else yields 0, so a malformed build number cannot be told apart from a
// real "0". The last numeric pairs sit on the edge: one above the largest qint64 gives 0, while
// the smallest qint64 still parses.
TEST(WhatsNewRules, BuildNumbers) {
    const std::pair<const char*, qint64> cases[] = {
        {"56", 56},   {"+56", 56},  {"-3", -3},   {"0", 0},     {"56.1", 0},
        {"abc", 0},   {" 56", 0},   {"56 ", 0},   {"", 0},      {"+", 0},
        {"-", 0},     {"9223372036854775807", 9223372036854775807LL},
        {"9223372036854775808", 0}, {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"\u0665\u0666", 0},  // digits of another script
    };
    for (const auto& [text, build] : cases) EXPECT_EQ(parseBuildNumber(QString::fromUtf8(text)), build) << text;
}

// Builds without notes of their own, such as 57 or 40, fall back to the entry of build 56.
TEST(WhatsNewRules, NotesOfABuild) {
    EXPECT_EQ(releaseNotesFor(56).items.size(), 5);
    EXPECT_EQ(releaseNotesFor(53).items.size(), 5);
    EXPECT_EQ(releaseNotesFor(53).items[1], "Stop button now cancels generation in progress");
    EXPECT_EQ(releaseNotesFor(43).items.size(), 7);
    for (qint64 other : {57, 40, 0, -3}) {
        EXPECT_EQ(releaseNotesFor(other).build, 56) << other;
        EXPECT_EQ(releaseNotesFor(other).version, "1.5");
    }
}

class WhatsNewDefaults : public TempXdg {};

TEST_F(WhatsNewDefaults, DueUntilContinueRecordsTheBuild) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    UserDefaults defaults(folder());
    QString build = "56";
    // The rules ask for the build through this callback, so reassigning the local below changes
    // what they compare.
    WhatsNewRules rules(defaults, [&] { return build; });
    EXPECT_TRUE(rules.shouldShow()) << "first launch";
    rules.markSeen();
    EXPECT_EQ(defaults.integer("lastSeenBuild"), 56);
    EXPECT_FALSE(rules.shouldShow());
    EXPECT_EQ(UserDefaults(folder()).integer("lastSeenBuild"), 56) << "kept in the file";

    // With 56 recorded, only a greater build is due; "abc" parses to 0 and stays below it.
    const std::pair<const char*, bool> later[] = {{"57", true}, {"53", false}, {"abc", false}, {"-3", false}};
    for (const auto& [text, due] : later) {
        build = text;
        EXPECT_EQ(rules.shouldShow(), due) << text;
    }
    // The answer follows the stored number, not a one-time flag: lowering it to 53 makes 56 due
    // again.
    defaults.setInteger("lastSeenBuild", 53);
    build = "56";
    EXPECT_TRUE(rules.shouldShow());

    UserDefaults fresh(dir_.path() + "/other");
    build = "-3";
    EXPECT_FALSE(WhatsNewRules(fresh, [&] { return build; }).shouldShow()) << "absent reads as 0";
}
