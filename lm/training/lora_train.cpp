/*
 * Runs the fine-tuning loop: draw a batch, compute loss and gradients, update the model, then
 * report, validate and save when their intervals come due. train and evaluate both draw from a
 * LoRABatchIterator and score through the caller's LossFunction, whose token count lets evaluate
 * weight the batches. The optimizer changes the model in place, so validation and saving see the
 * weights left by the latest step. The progress callback is called between steps and ends the run
 * by returning stop.
 */
#include "lm/training/lora_train.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "lm/runtime/generate/generate.h"
#include "lm/runtime/generate/token_iterator.h"
#include "lm/training/lora_data.h"
#include "mx/io.h"
#include "mx/nn/utils.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace lm::LoRATrain {

namespace {

constexpr const char* kNoTargets =
    "The batch holds no target token: every sample in it encodes to fewer than two tokens.";

// The batch iterator makes inputs one column narrower than the longest sample, so zero columns
// means that no sample reached two tokens.
bool hasTargets(const LoRABatch& batch) { return batch.inputs.ndim() == 2 && batch.inputs.shape(1) > 0; }

// std::to_chars without a precision writes the shortest digits that read back as the same float,
// so 2.5 prints as "2.5", whatever the locale.
std::string formatFloat(float value) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

}  // namespace

int Progress::iteration() const {
  // Works for each alternative because all three structs have an iteration member; a new
  // alternative needs one too.
  return std::visit([](const auto& v) { return v.iteration; }, value_);
}

std::string Progress::description() const {
  // Iterations count from 0 but are shown from 1, so iteration 9 reads "Iteration 10".
  const std::string head = "Iteration " + std::to_string(iteration() + 1) + ": ";
  if (const Train* t = train())
    return head + "training loss " + formatFloat(t->trainingLoss) + ", iterations/sec " +
           formatDouble(t->iterationsPerSecond) + ", Tokens/sec " + formatDouble(t->tokensPerSecond);
  if (const Validation* v = validation())
    return head + "validation loss " + formatFloat(v->validationLoss) + ", validation time " +
           formatDouble(v->validationTime) + "s";
  // Only Save is left here, so save() cannot be null.
  return head + "saved weights to " + percentEncodedPath(save()->url);
}

std::pair<mx::array, mx::array> loss(LanguageModel& model, const mx::array& inputs, const mx::array& targets,
                                     const mx::array& lengths) {
  // Without this check the token count would be 0 and the mean below a division by zero.
  if (inputs.ndim() != 2 || inputs.shape(1) == 0) throw std::invalid_argument(kNoTargets);
  // Widened to float32 so that the log-sum and the total are not computed in a model's lower
  // precision.
  mx::array logits = mx::astype(model(inputs, nullptr), mx::float32);
  const int columns = inputs.shape(1);
  // Position t predicts token t + 1 of its sample: rows of `length` tokens have length - 1
  // targets; the padding after them counts for nothing.
  mx::array mask = mx::less(mx::expand_dims(mx::arange(columns), 0),
                            mx::expand_dims(mx::subtract(lengths, mx::array(1, lengths.dtype())), 1));
  // For lengths 3 and 5 over 4 columns, the mask is true at columns 0 and 1 of the first row and
  // at all four of the second, so the count is 6.
  mx::array count = mx::sum(mask);
  mx::array picked = mx::squeeze(mx::take_along_axis(logits, mx::expand_dims(targets, -1), -1), -1);
  // The log of the summed exponentials minus the target's logit is the negative log-probability of
  // the target under softmax.
  mx::array ce = mx::subtract(mx::logsumexp(logits, -1), picked);
  mx::array total = mx::sum(mx::multiply(ce, mx::astype(mask, mx::float32)));
  return {mx::divide(total, mx::astype(count, mx::float32)), count};
}

float evaluate(LanguageModel& model, const std::vector<std::string>& dataset, const LossFunction& lossFn,
               std::shared_ptr<const Tokenizer> tokenizer, int batchSize, int batchCount) {
  // A new, unshuffled iterator for each call, so repeated validations with the same batch limit
  // score the same samples from the start of the set.
  LoRABatchIterator batches(dataset, std::move(tokenizer), batchSize, false);
  double weighted = 0;
  int64_t tokens = 0;
  for (int taken = 0; batchCount == 0 || taken < batchCount; ++taken) {
    std::optional<LoRABatch> batch = batches.next();
    if (!batch) break;
    // A skipped batch still uses up one of the batchCount turns.
    if (!hasTargets(*batch)) continue;  // no position to score: it weighs nothing
    auto [l, c] = lossFn(model, batch->inputs, batch->targets, batch->lengths);
    mx::eval(l, c);
    const int64_t count = mx::astype(c, mx::int64).item<int64_t>();
    // Undoes the per-batch mean: losses of 2.0 over 6 tokens and 4.0 over 2 add up to 20, giving
    // 2.5 over 8 tokens, not the plain average of 3.0.
    weighted += static_cast<float>(l.item<float>() * count);
    tokens += count;
  }
  return tokens > 0 ? static_cast<float>(weighted / tokens) : std::numeric_limits<float>::quiet_NaN();
}

