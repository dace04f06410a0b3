// The whole road from a model folder or repository id to generated text: download with
// its offline fallback, weight files and quantization, the factory registry, the type
// registries, and generation through the container.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "fake_hub.h"
#include "hub/error.h"
#include "lm/runtime/factory/model_factory.h"
#include "lm/runtime/factory/type_registry.h"
#include "lm/runtime/generate/generate.h"
#include "mx/io.h"
#include "mx/nn/module.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "test_support.h"

namespace fs = std::filesystem;
using lmtest::TempDir;
namespace ids = lmtest::ids;

namespace {

// Binds to port 0 so that the system picks a free port, reads the number back and closes the
// socket. Nothing listens there afterwards, so a connection is refused at once, which stands in
// for being offline.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order and has to be converted before it goes into a URL.
  return ntohs(addr.sin_port);
}

// The low retry count and the 1 ms delay keep the tests with a failing or unreachable server
// short. Clients given the same base share their downloaded folders.
hub::Client clientFor(const std::string& endpoint, const fs::path& base) {
  hub::ClientOptions o;
  o.endpoint = endpoint;
  o.downloadBase = base;
  o.maxRetries = 1;
  o.retryDelay = std::chrono::milliseconds(1);
  return hub::Client(o);
}

// Greedy tokens by running the whole sequence through the network each step, without
// caches, up to a stop token or `n` tokens.
std::vector<int> referenceGreedy(lm::LanguageModel& model, std::vector<int> tokens, int n) {
  // The result leaves out the stop token, so it can be compared directly with the streamed tokens
  // and with the generated token count.
  std::vector<int> out;
  for (int i = 0; i < n; ++i) {
    mx::array logits = lmtest::fullForward(model, tokens);
    // The slice keeps the last position of the logits, and argmax over the last axis then leaves
    // one element, which item needs. With 10 tokens the slice starts at position 9.
    int t = mx::argmax(mx::slice(logits, {0, logits.shape(1) - 1, 0}, logits.shape()), -1).item<int>();
    if (t == ids::eos || t == ids::unk) break;
    out.push_back(t);
    // The chosen token joins the input of the next pass. The vector is a by-value parameter, so
    // the caller's prompt stays as it was.
    tokens.push_back(t);
  }
  return out;
}

// Drains the stream until next gives nothing. Items without a token, such as a completion record,
// are skipped.
std::vector<int> streamTokens(lm::TokenGenerationStream& stream) {
  std::vector<int> out;
  while (auto g = stream.next())
    if (g->token()) out.push_back(*g->token());
  return out;
}

// Reduces two arrays to their largest absolute difference, so one bound covers every element.
float maxDifference(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(a, b))).item<float>();
}

