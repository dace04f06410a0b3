// quorlan-generate on generated Llama folders: the tool finds the model library's factory
// by name and streams the same greedy reply as a load in this process.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lm/models/llm_model_factory.h"
#include "lm/runtime/container/model_container.h"
#include "test_folders.h"

namespace lm {
namespace {

// Runs the command-line generator as a child process and checks its output against a reply
// generated in this process. The child is started through a shell, and its exit status and both
// output streams are collected; the in-process side loads the same folder through the model
// factory and joins the streamed chunks. Both sides get the same prompt, token limit and zero
// temperature, so the texts can be compared byte for byte.
struct Result {
  int status = -1;
  std::string out, err;
};

std::string quote(const std::string& s) {
  std::string q = "'";
  // Inside single quotes the shell treats only the quote itself specially, so each one closes the
  // string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Result run(const testing::TempFolder& t, const std::vector<std::string>& args) {
  const auto err = t.root() / "stderr";
  std::string cmd = quote(QUORLAN_GENERATE_TOOL);
  for (const auto& a : args) cmd += " " + quote(a);
  // The pipe carries standard output only, so standard error goes to a file that is read after the
  // child ends. The empty input keeps the child from waiting on the terminal.
  cmd += " </dev/null 2>" + quote(err.string());
  Result r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Read to the end before pclose, or a child with more output could be cut off by a closed pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = ::pclose(p);
  // A child killed by a signal has no exit code and gets -1, the same as a failed popen.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream e(err, std::ios::binary);
  r.err.assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
  return r;
}

std::string inProcess(const testing::TempFolder& t, const std::filesystem::path& folder, const std::string& prompt,
                      int maxTokens) {
  auto container = LLMModelFactory::shared()->loadContainer(t.hub(), ModelConfiguration::fromDirectory(folder), {});
  // Turning thinking off here matches the --no-thinking flag given to the tool; a different prompt
  // template would change the reply.
  auto input = container->prepare(UserInput::fromMessages({Message{{"role", "user"}, {"content", prompt}}}, {}, {},
                                                          std::nullopt, {{"enable_thinking", false}}));
  GenerateParameters parameters;
  parameters.maxTokens = maxTokens;
  parameters.temperature = 0;
  auto stream = container->generate(input, parameters);
  std::string text;
  while (auto g = stream.next())
    if (auto* c = g->chunk()) text += *c;
  return text;
}

TEST(GenerateToolTest, ChatsWithGeneratedLlamaFolders) {
  testing::TempFolder t;
  // An output head of its own: a tied random model only repeats its last input token.
  fixtures::LlamaFixture bf16;
  bf16.tieWordEmbeddings = false;
  fixtures::LlamaFixture q4 = bf16;
  q4.quantization = fixtures::Quantization{64, 4};
  for (const auto& folder : {t.write("bf16", bf16), t.write("q4", q4)}) {
    SCOPED_TRACE(folder.string());
    Result r = run(t, {folder.string(), "--temperature", "0", "--max-tokens", "8", "--no-thinking", "Hello the world"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Generation:"), std::string::npos) << r.err;
    const std::string reply = inProcess(t, folder, "Hello the world", 8);
    // Guards against two empty replies passing as equal.
    EXPECT_GE(reply.size(), 4u);
    // The tool ends the reply with a newline that the streamed chunks do not contain.
    EXPECT_EQ(r.out, reply + "\n");
  }
  // A broken folder fails with the factory's message and a status.
  auto broken = t.write("broken", fixtures::LlamaFixture{});
  fixtures::writeText(broken / "config.json", "{\"model_type\": \"Llama\"}");
  Result r = run(t, {broken.string(), "--max-tokens", "2", "hi"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Unsupported model type: Llama"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace lm
