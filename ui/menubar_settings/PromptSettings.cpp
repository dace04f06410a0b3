/*
 * Keeps a row-by-row copy of the configured prompts for a QML list, and turns picker positions
 * into prompt ids and back. Edits don't touch the copy: they change the AppState's config, and
 * when the state signals serverConfigChanged, follow() compares the new list with the rows and
 * reports the narrowest change it recognises. Selections are held as ids, so a picker index is
 * worked out from the current row order on each read.
 */
#include "ui/menubar_settings/PromptSettings.h"

#include "ui/menubar_settings/MenuTexts.h"

namespace quorlan::menubar {

namespace {

// Bare uppercase text is still a form QUuid::fromString reads, so deletePrompt() can take back
// what IdRole handed out.
QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

// Compares ids position by position, so a renamed or edited prompt still counts as the same list,
// while a reordered one does not.
bool sameIds(const QList<SystemPrompt>& a, const QList<SystemPrompt>& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id) return false;
    return true;
}

// Whether `shorter` is `longer` with some rows taken out, in order.
bool isSubsequence(const QList<SystemPrompt>& shorter, const QList<SystemPrompt>& longer) {
    // j counts the rows of `shorter` matched so far. With longer A, B, C and shorter A, C, A
    // matches, B is passed over, C matches, and j ends at 2, the full size. Whole prompts are
    // compared, so a removal combined with an edit of a remaining row does not qualify.
    qsizetype j = 0;
    for (qsizetype i = 0; i < longer.size() && j < shorter.size(); ++i)
        if (longer[i] == shorter[j]) ++j;
    return j == shorter.size();
}

}  // namespace

PromptSettings::PromptSettings(QObject* parent) : QAbstractListModel(parent) {}

// Null is accepted and empties the list and both selections. The old state is disconnected first,
// since its signals would otherwise keep calling follow(), which reads the new one.
void PromptSettings::setState(AppState* state) {
    if (state == state_) return;
    if (state_) disconnect(state_, nullptr, this, nullptr);
    state_ = state;
    beginResetModel();
    rows_ = state ? state->serverConfig().prompts : QList<SystemPrompt>();
    endResetModel();
    chatId_ = state ? state->serverConfig().chatPromptId : std::nullopt;
    apiId_ = state ? state->serverConfig().apiPromptId : std::nullopt;
    if (state) connect(state, &AppState::serverConfigChanged, this, &PromptSettings::follow);
    emit stateChanged();
    emit pickerChanged();
}

// Runs as the slot of serverConfigChanged, connected only while there is a state, hence the
// unchecked use of state_.
void PromptSettings::follow() {
    const ServerConfig& config = state_->serverConfig();
    const QList<SystemPrompt>& next = config.prompts;
    // Starts with a change of selection; renamed, added or removed rows set it below.
    // pickerChanged also announces isEmpty, so each branch that changes the row count must set it.
    bool picker = config.chatPromptId != chatId_ || config.apiPromptId != apiId_;
    chatId_ = config.chatPromptId;
    apiId_ = config.apiPromptId;

    if (sameIds(rows_, next)) {
        for (qsizetype i = 0; i < next.size(); ++i) {
            if (rows_[i] == next[i]) continue;
            // Must come before the assignment below, which overwrites the old name. An edit of the
            // content alone leaves the pickers quiet.
            picker |= rows_[i].name != next[i].name;
            rows_[i] = next[i];
            emit dataChanged(index(int(i)), index(int(i)), {NameRole, ContentRole});
        }
    } else if (next.size() > rows_.size() && std::equal(rows_.begin(), rows_.end(), next.begin())) {
        // The old rows are an unchanged prefix here, so only the tail is new: going from 3 rows to
        // 5 inserts rows 3 to 4.
        beginInsertRows({}, int(rows_.size()), int(next.size() - 1));
        rows_ = next;
        endInsertRows();
        picker = true;
    } else if (next.size() < rows_.size() && isSubsequence(next, rows_)) {
        // take out the rows that are gone, one by one, so the others keep their delegates
        qsizetype j = 0;
        // i moves on only after a match, because a removal shifts the next row into place i. From
        // A, B, C to A, C: A matches, B is removed at 1, and C, now at 1, matches. Once j has used
        // up the new list, the remaining rows are removed.
        for (qsizetype i = 0; i < rows_.size();) {
            if (j < next.size() && rows_[i] == next[j]) {
                ++i, ++j;
                continue;
            }
            beginRemoveRows({}, int(i), int(i));
            rows_.removeAt(i);
            endRemoveRows();
        }
        picker = true;
    } else {
        // A reorder, an insertion before the end, or several kinds of change at once end up here,
        // and views rebuild their delegates.
        beginResetModel();
        rows_ = next;
        endResetModel();
        picker = true;
    }
    // Sent last, when rows and ids agree again, so entries and indexes read in response fit
    // together.
    if (picker) emit pickerChanged();
}

