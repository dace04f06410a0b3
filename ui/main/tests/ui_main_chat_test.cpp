// The chat's send road over the engine's scripted runtime: the history the model gets, the
// streamed reply with its statistics, stop, failures, saving, and replies that outlive their
// screen or their conversation.
#include "app/core/AppState.h"
#include "app/tests/TestSupport.h"
#include "services/InferenceEngine.h"
#include "services/testing/FakeRuntime.h"
#include "ui/main/ChatController.h"
#include "ui/main/ChatText.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace quorlan;
using namespace quorlan::test;
using namespace quorlan::ui;
using services::Generation;
using services::testing::FakeContainer;
using services::testing::FakeReply;
using services::testing::FakeRuntime;
using services::testing::Gate;
using Json = nlohmann::ordered_json;

namespace {

// Runs the Qt event loop on the test thread until the condition holds or the time is up. Blocking
// instead would keep queued events for this thread from being delivered. The condition is called
// over and over, so it must be cheap and free of side effects.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Asked once more, so a condition that came true in the last pass before the timeout still
    // counts as met.
    return done();
}

// The condition is never true, so the loop always runs for the full time. Meant for waits where
// nothing visible changes.
void pumpFor(int ms) { pumpUntil([] { return false; }, ms); }

// The same string serves as the model to load, the expected model id of new conversations and the
// key into the per-model token counts.
const QString kModel = QStringLiteral("mlx-community/Tiny-4bit");

// Joins a real AppState, a real InferenceEngine over the scripted runtime and a ChatController.
// Each test starts with a model loaded, no conversation, and "Hi" as the reply unless it scripts
// another.
class ChatTest : public TempXdg {
protected:
    void SetUp() override {
        TempXdg::SetUp();
        // Set before the engine exists, so hub lookups that read this variable stay inside the
        // test's own directory.
        qputenv("HF_HOME", QFile::encodeName(dir_.path() + "/hf"));
        state_ = std::make_unique<AppState>(AppStateOptions{{}, std::make_shared<MemorySecretStore>()});
        runtime_ = std::make_shared<FakeRuntime>();
        container_ = std::make_shared<FakeContainer>(FakeReply::pieces({"Hi"}));
        runtime_->setContainer(container_);
        InferenceEngineOptions options;
        options.runtime = runtime_;
        options.defaultHubCacheDirectory = (dir_.path() + "/hub").toStdString();
        engine_ = std::make_unique<InferenceEngine>(*state_, options);
        bool loaded = false;
        // The callback gets an optional error, so an empty optional means the model loaded.
        engine_->loadModel(kModel, std::nullopt, [&](std::optional<QString> e) { loaded = !e; });
        // The result arrives while events are pumped. A failed assertion here ends SetUp, and
        // gtest then skips the test body, which would otherwise use a null controller.
        ASSERT_TRUE(pumpUntil([&] { return loaded; }));
        chat_ = std::make_unique<ChatController>();
        // The controller gets plain pointers to state and engine, so both must outlive it.
        chat_->setState(state_.get());
        chat_->setEngine(engine_.get());
    }
    // Tears down in the reverse order of creation: the controller points at the engine and the
    // state, and the engine was built on a reference to the state.
    void TearDown() override {
        chat_.reset();
        engine_.reset();
        state_.reset();
        TempXdg::TearDown();
    }

    // Goes through the same two calls as the input field. While a reply is running sendMessage
    // stops it instead, so call this only when idle.
    void send(const QString& text) {
        chat_->setInputText(text);
        chat_->sendMessage();
    }
    // Watches the flag in the shared state and not the controller, so it also works after the
    // controller is gone. It returns at once if nothing is running.
    bool waitIdle() { return pumpUntil([&] { return !state_->isGenerating(); }); }
    // Follows whichever conversation is active now, not the one a reply belongs to. The list must
    // not be empty, since back() on an empty list is undefined.
    ChatMessage last() const { return state_->activeMessages().back(); }
    // Reads the file on disk, so it shows only what has really been saved, not what is in memory.
    QByteArray savedConversations() const { return read(state_->conversationsURL()); }

