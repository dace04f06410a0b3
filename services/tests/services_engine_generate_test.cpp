// The reply stream: chunk statistics, what reaches the runtime, failures, ending early, and
// replies that outlive the model being unloaded.
#include "ServicesTestSupport.h"

#include "app/core/Task.h"

using namespace quorlan;
using namespace quorlan::test;
using services::GenerateChunk;
using services::Generation;
using services::testing::FakeReply;
using services::testing::Gate;

namespace {

using Messages = std::vector<InferenceEngine::Message>;
// Each test scripts a FakeReply, hands it to the fake container and then calls generate on the
// engine, which returns a stream that is read piece by piece. The reply must be set before
// generate is called. The container also records inputs, parameters, passes and cancellations, so
// a test can check the runtime's side as well as the text. The displayed rate in the state is
// updated through the main loop, so tests pump that loop before they look at it.
const Messages kHi = {{{"role", "user"}, {"content", "hi"}}};

class EngineGenerate : public ServiceRig {
protected:
    void SetUp() override {
        ServiceRig::SetUp();
        loadModel();
    }

    // Reads until next returns no value, which is the regular end of a reply. An error in the
    // reply is thrown out of next and passes through to the caller.
    std::vector<GenerateChunk> collect(const std::shared_ptr<services::GenerateStream>& stream) {
        std::vector<GenerateChunk> chunks;
        while (std::optional<GenerateChunk> c = stream->next()) chunks.push_back(*c);
        return chunks;
    }

    // Gives the message of the error that ended the reply, or an empty text when it ended
    // normally. The stream is created before the call and thus outside the try, so an error thrown
    // by generate itself would not be caught here.
    std::string errorOf(const std::shared_ptr<services::GenerateStream>& stream) {
        try {
            collect(stream);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(EngineGenerate, ChunkStatistics) {
    FakeReply reply = FakeReply::pieces({"a", "b", "c"});
    reply.promptShape = {1, 57};
    // Two milliseconds for a pass make the time to the first token measurable; the bound of 0.0015
    // seconds below leaves some room.
    reply.passTime = std::chrono::microseconds(2000);
    container_->setReply(reply);
    const std::vector<GenerateChunk> chunks = collect(engine_->generate(kHi, 100, 0.5f, false));
    ASSERT_EQ(chunks.size(), 3u);
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].text, std::string(1, char('a' + i)));
        // The count is a running total, 1, 2, 3, and not the tokens of the single chunk.
        EXPECT_EQ(chunks[i].tokenCount, int64_t(i + 1));
        EXPECT_GT(chunks[i].tokensPerSecond, 0);
        // The figures about the prompt belong to the reply as a whole and are therefore sent once,
        // with the first chunk.
        EXPECT_EQ(chunks[i].timeToFirstToken.has_value(), i == 0);
        EXPECT_EQ(chunks[i].promptTokenCount.has_value(), i == 0);
        EXPECT_EQ(chunks[i].prefillTokensPerSecond.has_value(), i == 0);
    }
    EXPECT_EQ(chunks[0].promptTokenCount, 57);
    EXPECT_GT(*chunks[0].timeToFirstToken, 0.0015);  // spans the first forward pass
    EXPECT_GE(*chunks[0].prefillTokensPerSecond, 0);
    // the store shows the rate of the last chunk
    EXPECT_TRUE(pumpUntil([&] { return state_->tokensPerSecond() == chunks.back().tokensPerSecond; }));

