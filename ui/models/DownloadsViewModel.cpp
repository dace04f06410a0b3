#include "ui/models/DownloadsViewModel.h"

#include "app/core/AppState.h"
#include "ui/models/Formats.h"

#include <algorithm>
#include <cmath>

namespace quorlan::models {
namespace {

QString wholeNumber(double x) { return QString::number(qint64(std::trunc(x))); }

}  // namespace

std::optional<double> transferRate(const ActiveDownload& d, double now) {
    if (d.rollingBytesPerSecond > 0) return d.rollingBytesPerSecond;
    const double elapsed = now - d.startTime.unixSeconds();
    if (!(elapsed > 2.0) || d.bytesDownloaded < 1) return std::nullopt;
    return double(d.bytesDownloaded) / elapsed;
}

QString downloadSpeedText(const ActiveDownload& d, double now) {
    const auto rate = transferRate(d, now);
    if (!rate) return {};
    const double whole = std::trunc(*rate);
    return fileByteCount(whole >= 9.2e18 ? INT64_MAX : qint64(whole)) + QStringLiteral("/s");
}

QString downloadEtaText(const ActiveDownload& d, double now) {
    const auto rate = transferRate(d, now);
    if (!rate || !(*rate > 0) || d.bytesDownloaded >= d.totalBytes) return {};
    const double t = double(d.totalBytes - d.bytesDownloaded) / *rate;
    if (t < 60) return QStringLiteral("~") + wholeNumber(t) + QStringLiteral("s left");
    if (t < 3600) return QStringLiteral("~") + wholeNumber(t / 60) + QStringLiteral("m left");
    return QStringLiteral("~") + wholeNumber(t / 3600) + QStringLiteral("h left");
}

QString downloadElapsedText(const ActiveDownload& d, double now) {
    const double e = now - d.startTime.unixSeconds();
    if (e < 60) return wholeNumber(e) + QStringLiteral("s");
    if (e < 3600) return wholeNumber(e / 60) + QStringLiteral("m ") + wholeNumber(std::fmod(e, 60)) + QStringLiteral("s");
    return wholeNumber(e / 3600) + QStringLiteral("h ") + wholeNumber(std::fmod(e / 60, 60)) + QStringLiteral("m");
}

QString downloadBytesText(const ActiveDownload& d) {
    if (d.totalBytes < 1) return {};
    return fileByteCount(d.bytesDownloaded) + QStringLiteral(" / ") + fileByteCount(d.totalBytes);
}

QList<QVariantMap> downloadCards(const QMap<QString, ActiveDownload>& downloads, double now) {
    QList<ActiveDownload> sorted = downloads.values();
    std::stable_sort(sorted.begin(), sorted.end(), [](const ActiveDownload& a, const ActiveDownload& b) {
        return a.startTime.secondsSince2001 > b.startTime.secondsSince2001;
    });
    QList<QVariantMap> rows;
    for (const ActiveDownload& d : sorted) {
        rows.append(QVariantMap{
            {QStringLiteral("id"), d.id},
            {QStringLiteral("modelName"), d.modelName},
            {QStringLiteral("progress"), d.progress},
            {QStringLiteral("percentText"), percentText(d.progress)},
            {QStringLiteral("bytesText"), downloadBytesText(d)},
            {QStringLiteral("speedText"), downloadSpeedText(d, now)},
            {QStringLiteral("etaText"), downloadEtaText(d, now)},
            {QStringLiteral("elapsedText"), downloadElapsedText(d, now)},
        });
    }
    return rows;
}

DownloadsViewModel::DownloadsViewModel(QObject* parent)
    : QObject(parent),
      cards_({"id", "modelName", "progress", "percentText", "bytesText", "speedText", "etaText", "elapsedText"}, "id") {
    timer_.setInterval(1000);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &DownloadsViewModel::onTimerTick);
    timer_.start();
}

QObject* DownloadsViewModel::appStateObject() const { return state_.data(); }

void DownloadsViewModel::setAppStateObject(QObject* state) { setAppState(qobject_cast<AppState*>(state)); }

void DownloadsViewModel::setAppState(AppState* state) {
    if (state_ == state) return;
    if (state_) disconnect(state_, nullptr, this, nullptr);
    state_ = state;
    if (state_) connect(state_, &AppState::activeDownloadsChanged, this, &DownloadsViewModel::rebuild);
    rebuild();
    emit appStateChanged();
}

bool DownloadsViewModel::isEmpty() const { return !state_ || state_->activeDownloads().isEmpty(); }

void DownloadsViewModel::onTimerTick() {
    ++refreshTick_;
    emit refreshTickChanged();
    if (!isEmpty()) rebuild();
}

void DownloadsViewModel::showBrowse() {
    if (state_) state_->setSelectedNavigation(NavigationItem::browse);
}

void DownloadsViewModel::rebuild() {
    cards_.setRows(state_ ? downloadCards(state_->activeDownloads(), Date::now().unixSeconds()) : QList<QVariantMap>{});
    const bool empty = isEmpty();
    if (empty != lastEmpty_) {
        lastEmpty_ = empty;
        emit isEmptyChanged();
    }
}

}  // namespace quorlan::models
