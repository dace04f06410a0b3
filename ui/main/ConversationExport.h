// The two export forms of a conversation (Markdown and pretty-printed JSON), the suggested
// file name, and the atomic write of the chosen file.
#pragma once

#include "app/core/Records.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace quorlan::ui {

// "# title", a blank line, then per message "### User"/"### Assistant", its content, the
// statistics line of an assistant reply with tokens, and a blank line; joined by "\n".
QString exportMarkdown(const Conversation& conversation);
// The record as in "conversations.json", keys sorted, one per line, indented by two spaces;
// nullopt when the conversation holds text that UTF-8 cannot encode (a lone surrogate).
std::optional<QString> exportJSON(const Conversation& conversation);
// Whether UTF-8 encodes `text` as it is (no lone surrogates to replace).
bool encodable(const QString& text);
// The title plus ".md" or ".json"; a "/" (which cannot stand in a file name) becomes "-".
QString exportFileName(const Conversation& conversation, bool asJSON);
// Writes `text` as UTF-8 to `path` whole or not at all. False when it could not, with the
// reason in `error` when given.
bool writeExport(const QString& path, const QString& text, QString* error = nullptr);

}  // namespace quorlan::ui