    // The prompt's length is the second dimension when there are several, so {2, 9, 4} gives 9
    // just as {1, 57} gave 57. A single dimension is taken as it is, and an empty shape gives 0.
    for (const auto& [shape, count] : std::vector<std::pair<std::vector<int64_t>, int64_t>>{
             {{57}, 57}, {{}, 0}, {{2, 9, 4}, 9}}) {
        reply.promptShape = shape;
        container_->setReply(reply);
        EXPECT_EQ(collect(engine_->generate(kHi, 100, 0.5f, false)).at(0).promptTokenCount, count);
    }
}

TEST_F(EngineGenerate, WhatReachesTheRuntime) {
    const Messages messages = {{{"role", "system"}, {"content", "Be brief."}},
                               {{"role", "user"}, {"content", "hi"}, {"name", "ann"}}};
    collect(engine_->generate(messages, 99, 0.3f, true));
    const services::UserInput input = container_->inputs().back();
    // ordered_json keeps and compares the order of keys, so the messages have to arrive with their
    // keys in the order given. The additional key "name" is passed on as well.
    EXPECT_EQ(input.prompt, nlohmann::ordered_json::parse(
                                R"([{"role":"system","content":"Be brief."},{"role":"user","content":"hi","name":"ann"}])"));
    EXPECT_EQ(input.additionalContext, nlohmann::ordered_json::parse(R"({"enable_thinking":true})"));

    const services::GenerateParameters p = container_->parameters().back();
    EXPECT_EQ(p.prefillStepSize, 2048);
    // The token limit here and the temperature below come from the call; the other values checked
    // are the ones the engine fills in by itself.
    EXPECT_EQ(p.maxTokens, 99);
    EXPECT_EQ(p.maxKVSize, std::nullopt);
    EXPECT_EQ(p.kvBits, std::nullopt);
    EXPECT_EQ(p.kvGroupSize, 64);
    EXPECT_EQ(p.quantizedKVStart, 0);
    EXPECT_EQ(p.temperature, 0.3f);
    EXPECT_EQ(p.topP, 1.0f);
    EXPECT_EQ(p.repetitionPenalty, std::nullopt);
    EXPECT_EQ(p.repetitionContextSize, 20);
    EXPECT_TRUE(p.skipSpecialTokens);
    EXPECT_TRUE(p.additionalSpecialTokenIds.empty());
}

TEST_F(EngineGenerate, OnlyTextPiecesBecomeChunks) {
    FakeReply reply;
    reply.events = {Generation::chunk("a"), Generation::toolCall(), Generation::chunk("b"),
                    Generation::completion({})};
    container_->setReply(reply);
    const std::vector<GenerateChunk> chunks = collect(engine_->generate(kHi, 10, 0, false));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].text, "b");
    // "b" is the third event but the second piece of text; the tool call between them is neither
    // passed on nor counted.
    EXPECT_EQ(chunks[1].tokenCount, 2);

    // a reply without text: no chunk, and the shown rate stays
    pumpFor(20);
    // A value set by hand serves as a marker. The pumping before it lets updates of the previous
    // reply arrive first, as they would overwrite it otherwise.
    state_->setTokensPerSecond(3.5);
    container_->setReply(FakeReply{});
    EXPECT_TRUE(collect(engine_->generate(kHi, 10, 0, false)).empty());
    pumpFor(50);
    EXPECT_EQ(state_->tokensPerSecond(), 3.5);

    // a forward pass that fails ends the reply with its error after the text so far
    FakeReply breaking = FakeReply::pieces({"x", "y"});
    services::CompletionInfo broken;
    broken.error = "out of memory in the forward pass";
    // The failing completion is placed between "x" and "y", so "y" must never come out.
    breaking.events.insert(breaking.events.begin() + 1, Generation::completion(broken));
    container_->setReply(breaking);
    auto failing = engine_->generate(kHi, 10, 0, false);
    ASSERT_EQ(failing->next()->text, "x");
    EXPECT_EQ(errorOf(failing), "out of memory in the forward pass");
}

TEST_F(EngineGenerate, Failures) {
    // The marker has to survive both failures below: a reply that breaks off before its first text
    // must not touch the shown rate.
    state_->setTokensPerSecond(3.5);
    FakeReply refusing = FakeReply::pieces({"x"});
    refusing.prepareError = "the chat template failed";
    container_->setReply(refusing);
    EXPECT_EQ(errorOf(engine_->generate(kHi, 10, 0, false)), "the chat template failed");
    // The first error is removed so that the reply gets past the preparation and reaches the
    // second one.
    refusing.prepareError.reset();
    refusing.generateError = "prompt too long for this model";
    container_->setReply(refusing);
    EXPECT_EQ(errorOf(engine_->generate(kHi, 10, 0, false)), "prompt too long for this model");
    pumpFor(50);
    EXPECT_EQ(state_->tokensPerSecond(), 3.5);

    // a forward pass that fails ends the reply with its error after the text so far
    FakeReply breaking = FakeReply::pieces({"x", "y"});
    services::CompletionInfo broken;
    broken.error = "out of memory in the forward pass";
    breaking.events.insert(breaking.events.begin() + 1, Generation::completion(broken));
    container_->setReply(breaking);
    // The piece before the failure is still delivered, and only the read after it throws.
    auto failing = engine_->generate(kHi, 10, 0, false);
    ASSERT_EQ(failing->next()->text, "x");
    EXPECT_EQ(errorOf(failing), "out of memory in the forward pass");

    // without a model the stream fails, even when a model is loaded before it is read
    engine_->unloadModel();
    // Whether there is a model is settled when generate is called. The failure is delivered
    // through the stream, so it appears only on reading, and the model loaded in between does not
    // cure it.
    auto stream = engine_->generate(kHi, 10, 0, false);
    container_->setReply(FakeReply::pieces({"x"}));
    loadModel();
    try {
        collect(stream);
        ADD_FAILURE() << "no error";
    } catch (const InferenceError& e) {
        EXPECT_EQ(e.kind(), InferenceError::Kind::noModelLoaded);
        EXPECT_STREQ(e.what(), "No model is currently loaded.");
    }
}

