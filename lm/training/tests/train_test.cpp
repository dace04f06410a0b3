// LoRA training of a tiny generated Llama model end to end: the loss falls, progress
// comes in its order, the saved adapter loads back through the adapter factory with the
// same outputs; the masked loss, partial evaluation and refused runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <set>

#include "lm/adapters/lora_container.h"
#include "lm/runtime/factory/model_factory.h"
#include "lm/training/lora_train.h"
#include "model_fixtures.h"
#include "mx/io.h"
#include "mx/ops.h"
#include "mx/transforms.h"

namespace lm {
namespace {

namespace fs = std::filesystem;
using mx::array;
using LoRATrain::Progress;
using LoRATrain::ProgressDisposition;

// Used both to attach the adapter before training and to write adapter_config.json. The two must
// agree, or the factory would build layers that do not fit the saved matrices.
LoRAConfiguration adapterConfiguration() {
  LoRAConfiguration c;
  c.numLayers = 2;
  c.fineTuneType = LoRAConfiguration::FineTuneType::lora;
  c.loraParameters = {8, 2.0f, std::nullopt};
  return c;
}

const std::vector<std::string> kTrain = {"the cat sat on the mat", "the dog sat on the log",
                                         "a cat and a dog", "the mat and the log"};
const std::vector<std::string> kValid = {"the cat sat on the log", "a dog on the mat"};

class Training : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side out of each other's folders. What an
  // earlier process with the same id left behind is removed first, so checks that a file is absent
  // can be relied on.
  void SetUp() override {
    root = fs::temp_directory_path() / ("lm_training_test_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fixtures::LlamaFixture f;
    f.dtype = mx::float32;
    fixtures::writeLlamaFolder(root / "model", f);
    // The run does not create the folder it saves into, so it is made here; the last test names a
    // missing one on purpose.
    fs::create_directories(root / "adapter");
  }
  void TearDown() override { fs::remove_all(root); }

  // Keeps the client's download folder under the test's root, so it goes away with the rest in
  // TearDown.
  hub::Client hub() const { return hub::Client(hub::ClientOptions{.downloadBase = root / "hub"}); }
  ModelContext load() const { return loadModel(hub(), root / "model"); }

  // A fixed prompt of one row with six ids, so the outputs of two models can be compared element
  // by element. The ids must stay below the fixture's vocabulary size.
  static array logits(LanguageModel& m) {
    array out = m(array({1, 5, 9, 30, 2, 77}, {1, 6}, mx::int32), nullptr);
    mx::eval(out);
    return out;
  }
  static float maxAbsDiff(const array& a, const array& b) {
    array d = mx::max(mx::abs(mx::subtract(a, b)));
    mx::eval(d);
    return d.item<float>();
  }

  fs::path root;
};

// The three intervals differ, so some iterations have one event due and others two or three. This
// pins down both when each event comes and which goes first.
TEST_F(Training, LossFallsProgressComesInOrderAndTheSavedAdapterLoadsBack) {
  ModelContext context = load();
  LanguageModel& model = *context.model;
  LoRAContainer::fromModel(model, adapterConfiguration());
  mx::optimizers::AdamW optimizer(1e-2f);

  LoRATrain::Parameters p;
  p.batchSize = 2;
  p.iterations = 30;
  p.stepsPerReport = 5;
  p.stepsPerEval = 10;
  // Zero asks for the whole validation set, so the validation losses of different iterations cover
  // the same texts.
  p.validationBatches = 0;
  p.saveEvery = 15;
  p.adapterURL = root / "adapter" / "adapters.safetensors";

  std::vector<std::pair<char, int>> seen;
  std::vector<float> trainLosses, validationLosses;
  std::vector<std::string> descriptions;
  LoRATrain::train(model, kTrain, kValid, optimizer, LoRATrain::loss, context.tokenizer, p,
                   [&](const Progress& progress) {
                     descriptions.push_back(progress.description());
                     // Each accessor gives a null pointer when the progress is of another kind, so
                     // one callback can sort the events. The comma joins both pushes under the one
                     // condition.
                     if (auto* t = progress.train()) seen.emplace_back('t', t->iteration), trainLosses.push_back(t->trainingLoss);
                     if (auto* v = progress.validation())
                       seen.emplace_back('v', v->iteration), validationLosses.push_back(v->validationLoss);
                     if (auto* s = progress.save()) seen.emplace_back('s', s->iteration);
                     return ProgressDisposition::more;
                   });

  // Iterations count from 0, and an event is due when the iteration plus one is a multiple of its
  // interval: reports every 5 come at 4, 9 and 14, saves every 15 at 14 and 29. Validation also
  // runs at iteration 0. Where several fall together the order is report, validation, save, as at
  // 29.
  EXPECT_EQ(seen, (std::vector<std::pair<char, int>>{{'v', 0},
                                                      {'t', 4},
                                                      {'t', 9},
                                                      {'v', 9},
                                                      {'t', 14},
                                                      {'s', 14},
                                                      {'t', 19},
                                                      {'v', 19},
                                                      {'t', 24},
                                                      {'t', 29},
                                                      {'v', 29},
                                                      {'s', 29}}));
  // 30 iterations with a report every 5 give 6 losses. The check also guards the front and back
  // calls below against an empty list.
  ASSERT_EQ(trainLosses.size(), 6u);
  EXPECT_LT(trainLosses.back(), 0.5f * trainLosses.front());
  EXPECT_LT(validationLosses.back(), validationLosses.front());
  // The texts count from 1, so iteration 0 reads as "Iteration 1". Searching backwards from
  // position 0 can only match at the start, which makes this a prefix test; the times and rates
  // behind it vary from run to run.
  EXPECT_EQ(descriptions[0].rfind("Iteration 1: validation loss ", 0), 0u) << descriptions[0];
  EXPECT_NE(descriptions[0].find(", validation time "), std::string::npos);
  EXPECT_EQ(descriptions[1].rfind("Iteration 5: training loss ", 0), 0u) << descriptions[1];
  EXPECT_NE(descriptions[1].find(", iterations/sec "), std::string::npos);
  EXPECT_NE(descriptions[1].find(", Tokens/sec "), std::string::npos);
  // The sixth event is the save at iteration 14, so the text says 15.
  EXPECT_EQ(descriptions[5], "Iteration 15: saved weights to " + p.adapterURL->string());

  // The file holds exactly the adapter matrices, under their dotted paths, no metadata.
  auto [tensors, metadata] = mx::load_safetensors(p.adapterURL->string());
  EXPECT_TRUE(metadata.empty());
  std::set<std::string> names, trainable;
  for (auto& [name, value] : tensors) names.insert(name);
  for (auto& [name, value] : mx::nn::flatten(model.trainable_parameters())) trainable.insert(name);
  // The sets are equal both ways: no trained matrix is left out of the file, and no frozen base
  // weight gets into it.
  EXPECT_EQ(names, trainable);
  EXPECT_EQ(names.size(), 2u * 2u * 7u);  // lora_a and lora_b of 7 projections in 2 blocks
  for (const auto& name : names)
    EXPECT_TRUE(name.ends_with(".lora_a") || name.ends_with(".lora_b")) << name;
  EXPECT_EQ(names.count("model.layers.1.self_attn.q_proj.lora_a"), 1u);

  std::ofstream(root / "adapter" / "adapter_config.json") << adapterConfiguration().toJSON().dump();
  auto adapter = ModelAdapterFactory::shared().load(hub(), ModelConfiguration::fromDirectory(root / "adapter"));
  ModelContext fresh = load();
  // Taken before the adapter goes in, to show below that it is the adapter that moves the outputs
  // to the trained ones.
  const array base = logits(*fresh.model);
  adapter->load(*fresh.model);
  const array trained = logits(model);
  EXPECT_LT(maxAbsDiff(logits(*fresh.model), trained), 1e-5f);
  // Without this difference the match above would also hold for an adapter that does nothing.
  EXPECT_GT(maxAbsDiff(base, trained), 1e-2f);
}

// The first progress is the validation of iteration 0. With a save due after each iteration, the
// missing file shows that stopping takes effect before the save of that same iteration.
TEST_F(Training, StoppingAtTheFirstReportEndsTheRunUnsaved) {
  ModelContext context = load();
  LoRAContainer::fromModel(*context.model, adapterConfiguration());
  mx::optimizers::AdamW optimizer(1e-2f);
  LoRATrain::Parameters p;
  p.adapterURL = root / "adapter" / "adapters.safetensors";
  p.saveEvery = 1;
  int calls = 0;
  LoRATrain::train(*context.model, kTrain, kValid, optimizer, LoRATrain::loss, context.tokenizer, p,
                   [&](const Progress& progress) {
                     ++calls;
                     EXPECT_TRUE(progress.validation());
                     return ProgressDisposition::stop;
                   });
  EXPECT_EQ(calls, 1);
  // One step has been taken although the run stopped at its first report, so stopping does not
  // undo the work of the current iteration.
  EXPECT_EQ(optimizer.step(), 1);
  EXPECT_FALSE(fs::exists(*p.adapterURL));
}

TEST_F(Training, TheLossCountsTheTargetsOfEachSampleAndNoPadding) {
  ModelContext context = load();
  LanguageModel& model = *context.model;
  // Samples of 3 and 5 tokens, padded with 0: 2 and 4 targets.
  const array inputs({40, 41, 42, 0, 50, 51, 52, 53}, {2, 4}, mx::int32);
  // Targets are the inputs moved on by one token. A sample of n tokens has n - 1 of them: 41 and
  // 42 in the first row, 51 to 54 in the second. The lengths passed to the loss are the full ones,
  // 3 and 5.
  const array targets({41, 42, 0, 0, 51, 52, 53, 54}, {2, 4}, mx::int32);
  auto [loss, count] = LoRATrain::loss(model, inputs, targets, array({3, 5}, {2}, mx::int32));
  mx::eval(loss, count);
  EXPECT_EQ(mx::astype(count, mx::int32).item<int>(), 6);

  // Computes the expected loss by hand from the same logits. They must be evaluated before the raw
  // pointer is taken, and the array must outlive that pointer.
  array lg = mx::astype(model(inputs, nullptr), mx::float32);
  mx::eval(lg);
  const int vocab = lg.shape(2);
  const float* l = lg.data<float>();
  const std::vector<int> t = {41, 42, 0, 0, 51, 52, 53, 54};
  double sum = 0;
  for (auto [row, positions] : {std::pair{0, 2}, std::pair{1, 4}})
    for (int pos = 0; pos < positions; ++pos) {
      // Logits lie row after row with four positions each: row 1, position 2 starts at 6 * vocab,
      // and its target is t[6] = 53.
      const float* v = l + (row * 4 + pos) * vocab;
      // Cross entropy is the log of the summed exponentials minus the target's logit. Taking the
      // maximum m out first keeps each exponent at or below 0, so nothing overflows: two logits of
      // 1000 give z = 2 and 1000 + log 2.
      double m = v[0], z = 0;
      for (int k = 0; k < vocab; ++k) m = std::max<double>(m, v[k]);
      for (int k = 0; k < vocab; ++k) z += std::exp(v[k] - m);
      sum += m + std::log(z) - v[t[row * 4 + pos]];
    }
  EXPECT_NEAR(loss.item<float>(), sum / 6, 1e-4);

  // The padding target after the short sample does not change the loss.
  const array otherPadding({41, 42, 99, 0, 51, 52, 53, 54}, {2, 4}, mx::int32);
  auto [same, sameCount] = LoRATrain::loss(model, inputs, otherPadding, array({3, 5}, {2}, mx::int32));
  // Exact equality, since a masked position must add nothing at all, not merely little.
  EXPECT_EQ(same.item<float>(), loss.item<float>());

  // Two batches of four take the first eight samples; 0 batches means all of them.
  std::vector<std::string> ten;
  // Appending i exclamation marks makes all ten texts different, so the ninth and tenth are not
  // repeats of earlier ones and can shift the average.
  for (int i = 0; i < 10; ++i) ten.push_back(kTrain[i % 4] + std::string(i, '!'));
  const std::vector<std::string> eight(ten.begin(), ten.begin() + 8);
  const float two = LoRATrain::evaluate(model, ten, LoRATrain::loss, context.tokenizer, 4, 2);
  // Holds only if the evaluation takes the samples in the order given. With shuffling, the first
  // two batches of ten need not be the first eight texts.
  EXPECT_FLOAT_EQ(two, LoRATrain::evaluate(model, eight, LoRATrain::loss, context.tokenizer, 4, 0));
  EXPECT_NE(two, LoRATrain::evaluate(model, ten, LoRATrain::loss, context.tokenizer, 4, 0));
}

TEST_F(Training, RefusedRunsAndFailedSaves) {
  ModelContext context = load();
  LoRAContainer::fromModel(*context.model, adapterConfiguration());
  mx::optimizers::SGD optimizer(1e-2f);
  // Fails the test if it is ever called, so each run it is passed to must end without reporting
  // any progress.
  auto never = [](const Progress&) {
    ADD_FAILURE() << "progress reported";
    return ProgressDisposition::stop;
  };
  struct Case {
    const char* what;
    LoRATrain::Parameters p;
    std::vector<std::string> train = kTrain;
  };
  // Each case starts from the defaults and spoils one setting. The last also names a file, so that
  // the run has a save for its interval to govern.
  std::vector<Case> cases(5);
  cases[0].what = "empty training set", cases[0].train = {};
  cases[1].what = "batch size 0", cases[1].p.batchSize = 0;
  cases[2].what = "report interval 0", cases[2].p.stepsPerReport = 0;
  cases[3].what = "validation interval 0", cases[3].p.stepsPerEval = 0;
  cases[4].what = "save interval 0", cases[4].p.saveEvery = 0, cases[4].p.adapterURL = root / "a.safetensors";
  for (auto& c : cases)
    EXPECT_THROW(LoRATrain::train(*context.model, c.train, kValid, optimizer, LoRATrain::loss, context.tokenizer,
                                  c.p, never),
                 std::invalid_argument)
        << c.what;
  // The refusals come before the first step, so the optimizer is as it was and can serve the runs
  // below.
  EXPECT_EQ(optimizer.step(), 0);

  // Samples of one token (empty texts: the begin-of-text token alone) leave a batch without
  // a target: the run stops naming the cause.
  try {
    LoRATrain::Parameters p;
    // Both empty texts fall into one batch, so no other sample can supply a target.
    p.batchSize = 2;
    LoRATrain::train(*context.model, {"", ""}, {}, optimizer, LoRATrain::loss, context.tokenizer, p, never);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The batch holds no target token: every sample in it encodes to fewer than two tokens.");
  }
  EXPECT_EQ(optimizer.step(), 0);
  // Such batches weigh nothing in an evaluation.
  EXPECT_TRUE(std::isnan(LoRATrain::evaluate(*context.model, {""}, LoRATrain::loss, context.tokenizer, 1, 0)));
  // The average is weighted by the number of targets, so the batch of the empty text counts 0 and
  // the result is that of the other text alone. With no targets at all there is nothing to
  // average, hence the NaN above.
  EXPECT_EQ(LoRATrain::evaluate(*context.model, {"", "the cat"}, LoRATrain::loss, context.tokenizer, 1, 0),
            LoRATrain::evaluate(*context.model, {"the cat"}, LoRATrain::loss, context.tokenizer, 1, 0));

  // No iterations: no step, no report, the weights as they were.
  auto before = mx::nn::flatten(context.model->trainable_parameters());
  for (int iterations : {0, -3}) {
    LoRATrain::Parameters p;
    p.iterations = iterations;
    p.adapterURL = root / "adapter" / "none.safetensors";
    // With a file named and a save due after each iteration, even a single iteration would leave
    // the file behind.
    p.saveEvery = 1;
    LoRATrain::train(*context.model, kTrain, kValid, optimizer, LoRATrain::loss, context.tokenizer, p, never);
  }
  EXPECT_EQ(optimizer.step(), 0);
  EXPECT_FALSE(fs::exists(root / "adapter" / "none.safetensors"));
  auto after = mx::nn::flatten(context.model->trainable_parameters());
  ASSERT_EQ(after.size(), before.size());
  // Compares the identity of the arrays, not their values: even an update that wrote back equal
  // numbers would show.
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].second.id(), before[i].second.id()) << after[i].first;

  // A save into a missing folder fails the run at its first save.
  LoRATrain::Parameters p;
  // The first save is due after the second step, which is why two steps have been counted when the
  // run fails.
  p.saveEvery = 2;
  p.adapterURL = root / "missing" / "adapters.safetensors";
  int reports = 0;
  EXPECT_ANY_THROW(LoRATrain::train(*context.model, kTrain, {}, optimizer, LoRATrain::loss, context.tokenizer, p,
                                    [&](const Progress&) {
                                      ++reports;
                                      return ProgressDisposition::more;
                                    }));
  // No report arrives: there are no validation texts, the default report interval is not reached
  // within two iterations, and the save fails before it can be reported.
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(optimizer.step(), 2);
}

}  // namespace
}  // namespace lm
