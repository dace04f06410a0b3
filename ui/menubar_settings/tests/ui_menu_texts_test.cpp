// Texts and small rules of the panel and the settings: file-style byte counts, percentages,
// folder paths from chosen URLs, and the unbiased draw behind generated API keys.
#include "ui/menubar_settings/MenuTexts.h"

#include <QSet>

#include <gtest/gtest.h>

#include <vector>

using namespace quorlan::menubar;

TEST(MenuTexts, ByteCountsPercentagesAndRates) {
    for (auto [bytes, text] : std::vector<std::pair<qint64, QString>>{
             {0, "Zero KB"}, {1, "1 byte"}, {999, "999 bytes"}, {1000, "1 KB"}, {999'999, "1 MB"},
             {1'500'000, "1.5 MB"}, {4'250'000'000, "4.25 GB"}, {8'000'000'000, "8 GB"}})
        EXPECT_EQ(fileByteCount(bytes), text) << bytes;
    for (auto [fraction, text] : std::vector<std::pair<double, QString>>{{0, "0%"}, {0.999, "99%"}, {1.0, "100%"}})
        EXPECT_EQ(percentText(fraction), text) << fraction;
    EXPECT_EQ(rateText(12.6), "13 t/s");
    EXPECT_EQ(rateText(0.4), "0 t/s");
}

TEST(MenuTexts, FolderPathsFromChosenUrls) {
    EXPECT_EQ(folderPathFromUrl(QUrl("file:///mnt/My%20Models/")), QString("/mnt/My Models"));
    EXPECT_EQ(folderPathFromUrl(QUrl("file:///data")), QString("/data"));
    EXPECT_EQ(folderPathFromUrl(QUrl("file:///")), QString("/"));
    EXPECT_EQ(folderPathFromUrl(QUrl("https://example.org/x")), std::nullopt);
    EXPECT_EQ(folderPathFromUrl(QUrl()), std::nullopt);
}

namespace {
struct Script {
    std::vector<quint64> values;
    size_t next = 0;
    static quint64 draw(void* self) {
        auto* s = static_cast<Script*>(self);
        return s->values.at(s->next++);
    }
};
}  // namespace

TEST(MenuTexts, BoundedDrawsRepeatInsteadOfFavouringLowValues) {
    // 2^64 mod 62 = 16: the first draw's low word (0) lies in the biased zone and is redrawn
    Script s{{0, ~quint64(0)}};
    EXPECT_EQ(boundedRandom(62, &Script::draw, &s), 61u);
    EXPECT_EQ(s.next, 2u);
    // low words from 16 on are kept
    Script kept{{1}};
    EXPECT_EQ(boundedRandom(62, &Script::draw, &kept), 0u);
    EXPECT_EQ(kept.next, 1u);

    QSet<QString> keys;
    QSet<QChar> seen;
    for (int i = 0; i < 200; ++i) {
        const QString key = randomAPIKey();
        ASSERT_EQ(key.size(), 32);
        ASSERT_TRUE(key.startsWith("mlx_"));
        for (QChar c : key.mid(4)) {
            ASSERT_TRUE(c.isLetterOrNumber() && c.unicode() < 128) << key.toStdString();
            seen.insert(c);
        }
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 200);
    EXPECT_EQ(seen.size(), 62) << "5600 draws reach every letter and digit";
}
