#include "app/shell/SystemImages.h"

#include <QHash>
#include <QIcon>

namespace quorlan {

QString themeIconName(const QString& systemImage) {
    static const QHash<QString, QString> table = {
        {"cube", "package-x-generic-symbolic"},
        {"cube.box", "package-x-generic-symbolic"},
        {"cube.box.fill", "package-x-generic-symbolic"},
        {"cube.transparent", "package-x-generic-symbolic"},
        {"bubble.left", "user-available-symbolic"},
        {"bubble.left.and.text.bubble.right", "user-available-symbolic"},
        {"sparkle.magnifyingglass", "system-search-symbolic"},
        {"magnifyingglass", "system-search-symbolic"},
        {"arrow.down.circle", "folder-download-symbolic"},
        {"arrow.down.circle.fill", "folder-download-symbolic"},
        {"arrow.down.to.line", "folder-download-symbolic"},
        {"gearshape", "preferences-system-symbolic"},
        {"doc.on.doc", "edit-copy-symbolic"},
        {"arrow.right.doc.on.clipboard", "edit-paste-symbolic"},
        {"checkmark", "object-select-symbolic"},
        {"checkmark.circle.fill", "emblem-ok-symbolic"},
        {"checkmark.shield", "security-high-symbolic"},
        {"stop.fill", "media-playback-stop-symbolic"},
        {"stop.circle.fill", "media-playback-stop-symbolic"},
        {"xmark.circle.fill", "window-close-symbolic"},
        {"chevron.down", "pan-down-symbolic"},
        {"chevron.up", "pan-up-symbolic"},
        {"eye", "view-reveal-symbolic"},
        {"eye.slash", "view-conceal-symbolic"},
        {"lock.open", "changes-allow-symbolic"},
        {"lock", "changes-prevent-symbolic"},
        {"heart.fill", "emblem-favorite-symbolic"},
        {"moon.zzz", "weather-clear-night-symbolic"},
        {"bolt.fill", "power-profile-performance-symbolic"},
        {"bolt.horizontal", "power-profile-performance-symbolic"},
        {"gauge.with.dots.needle.33percent", "power-profile-balanced-symbolic"},
        {"arrow.clockwise", "view-refresh-symbolic"},
        {"arrow.triangle.2.circlepath", "view-refresh-symbolic"},
        {"clock.arrow.circlepath", "document-open-recent-symbolic"},
        {"arrow.uturn.backward", "edit-undo-symbolic"},
        {"square.and.pencil", "document-edit-symbolic"},
        {"square.and.arrow.up", "document-send-symbolic"},
        {"arrow.up.circle.fill", "go-up-symbolic"},
        {"arrowshape.up.circle", "go-up-symbolic"},
        {"antenna.radiowaves.left.and.right", "network-wireless-symbolic"},
        {"antenna.radiowaves.left.and.right.slash", "network-wireless-offline-symbolic"},
        {"wifi.slash", "network-wireless-offline-symbolic"},
        {"text.quote", "format-justify-left-symbolic"},
        {"list.bullet.rectangle", "view-list-symbolic"},
        {"chart.bar", "utilities-system-monitor-symbolic"},
        {"sparkles", "starred-symbolic"},
        {"textformat.123", "format-text-bold-symbolic"},
        {"text.word.spacing", "format-justify-fill-symbolic"},
        {"externaldrive", "drive-harddisk-symbolic"},
        {"ellipsis", "view-more-horizontal-symbolic"},
        {"folder", "folder-symbolic"},
        {"trash", "user-trash-symbolic"},
        {"memorychip", "media-flash-symbolic"},
        {"heart", "emblem-favorite-symbolic"},
    };
    return table.value(systemImage, QStringLiteral("image-missing"));
}

QPixmap SystemImageProvider::requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) {
    const QSize want = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(16, 16);
    const QPixmap pixmap = QIcon::fromTheme(themeIconName(id)).pixmap(want);
    if (size) *size = pixmap.size();
    return pixmap;
}

}  // namespace quorlan