// Gives "ok" or the message of whatever standard exception the load threw, so tests can compare
// exact texts without knowing the type.
std::string loadError(lmtest::TestModelFactory& factory, const hub::Client& hub, const fs::path& folder) {
  try {
    factory.load(hub, lm::ModelConfiguration::fromDirectory(folder), {});
    return "ok";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

TEST(ModelLoading, FolderToStreamedReply) {
  TempDir dir;
  // The last two path components become the model name, which is checked below as "acme/tiny".
  const fs::path folder = dir.path / "acme" / "tiny";
  lmtest::writeTinyModelFolder(folder, {.split = true});
  lmtest::TestModelFactory factory;
  const hub::Client& hub = lm::defaultHubClient();
  auto configuration = lm::ModelConfiguration::fromDirectory(folder);
  lm::ModelContext context = factory.load(hub, configuration, {});
  EXPECT_EQ(context.configuration.name(), "acme/tiny");

  // The last argument holds extra values for the chat template. With enable_thinking false the
  // rendered prompt ends in " nothink", so the check below shows that the value got through.
  auto input = context.processor->prepare(lm::UserInput::fromMessages(
      {lm::Message{{"role", "user"}, {"content", "hello"}}}, {}, {}, std::nullopt, {{"enable_thinking", false}}));
  EXPECT_EQ(context.tokenizer->decode(std::vector<int>(input.text.tokens.data<int>(),
                                                       input.text.tokens.data<int>() + input.text.count())),
            "<|im_start|>user\nhello<|im_end|>\n<|im_start|>assistant\n nothink");

  // Cached, chunked decoding gives the tokens of the whole-sequence passes.
  std::vector<int> prompt(input.text.tokens.data<int>(), input.text.tokens.data<int>() + input.text.count());
  std::vector<int> expected = referenceGreedy(*context.model, prompt, 12);
  // Without this, a model that stops at once would make the comparisons below pass on empty lists.
  ASSERT_FALSE(expected.empty());
  // Temperature 0 picks the most likely token, as the reference does. A prefill step of 5 feeds
  // the prompt in several pieces, so an error in cache offsets between pieces would show as
  // different tokens.
  auto tokens = lm::generateTokens(input, std::nullopt, {.prefillStepSize = 5, .maxTokens = 12, .temperature = 0},
                                   context);
  EXPECT_EQ(streamTokens(tokens), expected);

  // The same through a container, as text with its completion record.
  auto container = factory.loadContainer(hub, configuration, {});
  // The container prepares the same message again, so its reply has to match the tokens computed
  // from the context above.
  auto stream = container->generate(container->prepare(lm::UserInput::fromMessages(
                                        {lm::Message{{"role", "user"}, {"content", "hello"}}}, {}, {}, std::nullopt,
                                        {{"enable_thinking", false}})),
                                    {.maxTokens = 12, .temperature = 0});
  auto got = lmtest::collect(stream);
  // The stop token appears neither in the text nor in the generation count, since the expected
  // list does not hold it.
  EXPECT_EQ(got.text, context.tokenizer->decode(expected));
  ASSERT_TRUE(got.info);
  EXPECT_EQ(got.info->promptTokenCount, static_cast<int>(prompt.size()));
  EXPECT_EQ(got.info->generationTokenCount, static_cast<int>(expected.size()));
}

TEST(ModelLoading, QuantizedWeightsMatchTheirDequantizedValues) {
  TempDir dir;
  lmtest::TinyFolderOptions options{.quantized = true};
  // The writer stores packed weights in the folder and returns the float values they stand for.
  // Those feed the reference model below.
  lm::WeightMap dequantized = lmtest::writeTinyModelFolder(dir.path, options);
  lmtest::TestModelFactory factory;
  auto context = factory.load(lm::defaultHubClient(), lm::ModelConfiguration::fromDirectory(dir.path), {});

  auto flat = mx::nn::flatten(context.model->parameters());
  bool packed = false;
  // Makes sure that the loaded model really holds packed layers. If it had plain weights, the
  // comparison below would say nothing about quantization.
  for (auto& [name, a] : flat) packed = packed || name == "model.layers.1.mlp.down_proj.scales";
  EXPECT_TRUE(packed);

  auto reference = lmtest::makeTinyModel(options.configuration);
  std::vector<std::pair<std::string, mx::array>> values(dequantized.begin(), dequantized.end());
  // The verified update makes missing or misnamed values an error, so the reference cannot quietly
  // keep some of its initial weights.
  reference->update(mx::nn::unflatten<mx::array>(values), mx::nn::VerifyUpdate::all);
  // One row goes through the float-activation path: equal within rounding. Several rows
  // may take the 8-bit-activation kernels: equal within their rounding.
  EXPECT_LT(maxDifference(lmtest::fullForward(*context.model, {'h'}), lmtest::fullForward(*reference, {'h'})), 1e-3f);
  std::vector<int> tokens{ids::imStart, 'h', 'i', ids::imEnd, ' ', 'w', 'o'};
  mx::array expected = lmtest::fullForward(*reference, tokens);
  // The bound is relative: if the largest logit is 8 in absolute value, differences below 0.4
  // pass.
  const float scale = mx::max(mx::abs(expected)).item<float>();
  EXPECT_LT(maxDifference(lmtest::fullForward(*context.model, tokens), expected), 0.05f * scale);
}

TEST(ModelLoading, LayerQuantizationDecisions) {
  using Q = lm::BaseConfiguration::Quantization;
  // The decision rests on which names exist, so one-element arrays are enough. Layer c has a
  // weight but no scales.
  lm::WeightMap weights;
  for (const char* name : {"a.weight", "a.scales", "b.weight", "b.scales", "c.weight"})
    weights.insert_or_assign(name, mx::zeros({1}));
  // The two settings differ, so an equal result tells which of them was chosen.
  const Q global{64, 4, std::nullopt}, own{32, 8, lm::QuantizationMode::mxfp8};
  lm::BaseConfiguration::PerLayerQuantization perLayer{global, {}};
  perLayer.perLayerQuantization.insert_or_assign("a", lm::BaseConfiguration::QuantizationOption::skip());
  perLayer.perLayerQuantization.insert_or_assign("b", lm::BaseConfiguration::QuantizationOption::quantize(own));
  // c asks for quantization although its tensors are not packed. The missing scales win, so the
  // result below is empty.
  perLayer.perLayerQuantization.insert_or_assign("c", lm::BaseConfiguration::QuantizationOption::quantize(own));
  EXPECT_FALSE(lm::layerQuantization("a", weights, std::nullopt, perLayer));       // skip
  EXPECT_EQ(lm::layerQuantization("b", weights, std::nullopt, perLayer), own);     // its own settings
  EXPECT_FALSE(lm::layerQuantization("c", weights, std::nullopt, perLayer));       // no ".scales"
  EXPECT_FALSE(lm::layerQuantization("c", weights, global, std::nullopt));
  // The same layer a that was skipped above takes the global setting once there is no per-layer
  // table.
  EXPECT_EQ(lm::layerQuantization("a", weights, global, std::nullopt), global);
  lm::BaseConfiguration::PerLayerQuantization noGlobal{std::nullopt, {}};
  // A per-layer table, once given, replaces the separate global argument, even when it has no
  // global setting itself. Layer a has scales and a global setting is passed, yet the result is
  // empty.
  EXPECT_FALSE(lm::layerQuantization("a", weights, global, noGlobal));
}

TEST(ModelLoading, SkippedLayerWithPackedTensorsFailsTheVerifiedUpdate) {
  TempDir dir;
  // A value of false under a layer's name means skip. The folder still holds packed tensors for
  // that layer, so the layer stays a plain one and its scales have no parameter to go to.
  lm::ConfigJSON quantization = {{"group_size", 32}, {"bits", 4}, {"model.layers.0.self_attn.q_proj", false}};
  lmtest::writeTinyModelFolder(dir.path, {.quantized = true, .extraConfig = {{"quantization", quantization}}});
  lmtest::TestModelFactory factory;
  try {
    factory.load(lm::defaultHubClient(), lm::ModelConfiguration::fromDirectory(dir.path), {});
    // Reached when the load wrongly succeeds. FAIL records a failure and returns, it does not
    // throw, so the handler below cannot swallow it.
    FAIL();
  } catch (const mx::nn::UpdateError& e) {
    // The message has to name the tensor, so that a user can find the wrong entry in the
    // configuration.
    EXPECT_NE(std::string(e.what()).find("model.layers.0.self_attn.q_proj.scales"), std::string::npos) << e.what();
  }
  // A weight of the wrong shape fails the same way.
  TempDir other;
  lmtest::writeTinyModelFolder(other.path);
  // The name starts with "zz" so that this file is merged last and its 3x3 weight replaces the
  // proper one.
  mx::save_safetensors((other.path / "zz-extra.safetensors").string(), {{"lm_head.weight", mx::zeros({3, 3})}});
  EXPECT_THROW(factory.load(lm::defaultHubClient(), lm::ModelConfiguration::fromDirectory(other.path), {}),
               mx::nn::UpdateError);
}

// For each case, one float tensor of a loadable folder is overridden by an integer copy. The load
// must then fail and name both the tensor and its type.
TEST(ModelLoading, IntegerTensorsForFloatParametersFailNamingThem) {
  struct Case {
    bool quantized;
    const char* name;
    mx::Dtype dtype;
  } cases[] = {
      {false, "model.embed_tokens.weight", mx::int16},
      {false, "model.layers.0.self_attn.q_proj.weight", mx::uint16},
      {false, "model.norm.weight", mx::bool_},
      {true, "model.layers.1.input_layernorm.weight", mx::int32},
      {true, "model.layers.0.self_attn.q_proj.scales", mx::uint8},
  };
  lmtest::TestModelFactory factory;
  for (const Case& c : cases) {
    // A new folder for each case keeps the override of one case from reaching the next.
    TempDir dir;
    lmtest::writeTinyModelFolder(dir.path, {.quantized = c.quantized});
    // the packed weights of a quantized folder are integers and load
    if (c.quantized)
      EXPECT_EQ(loadError(factory, lm::defaultHubClient(), dir.path), "ok");
    // Converting the stored tensor keeps its shape, so the type is the one thing wrong with it and
    // a shape error cannot hide the check.
    const mx::array stored = lm::loadWeightFiles(dir.path).at(c.name);
    mx::save_safetensors((dir.path / "zz-override.safetensors").string(), {{c.name, mx::astype(stored, c.dtype)}});
    const std::string error = loadError(factory, lm::defaultHubClient(), dir.path);
    // The quotes are part of the search, so a longer or shorter tensor name does not match.
    EXPECT_NE(error.find(std::string("'") + c.name + "'"), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find(std::string(" given a ") + mx::dtype_name(c.dtype) + " tensor"), std::string::npos) << error;
  }
}

TEST(ModelLoading, WeightFilesMergeInSortedOrder) {
  TempDir dir;
  fs::create_directories(dir.path / "sub");
  // b is written before a, so the result below follows from the file names and not from the order
  // of creation.
  mx::save_safetensors((dir.path / "b.safetensors").string(), {{"x", mx::full({1}, 2.0f)}});
  mx::save_safetensors((dir.path / "a.safetensors").string(), {{"x", mx::full({1}, 1.0f)}, {"only_a", mx::ones({1})}});
  mx::save_safetensors((dir.path / "sub" / "c.safetensors").string(), {{"y", mx::full({1}, 3.0f)}});
  fs::copy_file(dir.path / "a.safetensors", dir.path / "a.safetensors.bak");
  auto weights = lm::loadWeightFiles(dir.path);
  // The merged names are x, only_a and y. The x in both files counts once.
  EXPECT_EQ(weights.size(), 3u);
  EXPECT_EQ(weights.at("x").item<float>(), 2.0f);  // b.safetensors is read after a.safetensors
  EXPECT_EQ(weights.at("y").item<float>(), 3.0f);  // subfolders count

  std::ofstream(dir.path / "broken.safetensors") << "not a safetensors file";
  // One unreadable file makes the whole call fail; the weights of the good files are not returned
  // on their own.
  EXPECT_THROW(lm::loadWeightFiles(dir.path), std::runtime_error);
  // A missing folder is an error too, not an empty map.
  EXPECT_THROW(lm::loadWeightFiles(dir.path / "missing"), std::runtime_error);
}

TEST(ModelLoading, ConfigurationFailuresNameFileAndModel) {
  TempDir dir;
  lmtest::TestModelFactory factory;
  const hub::Client& hub = lm::defaultHubClient();
  const fs::path folder = dir.path / "acme" / "tiny";
  fs::create_directories(folder);
  // rfind with position 0 tests for a prefix. The text after it describes the read failure and is
  // left open.
  EXPECT_EQ(loadError(factory, hub, folder).rfind("Error reading 'config.json' for model 'acme/tiny': ", 0), 0u);

  struct Case {
    std::string config;
    std::string message;
  };
  const std::string parse = "Failed to parse config.json for model 'acme/tiny': ";
  // The cases go from reading to building: no type, broken JSON, a type in the wrong case, 8
  // hidden units that 3 heads cannot share evenly, and a number given as text. In the last one the
  // error names hidden_size, so the 8.0 for vocab_size is accepted as an integer.
  for (const auto& c : std::vector<Case>{
           {R"({"vocab_size": 4})", parse + "Missing field 'model_type'"},
           {"{oops", parse + "Invalid JSON"},
           {R"({"model_type": "Quorlan_Test_Tiny"})", "Unsupported model type: Quorlan_Test_Tiny"},
           {R"({"model_type": "quorlan_test_tiny", "vocab_size": 8, "hidden_size": 8, "num_hidden_layers": 1,
                "num_attention_heads": 3})",
            parse + "Invalid data at 'num_attention_heads'"},
           {R"({"model_type": "quorlan_test_tiny", "vocab_size": 8.0, "hidden_size": "8"})",
            parse + "Type mismatch at 'hidden_size'"},
       }) {
    // Opening the file truncates it, so no text of the previous case remains, and the temporary
    // stream closes before the load reads it.
    std::ofstream(folder / "config.json") << c.config;
    EXPECT_EQ(loadError(factory, hub, folder), c.message) << c.config;
  }
}

