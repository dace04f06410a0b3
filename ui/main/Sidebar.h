// The foot of the sidebar: the machine's figures (`SidebarSystemInfo`) and the model
// service's state (`SidebarStatusStrip`), as one view model over AppState.
#pragma once

#include "app/core/AppState.h"
#include "services/InferenceEngine.h"
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace quorlan::ui {

// "%.1f TB" of bytes / 2^40 from 1000 GiB on, "%.0f GB" from 1 GiB on, else "%.0f MB".
QString systemInfoBytes(qint64 bytes);
// The CPU name without "(R)" and "(TM)", trimmed of spaces and tabs.
QString cleanCpuName(const QString& name);

struct StatusLines {
    enum class Mode { progress, model, none };
    Mode mode = Mode::none;
    QString progress;    // progress
    QString modelName;   // model: the short name
    QString statusText;  // model: "Serving on :<port>" (the port the server bound) or "Loaded"
    QString memory;      // model: empty when no memory is in use
    QString error;       // any mode: why the server is in the error state, empty otherwise
};
StatusLines statusLines(const AppState& state);

class SidebarInfo : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* state READ stateObject WRITE setStateObject NOTIFY stateChanged)
    // status strip
    Q_PROPERTY(QString status READ status NOTIFY changed)  // running, error, stopped, starting
    Q_PROPERTY(QString mode READ mode NOTIFY changed)      // progress, model, none
    Q_PROPERTY(QString progressText READ progressText NOTIFY changed)
    Q_PROPERTY(QString modelName READ modelName NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString memoryText READ memoryText NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // system information
    Q_PROPERTY(QString cpuTitle READ cpuTitle NOTIFY changed)
    Q_PROPERTY(QString cpuDetail READ cpuDetail NOTIFY changed)
    Q_PROPERTY(QString memoryTitle READ memoryTitle NOTIFY changed)
    Q_PROPERTY(QString diskTitle READ diskTitle NOTIFY changed)
    Q_PROPERTY(QString diskDetail READ diskDetail NOTIFY changed)

public:
    using QObject::QObject;
    void setState(AppState* state);

    QString status() const;
    QString mode() const;
    QString progressText() const { return lines().progress; }
    QString modelName() const { return lines().modelName; }
    QString statusText() const { return lines().statusText; }
    QString memoryText() const { return lines().memory; }
    QString errorText() const { return lines().error; }
    QString cpuTitle() const;
    QString cpuDetail() const;
    QString memoryTitle() const;
    QString diskTitle() const;
    QString diskDetail() const;

signals:
    void stateChanged();
    void changed();

private:
    QObject* stateObject() const;
    void setStateObject(QObject* object) { setState(qobject_cast<AppState*>(object)); }
    StatusLines lines() const;
    QPointer<AppState> state_;
};

}  // namespace quorlan::ui
