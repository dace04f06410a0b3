// The engine and the API server over the real runtime with tiny generated Llama folders:
// loading, streamed replies equal to the runtime's own greedy reply, memory given back on
// unload, the HTTP answers and their usage figures, concurrent requests, a disconnect that
// stops the token loop, and broken folders that fail with the factory's message while the
// server stays up.
#include "ServicesTestSupport.h"

#include "hub/testing/fake_hub.h"

#include "lm/models/llm_model_factory.h"
#include "lm/runtime/runtime.h"
#include "model_fixtures.h"
#include "mx/memory.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

using namespace quorlan;
using namespace quorlan::test;

namespace {

// Counts the generations of the runtime it wraps: those alive (an ended one is gone only
// once its token loop has stopped), cancelled ones, and the completion infos seen.
struct Observations {
    std::atomic<int> started{0};
    std::atomic<int> alive{0};
    std::atomic<int> cancelled{0};
    std::mutex mutex;
    std::vector<services::CompletionInfo> infos;
};

class ObservedStream : public services::GenerationStream {
public:
    ObservedStream(std::unique_ptr<services::GenerationStream> inner, std::shared_ptr<Observations> o)
        : inner_(std::move(inner)), o_(std::move(o)) {
        ++o_->started;
        ++o_->alive;
    }
    ~ObservedStream() override {
        inner_.reset();
        --o_->alive;
    }
    std::optional<services::Generation> next() override {
        auto event = inner_->next();
        if (event && event->kind == services::Generation::Kind::info) {
            std::lock_guard lock(o_->mutex);
            o_->infos.push_back(event->info);
        }
        return event;
    }
    void cancel() override {
        ++o_->cancelled;
        inner_->cancel();
    }

private:
    std::unique_ptr<services::GenerationStream> inner_;
    std::shared_ptr<Observations> o_;
};

class ObservedContainer : public services::ModelContainer {
public:
    ObservedContainer(std::shared_ptr<services::ModelContainer> inner, std::shared_ptr<Observations> o)
        : inner_(std::move(inner)), o_(std::move(o)) {}
    std::unique_ptr<services::PreparedInput> prepare(const services::UserInput& input) override {
        return inner_->prepare(input);
    }
    std::unique_ptr<services::GenerationStream> generate(std::unique_ptr<services::PreparedInput> input,
                                                         const services::GenerateParameters& parameters) override {
        return std::make_unique<ObservedStream>(inner_->generate(std::move(input), parameters), o_);
    }

private:
    std::shared_ptr<services::ModelContainer> inner_;
    std::shared_ptr<Observations> o_;
};

class ObservedRuntime : public services::Runtime {
public:
    std::shared_ptr<services::ModelContainer> loadContainer(const hub::Client& hub,
                                                            const services::ModelConfiguration& configuration,
                                                            const services::LoadProgress& progress) override {
        return std::make_shared<ObservedContainer>(inner_->loadContainer(hub, configuration, progress), observations);
    }
    int64_t deviceMemorySize() override { return inner_->deviceMemorySize(); }
    int64_t activeMemory() override { return inner_->activeMemory(); }
    int64_t cacheMemory() override { return inner_->cacheMemory(); }
    void setCacheLimit(int64_t bytes) override { inner_->setCacheLimit(bytes); }
    void clearCache() override { inner_->clearCache(); }

