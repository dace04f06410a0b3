/*
 * Turns the token statistics and API request log of an AppState into texts and row maps for QML.
 * The state's two change signals are relayed as usageChanged and requestLogChanged, and the lists
 * are built afresh on each read. With no state the lists are empty and the total is that of zero
 * tokens.
 */
#include "ui/menubar_settings/UsageSettings.h"

#include "ui/common/Format.h"
#include "ui/menubar_settings/MenuTexts.h"

#include <algorithm>

namespace quorlan::menubar {

QList<std::pair<QString, qint64>> sortedModelUsage(const TokenStats& stats) {
    QList<std::pair<QString, qint64>> rows;
    for (auto it = stats.perModel.begin(); it != stats.perModel.end(); ++it) rows.append({it.key(), it.value()});
    // The stable sort is what keeps ties in map order: counts a=5, b=9, c=5, visited in that
    // order, come out as b, a, c.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return rows;
}

UsageSettings::UsageSettings(QObject* parent) : QObject(parent) {}

void UsageSettings::setState(AppState* state) {
    if (state == state_) return;
    // Only the connections to this object are cut; other listeners of the old state keep theirs.
    if (state_) disconnect(state_, nullptr, this, nullptr);
    state_ = state;
    if (state) {
        connect(state, &AppState::tokenStatsChanged, this, &UsageSettings::usageChanged);
        connect(state, &AppState::apiRequestLogsChanged, this, &UsageSettings::requestLogChanged);
    }
    emit stateChanged();
    emit usageChanged();
    emit requestLogChanged();
}

QString UsageSettings::totalText() const { return formatNumber(state_ ? state_->tokenStats().totalTokensGenerated : 0); }

QVariantList UsageSettings::modelUsage() const {
    QVariantList rows;
    if (!state_) return rows;
    // The sorted list is a temporary that lives until the loop ends, so binding by reference is
    // valid.
    for (const auto& [model, count] : sortedModelUsage(state_->tokenStats()))
        rows.append(QVariantMap{{QStringLiteral("model"), model},
                                {QStringLiteral("shortName"), ui::shortModelName(model)},
                                {QStringLiteral("countText"), formatNumber(count)}});
    return rows;
}

QVariantList UsageSettings::requestLog() const {
    QVariantList rows;
    if (!state_) return rows;
    const QList<APIRequestLog>& logs = state_->apiRequestLogs();
    // Rows are taken from the front without sorting, so showing the newest first relies on the
    // order the state keeps. 25 entries give 20 rows, 3 give 3.
    for (qsizetype i = 0; i < logs.size() && i < kLogRows; ++i) {
        const APIRequestLog& log = logs[i];
        rows.append(QVariantMap{{QStringLiteral("id"), log.id.toString(QUuid::WithoutBraces)},
                                {QStringLiteral("time"), shortTimeText(log.timestamp)},
                                {QStringLiteral("kind"), log.stream ? QStringLiteral("SSE") : QStringLiteral("REQ")},
                                {QStringLiteral("tokensText"), QString::number(log.tokenCount) + QStringLiteral(" tok")},
                                {QStringLiteral("latencyText"), QString::number(log.latencyMs) + QStringLiteral("ms")}});
    }
    return rows;
}

void UsageSettings::resetTokenStats() {
    if (!state_) return;
    // The save takes no argument and writes what the state holds, so the cleared record must be
    // set first. Nothing is emitted here: the card refreshes through the relayed
    // tokenStatsChanged.
    state_->setTokenStats(TokenStats{});
    state_->saveTokenStats();
}

}  // namespace quorlan::menubar
