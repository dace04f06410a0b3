#include "ui/models/MoveProgressOverlayModel.h"

#include "services/ModelManager.h"
#include "ui/models/Formats.h"

namespace quorlan::models {

MoveProgressOverlayModel::MoveProgressOverlayModel(QObject* parent) : QObject(parent) {
    timer_.setInterval(250);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &MoveProgressOverlayModel::refresh);
    timer_.start();
}

QObject* MoveProgressOverlayModel::modelManagerObject() const { return manager_.data(); }

void MoveProgressOverlayModel::setModelManagerObject(QObject* o) { setModelManager(qobject_cast<ModelManager*>(o)); }

void MoveProgressOverlayModel::setModelManager(ModelManager* manager) {
    if (manager_ == manager) return;
    if (manager_) disconnect(&manager_->moveProgress(), nullptr, this, nullptr);
    manager_ = manager;
    if (manager_) {
        MoveProgress* p = &manager_->moveProgress();
        connect(p, &MoveProgress::modelNameChanged, this, &MoveProgressOverlayModel::progressChanged);
        connect(p, &MoveProgress::bytesTotalChanged, this, &MoveProgressOverlayModel::progressChanged);
    }
    emit modelManagerChanged();
    emit progressChanged();
}

QString MoveProgressOverlayModel::headline() const {
    return QStringLiteral("Moving ") + (manager_ ? manager_->moveProgress().modelName() : QString()) + QChar(0x2026);
}

QString MoveProgressOverlayModel::bytesText() const {
    const qint64 total = manager_ ? manager_->moveProgress().bytesTotal() : 0;
    return fileByteCount(displayBytes_) + QStringLiteral(" / ") + fileByteCount(total);
}

double MoveProgressOverlayModel::fraction() const {
    const qint64 total = manager_ ? manager_->moveProgress().bytesTotal() : 0;
    if (total < 1) return 0;
    return double(displayBytes_) / double(total);
}

void MoveProgressOverlayModel::refresh() {
    if (!manager_) return;
    const qint64 bytes = manager_->moveProgressBridge().bytesCompleted();
    const QString file = QString::fromStdString(manager_->moveProgressBridge().currentFile());
    if (bytes == displayBytes_ && file == displayFile_) return;
    displayBytes_ = bytes;
    displayFile_ = file;
    emit progressChanged();
}

}  // namespace quorlan::models