// A flat list: rows have no children, so a valid parent gets 0.
int PromptSettings::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant PromptSettings::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rows_.size()) return {};
    const SystemPrompt& p = rows_[index.row()];
    switch (role) {
    case IdRole: return idText(p.id);
    case NameRole:
    case Qt::DisplayRole: return p.name;
    case ContentRole: return p.content;
    }
    return {};
}

QHash<int, QByteArray> PromptSettings::roleNames() const {
    return {{IdRole, "promptId"}, {NameRole, "name"}, {ContentRole, "content"}};
}

QStringList PromptSettings::pickerEntries() const {
    QStringList entries{QStringLiteral("Default")};
    for (const SystemPrompt& p : rows_) entries << p.name;
    return entries;
}

// Entry 0 is taken by "Default", so the prompt in row 2 is entry 3.
int PromptSettings::entryFor(const std::optional<QUuid>& id) const {
    if (!id) return 0;
    for (qsizetype i = 0; i < rows_.size(); ++i)
        if (rows_[i].id == *id) return int(i) + 1;
    return 0;  // names no prompt: the lookups fall back to the default too
}

// The inverse of entryFor(). Negative entries and those past the last row give no id, the same as
// "Default".
std::optional<QUuid> PromptSettings::idForEntry(int entry) const {
    if (entry <= 0 || entry > rows_.size()) return std::nullopt;
    return rows_[entry - 1].id;
}

int PromptSettings::chatPromptIndex() const { return entryFor(chatId_); }
int PromptSettings::apiPromptIndex() const { return entryFor(apiId_); }

QString PromptSettings::defaultCaption() const { return defaultPromptCaption(); }

// follow() then finds the old rows unchanged with one more behind them, and inserts a single row.
void PromptSettings::addPrompt() {
    if (!state_) return;
    state_->modifyServerConfig([](ServerConfig& c) {
        SystemPrompt prompt;
        prompt.name = QStringLiteral("New Prompt");
        c.prompts.append(prompt);
    });
}

// Text that is no UUID parses to the null id and is ignored. Selections and list change in one
// modification, so listeners are not shown a selection whose prompt has just gone.
void PromptSettings::deletePrompt(const QString& id) {
    const QUuid uuid = QUuid::fromString(id);
    if (!state_ || uuid.isNull()) return;
    state_->modifyServerConfig([&](ServerConfig& c) {
        if (c.chatPromptId == uuid) c.chatPromptId.reset();
        if (c.apiPromptId == uuid) c.apiPromptId.reset();
        c.prompts.removeIf([&](const SystemPrompt& p) { return p.id == uuid; });
    });
}

// The row is checked against the config's list, the one being edited, not against rows_.
void PromptSettings::setName(int row, const QString& name) {
    if (!state_ || row < 0 || row >= state_->serverConfig().prompts.size()) return;
    if (state_->serverConfig().prompts[row].name == name) return;
    state_->modifyServerConfig([&](ServerConfig& c) { c.prompts[row].name = name; });
}

void PromptSettings::setContent(int row, const QString& content) {
    if (!state_ || row < 0 || row >= state_->serverConfig().prompts.size()) return;
    if (state_->serverConfig().prompts[row].content == content) return;
    state_->modifyServerConfig([&](ServerConfig& c) { c.prompts[row].content = content; });
}

// A stored id that names no prompt shows as entry 0 but differs from "no id", so choosing
// "Default" then still clears it.
void PromptSettings::chooseChatPrompt(int entry) {
    if (!state_) return;
    const std::optional<QUuid> id = idForEntry(entry);
    if (state_->serverConfig().chatPromptId == id) return;
    state_->modifyServerConfig([&](ServerConfig& c) { c.chatPromptId = id; });
}

void PromptSettings::chooseApiPrompt(int entry) {
    if (!state_) return;
    const std::optional<QUuid> id = idForEntry(entry);
    if (state_->serverConfig().apiPromptId == id) return;
    state_->modifyServerConfig([&](ServerConfig& c) { c.apiPromptId = id; });
}

}  // namespace quorlan::menubar
