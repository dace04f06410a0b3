/*
 * Supplies the Updates card with version, build and date texts and with the state of an
 * UpdateChecker held in a QPointer. The checker's change signals are relayed as this object's own,
 * so bindings read the getters again; the getters compute their answer on each call and cache
 * nothing. Those that ask the checker test the pointer first, so the card also works before a
 * checker is set and after it has been destroyed.
 */
#include "ui/menubar_settings/UpdateSettings.h"

#include "app/core/AppInfo.h"
#include "app/core/UpdateChecker.h"
#include "ui/menubar_settings/MenuTexts.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>

namespace quorlan::menubar {

namespace {
const QString kDash = QString(QChar(0x2014));

QString orDash(const QString& text) { return text.isEmpty() ? kDash : text; }
}  // namespace

UpdateSettings::UpdateSettings(QObject* parent) : QObject(parent) {}

QObject* UpdateSettings::updaterObject() const { return updater_; }
void UpdateSettings::setUpdaterObject(QObject* object) { setUpdater(qobject_cast<UpdateChecker*>(object)); }

void UpdateSettings::setUpdater(UpdateChecker* updater) {
    if (updater == updater_) return;
    // Without this a replaced checker would go on refreshing the card.
    if (updater_) disconnect(updater_, nullptr, this, nullptr);
    updater_ = updater;
    if (updater) {
        connect(updater, &UpdateChecker::automaticallyChecksForUpdatesChanged, this, &UpdateSettings::autoCheckChanged);
        connect(updater, &UpdateChecker::statusTextChanged, this, &UpdateSettings::statusChanged);
        connect(updater, &UpdateChecker::canCheckForUpdatesChanged, this, &UpdateSettings::statusChanged);
    }
    // Sent for a null checker too, because the answers change with it. The hasFeed property has no
    // signal of its own and is announced by updaterChanged.
    emit updaterChanged();
    emit autoCheckChanged();
    emit statusChanged();
}

QString UpdateSettings::versionText() const { return orDash(appVersion()); }

QString UpdateSettings::buildText() const { return QLatin1Char('(') + orDash(appBuild()) + QLatin1Char(')'); }

QString UpdateSettings::builtText() const {
    // A path given to setProgramPath wins over the running executable.
    const QString path = programPath_.isEmpty() ? QCoreApplication::applicationFilePath() : programPath_;
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists()) return kDash;
    const QDateTime modified = info.lastModified();
    if (!modified.isValid()) return kDash;
    // Dividing by 1000.0 keeps the fraction: 1500 ms becomes 1.5 s.
    return orDash(mediumDateTimeText(Date::fromUnixSeconds(double(modified.toMSecsSinceEpoch()) / 1000.0)));
}

bool UpdateSettings::hasFeed() const { return updater_ && !updater_->feedUrl().isEmpty(); }

// hasFeed covers the null test, so the dereference after it needs none.
bool UpdateSettings::autoCheck() const { return hasFeed() && updater_->automaticallyChecksForUpdates(); }

void UpdateSettings::setAutoCheck(bool on) {
    if (updater_) updater_->setAutomaticallyChecksForUpdates(on);
    emit autoCheckChanged();  // without a checker the switch goes back off
}

// Derived from the checker not accepting a new check; with no checker it is false.
bool UpdateSettings::checking() const { return updater_ && !updater_->canCheckForUpdates(); }

QString UpdateSettings::statusText() const {
    if (!hasFeed()) return QStringLiteral("No update feed is configured.");
    return updater_->statusText();
}

void UpdateSettings::checkForUpdates() {
    if (hasFeed()) updater_->checkForUpdates();
}

}  // namespace quorlan::menubar