    std::shared_ptr<Observations> observations = std::make_shared<Observations>();

private:
    std::shared_ptr<services::Runtime> inner_ = services::makeDefaultRuntime();
};

// A model with an output head of its own says something; one whose head is its embedding
// repeats its last input token, without end.
fixtures::LlamaFixture talkative() {
    fixtures::LlamaFixture f;
    f.tieWordEmbeddings = false;
    f.seed = 3;
    return f;
}
fixtures::LlamaFixture endless() {
    fixtures::LlamaFixture f;
    f.configEosTokenId = nullptr;
    f.generationEosTokenId = std::nullopt;
    return f;
}

const QString kTalkative = QStringLiteral("acme/tiny-talkative");
const QString kEndless = QStringLiteral("acme/tiny-endless");

class TinyModel : public ServiceRig {
protected:
    void customizeEngine(InferenceEngineOptions& options) override {
        runtime = std::make_shared<ObservedRuntime>();
        options.runtime = runtime;
        options.hubEndpoint = fakeHub.url();
    }
    void SetUp() override {
        ServiceRig::SetUp();
        models = std::filesystem::path(dir_.path().toStdString()) / "models" / "acme";
        weightBytes = fixtures::writeLlamaFolder(models / "tiny-talkative", talkative());
        fixtures::writeLlamaFolder(models / "tiny-endless", endless());
    }
    QString folder(const QString& id) const {
        return QString::fromStdString((models / id.section('/', -1).toStdString()).string());
    }
    void loadTiny(const QString& id) { ASSERT_EQ(load(id, folder(id)), std::nullopt); }

    // The runtime's own greedy reply, as the engine asks for it (or with the special tokens'
    // texts left in).
    std::string referenceReply(const QString& id, const std::string& prompt, int maxTokens,
                               bool skipSpecialTokens = true) const {
        auto container = lm::LLMModelFactory::shared()->loadContainer(
            lm::defaultHubClient(), lm::ModelConfiguration::fromDirectory(folder(id).toStdString()), {});
        auto input = container->prepare(lm::UserInput::fromMessages(
            {lm::Message{{"role", "user"}, {"content", prompt}}}, {}, {}, std::nullopt, {{"enable_thinking", false}}));
        lm::GenerateParameters p;
        p.maxTokens = maxTokens;
        p.temperature = 0;
        p.prefillStepSize = 2048;
        p.skipSpecialTokens = skipSpecialTokens;
        auto stream = container->generate(input, p);
        std::string text;
        while (auto g = stream.next())
            if (auto* c = g->chunk()) text += *c;
        return text;
    }

    std::vector<services::GenerateChunk> reply(const std::string& prompt, int64_t maxTokens) {
        auto stream = engine_->generate({{{"role", "user"}, {"content", prompt}}}, maxTokens, 0, false);
        return offMain([&] {
            std::vector<services::GenerateChunk> chunks;
            while (auto c = stream->next()) chunks.push_back(*c);
            return chunks;
        });
    }

    void waitForGenerationsToEnd() {
        ASSERT_TRUE(pumpUntil([&] { return runtime->observations->alive == 0; }, 10000))
            << runtime->observations->alive << " generations still running";
    }

