// "image://icon/<colour>/<system image name>": the theme icon standing for a system image,
// painted in one colour (<colour> is 6 or 8 hexadecimal digits, RRGGBB or AARRGGBB) or as the
// theme draws it ("-"), through the shell's table of system image names.
#pragma once

#include <QQuickImageProvider>
#include <QString>

namespace quorlan::ui {

class IconProvider : public QQuickImageProvider {
public:
    // Adds the system's icon folders to the theme search paths where the platform gave none
    // (the offscreen platform, for one).
    IconProvider();
    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace quorlan::ui
