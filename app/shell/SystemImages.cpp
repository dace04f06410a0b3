#include "app/shell/SystemImages.h"

#include <QHash>
#include <QIcon>

namespace quorlan {

QString themeIconName(const QString& systemImage) {
    // Each name maps to the Adwaita icon that shows the same thing; where Adwaita has none,
    // to the nearest in meaning (a light bulb for "brain", a pie chart for "chart.bar").
    static const QHash<QString, QString> table = {
        {"cube", "package-x-generic-symbolic"},
        {"cube.box", "package-x-generic-symbolic"},
        {"cube.box.fill", "package-x-generic-symbolic"},
        {"cube.transparent", "package-x-generic-symbolic"},
        {"bubble.left", "user-available-symbolic"},
        {"bubble.left.and.text.bubble.right", "user-available-symbolic"},
        {"brain", "emoji-objects-symbolic"},
        {"sparkle.magnifyingglass", "system-search-symbolic"},
        {"magnifyingglass", "system-search-symbolic"},
        {"arrow.down.circle", "folder-download-symbolic"},
        {"arrow.down.circle.fill", "folder-download-symbolic"},
        {"arrow.down.to.line", "document-save-symbolic"},
        {"gearshape", "emblem-system-symbolic"},
        {"doc.on.doc", "edit-copy-symbolic"},
        {"arrow.right.doc.on.clipboard", "document-send-symbolic"},
        {"checkmark", "object-select-symbolic"},
        {"checkmark.circle.fill", "emblem-default-symbolic"},
        {"checkmark.shield", "security-high-symbolic"},
        {"stop.fill", "media-playback-stop-symbolic"},
        {"stop.circle.fill", "media-playback-stop-symbolic"},
        {"xmark", "window-close-symbolic"},
        {"xmark.circle.fill", "edit-delete-symbolic"},
        {"chevron.down", "pan-down-symbolic"},
        {"chevron.up", "pan-up-symbolic"},
        {"eye", "view-reveal-symbolic"},
        {"eye.slash", "view-conceal-symbolic"},
        {"lock.open", "changes-allow-symbolic"},
        {"lock", "changes-prevent-symbolic"},
        {"heart", "emblem-favorite-symbolic"},
        {"heart.fill", "emblem-favorite-symbolic"},
        {"moon.zzz", "weather-clear-night-symbolic"},
        {"bolt.fill", "thunderbolt-symbolic"},
        {"bolt.horizontal", "thunderbolt-symbolic"},
        {"gauge.with.dots.needle.33percent", "power-profile-balanced-symbolic"},
        {"arrow.clockwise", "view-refresh-symbolic"},
        {"arrow.triangle.2.circlepath", "emblem-synchronizing-symbolic"},
        {"clock.arrow.circlepath", "document-open-recent-symbolic"},
        {"arrow.uturn.backward", "edit-undo-symbolic"},
        {"square.and.pencil", "document-edit-symbolic"},
        {"square.and.arrow.up", "send-to-symbolic"},
        {"arrow.up.circle.fill", "go-up-symbolic"},
        {"arrowshape.up.circle", "go-up-symbolic"},
        {"antenna.radiowaves.left.and.right", "network-wireless-symbolic"},
        {"antenna.radiowaves.left.and.right.slash", "network-wireless-disabled-symbolic"},
        {"wifi.slash", "network-wireless-disabled-symbolic"},
        {"network", "network-workgroup-symbolic"},
        {"link", "insert-link-symbolic"},
        {"dice", "media-playlist-shuffle-symbolic"},
        {"text.quote", "format-justify-left-symbolic"},
        {"list.bullet.rectangle", "view-list-bullet-symbolic"},
        {"chart.bar", "x-office-presentation-symbolic"},
        {"sparkles", "starred-symbolic"},
        {"textformat.123", "view-list-ordered-symbolic"},
        {"text.word.spacing", "format-justify-fill-symbolic"},
        {"externaldrive", "drive-harddisk-symbolic"},
        {"internaldrive", "drive-harddisk-symbolic"},
        {"cpu", "computer-symbolic"},
        {"memorychip", "media-flash-symbolic"},
        {"ellipsis", "view-more-horizontal-symbolic"},
        {"folder", "folder-symbolic"},
        {"trash", "user-trash-symbolic"},
        {"plus", "list-add-symbolic"},
        {"exclamationmark.triangle", "dialog-warning-symbolic"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"info.circle", "help-about-symbolic"},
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