void saveLoRAWeights(LanguageModel& model, const std::filesystem::path& url) {
  std::unordered_map<std::string, mx::array> tensors;
  for (auto& [name, value] : mx::nn::flatten(model.trainable_parameters())) tensors.emplace(name, value);
  mx::save_safetensors(url.string(), std::move(tensors), {});
}

void train(LanguageModel& model, const std::vector<std::string>& trainSet,
           const std::vector<std::string>& validationSet, mx::optimizers::Optimizer& optimizer,
           const LossFunction& lossFn, std::shared_ptr<const Tokenizer> tokenizer, const Parameters& parameters,
           const std::function<ProgressDisposition(const Progress&)>& progress) {
  // The parameters are checked before the early return below, so bad values throw even when no
  // step would run.
  if (trainSet.empty()) throw std::invalid_argument("The training set is empty.");
  if (parameters.batchSize < 1) throw std::invalid_argument("The batch size must be at least 1.");
  if (parameters.stepsPerReport < 1 || parameters.stepsPerEval < 1 ||
      (parameters.adapterURL && parameters.saveEvery < 1))
    throw std::invalid_argument("The report, validation and save intervals must be at least 1.");

  if (parameters.iterations < 1) return;

  // The lambda holds model and lossFn by reference and is used only within this call. It returns
  // the loss first and the count second, the order in which the loop reads outputs.
  mx::nn::ModuleValueAndGradFn lossAndGrad =
      mx::nn::value_and_grad(model, [&](const std::vector<mx::array>& in) -> std::vector<mx::array> {
        auto [l, c] = lossFn(model, in[0], in[1], in[2]);
        return {l, c};
      });

  double start = monotonicSeconds();
  std::vector<float> losses;
  int64_t tokens = 0;
  LoRABatchIterator batches(trainSet, tokenizer, parameters.batchSize, true);

  for (int iteration = 0;; ++iteration) {
    // A training iterator starts a new pass instead of returning nothing, so the dereference
    // holds. The checks above ensure at least one sample per batch.
    LoRABatch batch = *batches.next();
    if (!hasTargets(batch)) throw std::invalid_argument(kNoTargets);
    auto [outputs, gradients] = lossAndGrad({batch.inputs, batch.targets, batch.lengths});
    optimizer.update(model, gradients);
    // Arrays are computed lazily. Evaluating the parameters, optimizer state, loss and count
    // together at each step keeps the graph from growing from one step to the next.
    std::vector<mx::array> pending;
    for (auto& [name, value] : mx::nn::flatten(model.trainable_parameters())) pending.push_back(value);
    for (auto& s : optimizer.state_arrays()) pending.push_back(s);
    pending.push_back(outputs[0]);
    pending.push_back(outputs[1]);
    mx::eval(pending);
    losses.push_back(outputs[0].item<float>());
    tokens += mx::astype(outputs[1], mx::int64).item<int64_t>();

    if ((iteration + 1) % parameters.stepsPerReport == 0) {
      const double elapsed = monotonicSeconds() - start;
      double sum = 0;
      for (float l : losses) sum += l;
      Progress report(Progress::Train{iteration, static_cast<float>(sum / losses.size()),
                                      parameters.stepsPerReport / elapsed, tokens / elapsed});
      // A stop returns at once, so a validation or save due at the same step is not carried out.
      if (progress(report) == ProgressDisposition::stop) return;
      losses.clear();
      tokens = 0;
      start = monotonicSeconds();
    }

    // Also runs after the very first step, which gives an early value to compare later ones with.
    if (!validationSet.empty() && (iteration == 0 || (iteration + 1) % parameters.stepsPerEval == 0)) {
      const double noted = monotonicSeconds();
      const float validationLoss =
          evaluate(model, validationSet, lossFn, tokenizer, parameters.batchSize, parameters.validationBatches);
      if (progress(Progress::Validation{iteration, validationLoss, monotonicSeconds() - noted}) ==
          ProgressDisposition::stop)
        return;
      // Restarting the clock keeps the validation's time out of the next report; the save below
      // does the same.
      start = monotonicSeconds();
    }

    if (parameters.adapterURL && (iteration + 1) % parameters.saveEvery == 0) {
      saveLoRAWeights(model, *parameters.adapterURL);
      if (progress(Progress::Save{iteration, *parameters.adapterURL}) == ProgressDisposition::stop) return;
      start = monotonicSeconds();
    }

    // Tested last, so the final step still gets its report, validation and save when they are due.
    if (iteration + 1 >= parameters.iterations) return;
  }
}

}  // namespace lm::LoRATrain
