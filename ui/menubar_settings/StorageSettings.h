// The Storage card: the download folder, the further folders the model scan reads, and
// whether the catalogue hides models too large for this machine. Folders are kept as plain
// paths and compared as exact texts.
#pragma once

#include "app/core/AppState.h"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace quorlan::menubar {

class StorageSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* state READ stateObject WRITE setStateObject NOTIFY stateChanged)
    Q_PROPERTY(bool hasDownloadPath READ hasDownloadPath NOTIFY changed)
    Q_PROPERTY(QString downloadLocationText READ downloadLocationText NOTIFY changed)
    // [{path, isDownload}] in list order
    Q_PROPERTY(QVariantList locations READ locations NOTIFY changed)
    Q_PROPERTY(bool hideOversizedModels READ hideOversizedModels WRITE setHideOversizedModels NOTIFY changed)

public:
    explicit StorageSettings(QObject* parent = nullptr);
    void setState(AppState* state);

    bool hasDownloadPath() const;
    QString downloadLocationText() const;
    QVariantList locations() const;
    bool hideOversizedModels() const;
    void setHideOversizedModels(bool on);

    // Back to the Hugging Face cache; the folder stays listed.
    Q_INVOKABLE void resetDownloadLocation();
    // A folder chosen for downloads: it becomes the download folder and is listed when it is not.
    Q_INVOKABLE void chooseDownloadFolder(const QUrl& folder);
    // A further folder to read models from, listed unless it already is.
    Q_INVOKABLE void addModelLocation(const QUrl& folder);
    // Removes the entry at `position` (when it still holds `path`); removing the download
    // folder's entry first resets the download folder.
    Q_INVOKABLE void removeModelLocation(const QString& path, int position);

    // The folder panels of "Change" and "Add Location": a chosen folder goes to
    // chooseDownloadFolder or addModelLocation; cancelling changes nothing.
    Q_INVOKABLE void openDownloadFolderPanel();
    Q_INVOKABLE void openLocationPanel();

signals:
    void stateChanged();
    void changed();

private:
    QObject* stateObject() const { return state_; }
    void setStateObject(QObject* object) { setState(qobject_cast<AppState*>(object)); }

    QPointer<AppState> state_;
};

}  // namespace quorlan::menubar
