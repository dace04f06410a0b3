/*
 * Presents the state's model, speed and startup settings as display texts and picker entries. Four
 * signals of the state feed the single changed() signal, upon which QML reads the properties
 * afresh; no values are cached here. Launch at login is separate: it is read from and written to
 * the autostart entry, not the config, and has its own signal.
 */
#include "ui/menubar_settings/StatusSettings.h"

#include "app/core/Autostart.h"
#include "ui/common/Format.h"

#include <QCoreApplication>

#include <cstdio>

namespace quorlan::menubar {

StatusSettings::StatusSettings(QObject* parent) : QObject(parent) {}

void StatusSettings::setState(AppState* state) {
    if (state == state_) return;
    if (state_) disconnect(state_, nullptr, this, nullptr);
    state_ = state;
    // One loop can connect all four because the signals share a single pointer-to-member type; a
    // signal with other parameters would need its own connect.
    if (state)
        for (auto signal : {&AppState::activeModelNameChanged, &AppState::tokensPerSecondChanged,
                            &AppState::installedModelsChanged, &AppState::serverConfigChanged})
            connect(state, signal, this, &StatusSettings::changed);
    emit stateChanged();
    emit changed();
    emit launchAtLoginChanged();
}

bool StatusSettings::hasActiveModel() const { return state_ && state_->activeModelName().has_value(); }

QString StatusSettings::activeModelText() const {
    return hasActiveModel() ? ui::shortModelName(*state_->activeModelName()) : QStringLiteral("None");
}

// A rate of 0 counts as no measurement, and speedText() is then empty.
bool StatusSettings::hasSpeed() const { return state_ && state_->tokensPerSecond() > 0; }

QString StatusSettings::speedText() const {
    return hasSpeed() ? ui::fixed(state_->tokensPerSecond(), 1) + QStringLiteral(" tokens/sec") : QString();
}

QStringList StatusSettings::autoLoadEntries() const {
    QStringList entries{QStringLiteral("None")};
    if (state_)
        for (const LocalModel& m : state_->installedModels()) entries << m.name;
    return entries;
}

// No stored id gives 0, the id of installed model 1 gives 2, and an id not among the installed
// models gives -1.
int StatusSettings::autoLoadIndex() const {
    if (!state_ || !state_->serverConfig().autoLoadModelId) return 0;
    const QString& id = *state_->serverConfig().autoLoadModelId;
    const QList<LocalModel>& models = state_->installedModels();
    for (qsizetype i = 0; i < models.size(); ++i)
        if (models[i].repoId == id) return int(i) + 1;
    return -1;
}

// A negative index arises only when there is a state with a stored id, which is what makes the
// dereferences below valid.
QString StatusSettings::autoLoadText() const {
    const int index = autoLoadIndex();
    if (index >= 0) return autoLoadEntries().value(index);
    // a stored id that names no installed model stays as it is
    return ui::shortModelName(*state_->serverConfig().autoLoadModelId);
}

// Entries show names, but the model's repoId is what gets stored.
void StatusSettings::chooseAutoLoad(int entry) {
    if (!state_) return;
    std::optional<QString> id;
    if (entry > 0 && entry <= state_->installedModels().size()) id = state_->installedModels()[entry - 1].repoId;
    // Tells "None" from an entry out of range: with 2 models, 0 goes on with no id and clears the
    // setting, while 3 or -1 stops here and keeps it.
    if (entry != 0 && !id) return;
    if (state_->serverConfig().autoLoadModelId == id) return;
    state_->modifyServerConfig([&](ServerConfig& c) { c.autoLoadModelId = id; });
}

bool StatusSettings::launchAtLogin() const { return launchAtLoginEnabled(); }

void StatusSettings::setLaunchAtLogin(bool on) {
    try {
        // The qualified name selects the free function; unqualified, this method would be found
        // instead.
        quorlan::setLaunchAtLogin(on, executable_.isEmpty() ? QCoreApplication::applicationFilePath() : executable_);
    } catch (const AppError& e) {
        std::printf("Launch at login error: %s\n", e.message().toLocal8Bit().constData());
        // Output to a pipe or file is usually block-buffered, and the message could otherwise
        // appear much later.
        std::fflush(stdout);
    }
    emit launchAtLoginChanged();  // the switch shows what the entry now says
}

bool StatusSettings::menuBarOnly() const { return state_ && state_->serverConfig().menuBarOnly; }

void StatusSettings::setMenuBarOnly(bool on) {
    if (!state_ || state_->serverConfig().menuBarOnly == on) return;
    state_->modifyServerConfig([on](ServerConfig& c) { c.menuBarOnly = on; });
}

}  // namespace quorlan::menubar