TEST(ModelTypeRegistry, ExactTypesReplacementAndCreatorErrors) {
  lm::ModelTypeRegistry registry;
  int calls = 0;
  // This creator exists to be replaced. Its counter must still be 0 at the end, which shows that
  // neither the failed lookup nor the later call ran it.
  registry.registerModelType("tiny", [&](const std::string&) -> std::shared_ptr<lm::LanguageModel> {
    ++calls;
    return nullptr;
  });
  try {
    // Type names match exactly: "Tiny" does not find "tiny", and the error repeats the name as
    // asked for.
    registry.createModel("{}", "Tiny");
    FAIL();
  } catch (const lm::ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), lm::ModelFactoryError::Kind::unsupportedModelType);
    EXPECT_STREQ(e.what(), "Unsupported model type: Tiny");
  }
  // A second registration under the same name takes the place of the first.
  registry.registerModelType("tiny", [](const std::string& data) -> std::shared_ptr<lm::LanguageModel> {
    throw lm::DecodingError(lm::DecodingError::Kind::keyNotFound, {"hidden_size"}, "no hidden size");
  });
  // The creator's own exception arrives with its type intact and is not turned into a
  // ModelFactoryError.
  EXPECT_THROW(registry.createModel("{}", "tiny"), lm::DecodingError);
  EXPECT_EQ(calls, 0);

  lm::ProcessorTypeRegistry processors;
  try {
    // Nothing is registered yet, so the lookup fails before a creator could use the null
    // tokenizer.
    processors.createProcessor("{}", "Qwen2VLProcessor", nullptr);
    FAIL();
  } catch (const lm::ModelFactoryError& e) {
    EXPECT_STREQ(e.what(), "Unsupported processor type: Qwen2VLProcessor");
  }
  // This creator ignores its tokenizer argument, so the null passed below does no harm.
  processors.registerProcessorType("p", [](const std::string&, std::shared_ptr<const lm::Tokenizer>) {
    return std::make_shared<lm::StandInUserInputProcessor>();
  });
  auto p = processors.createProcessor("{}", "p", nullptr);
  try {
    p->prepare(lm::UserInput::fromText("hi"));
    FAIL();
  } catch (const lm::UserInputError& e) {
    EXPECT_STREQ(e.what(), "This functionality is not implemented.");
  }
}

