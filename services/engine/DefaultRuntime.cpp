// The engine's runtime over the language-model runtime: the model library's factory loads a
// folder or a repository into a container; prepare and generate go to that container, and
// the memory figures are the array library's.
#include "services/engine/Runtime.h"

#include "lm/models/llm_model_factory.h"
#include "lm/runtime/runtime.h"
#include "mx/memory.h"

#include <hub/client.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

namespace quorlan::services {

namespace {

class LmPreparedInput : public PreparedInput {
public:
    explicit LmPreparedInput(lm::LMInput input) : input(std::move(input)) {}
    std::vector<int64_t> tokenShape() const override {
        const mx::Shape& shape = input.text.tokens.shape();
        return std::vector<int64_t>(shape.begin(), shape.end());
    }
    lm::LMInput input;
};

StopReason stopReason(lm::GenerateStopReason reason) {
    switch (reason) {
        case lm::GenerateStopReason::length: return StopReason::length;
        case lm::GenerateStopReason::cancelled: return StopReason::cancelled;
        case lm::GenerateStopReason::stop:
        case lm::GenerateStopReason::error: return StopReason::stop;
    }
    return StopReason::stop;
}

class LmGenerationStream : public GenerationStream {
public:
    LmGenerationStream(std::shared_ptr<lm::ModelContainer> container, lm::GenerationStream stream)
        : container_(std::move(container)), stream_(std::move(stream)) {}

    std::optional<Generation> next() override {
        std::optional<lm::Generation> event = stream_.next();
        if (!event) return std::nullopt;
        if (const std::string* text = event->chunk()) return Generation::chunk(*text);
        if (event->toolCall()) return Generation::toolCall();
        const lm::GenerateCompletionInfo& info = *event->info();
        CompletionInfo out;
        out.promptTokenCount = info.promptTokenCount;
        out.generationTokenCount = info.generationTokenCount;
        out.promptTime = info.promptTime;
        out.generateTime = info.generateTime;
        out.stopReason = stopReason(info.stopReason);
        if (info.stopReason == lm::GenerateStopReason::error)
            out.error = info.error.value_or("The generation failed.");
        return Generation::completion(std::move(out));
    }

    void cancel() override { stream_.cancel(); }

private:
    // The model outlives its generation: the stream (declared last) goes first and waits for
    // the token loop to end.
    std::shared_ptr<lm::ModelContainer> container_;
    lm::GenerationStream stream_;
};

lm::GenerateParameters lmParameters(const GenerateParameters& p) {
    lm::GenerateParameters out;
    out.prefillStepSize = std::max(1, p.prefillStepSize);
    // the runtime counts tokens in int; larger budgets are as good as unbounded
    if (p.maxTokens) out.maxTokens = int(std::clamp<int64_t>(*p.maxTokens, 0, INT_MAX));
    out.maxKVSize = p.maxKVSize;
    out.kvBits = p.kvBits;
    out.kvGroupSize = p.kvGroupSize;
    out.quantizedKVStart = p.quantizedKVStart;
    out.temperature = p.temperature;
    out.topP = p.topP;
    out.repetitionPenalty = p.repetitionPenalty;
    out.repetitionContextSize = p.repetitionContextSize;
    out.skipSpecialTokens = p.skipSpecialTokens;
    out.additionalSpecialTokenIds = p.additionalSpecialTokenIds;
    return out;
}

class LmContainer : public ModelContainer {
public:
    explicit LmContainer(std::shared_ptr<lm::ModelContainer> container) : container_(std::move(container)) {}

    std::unique_ptr<PreparedInput> prepare(const UserInput& input) override {
        std::vector<lm::Message> messages(input.prompt.begin(), input.prompt.end());
        lm::PlainValue context = input.additionalContext.is_object() && !input.additionalContext.empty()
                                     ? lm::PlainValue(input.additionalContext)
                                     : lm::PlainValue(nullptr);
        lm::UserInput request = lm::UserInput::fromMessages(std::move(messages), {}, {}, std::nullopt, std::move(context));
        return std::make_unique<LmPreparedInput>(container_->prepare(request));
    }

    std::unique_ptr<GenerationStream> generate(std::unique_ptr<PreparedInput> input,
                                               const GenerateParameters& parameters) override {
        auto* prepared = dynamic_cast<LmPreparedInput*>(input.get());
        if (!prepared) throw std::invalid_argument("The input was not prepared by this model.");
        lm::GenerationStream stream = container_->generate(std::move(prepared->input), lmParameters(parameters));
        return std::make_unique<LmGenerationStream>(container_, std::move(stream));
    }

private:
    std::shared_ptr<lm::ModelContainer> container_;
};

class LmRuntime : public Runtime {
public:
    std::shared_ptr<ModelContainer> loadContainer(const hub::Client& hub, const ModelConfiguration& configuration,
                                                  const LoadProgress& progress) override {
        const lm::ModelConfiguration model =
            configuration.directory
                ? lm::ModelConfiguration::fromDirectory(*configuration.directory, std::nullopt, std::nullopt,
                                                        configuration.defaultPrompt)
                : lm::ModelConfiguration::fromId(configuration.id, configuration.revision, std::nullopt, std::nullopt,
                                                 configuration.defaultPrompt);
        lm::ProgressHandler handler;
        if (progress)
            handler = [progress](const hub::Progress& report) {
                progress(report.fractionCompleted);
                return true;
            };
        std::shared_ptr<lm::ModelContainer> container = lm::LLMModelFactory::shared()->loadContainer(hub, model, handler);
        if (!container) return nullptr;
        return std::make_shared<LmContainer>(std::move(container));
    }

    int64_t deviceMemorySize() override {
        const mx::DeviceInfo& info = mx::device_info();
        if (auto it = info.find("memory_size"); it != info.end())
            if (const size_t* bytes = std::get_if<size_t>(&it->second)) return int64_t(*bytes);
        return int64_t(mx::physical_memory());
    }
    int64_t activeMemory() override { return int64_t(mx::get_active_memory()); }
    int64_t cacheMemory() override { return int64_t(mx::get_cache_memory()); }
    void setCacheLimit(int64_t bytes) override { mx::set_cache_limit(size_t(std::max<int64_t>(bytes, 0))); }
    void clearCache() override { mx::clear_cache(); }
};

}  // namespace

std::shared_ptr<Runtime> makeDefaultRuntime() { return std::make_shared<LmRuntime>(); }

}  // namespace quorlan::services
