#pragma once
// Fine-tuning of a model's trainable parameters (normally the adapter matrices, once
// LoRAContainer::fromModel has converted and frozen the model) on a list of texts:
// training steps with progress reports the caller can stop, validation, and periodic
// saving of the trainable weights as a safetensors file. A file saved as
// "<dir>/adapters.safetensors" next to "<dir>/adapter_config.json" loads back as an
// adapter. Everything runs on the calling thread.
//
//     auto container = lm::LoRAContainer::fromModel(*model, configuration);
//     mx::optimizers::AdamW optimizer(1e-4f);
//     lm::LoRATrain::train(*model, trainSet, validationSet, optimizer, lm::LoRATrain::loss, tokenizer,
//                          {.iterations = 200, .adapterURL = dir / "adapters.safetensors"},
//                          [](const lm::LoRATrain::Progress& p) {
//                            std::cout << p.description() << "\n";
//                            return lm::LoRATrain::ProgressDisposition::more;
//                          });
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lm/runtime/model/language_model.h"
#include "lm/runtime/tokenizer/tokenizer.h"
#include "mx/array.h"
#include "mx/optimizers/optimizers.h"

namespace lm::LoRATrain {

struct Parameters {
  // Samples per training and per validation batch.
  int batchSize = 4;
  // Training steps (none for 0 or less).
  int iterations = 1000;
  // A training report every this many steps (at least 1).
  int stepsPerReport = 10;
  // A validation every this many steps (at least 1).
  int stepsPerEval = 100;
  // Batches per validation; 0 means the whole validation set.
  int validationBatches = 10;
  // A save every this many steps (at least 1 when adapterURL is set).
  int saveEvery = 100;
  // Where the trainable weights are saved (a ".safetensors" file); none: no saving.
  std::optional<std::filesystem::path> adapterURL;
};

// What the progress callback is told; iterations count from 0.
class Progress {
 public:
  struct Train {
    int iteration;
    float trainingLoss;
    double iterationsPerSecond;
    double tokensPerSecond;
  };
  struct Validation {
    int iteration;
    float validationLoss;
    double validationTime;  // seconds
  };
  struct Save {
    int iteration;
    std::filesystem::path url;
  };

  Progress(Train t) : value_(t) {}
  Progress(Validation v) : value_(v) {}
  Progress(Save s) : value_(std::move(s)) {}

  const Train* train() const { return std::get_if<Train>(&value_); }
  const Validation* validation() const { return std::get_if<Validation>(&value_); }
  const Save* save() const { return std::get_if<Save>(&value_); }
  int iteration() const;

  // "Iteration 10: training loss 2.5, iterations/sec 4.1, Tokens/sec 310.2",
  // "Iteration 1: validation loss 2.9, validation time 0.12s",
  // "Iteration 100: saved weights to /path/adapters.safetensors" (percent-encoded).
  std::string description() const;

 private:
  std::variant<Train, Validation, Save> value_;
};

enum class ProgressDisposition { stop, more };

// (inputs [n, T], targets [n, T], lengths [n]) -> (scalar float32 loss, scalar token count).
using LossFunction = std::function<std::pair<mx::array, mx::array>(LanguageModel& model, const mx::array& inputs,
                                                                   const mx::array& targets,
                                                                   const mx::array& lengths)>;

// Mean cross-entropy of the next-token predictions over the positions t < lengths[j] - 1
// of each row (those whose target is a token of the sample, not padding), and the number
// of those positions. Throws std::invalid_argument for a batch without target positions.
std::pair<mx::array, mx::array> loss(LanguageModel& model, const mx::array& inputs, const mx::array& targets,
                                     const mx::array& lengths);

// Token-weighted mean loss over the set in order, batchCount batches (0: all); a batch
// without target positions weighs nothing. NaN when no batch holds a target.
float evaluate(LanguageModel& model, const std::vector<std::string>& dataset, const LossFunction& loss,
               std::shared_ptr<const Tokenizer> tokenizer, int batchSize, int batchCount);

// Writes the trainable parameters under their dotted paths, without metadata (through a
// temporary file renamed into place). The write's error passes on.
void saveLoRAWeights(LanguageModel& model, const std::filesystem::path& url);

// The training run. Throws std::invalid_argument for an empty training set, a batch size
// below 1, report, validation or save intervals below 1 and a training batch without
// target positions (samples of fewer than two tokens), and passes on a failed save. An
// empty validation set skips validation; iterations of 0 or less run no step.
void train(LanguageModel& model, const std::vector<std::string>& trainSet, const std::vector<std::string>& validationSet,
           mx::optimizers::Optimizer& optimizer, const LossFunction& loss, std::shared_ptr<const Tokenizer> tokenizer,
           const Parameters& parameters, const std::function<ProgressDisposition(const Progress&)>& progress);

}  // namespace lm::LoRATrain
