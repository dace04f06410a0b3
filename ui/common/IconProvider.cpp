#include "ui/common/IconProvider.h"

#include "app/shell/SystemImages.h"

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QStandardPaths>

namespace quorlan::ui {

IconProvider::IconProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        const QString icons = data + QLatin1String("/icons");
        if (!paths.contains(icons)) paths.append(icons);
    }
    if (paths != QIcon::themeSearchPaths()) QIcon::setThemeSearchPaths(paths);
}

QPixmap IconProvider::requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) {
    const qsizetype slash = id.indexOf(QLatin1Char('/'));
    const QString colour = slash < 0 ? QString() : id.left(slash);
    const QString name = slash < 0 ? id : id.mid(slash + 1);
    QSize want = requestedSize;
    if (want.width() <= 0 && want.height() <= 0) want = QSize(16, 16);
    if (want.width() <= 0) want.setWidth(want.height());
    if (want.height() <= 0) want.setHeight(want.width());

    // exactly the pixels asked for: the item asks for its size times the screen's scale
    QPixmap pixmap = QIcon::fromTheme(themeIconName(name)).pixmap(want, 1.0);
    if (pixmap.isNull()) {
        pixmap = QPixmap(want);
        pixmap.fill(Qt::transparent);
    }
    QColor tint;
    if (colour.size() == 6 || colour.size() == 8) tint = QColor(QLatin1Char('#') + colour);
    if (tint.isValid()) {
        QPainter painter(&pixmap);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), tint);
    }
    if (size) *size = pixmap.size();
    return pixmap;
}

}  // namespace quorlan::ui
