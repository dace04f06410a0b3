// Symbols of the panel and the settings screen that the shared icon table lacks ("network",
// "link", "dice", "chart.bar"), served as "image://menuicon/<colour>/<name>" in the way of image://icon.
#pragma once

#include <QObject>
#include <QQuickImageProvider>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace quorlan::menubar {

// The theme icon standing for one of those symbols, or an empty text.
QString extraIconName(const QString& symbol);

class MenuIconProvider : public QQuickImageProvider {
public:
    MenuIconProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}
    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
};

// For QML: whether a symbol is one of these; creating it installs the provider.
class MenuIcons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit MenuIcons(QObject* parent) : QObject(parent) {}
    static MenuIcons* create(QQmlEngine* engine, QJSEngine*);
    Q_INVOKABLE bool has(const QString& symbol) const { return !extraIconName(symbol).isEmpty(); }
};

}  // namespace quorlan::menubar
