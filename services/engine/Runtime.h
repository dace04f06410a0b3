// What the inference engine needs of the language-model runtime: loading a model container,
// preparing a conversation into model input, streaming a generation, and the allocator's
// memory figures. The adapter to the runtime implements these; tests use a fake.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hub {
class Client;
}

namespace quorlan::services {

// How a model is found: by repository id at a revision (fetched through the Hub client when
// missing) or by a folder already on disk.
struct ModelConfiguration {
    std::string id;                                  // repository id; empty for a folder
    std::string revision = "main";
    std::optional<std::filesystem::path> directory;  // the folder, when given by folder
    std::string defaultPrompt = "hello";

    static ModelConfiguration repository(std::string id, std::string revision = "main") {
        ModelConfiguration c;
        c.id = std::move(id);
        c.revision = std::move(revision);
        return c;
    }
    static ModelConfiguration folder(std::filesystem::path path) {
        ModelConfiguration c;
        c.directory = std::move(path);
        return c;
    }
};

// The request to the input processor: the messages (a JSON array of objects, each entry
// reaching the chat template unchanged) and extra template variables (a JSON object).
struct UserInput {
    nlohmann::ordered_json prompt = nlohmann::ordered_json::array();
    nlohmann::ordered_json additionalContext = nlohmann::ordered_json::object();
};

// The prepared model input; the engine reads only the shape of its token array.
class PreparedInput {
public:
    virtual ~PreparedInput() = default;
    virtual std::vector<int64_t> tokenShape() const = 0;
};

struct GenerateParameters {
    int prefillStepSize = 512;
    std::optional<int64_t> maxTokens;
    std::optional<int> maxKVSize;
    std::optional<int> kvBits;
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    float temperature = 0.6f;
    float topP = 1.0f;
    std::optional<float> repetitionPenalty;
    int repetitionContextSize = 20;
    bool skipSpecialTokens = false;
    std::set<int> additionalSpecialTokenIds;
};

enum class StopReason { stop, length, cancelled };

struct CompletionInfo {
    int64_t promptTokenCount = 0;
    int64_t generationTokenCount = 0;
    double promptTime = 0;
    double generateTime = 0;
    StopReason stopReason = StopReason::stop;
    // Set when a forward pass failed and ended the generation early.
    std::optional<std::string> error;
};

// One event of a generation: a piece of visible text (tool-call markup already cut out),
// a parsed tool call (its payload is not needed here), or the completion info, sent last.
// A generation that breaks off on a failed forward pass says so in the completion info.
struct Generation {
    enum class Kind { chunk, toolCall, info };
    Kind kind = Kind::chunk;
    std::string text;     // chunk
    CompletionInfo info;  // info

    static Generation chunk(std::string text) { return {Kind::chunk, std::move(text), {}}; }
    static Generation toolCall() { return {Kind::toolCall, {}, {}}; }
    static Generation completion(CompletionInfo info) { return {Kind::info, {}, info}; }
};

// The events of one running generation. The token loop runs on its own; next() waits for
// its next event. A failure arrives only as the completion info's error.
class GenerationStream {
public:
    // Ends the generation when it is still running.
    virtual ~GenerationStream() = default;
    // The next event, or nothing once the stream has ended.
    virtual std::optional<Generation> next() = 0;
    // Callable from any thread, also while next() waits: next() then returns nothing soon and
    // the token loop stops after its current forward pass.
    virtual void cancel() = 0;
};

// A loaded model, shared by every generation. Callable from any thread at once.
class ModelContainer {
public:
    virtual ~ModelContainer() = default;
    // Applies the chat template and tokenizes (only taking the processor is serialized).
    // Throws the processor's or the tokenizer's error.
    virtual std::unique_ptr<PreparedInput> prepare(const UserInput& input) = 0;
    // Creates the caches and processes the prompt under the container's lock (requests
    // prefill one after another, in arrival order), then returns the running generation.
    // Throws when the generation cannot start.
    virtual std::unique_ptr<GenerationStream> generate(std::unique_ptr<PreparedInput> input,
                                                       const GenerateParameters& parameters) = 0;
};

// Called from any thread with the fraction completed of the download a load makes.
using LoadProgress = std::function<void(double fractionCompleted)>;

class Runtime {
public:
    virtual ~Runtime() = default;

    // The model factory: fetches what a repository configuration is missing through `hub`,
    // reads the model and returns its container. Blocks; throws the factory's, the Hub
    // client's or the tokenizer's error unchanged.
    virtual std::shared_ptr<ModelContainer> loadContainer(const hub::Client& hub,
                                                          const ModelConfiguration& configuration,
                                                          const LoadProgress& progress) = 0;

    // The array library's allocator: the device's memory size (the machine's physical
    // memory), bytes held by live arrays, bytes of freed buffers kept for reuse, the limit of
    // that cache, and releasing it.
    virtual int64_t deviceMemorySize() = 0;
    virtual int64_t activeMemory() = 0;
    virtual int64_t cacheMemory() = 0;
    virtual void setCacheLimit(int64_t bytes) = 0;
    virtual void clearCache() = 0;
};

// The runtime of this build: the model library's factory and the array library's allocator.
std::shared_ptr<Runtime> makeDefaultRuntime();

}  // namespace quorlan::services
