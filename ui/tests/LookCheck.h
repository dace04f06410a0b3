// Checks a picture of a window against its items: every shown text and icon stands out from
// what is drawn behind it, every icon is tinted and no icon is larger than the row it is in.
#pragma once

#include "app/shell/SystemImages.h"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QList>
#include <QMap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorlan::test {

// WCAG relative luminance and contrast ratio.
inline double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
inline double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
inline QColor over(const QColor& ink, double alpha, const QColor& background) {
    auto mix = [&](double f, double b) { return f * alpha + b * (1.0 - alpha); };
    return QColor::fromRgbF(float(mix(ink.redF(), background.redF())), float(mix(ink.greenF(), background.greenF())),
                            float(mix(ink.blueF(), background.blueF())));
}

class LookCheck {
public:
    // texts must reach this contrast with their background; disabled ones and placeholders less
    static constexpr double kText = 1.8;
    static constexpr double kQuietText = 1.35;
    static constexpr double kIcon = 1.6;

    LookCheck(QQuickWindow* window, const QImage& image)
        : window_(window), image_(image.convertToFormat(QImage::Format_RGB32)) {
        // the picture's pixels per point, whatever it says of itself
        scale_ = window->width() > 0 ? double(image_.width()) / window->width() : 1.0;
    }

    // The faults of the items under `root` (by default the whole window), one a line.
    QStringList problems(QQuickItem* root = nullptr) {
        problems_.clear();
        checked_ = 0;
        if (!root) root = window_->contentItem();
        QRectF clip(QPointF(0, 0), QSizeF(window_->size()));
        double opacity = 1.0;
        for (QQuickItem* a = root->parentItem(); a; a = a->parentItem()) {
            opacity *= a->opacity();
            if (a->clip()) clip &= a->mapRectToScene(a->boundingRect());
        }
        // what an open popup covers is not seen (unless it is in that popup)
        covers_.clear();
        for (QQuickItem* overlay : window_->contentItem()->childItems()) {
            if (!overlay->inherits("QQuickOverlay")) continue;
            for (QQuickItem* popup : overlay->childItems())
                if (popup->isVisible() && popup->opacity() > 0 && popup->inherits("QQuickPopupItem"))
                    covers_.append({popup, popup->mapRectToScene(popup->boundingRect())});
        }
        visit(root, opacity, clip);
        return problems_;
    }
    // How many texts and icons the last call looked at.
    int checked() const { return checked_; }

private:
    static QString describe(QQuickItem* item, const QString& text = {}) {
        QString s = QString::fromLatin1(item->metaObject()->className());
        if (!item->objectName().isEmpty()) s += QLatin1String(" \"") + item->objectName() + QLatin1Char('"');
        if (!text.isEmpty()) s += QLatin1String(" '") + text.left(40).simplified() + QLatin1Char('\'');
        // the nearest named ancestor, to find the item
        for (QQuickItem* a = item->parentItem(); a; a = a->parentItem())
            if (!a->objectName().isEmpty()) {
                s += QLatin1String(" in \"") + a->objectName() + QLatin1Char('"');
                break;
            }
        return s;
    }

    QRect pixels(const QRectF& scene) const {
        const QRectF r(scene.x() * scale_, scene.y() * scale_, scene.width() * scale_, scene.height() * scale_);
        return r.toAlignedRect().intersected(image_.rect());
    }

