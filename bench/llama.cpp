// A Llama-3.2-1B-shaped model (hidden 2048, intermediate 8192, 16 layers, 32 heads, 8
// key/value heads, vocabulary 128256, tied embeddings) with random weights, written as a
// model folder in 4-bit group-64 and in bfloat16, loaded through the factory and run:
// load time against one read of the files from the disk, peak resident memory against the
// weights and caches, prefill of a 512-token prompt, decode of 128 tokens (best of three
// rounds), and the decode's weight traffic against the machine's read bandwidth measured
// between the rounds. Each variant is measured at all threads and at 2 threads, each in a
// fresh process (peak memory is per process).
//
//     bench_llama [--dir FOLDER] [--variants q4,bf16] [--threads all,2]
//
// The folders are written once under FOLDER (default $TMPDIR/quorlan-bench-llama) and
// reused by later runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "lm/models/llama.h"
#include "lm/models/llm_model_factory.h"
#include "lm/runtime/generate/token_iterator.h"
#include "model_fixtures.h"
#include "mx/memory.h"
#include "mx/nn/nested.h"
#include "mx/ops.h"
#include "mx/parallel.h"
#include "mx/random.h"
#include "mx/transforms.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kPromptTokens = 512, kDecodeTokens = 128;

fixtures::LlamaFixture llama1B(bool quantized) {
  fixtures::LlamaFixture f;
  f.hiddenSize = 2048;
  f.intermediateSize = 8192;
  f.layers = 16;
  f.heads = 32;
  f.kvHeads = 8;
  f.headDim = 64;
  f.vocabSize = 128256;
  f.tieWordEmbeddings = true;
  f.ropeTheta = 500000.0;
  f.maxPositionEmbeddings = 131072;
  f.ropeScaling = nlohmann::json{{"factor", 32.0},
                                 {"high_freq_factor", 4.0},
                                 {"low_freq_factor", 1.0},
                                 {"original_max_position_embeddings", 8192},
                                 {"rope_type", "llama3"}};
  f.dtype = mx::bfloat16;
  if (quantized) f.quantization = fixtures::Quantization{64, 4};
  f.seed = 7;
  return f;
}

std::uintmax_t folderBytes(const fs::path& folder) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file() && e.path().extension() == ".safetensors") n += e.file_size();
  return n;
}

// Writes the folder unless a complete one is there already.
void ensureFolder(const fs::path& folder, bool quantized) {
  if (fs::exists(folder / "complete")) return;
  fs::remove_all(folder);
  const double t0 = bench::now_seconds();
  fixtures::writeLlamaFolder(folder, llama1B(quantized));
  fixtures::writeText(folder / "complete", "");
  std::fprintf(stderr, "wrote %s in %.1f s\n", folder.c_str(), bench::now_seconds() - t0);
}

// Seconds to read every weight file once, sequentially, from the disk: the page cache is
// dropped first. Left as earlier runs and memory pressure leave it, it can hold the files
// in small pieces, and the model's mapping then has small pages; read back in large pieces
// it holds them in huge pages, as after a download or a restart.
double readFilesOnce(const fs::path& folder) {
  std::vector<char> buffer(8 << 20);
  double seconds = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() != ".safetensors") continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);  // dirty pages would stay cached
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    const double t0 = bench::now_seconds();
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    seconds += bench::now_seconds() - t0;
    ::close(fd);
  }
  return seconds;
}

// Peak resident set of this process in bytes.
double peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  return 0;
}

double parameterBytes(const mx::nn::Module& m) {
  double n = 0;
  for (const auto& [k, v] : mx::nn::flatten(m.parameters())) n += static_cast<double>(v.nbytes());
  return n;
}

