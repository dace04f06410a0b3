// The Updates card: this build's version, build number and date, and the update checker's
// automatic-check setting and check-now action. Without a checker, or without a feed to
// check, the switch stays off and the card says there is no feed.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quorlan {
class UpdateChecker;
}

namespace quorlan::menubar {

class UpdateSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* updater READ updaterObject WRITE setUpdaterObject NOTIFY updaterChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(QString buildText READ buildText CONSTANT)
    Q_PROPERTY(QString builtText READ builtText CONSTANT)
    Q_PROPERTY(bool hasFeed READ hasFeed NOTIFY updaterChanged)
    Q_PROPERTY(bool autoCheck READ autoCheck WRITE setAutoCheck NOTIFY autoCheckChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY statusChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)

public:
    explicit UpdateSettings(QObject* parent = nullptr);
    void setUpdater(UpdateChecker* updater);

    // The version and "(" + build + ")", a dash for a missing value.
    QString versionText() const;
    QString buildText() const;
    // When this program was built (its file's modification time), or a dash.
    QString builtText() const;
    void setProgramPath(const QString& path) { programPath_ = path; }

    // Whether there is a checker with an update feed to check.
    bool hasFeed() const;
    bool autoCheck() const;
    void setAutoCheck(bool on);
    bool checking() const;
    QString statusText() const;
    Q_INVOKABLE void checkForUpdates();

signals:
    void updaterChanged();
    void autoCheckChanged();
    void statusChanged();

private:
    QObject* updaterObject() const;
    void setUpdaterObject(QObject* object);

    QPointer<UpdateChecker> updater_;
    QString programPath_;
};

}  // namespace quorlan::menubar