TEST(ModelFactoryRegistry, TriesFactoriesInOrder) {
  auto factory = std::make_shared<lmtest::TestModelFactory>();
  lm::ModelFactoryRegistry none({});
  EXPECT_TRUE(none.modelFactories().empty());

  // The first entry returns null and is left out of the list, so two entries give one factory.
  lm::ModelFactoryRegistry registry({[] { return std::shared_ptr<lm::ModelFactory>(); }, [factory] {
                                       return std::static_pointer_cast<lm::ModelFactory>(factory);
                                     }});
  EXPECT_EQ(registry.modelFactories().size(), 1u);
  // A class name that nobody registered behaves like the null entry: adding it leaves the count at
  // 1 and raises no error.
  registry.addTrampoline(lm::ModelFactoryRegistry::named("No.SuchClass"));
  EXPECT_EQ(registry.modelFactories().size(), 1u);

  // The shared registry finds the model library's factory by its class name.
  auto registered = lmtest::registerTestFactory();
  auto shared = lm::ModelFactoryRegistry::shared().modelFactories();
  ASSERT_EQ(shared.size(), 1u);
  // Compares addresses: the shared registry must hand out the registered object itself, or the
  // load counter below would not move.
  EXPECT_EQ(shared[0].get(), registered.get());

  TempDir dir;
  lmtest::writeTinyModelFolder(dir.path);
  // The factory may have served earlier loads, so the test looks at the change in the counter and
  // not at its value.
  const int before = registered->loads;
  auto container = lm::loadModelContainer(lm::defaultHubClient(), dir.path);
  EXPECT_EQ(registered->loads, before + 1);
  // Token ids go in directly, so this call needs no chat template or processor.
  auto reply = container->generate(lm::LMInput(lmtest::tokenArray({'h', 'i'})), {.maxTokens = 3, .temperature = 0});
  EXPECT_EQ(lmtest::collect(reply).infoCount, 1);
  // The only factory's error is the result.
  EXPECT_THROW(lm::loadModel(lm::defaultHubClient(), dir.path / "missing"), lm::ModelFactoryError);
}

