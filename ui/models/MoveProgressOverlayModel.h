// The progress panel over the Models screen while a model folder moves: the model's name
// and total size from the observable record, the copied bytes and current file sampled
// from the copy work's lock-guarded record four times a second.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QPointer>
#include <QString>
#include <QTimer>

namespace quorlan {
class ModelManager;
class MoveProgress;
class MoveProgressBridge;
}  // namespace quorlan

namespace quorlan::models {

class MoveProgressOverlayModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* modelManager READ modelManagerObject WRITE setModelManagerObject NOTIFY modelManagerChanged)
    Q_PROPERTY(QString headline READ headline NOTIFY progressChanged)
    Q_PROPERTY(QString bytesText READ bytesText NOTIFY progressChanged)
    Q_PROPERTY(double fraction READ fraction NOTIFY progressChanged)
    Q_PROPERTY(QString displayFile READ displayFile NOTIFY progressChanged)
    Q_PROPERTY(qint64 displayBytes READ displayBytes NOTIFY progressChanged)

public:
    explicit MoveProgressOverlayModel(QObject* parent = nullptr);

    QObject* modelManagerObject() const;
    void setModelManagerObject(QObject* o);
    void setModelManager(ModelManager* manager);

    // "Moving " + name + "…"
    QString headline() const;
    // copied / total in the file style
    QString bytesText() const;
    // copied / total, 0 while the total is below 1; not clamped
    double fraction() const;
    const QString& displayFile() const { return displayFile_; }
    qint64 displayBytes() const { return displayBytes_; }

    // One tick: reads the copied bytes, then the current file, each under the bridge's lock.
    Q_INVOKABLE void refresh();

signals:
    void modelManagerChanged();
    void progressChanged();

private:
    QPointer<ModelManager> manager_;
    qint64 displayBytes_ = 0;
    QString displayFile_;
    QTimer timer_;
};

}  // namespace quorlan::models
