/*
 * Manages two related settings: the preferred download folder, which may be unset, and the list of
 * additional model folders. Folders arrive as URLs, from QML or from the dialogs opened here, and
 * are reduced to plain paths before being compared or stored. Choosing a download folder also
 * lists it, and removing that folder from the list unsets the preference. Changes go through the
 * state, whose serverConfigChanged is passed on as changed().
 */
#include "ui/menubar_settings/StorageSettings.h"

#include "ui/menubar_settings/MenuTexts.h"

#include <QFileDialog>

namespace quorlan::menubar {

StorageSettings::StorageSettings(QObject* parent) : QObject(parent) {}

void StorageSettings::setState(AppState* state) {
    if (state == state_) return;
    if (state_) disconnect(state_, nullptr, this, nullptr);
    state_ = state;
    if (state) connect(state, &AppState::serverConfigChanged, this, &StorageSettings::changed);
    emit stateChanged();
    emit changed();
}

// Tests whether a path is set at all. True also implies a state, which callers below rely on.
bool StorageSettings::hasDownloadPath() const { return state_ && state_->serverConfig().preferredDownloadPath; }

QString StorageSettings::downloadLocationText() const {
    if (hasDownloadPath()) return *state_->serverConfig().preferredDownloadPath;
    return QStringLiteral("~/.cache/huggingface/hub (default)");
}

// Builds one map per folder, with the keys "path" and "isDownload". The mark depends on an exact
// text match with the preferred path.
QVariantList StorageSettings::locations() const {
    QVariantList rows;
    if (!state_) return rows;
    const ServerConfig& c = state_->serverConfig();
    for (const QString& path : c.additionalModelPaths)
        rows.append(QVariantMap{{QStringLiteral("path"), path},
                                {QStringLiteral("isDownload"), c.preferredDownloadPath && *c.preferredDownloadPath == path}});
    return rows;
}

bool StorageSettings::hideOversizedModels() const { return state_ && state_->serverConfig().hideOversizedModels; }

void StorageSettings::setHideOversizedModels(bool on) {
    if (!state_ || state_->serverConfig().hideOversizedModels == on) return;
    state_->modifyServerConfig([on](ServerConfig& c) { c.hideOversizedModels = on; });
}

// Clears the preference only; the folder stays in the list of model locations.
void StorageSettings::resetDownloadLocation() {
    if (!hasDownloadPath()) return;
    state_->modifyServerConfig([](ServerConfig& c) { c.preferredDownloadPath.reset(); });
}

// Preference and list are changed separately, each only if needed, so choosing a folder that is
// already listed adds no second entry and choosing the current one again changes nothing. A URL
// that is not a local folder is ignored.
void StorageSettings::chooseDownloadFolder(const QUrl& folder) {
    const std::optional<QString> path = folderPathFromUrl(folder);
    if (!state_ || !path) return;
    if (state_->serverConfig().preferredDownloadPath != path)
        state_->modifyServerConfig([&](ServerConfig& c) { c.preferredDownloadPath = *path; });
    if (!state_->serverConfig().additionalModelPaths.contains(*path))
        state_->modifyServerConfig([&](ServerConfig& c) { c.additionalModelPaths.append(*path); });
}

void StorageSettings::addModelLocation(const QUrl& folder) {
    const std::optional<QString> path = folderPathFromUrl(folder);
    if (!state_ || !path || state_->serverConfig().additionalModelPaths.contains(*path)) return;
    state_->modifyServerConfig([&](ServerConfig& c) { c.additionalModelPaths.append(*path); });
}

// Position and path must agree. The position picks the row, and the path shows whether the
// caller's view of the list is still current: if another folder has moved into that place, nothing
// is removed.
void StorageSettings::removeModelLocation(const QString& path, int position) {
    if (!state_) return;
    const QStringList& paths = state_->serverConfig().additionalModelPaths;
    if (position < 0 || position >= paths.size() || paths[position] != path) return;
    // The preference goes first, so the folder does not remain the download target after leaving
    // the list.
    if (state_->serverConfig().preferredDownloadPath == path)
        state_->modifyServerConfig([](ServerConfig& c) { c.preferredDownloadPath.reset(); });
    state_->modifyServerConfig([position](ServerConfig& c) { c.additionalModelPaths.removeAt(position); });
}

namespace {

// A folder panel that is not modal to the process: it reports its choice and goes away.
void openFolderPanel(QObject* receiver, const QString& message, const QString& acceptLabel,
                     std::function<void(const QUrl&)> chosen) {
    auto* dialog = new QFileDialog(nullptr, message);
    // The dialog has no parent to delete it, so closing it must.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    // An empty label keeps the dialog's own accept text.
    if (!acceptLabel.isEmpty()) dialog->setLabelText(QFileDialog::Accept, acceptLabel);
    // `chosen` is captured by copy because this function has returned long before a folder is
    // picked. With `receiver` as context, the callback cannot run after that object is destroyed.
    QObject::connect(dialog, &QFileDialog::fileSelected, receiver,
                     [chosen](const QString& path) { chosen(QUrl::fromLocalFile(path)); });
    // Closes a dialog left open when its receiver goes away, which also deletes it.
    QObject::connect(receiver, &QObject::destroyed, dialog, &QFileDialog::close);
    // Returns at once, and the choice arrives later through fileSelected.
    dialog->open();
}

}  // namespace

// Capturing `this` is sound because the same object is passed as receiver, which ends the
// connection with it.
void StorageSettings::openDownloadFolderPanel() {
    openFolderPanel(this, QStringLiteral("Select a folder for downloading models"), QStringLiteral("Select"),
                    [this](const QUrl& url) { chooseDownloadFolder(url); });
}

// The empty string leaves the accept button's label alone.
void StorageSettings::openLocationPanel() {
    openFolderPanel(this, QStringLiteral("Select a folder containing MLX models"), QString(),
                    [this](const QUrl& url) { addModelLocation(url); });
}

}  // namespace quorlan::menubar