TEST_F(EngineGenerate, DroppingTheStreamEndsTheGeneration) {
    // 5000 passes of 300 microseconds take at least 1.5 seconds, so the reply is far from finished
    // when the stream is dropped after two pieces.
    FakeReply reply = FakeReply::pieces(std::vector<std::string>(5000, "t"));
    reply.passTime = std::chrono::microseconds(300);
    container_->setReply(reply);
    auto stream = engine_->generate(kHi, 10000, 0, false);
    ASSERT_TRUE(stream->next());
    ASSERT_TRUE(stream->next());
    // Gives up the test's only reference to the stream, which is the sole signal to stop; no
    // cancel call is made.
    stream.reset();
    pumpFor(10);
    // The short pumping before lets updates already under way arrive; a rate written later would
    // replace this -1.
    state_->setTokensPerSecond(-1);
    ASSERT_TRUE(pumpUntil([&] { return container_->cancelled == 1; }));
    // Fewer than 4000 of the 5000 passes shows that the generation was cut short and did not run
    // to its end unheard.
    EXPECT_LT(container_->passes, 4000);
    pumpFor(50);
    EXPECT_EQ(state_->tokensPerSecond(), -1);  // not written after the end
}

TEST_F(EngineGenerate, ReplyKeepsItsModelThroughUnloadAndReload) {
    auto gate = std::make_shared<Gate>();
    FakeReply reply = FakeReply::pieces({"one", "two", "three"});
    reply.hold = gate;
    // The first piece passes freely and the gate holds the reply before the second, so the unload
    // below happens in the middle of it.
    reply.holdBefore = 1;
    container_->setReply(reply);
    auto stream = engine_->generate(kHi, 10, 0, false);
    std::optional<GenerateChunk> first = stream->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->text, "one");

    // A weak pointer observes the container without keeping it alive. The references of the
    // runtime, the fixture and the engine are dropped next, which leaves the running reply as the
    // holder.
    auto original = std::weak_ptr<services::testing::FakeContainer>(container_);
    runtime_->setContainer(nullptr);
    container_.reset();
    engine_->unloadModel();
    loadModel("mlx-community/Other-4bit");
    EXPECT_FALSE(original.expired());  // the reply still holds it

    gate->open();
    std::vector<std::string> rest;
    while (std::optional<GenerateChunk> c = stream->next()) rest.push_back(c->text);
    EXPECT_EQ(rest, (std::vector<std::string>{"two", "three"}));
    // The stream has to be released as well before the container can be expected to go.
    stream.reset();
    EXPECT_TRUE(pumpUntil([&] { return original.expired(); }));  // freed once the reply is over
}

TEST_F(EngineGenerate, MainThreadConsumerIsWokenForEachChunk) {
    container_->setReply(FakeReply::pieces({"a", "b"}));
    auto stream = engine_->generate(kHi, 10, 0, false);
    std::vector<std::string> texts;
    bool finished = false;
    int wakeups = 0;
    // The wakeup only posts to the main thread, where the counter is both raised and read, so it
    // needs no lock.
    stream->setWakeup([&wakeups] { runOnMain([&wakeups] { ++wakeups; }); });
    ASSERT_TRUE(pumpUntil([&] {
        GenerateChunk chunk;
        // Takes everything that is ready before returning to the main loop. A poll that gives
        // neither a chunk nor the end means nothing is there yet, and pumpUntil will ask again.
        for (;;) {
            const auto poll = stream->poll(chunk);
            if (poll == services::GenerateChannel::Poll::chunk) texts.push_back(chunk.text);
            if (poll == services::GenerateChannel::Poll::finished) finished = true;
            if (poll != services::GenerateChannel::Poll::chunk) break;
        }
        return finished;
    }));
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
    // The polling above can pick up several chunks before a posted wakeup runs, so one is all that
    // is asked for.
    EXPECT_TRUE(pumpUntil([&] { return wakeups >= 1; }));
}

}  // namespace