TEST(Download, SnapshotPatternsAndOfflineFallbacks) {
  TempDir source, base;
  lmtest::writeTinyModelFolder(source.path);
  // The server offers these two files as well, so their absence from the local folder below shows
  // that the download patterns leave them out.
  std::ofstream(source.path / "tokenizer.model") << "sentencepiece";
  std::ofstream(source.path / "merges.txt") << "h e";
  hub::testing::FakeHub server;
  server.addRepoFromFolder("acme/tiny", source.path);
  // This repository demands a token, and clientFor sets none, so the server refuses the request.
  hub::testing::FakeRepo gated{.id = "acme/gated", .files = {{"config.json", "{}"}}, .requiredToken = "hf_x"};
  server.addRepo(gated);

  hub::Client client = clientFor(server.url(), base.path);
  int reports = 0;
  fs::path folder = lm::downloadModel(client, lm::ModelConfiguration::fromId("acme/tiny"), [&](const hub::Progress&) {
    ++reports;
    return true;
  });
  EXPECT_EQ(folder, client.localRepoFolder("acme/tiny"));
  // Just checks that progress is reported at all; the number of reports is left open.
  EXPECT_GT(reports, 0);
  EXPECT_TRUE(fs::exists(folder / "chat_template.jinja"));
  EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
  EXPECT_TRUE(fs::exists(folder / "model-00001-of-00002.safetensors"));
  EXPECT_FALSE(fs::exists(folder / "tokenizer.model"));
  EXPECT_FALSE(fs::exists(folder / "merges.txt"));

  // A folder is returned as it is, even when it does not exist.
  EXPECT_EQ(lm::downloadModel(client, lm::ModelConfiguration::fromDirectory("/no/such/folder")),
            fs::path("/no/such/folder"));
  // Authorization required, or no connection: the local folder of the repository.
  EXPECT_EQ(lm::downloadModel(client, lm::ModelConfiguration::fromId("acme/gated")),
            client.localRepoFolder("acme/gated"));
  // Uses the same base folder as the first client, so what that one downloaded is within reach of
  // the offline client too.
  hub::Client offline = clientFor("http://127.0.0.1:" + std::to_string(closedPort()), base.path);
  EXPECT_EQ(lm::downloadModel(offline, lm::ModelConfiguration::fromId("acme/other")),
            offline.localRepoFolder("acme/other"));
  // Anything else passes on.
  hub::testing::FakeHub failing;
  // The server answers each request with status 500. It can be reached, so this does not count as
  // offline, and the error must come through even though acme/tiny is already on disk.
  failing.setForcedStatus(500);
  try {
    lm::downloadModel(clientFor(failing.url(), base.path), lm::ModelConfiguration::fromId("acme/tiny"));
    FAIL();
  } catch (const hub::Error& e) {
    EXPECT_EQ(e.kind(), hub::ErrorKind::httpStatus);
  }
  // An id that would lead out of the download folder is an error and gets no local folder as a
  // fallback.
  EXPECT_THROW(lm::downloadModel(client, lm::ModelConfiguration::fromId("../escape")), hub::Error);

  // Offline, the tokenizer comes from the local folder of the earlier download; other
  // failures of the Hub pass on.
  auto offlineFiles = lm::loadTokenizerConfig(lm::ModelConfiguration::fromId("acme/tiny"),
                                              clientFor("http://127.0.0.1:" + std::to_string(closedPort()), base.path));
  // The value comes from the snapshot downloaded at the start of this test, so that step has to
  // stay before this one.
  EXPECT_EQ(offlineFiles.config["tokenizer_class"], "PreTrainedTokenizer");
  EXPECT_THROW(lm::loadTokenizerConfig(lm::ModelConfiguration::fromId("acme/tiny"), clientFor(failing.url(), base.path)),
               hub::Error);

  // A separate tokenizer repository is fetched when the configuration names one.
  TempDir tokenizerOnly;
  // This class differs from the one in the model's own repository, so the last check tells which
  // of the two configurations was read.
  lmtest::writeTokenizer(tokenizerOnly.path, {.tokenizerClass = "LlamaTokenizerFast"});
  server.addRepoFromFolder("acme/tokenizer", tokenizerOnly.path);
  auto files = lm::loadTokenizerConfig(lm::ModelConfiguration::fromId("acme/tiny", "main", "acme/tokenizer"), client);
  EXPECT_EQ(files.config["tokenizer_class"], "LlamaTokenizerFast");
}

TEST(Download, RepositoryIdToReply) {
  TempDir source, base;
  lmtest::writeTinyModelFolder(source.path);
  hub::testing::FakeHub server;
  server.addRepoFromFolder("acme/tiny", source.path);
  // loadModelContainer takes its factory from the shared registry, so the registration has to come
  // before it.
  lmtest::registerTestFactory();
  auto container = lm::loadModelContainer(clientFor(server.url(), base.path), "acme/tiny", "main");
  EXPECT_EQ(container->configuration().name(), "acme/tiny");
  // Plain text goes through the container's own processor, so template, tokenizer and model all
  // come from the downloaded folder.
  auto stream = container->generate(container->prepare(lm::UserInput::fromText("hello")),
                                    {.maxTokens = 4, .temperature = 0});
  auto got = lmtest::collect(stream);
  ASSERT_TRUE(got.info);
  EXPECT_EQ(got.infoCount, 1);
  // An upper bound and not an exact count, because a stop token may end the reply before the
  // fourth token.
  EXPECT_LE(got.info->generationTokenCount, 4);
  EXPECT_GT(got.info->promptTokenCount, 0);
}
