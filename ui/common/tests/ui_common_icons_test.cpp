// The icon provider: theme icons in one colour, found also where the platform names no
// icon folders.
#include "ui/common/IconProvider.h"

#include "app/shell/SystemImages.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

using namespace quorlan::ui;

namespace {

// The colours of the picture's visible pixels, and how many there are.
struct Ink {
    int visible = 0;
    QList<QRgb> colours;
};

Ink inkOf(const QPixmap& pixmap) {
    Ink ink;
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = QColor::fromRgba(image.pixel(x, y));
            if (c.alpha() < 200) continue;
            ++ink.visible;
            const QRgb rgb = qRgb(c.red(), c.green(), c.blue());
            if (!ink.colours.contains(rgb)) ink.colours.append(rgb);
        }
    return ink;
}

}  // namespace

TEST(IconProvider, ThemeIconsInOneColourWithoutPlatformIconFolders) {
    // what the offscreen platform gives: no system folders at all
    QIcon::setThemeSearchPaths({QStringLiteral(":/icons")});
    QIcon::setThemeName(QStringLiteral("Adwaita"));
    IconProvider provider;
    ASSERT_FALSE(QIcon::fromTheme(QStringLiteral("user-trash-symbolic")).isNull())
        << "the system's icon folders were not added";

    QSize size;
    const QPixmap red = provider.requestPixmap(QStringLiteral("FF0000/trash"), &size, QSize(24, 24));
    EXPECT_EQ(size, QSize(24, 24));
    const Ink ink = inkOf(red);
    EXPECT_GT(ink.visible, 20);
    EXPECT_EQ(ink.colours, QList<QRgb>{qRgb(255, 0, 0)}) << "every drawn pixel takes the tint";

    // no size asked: 16 points; "-" keeps the theme's own colours
    const QPixmap plain = provider.requestPixmap(QStringLiteral("-/trash"), &size, QSize());
    EXPECT_EQ(size, QSize(16, 16));
    EXPECT_GT(inkOf(plain).visible, 10);
    EXPECT_FALSE(inkOf(plain).colours.contains(qRgb(255, 0, 0)));
}

// The names stand for icons of the theme that show the thing named.
TEST(IconProvider, NamesShowWhatTheyName) {
    QIcon::setThemeName(QStringLiteral("Adwaita"));
    IconProvider provider;  // adds the system's icon folders
    const std::pair<const char*, const char*> cases[] = {
        {"brain", "emoji-objects-symbolic"},  // a light bulb: Adwaita draws no brain
        {"bolt.fill", "thunderbolt-symbolic"},
        {"gearshape", "emblem-system-symbolic"},
        {"arrow.right.doc.on.clipboard", "document-send-symbolic"},  // "Move To…"
        {"trash", "user-trash-symbolic"},
        {"doc.on.doc", "edit-copy-symbolic"},
    };
    for (const auto& [name, icon] : cases) {
        EXPECT_EQ(quorlan::themeIconName(name).toStdString(), icon) << name;
        EXPECT_FALSE(QIcon::fromTheme(QString::fromLatin1(icon)).isNull()) << icon << " is not installed";
    }
}
