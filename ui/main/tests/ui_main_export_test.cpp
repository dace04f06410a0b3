// The two export forms byte for byte, the suggested name, and the atomic write.
#include "app/core/AppState.h"
#include "app/tests/TestSupport.h"
#include "ui/main/ChatController.h"
#include "ui/main/ConversationExport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace quorlan;
using namespace quorlan::test;
using namespace quorlan::ui;

namespace {

// Ids, date and figures are fixed, so the exports can be compared byte for byte and repeated calls
// give equal conversations. Each message stands for one case: full statistics, none, and a token
// count without a rate.
Conversation fixture() {
    Conversation c;
    // Written in lower case with braces. The JSON form is expected in upper case without them.
    c.id = QUuid("{0b3f8a5e-1c2d-4e5f-8a9b-0c1d2e3f4a5b}");
    c.title = "Haiku \u2026";
    // A half has an exact binary form, so the exported number has no rounding tail.
    c.createdAt = Date{760000000.5};
    ChatMessage user("user", "Write a haiku\nabout \"code\"");
    user.id = QUuid("{11111111-2222-3333-4444-555555555555}");
    ChatMessage reply("assistant", "Bits fall / like rain");
    reply.id = QUuid("{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}");
    reply.tokenCount = 128;
    reply.tokensPerSecond = 42.25;
    reply.timeToFirstToken = 0.5;
    reply.promptTokenCount = 9;
    reply.prefillTokensPerSecond = 300;
    ChatMessage stopped("assistant", "");  // stopped before its first token
    stopped.id = QUuid("{cccccccc-bbbb-cccc-dddd-eeeeeeeeeeee}");
    // A role that is neither user nor assistant. Markdown puts it under the Assistant heading.
    ChatMessage odd("system", "kept");
    odd.id = QUuid("{dddddddd-bbbb-cccc-dddd-eeeeeeeeeeee}");
    // A token count with no rate: the Markdown export writes no statistics line for this message.
    odd.tokenCount = 5;
    c.messages = {user, reply, stopped, odd};
    return c;
}

}  // namespace

// The stopped reply keeps its heading and an empty text line, so no turn disappears. Statistics
// appear only under the reply that has both a count and a rate.
TEST(Export, Markdown) {
    EXPECT_EQ(exportMarkdown(fixture()).toStdString(),
              "# Haiku \u2026\n"
              "\n"
              "### User\n"
              "Write a haiku\nabout \"code\"\n"
              "\n"
              "### Assistant\n"
              "Bits fall / like rain\n"
              "*128 tokens \u00B7 42.2 t/s*\n"  // 42.25 is a tie: to even, as printf
              "\n"
              "### Assistant\n"
              "\n"
              "\n"
              "### Assistant\n"
              "kept\n");
    // Without messages only the title line is left, with no blank line after it.
    Conversation empty;
    empty.title = "New Chat";
    EXPECT_EQ(exportMarkdown(empty).toStdString(), "# New Chat\n");
}

// Pins the exact layout: sorted keys, a space on both sides of the colon, two-space indents,
// escaped slashes, and whole numbers such as 300 without a fraction.
TEST(Export, PrettyJSONWithSortedKeys) {
    Conversation c = fixture();
    // The braced list copies the element before the old list is replaced, so taking it from the
    // same list works.
    c.messages = {c.messages[1]};
    c.modelId = "mlx-community/Qwen3-4B";
    // The fallback makes a failed export show up as a readable mismatch instead of an access to an
    // empty result.
    EXPECT_EQ(exportJSON(c).value_or("none").toStdString(),
              "{\n"
              "  \"createdAt\" : 760000000.5,\n"
              "  \"id\" : \"0B3F8A5E-1C2D-4E5F-8A9B-0C1D2E3F4A5B\",\n"
              "  \"messages\" : [\n"
              "    {\n"
              "      \"content\" : \"Bits fall \\/ like rain\",\n"
              "      \"id\" : \"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE\",\n"
              "      \"prefillTokensPerSecond\" : 300,\n"
              "      \"promptTokenCount\" : 9,\n"
              "      \"role\" : \"assistant\",\n"
              "      \"timeToFirstToken\" : 0.5,\n"
              "      \"tokenCount\" : 128,\n"
              "      \"tokensPerSecond\" : 42.25\n"
              "    }\n"
              "  ],\n"
              "  \"modelId\" : \"mlx-community\\/Qwen3-4B\",\n"
              "  \"title\" : \"Haiku \u2026\"\n"
              "}");

    Conversation bare;
    bare.id = c.id;
    // A zero date is written as 0 and not left out, while the missing model id is. An empty
    // message list stays on one line.
    bare.createdAt = Date{0};
    bare.title = "t\n\"q\"";
    EXPECT_EQ(exportJSON(bare).value_or("none").toStdString(),
              "{\n"
              "  \"createdAt\" : 0,\n"
              "  \"id\" : \"0B3F8A5E-1C2D-4E5F-8A9B-0C1D2E3F4A5B\",\n"
              "  \"messages\" : [],\n"
              "  \"title\" : \"t\\n\\\"q\\\"\"\n"
              "}")
        << "no modelId key without a model";
}

