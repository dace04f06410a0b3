// The Prompts card: the user's system prompts as a list model (rows follow
// ServerConfig::prompts, so an edit updates its row in place and keeps the field focused),
// adding and deleting prompts, and the chat and API prompt pickers.
#pragma once

#include "app/core/AppState.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace quorlan::menubar {

class PromptSettings : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* state READ stateObject WRITE setStateObject NOTIFY stateChanged)
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY pickerChanged)
    // "Default", then one entry per prompt (its name), in list order
    Q_PROPERTY(QStringList pickerEntries READ pickerEntries NOTIFY pickerChanged)
    Q_PROPERTY(int chatPromptIndex READ chatPromptIndex NOTIFY pickerChanged)
    Q_PROPERTY(int apiPromptIndex READ apiPromptIndex NOTIFY pickerChanged)
    Q_PROPERTY(QString defaultCaption READ defaultCaption CONSTANT)

public:
    enum Role { IdRole = Qt::UserRole + 1, NameRole, ContentRole };

    explicit PromptSettings(QObject* parent = nullptr);

    void setState(AppState* state);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool isEmpty() const { return rows_.isEmpty(); }
    QStringList pickerEntries() const;
    // 0 for the default (no id, or an id that names no prompt), else 1 + the prompt's row
    int chatPromptIndex() const;
    int apiPromptIndex() const;
    QString defaultCaption() const;

    // Appends "New Prompt" with empty content; no picker changes.
    Q_INVOKABLE void addPrompt();
    // Clears the selections that name the prompt, then removes every prompt with that id.
    Q_INVOKABLE void deletePrompt(const QString& id);
    // Edit the prompt at that row of the list as it is now.
    Q_INVOKABLE void setName(int row, const QString& name);
    Q_INVOKABLE void setContent(int row, const QString& content);
    // A picker entry: 0 "Default", else the prompt at entry - 1.
    Q_INVOKABLE void chooseChatPrompt(int entry);
    Q_INVOKABLE void chooseApiPrompt(int entry);

signals:
    void stateChanged();
    void pickerChanged();

private:
    QObject* stateObject() const { return state_; }
    void setStateObject(QObject* object) { setState(qobject_cast<AppState*>(object)); }
    void follow();
    int entryFor(const std::optional<QUuid>& id) const;
    std::optional<QUuid> idForEntry(int entry) const;

    QPointer<AppState> state_;
    QList<SystemPrompt> rows_;
    std::optional<QUuid> chatId_, apiId_;
};

}  // namespace quorlan::menubar
