#include "ui/models/DownloadFailures.h"

#include "app/core/AppState.h"

namespace quorlan::models {

DownloadFailureList& DownloadFailureList::of(AppState& state) {
    if (auto* existing = state.findChild<DownloadFailureList*>(QString(), Qt::FindDirectChildrenOnly)) return *existing;
    return *new DownloadFailureList(&state);
}

void DownloadFailureList::add(const QString& repoId, const QString& error) {
    // the Hub client's messages name the repository; others get its id in front
    const QString message = error.contains(repoId) ? error : repoId + QStringLiteral(": ") + error;
    failures_.append({repoId, message});
    emit changed();
}

void DownloadFailureList::dismissFirst() {
    if (failures_.isEmpty()) return;
    failures_.removeFirst();
    emit changed();
}

QObject* DownloadFailureNotice::appStateObject() const { return state_; }
void DownloadFailureNotice::setAppStateObject(QObject* object) { setAppState(qobject_cast<AppState*>(object)); }

void DownloadFailureNotice::setAppState(AppState* state) {
    if (state == state_) return;
    if (state_) disconnect(&DownloadFailureList::of(*state_), nullptr, this, nullptr);
    state_ = state;
    if (state) connect(&DownloadFailureList::of(*state), &DownloadFailureList::changed, this, &DownloadFailureNotice::changed);
    emit changed();
}

QString DownloadFailureNotice::message() const {
    if (!state_) return {};
    const QList<DownloadFailureList::Failure>& list = DownloadFailureList::of(*state_).failures();
    return list.isEmpty() ? QString() : list.front().message;
}

void DownloadFailureNotice::dismiss() {
    if (state_) DownloadFailureList::of(*state_).dismissFirst();
}

}  // namespace quorlan::models