    hub::testing::FakeHub fakeHub;
    std::shared_ptr<ObservedRuntime> runtime;
    std::filesystem::path models;
    size_t weightBytes = 0;
};

std::string chatBody(const std::string& prompt, int maxTokens, bool stream) {
    return nlohmann::json{{"messages", {{{"role", "user"}, {"content", prompt}}}},
                          {"max_tokens", maxTokens},
                          {"temperature", 0},
                          {"stream", stream}}
        .dump();
}

// The JSON documents of a server-sent event stream, and whether it ended with the marker.
std::vector<nlohmann::json> events(const std::string& body, bool* done = nullptr) {
    std::vector<nlohmann::json> out;
    size_t pos = 0;
    if (done) *done = false;
    while (pos < body.size()) {
        const size_t end = body.find("\n\n", pos);
        if (end == std::string::npos) break;
        const std::string event = body.substr(pos, end - pos);
        pos = end + 2;
        if (event == "data: [DONE]") {
            if (done) *done = true;
            continue;
        }
        EXPECT_EQ(event.rfind("data: ", 0), 0u) << event;
        out.push_back(nlohmann::json::parse(event.substr(6)));
    }
    return out;
}

TEST_F(TinyModel, EngineStreamsTheRuntimesGreedyReplyAndUnloadGivesMemoryBack) {
    const std::string expected = referenceReply(kTalkative, "Hello the world", 12);
    ASSERT_FALSE(expected.empty());

    loadTiny(kTalkative);
    EXPECT_EQ(state_->activeModelName(), kTalkative);
    EXPECT_FALSE(state_->isLoadingModel());
    EXPECT_EQ(state_->systemMemory(), int64_t(mx::physical_memory()));
    ASSERT_TRUE(pumpUntil([&] { return state_->gpuMemoryActive() > 0; }));

    const std::vector<services::GenerateChunk> chunks = reply("Hello the world", 12);
    ASSERT_FALSE(chunks.empty());
    std::string text;
    for (size_t i = 0; i < chunks.size(); ++i) {
        text += chunks[i].text;
        EXPECT_EQ(chunks[i].tokenCount, int64_t(i + 1));
        EXPECT_EQ(chunks[i].promptTokenCount.has_value(), i == 0);
    }
    EXPECT_EQ(text, expected);
    EXPECT_GT(*chunks[0].promptTokenCount, 4);
    EXPECT_GT(state_->tokensPerSecond(), 0);
    waitForGenerationsToEnd();
    {
        std::lock_guard lock(runtime->observations->mutex);
        ASSERT_EQ(runtime->observations->infos.size(), 1u);
        const services::CompletionInfo& info = runtime->observations->infos[0];
        EXPECT_EQ(info.promptTokenCount, *chunks[0].promptTokenCount);
        EXPECT_LE(int64_t(chunks.size()), info.generationTokenCount);
        EXPECT_LE(info.generationTokenCount, 12);
        EXPECT_FALSE(info.error);
    }

    // nothing keeps the model once it is unloaded, and what it held is given back
    auto unloadAndWaitUntilFreed = [&] {
        std::weak_ptr<services::ModelContainer> model = engine_->modelContainer();
        engine_->unloadModel();
        EXPECT_EQ(state_->gpuMemoryActive(), 0);
        EXPECT_FALSE(state_->activeModelName());
        EXPECT_TRUE(pumpUntil([&] { return model.expired(); })) << "the unloaded model is still held";
    };
    // the runtime lets go of a generation's buffers shortly after it ends
    auto given = [] { return pumpUntil([] { return mx::get_active_memory() < 20 * 1024; }); };
    unloadAndWaitUntilFreed();
    EXPECT_TRUE(given()) << mx::get_active_memory() << " bytes still held";
    loadTiny(kTalkative);
    EXPECT_GE(mx::get_active_memory(), weightBytes) << "the weights are held";
    reply("Hello again", 4);
    waitForGenerationsToEnd();
    unloadAndWaitUntilFreed();
    EXPECT_TRUE(given()) << mx::get_active_memory() << " bytes still held";
}

TEST_F(TinyModel, LoadByRepositoryIdDownloadsIntoTheHubFolderWithProgress) {
    fakeHub.addRepoFromFolder("acme/hub-llama", models / "tiny-talkative");
    fakeHub.setSlow(64 * 1024, std::chrono::milliseconds(5));
    std::vector<std::optional<QString>> texts;
    QObject::connect(state_.get(), &AppState::loadingProgressChanged,
                     [&] { texts.push_back(state_->loadingProgress()); });
    ASSERT_EQ(load(QStringLiteral("acme/hub-llama"), std::nullopt), std::nullopt);
    EXPECT_EQ(state_->activeModelName(), QStringLiteral("acme/hub-llama"));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(dir_.path().toStdString()) / "hub" /
                                                 "models" / "acme" / "hub-llama" / "model.safetensors"));
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts.front(), QStringLiteral("Preparing acme/hub-llama") + QChar(0x2026));
    EXPECT_EQ(texts.back(), std::nullopt);
    int downloading = 0;
    for (const auto& t : texts) downloading += t && t->startsWith(QStringLiteral("Downloading") + QChar(0x2026));
    EXPECT_GE(downloading, 1);
    EXPECT_FALSE(reply("Hello the world", 4).empty());
}