    // The colour most of the rectangle has: what a text or an icon is drawn on.
    QColor backgroundOf(const QRect& r) const {
        std::vector<int> counts(1 << 15, 0);
        std::vector<QRgb> sample(1 << 15, 0);
        int best = 0;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(image_.constScanLine(y));
            for (int x = r.left(); x <= r.right(); ++x) {
                const QRgb p = line[x];
                const int key = (qRed(p) >> 3) << 10 | (qGreen(p) >> 3) << 5 | (qBlue(p) >> 3);
                sample[key] = p;
                if (++counts[key] > counts[best]) best = key;
            }
        }
        return QColor(sample[best]);
    }

    // The most contrasting pixel of the rectangle against `background`.
    double inkContrast(const QRect& r, const QColor& background) const {
        double best = 1.0;
        const double lb = luminance(background);
        double darkest = lb, lightest = lb;
        for (int y = r.top(); y <= r.bottom(); ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(image_.constScanLine(y));
            for (int x = r.left(); x <= r.right(); ++x) {
                const double l = luminance(QColor(line[x]));
                darkest = std::min(darkest, l);
                lightest = std::max(lightest, l);
            }
        }
        best = std::max((lb + 0.05) / (darkest + 0.05), (lightest + 0.05) / (lb + 0.05));
        return best;
    }

    // The colour most of the ring along the rectangle's edge and just outside it has (inside
    // `clip`).
    QColor surroundingsOf(const QRect& r, const QRect& clip) const {
        const QRect outer = r.adjusted(-2, -2, 2, 2).intersected(clip).intersected(image_.rect());
        const QRect inner = r.adjusted(1, 1, -1, -1);
        std::vector<int> counts(1 << 15, 0);
        std::vector<QRgb> sample(1 << 15, 0);
        int best = -1;
        for (int y = outer.top(); y <= outer.bottom(); ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(image_.constScanLine(y));
            for (int x = outer.left(); x <= outer.right(); ++x) {
                if (inner.contains(x, y)) continue;
                const QRgb p = line[x];
                const int key = (qRed(p) >> 3) << 10 | (qGreen(p) >> 3) << 5 | (qBlue(p) >> 3);
                sample[key] = p;
                ++counts[key];
                if (best < 0 || counts[key] > counts[best]) best = key;
            }
        }
        return best < 0 ? backgroundOf(r) : QColor(sample[best]);
    }

    // The ink must stand out from what is behind it: the colour most of the item's rectangle
    // has (texts are mostly background) or, for an icon or a text that fills its rectangle,
    // the colour around it. Only when both are too close is it a fault.
    void checkInk(const QString& what, const QColor& ink, double alpha, const QRectF& visible, const QRectF& clip,
                  double limit, bool checkDrawn) {
        const QRect r = pixels(visible);
        if (r.width() < 3 || r.height() < 3) return;
        ++checked_;
        QColor background = backgroundOf(r);
        QColor shown = over(ink, alpha, background);
        double c = contrast(shown, background);
        if (c < limit) {
            const QColor around = surroundingsOf(r, pixels(clip));
            const QColor shownAround = over(ink, alpha, around);
            const double ca = contrast(shownAround, around);
            if (ca >= limit) {
                background = around;
                shown = shownAround;
                c = ca;
            }
        }
        if (c < limit) {
            problems_ << QStringLiteral("%1: colour %2 on %3 (contrast %4)")
                             .arg(what, shown.name(), background.name())
                             .arg(c, 0, 'f', 2);
            return;
        }
        if (!checkDrawn) return;
        // what is drawn, not only what the item says it draws
        const double drawn = inkContrast(r, background);
        if (drawn < limit)
            problems_ << QStringLiteral("%1: nothing drawn stands out from %2 (contrast %3) in %4,%5 %6x%7")
                             .arg(what, background.name())
                             .arg(drawn, 0, 'f', 2)
                             .arg(visible.x())
                             .arg(visible.y())
                             .arg(visible.width())
                             .arg(visible.height());
    }

    void checkText(QQuickItem* item, double opacity, const QRectF& visible, const QRectF& clip) {
        QString text = item->property("text").toString();
        if (item->property("textFormat").toInt() != 0 || text.contains(QLatin1Char('<')))
            text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
        if (text.trimmed().isEmpty()) return;
        const QColor color = item->property("color").value<QColor>();
        const bool quiet = !item->isEnabled() || QByteArray(item->metaObject()->className()).contains("Placeholder");
        // a single character (a separator dot) is too small to be drawn at its full colour
        checkInk(describe(item, text), color, color.alphaF() * opacity, visible, clip, quiet ? kQuietText : kText,
                 text.simplified().size() > 1);
    }

    void checkIcon(QQuickItem* item, double opacity, const QRectF& visible, const QRectF& clip) {
        const QString source = item->property("source").toUrl().toString();
        const QString what = describe(item, source.mid(source.lastIndexOf(QLatin1Char('/')) + 1));
        QColor tint;
        if (item->inherits("QQuickIconImage")) {
            tint = item->property("color").value<QColor>();
            if (tint.alpha() == 0) {
                problems_ << what + QLatin1String(": icon in its own colours, not the theme's");
                return;
            }
        } else {
            // image://icon/<RRGGBB or AARRGGBB>/<name>
            const QStringList parts = source.mid(QStringLiteral("image://icon/").size()).split(QLatin1Char('/'));
            if (parts.size() < 2 || parts.front() == QLatin1String("-")) {
                problems_ << what + QLatin1String(": icon in its own colours, not the theme's");
                return;
            }
            tint = QColor(QLatin1Char('#') + parts.front());
        }
        // the name stands for an icon of the installed theme
        const QString name = source.mid(source.lastIndexOf(QLatin1Char('/')) + 1);
        if (!source.isEmpty() && !name.isEmpty()) {
            const QString icon = themeIconName(name);
            if (icon == QLatin1String("image-missing"))
                problems_ << what + QLatin1String(": no icon for this name");
            else if (QIcon::fromTheme(icon).isNull())
                problems_ << what + QLatin1String(": ") + icon + QLatin1String(" is not in the icon theme");
        }
        // no larger than the row it sits in, nor than the size it was given: the icon is the
        // image with the items that only wrap it (the same rectangle)
        QQuickItem* icon = item;
        const QRectF own = item->mapRectToScene(item->boundingRect());
        while (icon->parentItem() && icon->parentItem()->mapRectToScene(icon->parentItem()->boundingRect()) == own)
            icon = icon->parentItem();
        if (QQuickItem* row = icon->parentItem(); row && row->height() > 0 && item->height() > row->height() + 0.5)
            problems_ << QStringLiteral("%1: %2 high in a row of %3").arg(what).arg(item->height()).arg(row->height());
        for (QQuickItem* i = item; i; i = i == icon ? nullptr : i->parentItem()) {
            const QVariant size = i->property("size");
            if (size.isValid() && size.toDouble() > 0 &&
                (item->width() > size.toDouble() + 0.5 || item->height() > size.toDouble() + 0.5))
                problems_ << QStringLiteral("%1: %2x%3 for an icon of %4")
                                 .arg(what).arg(item->width()).arg(item->height()).arg(size.toDouble());
        }
        checkInk(what, tint, tint.alphaF() * opacity, visible, clip, kIcon, true);
    }

    bool covered(QQuickItem* item, const QRectF& rect) const {
        for (const auto& [popup, area] : covers_) {
            if (!area.intersects(rect)) continue;
            bool inside = false;
            for (QQuickItem* a = item; a && !inside; a = a->parentItem()) inside = a == popup;
            if (!inside) return true;
        }
        return false;
    }

    void visit(QQuickItem* item, double opacity, QRectF clip) {
        if (!item->isVisible()) return;
        opacity *= item->opacity();
        if (opacity < 0.05) return;
        const QRectF rect = item->mapRectToScene(item->boundingRect());
        const QRectF visible = rect & clip;
        if (visible.isEmpty() || covered(item, visible)) {
            // nothing of it is seen
        } else if (item->inherits("QQuickText") || item->inherits("QQuickTextEdit") || item->inherits("QQuickTextInput")) {
            if (!visible.isEmpty()) checkText(item, opacity, visible, clip);
        } else if ((item->inherits("QQuickImage") &&
                    item->property("source").toUrl().toString().startsWith(QLatin1String("image://icon/"))) ||
                   (item->inherits("QQuickIconImage") && !item->property("name").toString().isEmpty())) {
            if (!visible.isEmpty()) checkIcon(item, opacity, visible, clip);
        }
        if (item->clip()) clip &= rect;
        if (clip.isEmpty()) return;
        QList<QQuickItem*> children = item->childItems();
        for (QQuickItem* child : children) visit(child, opacity, clip);
    }

    QQuickWindow* window_;
    QImage image_;
    double scale_ = 1.0;
    QStringList problems_;
    QList<std::pair<QQuickItem*, QRectF>> covers_;
    int checked_ = 0;
};

}  // namespace quorlan::test
