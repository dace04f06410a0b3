/*
 * Serves theme icons for a few symbol names as tinted pixmaps to QML image requests. The provider
 * splits the id into colour and symbol, looks up the theme icon, and recolours its opaque parts.
 * Creating the singleton registers the provider with the QML engine.
 */
#include "ui/menubar_settings/MenuIcons.h"

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QPainter>
#include <QQmlEngine>

namespace quorlan::menubar {

QString extraIconName(const QString& symbol) {
    static const QHash<QString, QString> names = {
        {"network", "network-workgroup-symbolic"},
        {"link", "insert-link-symbolic"},
        {"dice", "media-playlist-shuffle-symbolic"},
        {"chart.bar", "x-office-presentation-symbolic"},
    };
    // An unknown symbol gives an empty text, which MenuIcons::has relies on.
    return names.value(symbol);
}

QPixmap MenuIconProvider::requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) {
    const qsizetype slash = id.indexOf(QLatin1Char('/'));
    // "ff0000/link" splits into "ff0000" and "link"; without a slash the whole id is the name and
    // no tint applies.
    const QString colour = slash < 0 ? QString() : id.left(slash);
    const QString name = slash < 0 ? id : id.mid(slash + 1);
    QSize want = requestedSize;
    if (want.width() <= 0 && want.height() <= 0) want = QSize(16, 16);
    // A single missing side copies the other, so 24x0 becomes 24x24.
    if (want.width() <= 0) want.setWidth(want.height());
    if (want.height() <= 0) want.setHeight(want.width());

    QPixmap pixmap = QIcon::fromTheme(extraIconName(name)).pixmap(want);
    // A missing icon becomes a transparent pixmap, so the painter below has a valid target.
    if (pixmap.isNull()) {
        pixmap = QPixmap(want);
        pixmap.fill(Qt::transparent);
    }
    QColor tint;
    if (colour.size() == 6 || colour.size() == 8) tint = QColor(QLatin1Char('#') + colour);
    if (tint.isValid()) {
        QPainter painter(&pixmap);
        // SourceIn keeps the icon's alpha and replaces its colour, so transparent areas stay
        // transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), tint);
    }
    if (size) *size = pixmap.size();
    return pixmap;
}

MenuIcons* MenuIcons::create(QQmlEngine* engine, QJSEngine*) {
    // The engine takes ownership of the provider, and the check avoids replacing one already in
    // use.
    if (engine && !engine->imageProvider(QStringLiteral("menuicon")))
        engine->addImageProvider(QStringLiteral("menuicon"), new MenuIconProvider);
    return new MenuIcons(nullptr);
}

}  // namespace quorlan::menubar
