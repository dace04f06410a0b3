// The Usage card (tokens generated in total and per model, with the reset) and the API
// Request Log card (the 20 newest requests).
#pragma once

#include "app/core/AppState.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <utility>

namespace quorlan::menubar {

// The per-model counts, highest first; equal counts keep the map's order.
QList<std::pair<QString, qint64>> sortedModelUsage(const TokenStats& stats);

class UsageSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* state READ stateObject WRITE setStateObject NOTIFY stateChanged)
    Q_PROPERTY(QString totalText READ totalText NOTIFY usageChanged)
    // [{model, shortName, countText}]
    Q_PROPERTY(QVariantList modelUsage READ modelUsage NOTIFY usageChanged)
    // [{id, time, kind ("SSE" or "REQ"), tokensText, latencyText}], newest first
    Q_PROPERTY(QVariantList requestLog READ requestLog NOTIFY requestLogChanged)

public:
    static constexpr int kLogRows = 20;

    explicit UsageSettings(QObject* parent = nullptr);
    void setState(AppState* state);

    QString totalText() const;
    QVariantList modelUsage() const;
    QVariantList requestLog() const;

    // Clears the counters and saves the cleared record.
    Q_INVOKABLE void resetTokenStats();

signals:
    void stateChanged();
    void usageChanged();
    void requestLogChanged();

private:
    QObject* stateObject() const { return state_; }
    void setStateObject(QObject* object) { setState(qobject_cast<AppState*>(object)); }

    QPointer<AppState> state_;
};

}  // namespace quorlan::menubar