TEST_F(TinyModel, ServerAnswersWithTheRealModel) {
    loadTiny(kTalkative);
    startServer();
    const std::string expected = referenceReply(kTalkative, "Hello the world", 10);

    const HttpResponse models = send(requestText("GET", "/v1/models"));
    ASSERT_EQ(models.status, 200);
    EXPECT_EQ(nlohmann::json::parse(models.body)["data"][0]["id"], kTalkative.toStdString());

    const HttpResponse collected = post(chatBody("Hello the world", 10, false));
    ASSERT_EQ(collected.status, 200) << collected.body;
    const nlohmann::json answer = nlohmann::json::parse(collected.body);
    EXPECT_EQ(answer["model"], kTalkative.toStdString());
    EXPECT_EQ(answer["choices"][0]["message"]["content"], expected);
    const int64_t n = answer["usage"]["completion_tokens"];
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 10);
    EXPECT_EQ(answer["usage"]["total_tokens"], n);

    const std::string request =
        requestText("POST", "/v1/chat/completions", {}, chatBody("Hello the world", 10, true), false);
    const HttpResponse streamed = offMain([&] { return httpExchangeKeptAlive(port_, request); });
    ASSERT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.header("Content-Type"), "text/event-stream");
    bool done = false;
    const std::vector<nlohmann::json> parsed = events(streamed.body, &done);
    EXPECT_TRUE(done);
    ASSERT_EQ(int64_t(parsed.size()), n + 1) << "one event per counted token, then the final one";
    std::string text;
    for (int64_t i = 0; i < n; ++i) text += parsed[size_t(i)]["choices"][0]["delta"]["content"].get<std::string>();
    EXPECT_EQ(text, expected);
    EXPECT_EQ(parsed.back()["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(parsed.back()["usage"]["completion_tokens"], n);

    // both requests counted and logged with their tokens
    ASSERT_TRUE(pumpUntil([&] { return state_->apiRequestLogs().size() == 2; }));
    EXPECT_EQ(state_->tokenStats().perModel.value(kTalkative), 2 * n);
    for (const APIRequestLog& log : state_->apiRequestLogs()) EXPECT_EQ(log.tokenCount, n);
}

TEST_F(TinyModel, RepliesLeaveTheSpecialTokensOut) {
    // the fixture's tokenizer marks its header and turn tokens special
    const std::vector<std::string> specials = {"<|begin_of_text|>", "<|end_of_text|>", "<|start_header_id|>",
                                               "<|end_header_id|>", "<|eot_id|>"};
    auto holdsSpecial = [&](const std::string& text) {
        return std::any_of(specials.begin(), specials.end(),
                           [&](const std::string& s) { return text.find(s) != std::string::npos; });
    };
    const std::string raw = referenceReply(kTalkative, "Hello the world", 48, false);
    ASSERT_TRUE(holdsSpecial(raw)) << "the network emits special tokens: " << raw;

    loadTiny(kTalkative);
    std::string text;
    for (const services::GenerateChunk& chunk : reply("Hello the world", 48)) text += chunk.text;
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(holdsSpecial(text)) << text;
    EXPECT_EQ(text, referenceReply(kTalkative, "Hello the world", 48));
    waitForGenerationsToEnd();
}

TEST_F(TinyModel, ConcurrentStreamsOnOneModelEachGetTheWholeReply) {
    loadTiny(kTalkative);
    startServer();
    const std::string expected = referenceReply(kTalkative, "Hello the world", 16);
    constexpr int kStreams = 4;
    const std::string request =
        requestText("POST", "/v1/chat/completions", {}, chatBody("Hello the world", 16, true), false);
    const std::vector<std::string> replies = offMain([&] {
        std::vector<std::future<HttpResponse>> pending;
        for (int i = 0; i < kStreams; ++i)
            pending.push_back(std::async(std::launch::async, [&] { return httpExchangeKeptAlive(port_, request); }));
        const HttpResponse health = httpExchange(port_, requestText("GET", "/health"));
        EXPECT_EQ(health.status, 200);
        std::vector<std::string> texts;
        for (auto& p : pending) {
            const HttpResponse r = p.get();
            bool done = false;
            std::string text;
            for (const nlohmann::json& e : events(r.body, &done))
                if (e["choices"][0]["delta"].contains("content")) text += e["choices"][0]["delta"]["content"];
            EXPECT_TRUE(done);
            texts.push_back(text);
        }
        return texts;
    });
    for (const std::string& text : replies) EXPECT_EQ(text, expected);
}

TEST_F(TinyModel, ClientThatLeavesMidStreamStopsTheTokenLoop) {
    loadTiny(kEndless);
    startServer();
    offMain([&] {
        RawConnection c(port_);
        c.send(requestText("POST", "/v1/chat/completions", {}, chatBody("Hello", 1 << 20, true), false));
        // a few events, then the client goes away
        EXPECT_TRUE(c.readUntil([](const std::string& d) {
            size_t n = 0;
            for (size_t p = 0; (p = d.find("data: ", p)) != std::string::npos; ++p) ++n;
            return n >= 3;
        }));
        c.close();
        return 0;
    });
    waitForGenerationsToEnd();
    EXPECT_EQ(runtime->observations->started, 1);
    EXPECT_EQ(runtime->observations->cancelled, 1);
    pumpFor(50);
    EXPECT_TRUE(state_->apiRequestLogs().isEmpty());
    EXPECT_EQ(state_->tokenStats().totalTokensGenerated, 0);
}

TEST_F(TinyModel, BrokenFoldersFailWithTheFactorysMessageAndTheServerStaysUp) {
    startServer();
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> breakIt;
        const char* message;  // part of the error
    };
    const std::vector<Case> cases = {
        {"unknown-type",
         [](const std::filesystem::path& f) {
             fixtures::LlamaFixture l;
             l.modelType = "no-such-family";
             fixtures::writeLlamaFolder(f, l);
         },
         "Unsupported model type: no-such-family"},
        {"config-not-json",
         [](const std::filesystem::path& f) {
             fixtures::writeLlamaFolder(f, fixtures::LlamaFixture{});
             fixtures::writeText(f / "config.json", "{\"model_type\": \"llama\",");
         },
         "config.json"},
        {"truncated-weights",
         [](const std::filesystem::path& f) {
             fixtures::writeLlamaFolder(f, fixtures::LlamaFixture{});
             std::filesystem::resize_file(f / "model.safetensors", 1000);
         },
         "model.safetensors"},
        {"weights-of-another-shape",
         [](const std::filesystem::path& f) {
             fixtures::LlamaFixture other;
             other.hiddenSize = 32;
             fixtures::writeLlamaFolder(f, fixtures::LlamaFixture{});
             fixtures::writeWeights(f, fixtures::storedTensors(other, fixtures::llamaTensors(other)));
         },
         "shape mismatch for 'model.embed_tokens.weight'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path f = models / c.name;
        c.breakIt(f);
        const std::optional<QString> error = load(QStringLiteral("acme/") + c.name, QString::fromStdString(f.string()));
        ASSERT_TRUE(error);
        EXPECT_FALSE(error->isEmpty());
        EXPECT_TRUE(error->contains(QString::fromUtf8(c.message))) << error->toStdString();
        EXPECT_FALSE(state_->isLoadingModel());
        EXPECT_FALSE(state_->loadingProgress());
        EXPECT_FALSE(state_->activeModelName());
        EXPECT_FALSE(engine_->modelContainer());
        EXPECT_EQ(send(requestText("GET", "/health")).status, 200);
        EXPECT_EQ(post(chatBody("Hello", 4, false)).status, 500);
    }
    // a good folder loads and answers after all that
    loadTiny(kTalkative);
    const HttpResponse r = post(chatBody("Hello", 4, false));
    EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
