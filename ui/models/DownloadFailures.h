// Downloads that failed and have not been shown to the user yet. A download outlives the
// screen that started it, so its failure stays with the store until a Browse or Downloads
// screen shows it and the user dismisses it.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quorlan {
class AppState;
}

namespace quorlan::models {

class DownloadFailureList : public QObject {
    Q_OBJECT

public:
    struct Failure {
        QString repoId;
        QString message;
    };
    // The list of this store (made on first use, owned by the store).
    static DownloadFailureList& of(AppState& state);

    void add(const QString& repoId, const QString& error);
    const QList<Failure>& failures() const { return failures_; }
    void dismissFirst();

signals:
    void changed();

private:
    using QObject::QObject;
    QList<Failure> failures_;
};

// For QML: the oldest failure not yet dismissed, for an alert.
class DownloadFailureNotice : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* appState READ appStateObject WRITE setAppStateObject NOTIFY changed)
    // the error's description (naming the repository), empty when there is none to show
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    using QObject::QObject;
    void setAppState(AppState* state);
    QString message() const;
    Q_INVOKABLE void dismiss();

signals:
    void changed();

private:
    QObject* appStateObject() const;
    void setAppStateObject(QObject* object);
    QPointer<AppState> state_;
};

}  // namespace quorlan::models
