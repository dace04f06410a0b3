// The Downloads screen: one card per running download, newest first, with percentage,
// bytes, speed, time left and time elapsed, recomputed every second.
#pragma once

#include "app/core/Records.h"
#include "ui/models/RowsModel.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QTimer>

#include <optional>

namespace quorlan {
class AppState;
}

namespace quorlan::models {

// Bytes per second: the measured speed when there is one, else the average since the start
// once more than 2 s have passed and a byte has arrived.
std::optional<double> transferRate(const ActiveDownload& d, double nowUnixSeconds);
// "1.5 MB/s", empty without a rate.
QString downloadSpeedText(const ActiveDownload& d, double nowUnixSeconds);
// "~30s left", "~1m left", "~2h left"; empty without a rate or once everything has arrived.
QString downloadEtaText(const ActiveDownload& d, double nowUnixSeconds);
// "59s", "1m 0s", "2h 1m".
QString downloadElapsedText(const ActiveDownload& d, double nowUnixSeconds);
// "1.2 GB / 4.5 GB"; empty until the total is known.
QString downloadBytesText(const ActiveDownload& d);
// The card rows of the downloads, later start first.
QList<QVariantMap> downloadCards(const QMap<QString, ActiveDownload>& downloads, double nowUnixSeconds);

class DownloadsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appStateObject WRITE setAppStateObject NOTIFY appStateChanged)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY isEmptyChanged)
    Q_PROPERTY(QAbstractItemModel* cards READ cards CONSTANT)
    Q_PROPERTY(int refreshTick READ refreshTick NOTIFY refreshTickChanged)

public:
    explicit DownloadsViewModel(QObject* parent = nullptr);

    QObject* appStateObject() const;
    void setAppStateObject(QObject* state);
    void setAppState(AppState* state);

    bool isEmpty() const;
    RowsModel* cards() { return &cards_; }
    int refreshTick() const { return refreshTick_; }

    // The timer's tick: recomputes every card's texts.
    Q_INVOKABLE void onTimerTick();
    // Switches the main window to the Browse section.
    Q_INVOKABLE void showBrowse();

signals:
    void appStateChanged();
    void isEmptyChanged();
    void refreshTickChanged();

private:
    void rebuild();

    QPointer<AppState> state_;
    RowsModel cards_;
    QTimer timer_;
    int refreshTick_ = 0;
    bool lastEmpty_ = true;
};

}  // namespace quorlan::models
