#include "ui/main/Sidebar.h"

#include "app/core/AppState.h"
#include "ui/common/Format.h"
#include "ui/common/Store.h"

namespace quorlan::ui {

QString systemInfoBytes(qint64 bytes) {
    const double g = double(bytes) / 1073741824.0;
    if (g >= 1000) return fixed(g / 1024, 1) + QStringLiteral(" TB");
    if (g >= 1) return fixed(g, 0) + QStringLiteral(" GB");
    return fixed(double(bytes) / 1048576.0, 0) + QStringLiteral(" MB");
}

QString cleanCpuName(const QString& name) {
    QString s = name;
    s.remove(QStringLiteral("(R)"));
    s.remove(QStringLiteral("(TM)"));
    qsizetype start = 0, end = s.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(s[start])) ++start;
    while (end > start && blank(s[end - 1])) --end;
    return s.mid(start, end - start);
}

StatusLines statusLines(const AppState& state) {
    StatusLines lines;
    const ServerStatus& status = state.serverStatus();
    if (status.kind() == ServerStatus::Kind::error) lines.error = QStringLiteral("Server error: ") + status.message();
    if (state.isLoadingModel() && state.loadingProgress()) {
        lines.mode = StatusLines::Mode::progress;
        lines.progress = *state.loadingProgress();
        return lines;
    }
    if (const std::optional<QString>& name = state.activeModelName()) {
        lines.mode = StatusLines::Mode::model;
        lines.modelName = shortModelName(*name);
        // the port the running server bound: a port changed in the settings since then only
        // takes effect at the next start
        lines.statusText = status.kind() == ServerStatus::Kind::running
                               ? QStringLiteral("Serving on :") + QString::number(status.port())
                               : QStringLiteral("Loaded");
        if (state.gpuMemoryActive() > 0) lines.memory = formatBytes(state.gpuMemoryActive());
        return lines;
    }
    return lines;
}

void SidebarInfo::setState(AppState* state) {
    if (state_ == state) return;
    if (state_) disconnect(state_, nullptr, this, nullptr);
    state_ = state;
    if (state) {
        for (auto signal : {&AppState::serverStatusChanged, &AppState::isLoadingModelChanged,
                            &AppState::loadingProgressChanged, &AppState::activeModelNameChanged,
                            &AppState::serverConfigChanged, &AppState::gpuMemoryActiveChanged,
                            &AppState::cpuNameChanged, &AppState::cpuCoreCountChanged,
                            &AppState::systemMemoryTotalChanged, &AppState::diskFreeChanged,
                            &AppState::diskTotalChanged})
            connect(state, signal, this, &SidebarInfo::changed);
    }
    emit stateChanged();
    emit changed();
}

QObject* SidebarInfo::stateObject() const { return state_; }

StatusLines SidebarInfo::lines() const { return state_ ? statusLines(*state_) : StatusLines{}; }

QString SidebarInfo::status() const { return serverStatusName(state_ ? state_->serverStatus() : ServerStatus()); }

QString SidebarInfo::mode() const {
    switch (lines().mode) {
    case StatusLines::Mode::progress: return QStringLiteral("progress");
    case StatusLines::Mode::model: return QStringLiteral("model");
    case StatusLines::Mode::none: break;
    }
    return QStringLiteral("none");
}

QString SidebarInfo::cpuTitle() const {
    if (!state_ || state_->cpuName().isEmpty()) return QStringLiteral("Unknown");
    return cleanCpuName(state_->cpuName());
}

QString SidebarInfo::cpuDetail() const {
    return QString::number(state_ ? state_->cpuCoreCount() : 0) + QStringLiteral(" cores");
}

QString SidebarInfo::memoryTitle() const {
    return systemInfoBytes(state_ ? state_->systemMemoryTotal() : 0) + QStringLiteral(" RAM");
}

QString SidebarInfo::diskTitle() const {
    return systemInfoBytes(state_ ? state_->diskFree() : 0) + QStringLiteral(" free");
}

QString SidebarInfo::diskDetail() const {
    return QStringLiteral("/ ") + systemInfoBytes(state_ ? state_->diskTotal() : 0);
}

}  // namespace quorlan::ui
