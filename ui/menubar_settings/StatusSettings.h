// The Status card: the loaded model and its last speed, the model loaded at launch, launch at
// login (the XDG autostart entry), menu-bar-only mode and the model cache folder.
#pragma once

#include "app/core/AppState.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace quorlan::menubar {

class StatusSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* state READ stateObject WRITE setStateObject NOTIFY stateChanged)
    Q_PROPERTY(bool hasActiveModel READ hasActiveModel NOTIFY changed)
    Q_PROPERTY(QString activeModelText READ activeModelText NOTIFY changed)
    Q_PROPERTY(bool hasSpeed READ hasSpeed NOTIFY changed)
    Q_PROPERTY(QString speedText READ speedText NOTIFY changed)
    // "None", then the installed models' names
    Q_PROPERTY(QStringList autoLoadEntries READ autoLoadEntries NOTIFY changed)
    // the entry standing for the stored id; -1 when it names no installed model
    Q_PROPERTY(int autoLoadIndex READ autoLoadIndex NOTIFY changed)
    Q_PROPERTY(QString autoLoadText READ autoLoadText NOTIFY changed)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(bool menuBarOnly READ menuBarOnly WRITE setMenuBarOnly NOTIFY changed)
    Q_PROPERTY(QString cacheText READ cacheText CONSTANT)

public:
    explicit StatusSettings(QObject* parent = nullptr);
    void setState(AppState* state);

    bool hasActiveModel() const;
    QString activeModelText() const;
    bool hasSpeed() const;
    QString speedText() const;
    QStringList autoLoadEntries() const;
    int autoLoadIndex() const;
    QString autoLoadText() const;
    // 0 "None" removes the setting; entry i names installed model i - 1.
    Q_INVOKABLE void chooseAutoLoad(int entry);

    // Read from the autostart entry each time.
    bool launchAtLogin() const;
    // Writes or removes the entry; a failure prints "Launch at login error: " and the reason.
    void setLaunchAtLogin(bool on);
    // The program the entry starts (this executable unless set).
    void setExecutable(const QString& path) { executable_ = path; }

    bool menuBarOnly() const;
    void setMenuBarOnly(bool on);
    QString cacheText() const { return QStringLiteral("~/.cache/huggingface/hub"); }

signals:
    void stateChanged();
    void changed();
    void launchAtLoginChanged();

private:
    QObject* stateObject() const { return state_; }
    void setStateObject(QObject* object) { setState(qobject_cast<AppState*>(object)); }

    QPointer<AppState> state_;
    QString executable_;
};

}  // namespace quorlan::menubar