    // A reply of these pieces whose generation waits at a gate before piece `holdBefore`.
    std::shared_ptr<Gate> holdReply(const std::vector<std::string>& pieces, size_t holdBefore) {
        FakeReply reply = FakeReply::pieces(pieces);
        reply.hold = std::make_shared<Gate>();
        // Counts from zero: with the pieces a, b, c, d and a value of 2, "ab" gets through and "c"
        // waits.
        reply.holdBefore = holdBefore;
        container_->setReply(reply);
        // The caller shares this gate with the scripted reply and has to open it, or the
        // generation stays held.
        return reply.hold;
    }

    std::unique_ptr<AppState> state_;
    std::shared_ptr<FakeRuntime> runtime_;
    std::shared_ptr<FakeContainer> container_;
    std::unique_ptr<InferenceEngine> engine_;
    std::unique_ptr<ChatController> chat_;
};

}  // namespace

// A block goes together with its contents, an unclosed one takes the rest of the text, and a lone
// closing tag is dropped by itself. Only the outer ends are trimmed: "stray </think> tag" keeps
// both spaces around the removed tag.
TEST(ChatText, ThinkBlockRemoval) {
    const std::pair<const char*, const char*> cases[] = {
        {"<think>plan</think>The answer", "The answer"},
        {"  before <think>a</think> middle <think>b</think> after  ", "before  middle  after"},
        {"visible <think>unclosed and hidden", "visible"},
        {"stray </think> tag", "stray  tag"},
        {"<think>a</think></think>x", "x"},
        {"<thi", "<thi"},  // a tag that has not fully arrived stays visible
        {" \n\t ", ""},
        {"<think></think>", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(removeThinkBlocks(in).toStdString(), out) << in;
}

TEST(ChatText, HistoryStartsWithTheSystemPromptUnlessItIsEmpty) {
    // Blocks are removed from user turns as well as replies, so the first entry becomes "Q1". The
    // empty assistant turn is kept as an entry of its own.
    QList<ChatMessage> messages = {ChatMessage("user", "<think>q</think> Q1"), ChatMessage("assistant", ""),
                                   ChatMessage("assistant", "<think>plan</think>A1"), ChatMessage("user", "Q2")};
    // Json is the ordered variant, whose objects compare with their key order. The comparison
    // therefore also checks that role comes before content.
    auto asJson = [](const std::vector<InferenceEngine::Message>& history) {
        Json out = Json::array();
        for (const auto& m : history) {
            Json entry = Json::object();
            for (const auto& [k, v] : m) entry[k] = v;
            out.push_back(entry);
        }
        return out;
    };
    const Json body = Json::parse(R"([{"role":"user","content":"Q1"},{"role":"assistant","content":""},
        {"role":"assistant","content":"A1"},{"role":"user","content":"Q2"}])");
    EXPECT_EQ(asJson(buildHistory("", messages)), body);
    Json withPrompt = body;
    // A braced list of string-keyed pairs becomes a JSON object here, not an array. The spaces
    // around the prompt must survive, although message texts are trimmed.
    withPrompt.insert(withPrompt.begin(), Json{{"role", "system"}, {"content", " Be brief. "}});
    EXPECT_EQ(asJson(buildHistory(" Be brief. ", messages)), withPrompt) << "the prompt goes in unchanged";

    // which prompt the settings give: none chosen, a chosen empty one, a chosen one
    ServerConfig config;
    // A fresh config has no prompt chosen, and that alone brings in the default.
    EXPECT_EQ(config.chatSystemPrompt(), kDefaultSystemPrompt);
    SystemPrompt empty{QUuid::createUuid(), "Empty", ""};
    config.prompts = {empty};
    config.chatPromptId = empty.id;
    // A chosen prompt with empty text is respected and not replaced by the default. The history
    // then has exactly the four messages and no system entry.
    EXPECT_TRUE(buildHistory(config.chatSystemPrompt(), messages).size() == size_t(messages.size()));
}

TEST(ChatText, StatisticsLine) {
    auto pieces = [](qint64 prompt, qint64 out, double rate, double ttft, double prefill) {
        ChatMessage m("assistant", "x");
        m.promptTokenCount = prompt;
        m.tokenCount = out;
        m.tokensPerSecond = rate;
        m.timeToFirstToken = ttft;
        m.prefillTokensPerSecond = prefill;
        // The bar between pieces makes their borders visible, so a separator glued to a number
        // would fail the comparison.
        return statsPieces(m).join("|").toStdString();
    };
    // A prompt count of zero drops both the "in" piece and the plus sign, while the rate is shown
    // even when it is zero.
    EXPECT_EQ(pieces(0, 128, 45.27, 0, 0), "128out|·|45.3 t/s");
    EXPECT_EQ(pieces(512, 3, 1, 0, 0), "512in|+|3out|·|1.0 t/s");
    EXPECT_EQ(pieces(0, 1, 0, 0.2304, 0), "1out|·|0.0 t/s|·|TTFT 230ms");
    // The unit is chosen from the unrounded seconds: 0.99996 is below 1, so it is shown in
    // milliseconds and rounds to 1000. Exactly 1.0 switches to seconds.
    EXPECT_EQ(pieces(0, 1, 0, 0.99996, 0), "1out|·|0.0 t/s|·|TTFT 1000ms");
    EXPECT_EQ(pieces(0, 1, 0, 1.0, 0), "1out|·|0.0 t/s|·|TTFT 1.0s");
    EXPECT_EQ(pieces(0, 1, 0, 12.34, 1850.4), "1out|·|0.0 t/s|·|TTFT 12.3s|·|prefill 1850 t/s");
    EXPECT_EQ(pieces(0, 1, 2, std::nan(""), std::nan("")), "1out|·|2.0 t/s") << "NaN fails every test";
}

// Follows one message from the input field to the recorded model input, the streamed reply, the
// token counts and the file on disk, in a conversation that already has two messages.
TEST_F(ChatTest, SendStreamsTheReplyWithItsStatisticsAndSaves) {
    state_->modifyServerConfig([](ServerConfig& c) {
        c.maxTokens = 77;
        c.temperature = 0.25f;
        // With this off, the request expected below carries enable_thinking true. The stored reply
        // still loses its thinking block.
        c.hideThinking = false;
    });
    Conversation earlier;
    earlier.messages = {ChatMessage("user", "Q1"), ChatMessage("assistant", "<think>plan</think>A1")};
    earlier.title = "Earlier";
    state_->setConversations({earlier});
    state_->setActiveConversationId(earlier.id);

    FakeReply reply;
    // The opening tag is split over two chunks, so blocks can only be found in the text gathered
    // so far, not chunk by chunk.
    reply.events = {Generation::chunk("<thi"), Generation::chunk("nk>why</think>"), Generation::chunk("Hel"),
                    Generation::chunk("lo")};
    // The second number is the one expected back as the prompt token count.
    reply.promptShape = {1, 42};
    reply.hold = std::make_shared<Gate>();
    // Only the first chunk passes before the gate opens, which makes the half-arrived tag
    // observable without a race.
    reply.holdBefore = 1;
    container_->setReply(reply);

    send("  Q2 \n");
    EXPECT_EQ(chat_->inputText(), "");
    EXPECT_TRUE(state_->isGenerating());
    // The two earlier messages plus the new question and an empty reply. Both are added inside
    // sendMessage, before any event is pumped.
    ASSERT_EQ(state_->activeMessages().size(), 4);
    EXPECT_EQ(state_->activeMessages()[2].content, "Q2");

    // the first piece: a tag still arriving shows as written, with the first chunk's figures
    ASSERT_TRUE(pumpUntil([&] { return last().content == "<thi"; }));
    EXPECT_EQ(last().tokenCount, 1);
    EXPECT_EQ(last().promptTokenCount, 42);
    EXPECT_GT(last().timeToFirstToken, 0);
    reply.hold->open();
    ASSERT_TRUE(waitIdle());

    const ChatMessage done = last();
    EXPECT_EQ(done.role, "assistant");
    EXPECT_EQ(done.content, "Hello");
    // All four chunks count, including the two whose text was removed as thinking.
    EXPECT_EQ(done.tokenCount, 4);
    EXPECT_EQ(done.promptTokenCount, 42) << "figures only the first chunk carries stay";
    EXPECT_GT(done.tokensPerSecond, 0);
    EXPECT_EQ(state_->tokenStats().perModel.value(kModel), 4);
    EXPECT_TRUE(savedConversations().contains("\"content\":\"Hello\""));

    const services::UserInput input = container_->inputs().back();
    // The earlier reply goes out without its thinking block, and the list ends with the question:
    // the empty reply waiting to be filled is not sent. The system entry is the default prompt, as
    // none was chosen.
    EXPECT_EQ(input.prompt, Json::parse(R"([
        {"role":"system","content":"You are a helpful assistant. Respond concisely and in English. Do not use <think> tags or chain-of-thought blocks in your response."},
        {"role":"user","content":"Q1"},{"role":"assistant","content":"A1"},{"role":"user","content":"Q2"}])"));
    EXPECT_EQ(input.additionalContext, Json::parse(R"({"enable_thinking":true})"));
    EXPECT_EQ(container_->parameters().back().maxTokens, 77);
    // Exact comparison works because 0.25 has an exact binary form.
    EXPECT_EQ(container_->parameters().back().temperature, 0.25f);
}

// The send button's rule is looser than the send itself: any character enables it, but text that
// is blank after trimming is not sent and creates no conversation.
TEST_F(ChatTest, InputRulesAndTheFirstMessageOfANewChat) {
    EXPECT_FALSE(chat_->canSend());
    chat_->setInputText("   ");
    EXPECT_TRUE(chat_->canSend()) << "raw count, not trimmed";
    chat_->sendMessage();
    EXPECT_EQ(chat_->inputText(), "   ") << "nothing sent, the text stays";
    EXPECT_TRUE(state_->conversations().isEmpty());

    // no active conversation: one is created and titled from the message before the reply
    container_->setReply(FakeReply::pieces({"ok"}));
    // Five characters over the limit: the title keeps the first 40 and adds an ellipsis.
    const QString longText = QString(45, QChar('w'));
    send(longText);
    // Checked before any event is pumped, so the conversation, its title and its model id must be
    // set within the send call.
    ASSERT_EQ(state_->conversations().size(), 1);
    EXPECT_EQ(state_->conversations()[0].title, QString(40, QChar('w')) + QChar(0x2026));
    EXPECT_EQ(state_->conversations()[0].modelId, kModel);
    EXPECT_TRUE(chat_->canSend()) << "the stop button while generating";
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(last().content, "ok");
    // Idle again with an empty input, so there is neither something to send nor something to stop.
    EXPECT_FALSE(chat_->canSend());
}

// Stops a reply at three points: after some text, before any piece, and inside a thinking block.
// Each time the gate is opened only after the state is idle, which shows that stopping does not
// wait for the generation.
TEST_F(ChatTest, StopKeepsThePartialReply) {
    std::shared_ptr<Gate> gate = holdReply({"a", "b", "c", "d"}, 2);
    send("go");
    ASSERT_TRUE(pumpUntil([&] { return last().content == "ab"; }));
    chat_->setInputText("typed meanwhile");
    chat_->sendMessage();  // stops instead of sending
    EXPECT_EQ(chat_->inputText(), "typed meanwhile");
    ASSERT_TRUE(waitIdle());
    gate->open();
    // The generation was still held at the gate when the state went idle, so its own end has to be
    // awaited separately.
    EXPECT_TRUE(pumpUntil([&] { return container_->cancelled.load() == 1; })) << "the generation ends too";
    // Gives a late piece the chance to arrive before the checks that nothing was added to "ab".
    QCoreApplication::processEvents();
    EXPECT_EQ(state_->activeMessages().size(), 2);
    EXPECT_EQ(last().content, "ab");
    EXPECT_EQ(last().tokenCount, 2);
    EXPECT_EQ(state_->tokenStats().perModel.value(kModel), 2);
    EXPECT_TRUE(savedConversations().contains("\"content\":\"ab\""));

    // stopped before the first piece: an empty reply, 0 tokens recorded, still saved
    gate = holdReply({"x"}, 0);
    send("again");
    // The reply stays empty here, so there is no change to wait for. A short pause lets the
    // generation get under way before the stop.
    pumpFor(30);
    chat_->sendMessage();
    ASSERT_TRUE(waitIdle());
    gate->open();
    EXPECT_EQ(last().content, "");
    // Still the 2 from the first reply, since this one added 0.
    EXPECT_EQ(state_->tokenStats().perModel.value(kModel), 2);
    EXPECT_EQ(state_->activeMessages().size(), 4);
    EXPECT_TRUE(savedConversations().contains("\"content\":\"again\""));

    // a reply stopped inside an unclosed thinking block is stored empty
    gate = holdReply({"<think>", "mulling", "</think>", "late"}, 2);
    send("think");
    // Waits on the token count because the text gives no signal: an open thinking block leaves it
    // empty throughout.
    ASSERT_TRUE(pumpUntil([&] { return last().tokenCount == 2; }));
    chat_->sendMessage();
    ASSERT_TRUE(waitIdle());
    gate->open();
    EXPECT_EQ(last().content, "");
}

TEST_F(ChatTest, FailuresShowInAnEmptyReplyOnly) {
    FakeReply refusing = FakeReply::pieces({"x"});
    // Makes the failure come before the first piece, so the reply is still empty and can hold the
    // error text.
    refusing.prepareError = "the chat template failed";
    container_->setReply(refusing);
    send("hi");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(last().content, "Error: the chat template failed");
    // The fallback of -1 tells a missing entry from a recorded zero.
    EXPECT_EQ(state_->tokenStats().perModel.value(kModel, -1), 0) << "recorded, with 0 tokens";

    engine_->unloadModel();
    ASSERT_FALSE(state_->activeModelName());
    // A copy taken before the second failure, so that both the total and the per-model counts can
    // be compared with it.
    const TokenStats before = state_->tokenStats();
    send("anyone?");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(last().content, "Error: No model is currently loaded.");
    EXPECT_EQ(state_->tokenStats().totalTokensGenerated, before.totalTokensGenerated);
    EXPECT_EQ(state_->tokenStats().perModel, before.perModel) << "no model, no record";
    EXPECT_TRUE(savedConversations().contains("Error: No model is currently loaded."));
}

// Without an engine the question and an empty reply still enter the conversation, and the
// generating flag must not stay set.
TEST_F(ChatTest, WithoutAnEngineTheReplyEndsAtOnceUnsaved) {
    chat_->setEngine(nullptr);
    send("hello");
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(state_->activeMessages().size(), 2);
    EXPECT_EQ(last().content, "");
    // The title would be made from the same text, so the save on disk must date from before the
    // conversation was titled and filled.
    EXPECT_FALSE(savedConversations().contains("hello")) << "only the new conversation was saved";
    EXPECT_TRUE(state_->tokenStats().perModel.isEmpty());
}

TEST_F(ChatTest, AReplyStaysWithItsConversation) {
    std::shared_ptr<Gate> gate = holdReply({"one", " two"}, 1);
    send("first");
    // Remembered now, because the active id changes below and the reply's conversation can then
    // only be found by its own id.
    const QUuid first = *state_->activeConversationId();
    ASSERT_TRUE(pumpUntil([&] { return last().content == "one"; }));
    state_->newConversation();  // the user moves on while the reply runs
    gate->open();
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(state_->activeMessages().isEmpty()) << "the new conversation is untouched";
    const auto& all = state_->conversations();
    // last() would look at the new, empty conversation, so the first one is searched by id.
    auto it = std::find_if(all.begin(), all.end(), [&](const Conversation& c) { return c.id == first; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->messages.back().content, "one two");

    // the reply's conversation deleted mid-reply: nothing fails, the rest is saved
    state_->setActiveConversationId(first);
    gate = holdReply({"x", "y"}, 1);
    send("more");
    ASSERT_TRUE(pumpUntil([&] { return last().content == "x"; }));
    state_->deleteConversation(first);
    gate->open();
    ASSERT_TRUE(waitIdle());
    // What remains is the empty conversation opened above. The late piece must not bring the
    // deleted one back.
    EXPECT_EQ(state_->conversations().size(), 1);
    // Two pieces from each reply: the piece that came after the deletion still counts.
    EXPECT_EQ(state_->tokenStats().perModel.value(kModel), 2 + 2) << "the count the reply reached";
}

TEST_F(ChatTest, ARebuiltScreenCanStopTheRunningReply) {
    std::shared_ptr<Gate> gate = holdReply({"a", "b"}, 1);
    send("go");
    ASSERT_TRUE(pumpUntil([&] { return last().content == "a"; }));
    chat_.reset();  // the user left the Chat section; the reply runs on
    // A local object, so it is destroyed at the end of the test body, before TearDown frees the
    // engine and the state it points at.
    ChatController again;
    again.setState(state_.get());
    again.setEngine(engine_.get());
    // A controller that did not start the reply learns of it through the shared state.
    EXPECT_TRUE(again.isGenerating());
    // The input is empty, so this call can only act as a stop.
    again.sendMessage();
    ASSERT_TRUE(waitIdle());
    gate->open();
    EXPECT_EQ(last().content, "a");
}

TEST_F(ChatTest, TheMessageListRewritesRowsInPlace) {
    MessageListModel* list = chat_->messages();
    // The spies are attached after SetUp, so they count only what the send and the later switch
    // cause.
    QSignalSpy resets(list, &QAbstractItemModel::modelReset);
    QSignalSpy inserts(list, &QAbstractItemModel::rowsInserted);
    QSignalSpy changes(list, &QAbstractItemModel::dataChanged);
    QSignalSpy menu(chat_.get(), &ChatController::conversationsChanged);
    container_->setReply(FakeReply::pieces({"a", "b", "c"}));
    send("hi");
    ASSERT_TRUE(waitIdle());
    EXPECT_LE(menu.count(), 2) << "the conversations menu follows titles, not every piece";
    EXPECT_GE(menu.count(), 1) << "the new, retitled conversation reaches the menu";
    EXPECT_EQ(list->count(), 2);
    // This covers the start as well: going from no conversation to the newly created one must not
    // reset the list either.
    EXPECT_EQ(resets.count(), 0) << "a streaming reply keeps its row";
    // One row for the question and one for the reply, which is then rewritten as pieces arrive.
    EXPECT_EQ(inserts.count(), 2);
    // Only a lower bound, one change for each of the three pieces, because further updates of the
    // same row are allowed.
    EXPECT_GE(changes.count(), 3);
    EXPECT_EQ(list->data(list->index(1), MessageListModel::ContentRole).toString(), "abc");
    EXPECT_TRUE(list->data(list->index(1), MessageListModel::StatsRole).toStringList().contains("3out"));

    // another conversation replaces the rows
    state_->newConversation();
    EXPECT_EQ(list->count(), 0);
    EXPECT_EQ(resets.count(), 1);
}

TEST_F(ChatTest, ShowingTheScreenPicksAConversation) {
    chat_->appeared();
    ASSERT_EQ(state_->conversations().size(), 1);
    // With no conversation at all, showing the screen creates one, makes it active and saves it.
    EXPECT_EQ(state_->activeConversationId(), state_->conversations()[0].id);
    EXPECT_TRUE(read(state_->conversationsURL()).contains("New Chat"));

    state_->newConversation();
    // New conversations go to the front of the list, so index 0 is the newest.
    const QUuid newest = state_->conversations()[0].id;
    state_->setActiveConversationId(std::nullopt);
    chat_->appeared();
    EXPECT_EQ(state_->activeConversationId(), newest);
    // An existing conversation is picked when none is active, so no third one appears.
    EXPECT_EQ(state_->conversations().size(), 2);

    // deleting the last one leaves none active; the next send starts a new one
    state_->deleteConversation(state_->conversations()[0].id);
    // The list moves up after the first deletion, so index 0 now names the remaining conversation.
    state_->deleteConversation(state_->conversations()[0].id);
    EXPECT_FALSE(chat_->hasActiveConversation());
    container_->setReply(FakeReply::pieces({"fresh"}));
    send("start");
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(state_->conversations().size(), 1);
    EXPECT_EQ(last().content, "fresh");
}