TEST(Export, FileNames) {
    Conversation c;
    c.title = "Explain quantum computing simply in one \u2026";
    EXPECT_EQ(exportFileName(c, false), "Explain quantum computing simply in one \u2026.md");
    EXPECT_EQ(exportFileName(c, true), "Explain quantum computing simply in one \u2026.json");
    // Each slash becomes a dash and the dots stay, so the result is one plain file name.
    c.title = "../etc/passwd or a/b";
    EXPECT_EQ(exportFileName(c, true), "..-etc-passwd or a-b.json") << "a separator cannot name a folder";
}

// A suite of its own because gtest does not allow TEST and TEST_F under the same suite name, and
// the Export tests use plain TEST.
class ExportWrite : public TempXdg {};

TEST_F(ExportWrite, WritesWholeOrNotAtAll) {
    const QString path = dir_.path() + "/chat.md";
    ASSERT_TRUE(writeExport(path, "first"));
    // The second write to the same path replaces the contents and does not append to them.
    ASSERT_TRUE(writeExport(path, "second \u00B7 text"));
    EXPECT_EQ(QString::fromUtf8(read(path)), "second \u00B7 text");

    // a folder that does not exist, and a path that is a folder: false, nothing left behind
    EXPECT_FALSE(writeExport(dir_.path() + "/missing/chat.md", "x"));
    QDir(dir_.path()).mkdir("taken");
    EXPECT_FALSE(writeExport(dir_.path() + "/taken", "x"));
    EXPECT_TRUE(QFileInfo(dir_.path() + "/taken").isDir());
    // Listing the whole folder also shows that the failed writes left no temporary file next to
    // the finished one.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), QStringList{"chat.md"});
}

TEST_F(ExportWrite, TheScreenExportsTheActiveConversationAsItIsNow) {
    // Declared before the controller, so it is destroyed after it. The controller keeps a pointer
    // to this state.
    AppState state(AppStateOptions{{}, std::make_shared<MemorySecretStore>()});
    ChatController chat;
    chat.setState(&state);
    EXPECT_TRUE(chat.exportConversation(false).isEmpty()) << "no active conversation";
    state.setConversations({fixture()});
    // A second call gives the same id, because the fixture uses constants.
    state.setActiveConversationId(fixture().id);
    const QVariantMap md = chat.exportConversation(false);
    EXPECT_EQ(md.value("fileName").toString(), "Haiku \u2026.md");
    // The controller must return the same text as the export functions, so the byte checks above
    // cover the screen too.
    EXPECT_EQ(md.value("text").toString(), exportMarkdown(fixture()));
    const QVariantMap js = chat.exportConversation(true);
    EXPECT_EQ(js.value("text").toString(), exportJSON(fixture()).value_or("none"));
    EXPECT_FALSE(js.contains("error"));
}

// A conversation that cannot be encoded is an error, not an empty export, in both forms.
TEST(Export, TextThatCannotBeEncodedIsAnError) {
    Conversation c = fixture();
    // U+D800 is half of a surrogate pair. Alone it has no valid UTF-8 form, so the text cannot be
    // written out faithfully.
    c.messages[0].content = QString("broken ") + QChar(0xD800) + " half";
    EXPECT_FALSE(exportJSON(c).has_value());
    // The JSON export reports the problem through its empty result, but the Markdown export still
    // returns a string, so that string needs a check of its own.
    EXPECT_FALSE(encodable(exportMarkdown(c)));
    EXPECT_TRUE(encodable(exportMarkdown(fixture())));

    AppState state(AppStateOptions{{}, std::make_shared<MemorySecretStore>()});
    ChatController chat;
    chat.setState(&state);
    state.setConversations({c});
    state.setActiveConversationId(c.id);
    for (bool asJSON : {false, true}) {
        const QVariantMap e = chat.exportConversation(asJSON);
        EXPECT_FALSE(e.contains("text")) << asJSON;
        EXPECT_TRUE(e.value("error").toString().contains("can't be exported")) << asJSON;
        // With an export that fails, this call leaves the same message in exportError that
        // exportConversation returned.
        chat.showExportDialog(asJSON);
        EXPECT_EQ(chat.exportError(), e.value("error").toString()) << "the screen shows it";
        chat.dismissExportError();
        EXPECT_EQ(chat.exportError(), "");
    }
}

// A file that cannot be written says why.
TEST_F(ExportWrite, AFailedWriteIsShown) {
    // No state is attached: saveExport gets both path and text as arguments, so it works without
    // one.
    ChatController chat;
    QString reason;
    EXPECT_FALSE(writeExport(dir_.path() + "/missing/chat.md", "x", &reason));
    EXPECT_FALSE(reason.isEmpty());
    chat.saveExport(dir_.path() + "/missing/chat.md", "x");
    EXPECT_TRUE(chat.exportError().startsWith("Couldn't save")) << chat.exportError().toStdString();
    EXPECT_TRUE(chat.exportError().contains("chat.md"));
    // Cleared first, so the empty error below can only mean that the second save raised none.
    chat.dismissExportError();
    chat.saveExport(dir_.path() + "/chat.md", "x");
    EXPECT_EQ(chat.exportError(), "") << "a write that works leaves no error";
    EXPECT_EQ(read(dir_.path() + "/chat.md"), "x");
}