// One variant at the pool size of this process.
int measure(const fs::path& folder, const std::string& prefix) {
  const double fileSeconds = readFilesOnce(folder);  // also leaves the files in the page cache

  hub::Client hub(hub::ClientOptions{.downloadBase = folder / ".hub"});
  double t0 = bench::now_seconds();
  auto context = lm::LLMModelFactory::shared()->load(hub, lm::ModelConfiguration::fromDirectory(folder), {});
  const double loadSeconds = bench::now_seconds() - t0;
  const double weightBytes = parameterBytes(*context.model);

  auto prompt = mx::random::randint(0, 128256, {kPromptTokens}, mx::int32, mx::random::key(3));
  mx::eval(prompt);
  lm::GenerateParameters parameters;
  parameters.temperature = 0;
  // Rounds of decoding alternate with the bandwidth test, and each figure is the best of
  // its rounds: on a shared host either can be held up by other work.
  constexpr int kRounds = 3, kSettle = 4;  // untimed tokens after each bandwidth test
  parameters.maxTokens = kRounds * (kDecodeTokens + kSettle) + 1;
  parameters.prefillStepSize = kPromptTokens;

  // A warm-up generation, then the measured one.
  {
    lm::TokenIterator warm(lm::LMInput(prompt), context.model, std::nullopt, parameters);
    for (int i = 0; i < 4; ++i) warm.next();
  }
  t0 = bench::now_seconds();
  lm::TokenIterator it(lm::LMInput(prompt), context.model, std::nullopt, parameters);
  it.next();  // the first token comes from the prompt's logits
  const double prefillSeconds = bench::now_seconds() - t0;

  double decodeRate = 0, bandwidth = 0, cacheBytes = 0, peak = 0;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0)
      for (int i = 0; i < kSettle; ++i) it.next();
    t0 = bench::now_seconds();
    int decoded = 0;
    while (decoded < kDecodeTokens && it.next()) ++decoded;
    decodeRate = std::max(decodeRate, decoded / (bench::now_seconds() - t0));
    if (round == 0) {  // before the bandwidth test's buffer counts
      for (const auto& c : it.cache())
        for (const auto& a : c->innerState()) cacheBytes += static_cast<double>(a.nbytes());
      peak = peakResidentBytes();
    }
    bandwidth = std::max(bandwidth, bench::memory_read_bandwidth_gbs(std::size_t(1) << 30, 3));
  }
  const double files = static_cast<double>(folderBytes(folder));

  bench::report(prefix + "threads", mx::num_threads());
  bench::report(prefix + "weight_gb", weightBytes / 1e9);
  bench::report(prefix + "load_seconds", loadSeconds);
  bench::report(prefix + "file_read_seconds", fileSeconds);
  bench::report(prefix + "load_to_read_ratio", loadSeconds / fileSeconds);
  bench::report(prefix + "peak_rss_gb", peak / 1e9);
  bench::report(prefix + "peak_rss_ratio", peak / (1.1 * files + cacheBytes));
  bench::report(prefix + "prefill_tokens_per_s", kPromptTokens / prefillSeconds);
  bench::report(prefix + "decode_tokens_per_s", decodeRate);
  bench::report(prefix + "read_bandwidth_gbs", bandwidth);
  bench::report(prefix + "decode_weight_gbs", weightBytes * decodeRate / 1e9);
  bench::report(prefix + "decode_bw_ratio", weightBytes * decodeRate / (bandwidth * 1e9));
  return 0;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) out.push_back(part);
  return out;
}

// Runs this program again as `--measure folder prefix` with QUORLAN_THREADS set.
int runChild(const std::string& self, const fs::path& folder, const std::string& prefix, const std::string& threads) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QUORLAN_THREADS=", 16) != 0) env.emplace_back(*e);
  if (threads != "all") env.push_back("QUORLAN_THREADS=" + threads);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = self, a1 = "--measure", a2 = folder.string(), a3 = prefix;
  argv = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--measure") == 0) {
    try {
      return measure(argv[2], argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_llama: %s\n", e.what());
      return 1;
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / "quorlan-bench-llama";
  std::vector<std::string> variants = {"q4", "bf16"}, threads = {"all", "2"};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--variants") variants = split(argv[i + 1]);
    else if (a == "--threads") threads = split(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: bench_llama [--dir FOLDER] [--variants q4,bf16] [--threads all,2]\n");
      return 2;
    }
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  int failures = 0;
  for (const auto& v : variants) {
    if (v != "q4" && v != "bf16") {
      std::fprintf(stderr, "unknown variant %s\n", v.c_str());
      return 2;
    }
    const fs::path folder = dir / (v == "q4" ? "Llama-3.2-1B-like-4bit" : "Llama-3.2-1B-like-bf16");
    ensureFolder(folder, v == "q4");
    for (const auto& t : threads) failures += runChild(self, folder, v + "_" + (t == "all" ? "all" : "t" + t) + "_", t) != 0;
  }
  return failures == 0 ? 0 : 1;
}
