// A Llama-3.2-1B-shaped model (hidden 2048, intermediate 8192, 16 layers, 32 heads, 8
// key/value heads, vocabulary 128256, tied embeddings) with random weights, written as a
// model folder in 4-bit group-64 and in bfloat16, loaded through the factory and run:
// load time against one read of the files from the disk, peak resident memory against the
// weights and caches, prefill of a 512-token prompt, decode of 128 tokens (best of three
// rounds), and the decode's weight traffic against the machine's read bandwidth measured
// between the rounds. Each variant is measured at all threads and at 2 threads, each in a
// fresh process (peak memory is per process).
//
// Then, on the 4-bit model at all threads, N greedy generations decoding at once (N = 1, 2,
// 4, 8): aggregate and per-stream decode rates, and whether each stream's tokens equal its
// solo run; decoding after 4k, 16k and 32k positions in the caches against the bound of the
// weights and the cache, and a 16k-token prefill; decoding with another process spinning on
// half the cores against the quiet rate.
//
//     bench_llama [--dir FOLDER] [--variants q4,bf16] [--threads all,2] [--streams 1,2,4,8|none]
//
// The folders are written once under FOLDER (default $TMPDIR/quorlan-bench-llama) and
// reused by later runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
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
#include <thread>
#include <vector>

#include "bench_util.h"
#include "llama_1b.h"
#include "lm/models/families/llama.h"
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

std::uintmax_t folderBytes(const fs::path& folder) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file() && e.path().extension() == ".safetensors") n += e.file_size();
  return n;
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

// N generations decoding at once on one network (each with its own prompt and caches, all
// greedy): their aggregate and mean per-stream decode rates, and whether every stream's
// tokens equal the same generation run alone.
constexpr int kStreamPrompt = 64, kStreamTokens = 64;

std::vector<int> decodeAlone(const std::shared_ptr<lm::LanguageModel>& model, const mx::array& prompt,
                             const lm::GenerateParameters& parameters) {
  lm::TokenIterator it(lm::LMInput(prompt), model, std::nullopt, parameters);
  std::vector<int> out;
  while (static_cast<int>(out.size()) < kStreamTokens)
    if (auto t = it.next()) out.push_back(*t);
    else break;
  return out;
}

int measureStreams(const fs::path& folder, const std::string& prefix, const std::vector<int>& counts) {
  readFilesOnce(folder);
  hub::Client hub(hub::ClientOptions{.downloadBase = folder / ".hub"});
  auto context = lm::LLMModelFactory::shared()->load(hub, lm::ModelConfiguration::fromDirectory(folder), {});
  const double weightBytes = parameterBytes(*context.model);
  int most = 1;
  for (int n : counts) most = std::max(most, n);
  std::vector<mx::array> prompts;
  for (int i = 0; i < most; ++i) {
    prompts.push_back(mx::random::randint(0, 128256, {kStreamPrompt}, mx::int32, mx::random::key(100 + i)));
    mx::eval(prompts.back());
  }
  lm::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = kStreamTokens + 1;
  parameters.prefillStepSize = kStreamPrompt;
  decodeAlone(context.model, prompts[0], parameters);  // warm-up
  std::vector<std::vector<int>> solo;
  for (int i = 0; i < most; ++i) solo.push_back(decodeAlone(context.model, prompts[i], parameters));

  double oneStream = 0;
  for (int n : counts) {
    // prefills one after the other (as a container's lock has them), then all decode at once
    std::vector<std::unique_ptr<lm::TokenIterator>> its;
    for (int i = 0; i < n; ++i)
      its.push_back(std::make_unique<lm::TokenIterator>(lm::LMInput(prompts[i]), context.model, std::nullopt, parameters));
    for (auto& it : its) it->next();  // the first token comes from the prompt's logits
    std::vector<std::vector<int>> got(n);
    std::vector<double> seconds(n);
    const double t0 = bench::now_seconds();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        got[i].push_back(solo[i].empty() ? -1 : solo[i][0]);  // taken above
        while (static_cast<int>(got[i].size()) < kStreamTokens)
          if (auto t = its[i]->next()) got[i].push_back(*t);
          else break;
        seconds[i] = bench::now_seconds() - t0;
      });
    for (auto& th : threads) th.join();
    const double all = *std::max_element(seconds.begin(), seconds.end());
    double perStream = 0;
    bool same = true;
    for (int i = 0; i < n; ++i) {
      perStream += (kStreamTokens - 1) / seconds[i] / n;
      same = same && got[i] == solo[i];
    }
    const double aggregate = n * (kStreamTokens - 1) / all;
    if (n == 1) oneStream = aggregate;
    const std::string p = prefix + "streams" + std::to_string(n) + "_";
    bench::report(p + "aggregate_tokens_per_s", aggregate);
    bench::report(p + "per_stream_tokens_per_s", perStream);
    if (oneStream > 0) bench::report(p + "aggregate_to_one_stream", aggregate / oneStream);
    bench::report(p + "tokens_equal_solo", same ? 1.0 : 0.0);
  }
  bench::report(prefix + "streams_weight_gb", weightBytes / 1e9);
  return 0;
}

// Decoding after `positions` tokens already in the caches (filled with random keys and
// values: the attention reads them as it reads a real prompt's), against the bound of one
// read of the weights and of the cache per token.
constexpr int kContextTokens = 32;
constexpr int kLongPrompt = 16384;

int measureContext(const fs::path& folder, const std::string& prefix, const std::vector<int>& positions) {
  readFilesOnce(folder);
  hub::Client hub(hub::ClientOptions{.downloadBase = folder / ".hub"});
  auto context = lm::LLMModelFactory::shared()->load(hub, lm::ModelConfiguration::fromDirectory(folder), {});
  const double weightBytes = parameterBytes(*context.model);
  const double bandwidth = bench::memory_read_bandwidth_gbs(std::size_t(1) << 30, 3);
  lm::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = kContextTokens + 8;
  auto one = mx::array({int32_t{128}}, {1}, mx::int32);
  for (int p : positions) {
    lm::KVCacheList caches = context.model->newCache(&parameters);
    double cacheBytes = 0;
    for (size_t l = 0; l < caches.size(); ++l) {
      auto k = mx::random::uniform(-1.0f, 1.0f, {1, 8, p, 64}, mx::bfloat16, mx::random::key(2 * l));
      auto v = mx::random::uniform(-1.0f, 1.0f, {1, 8, p, 64}, mx::bfloat16, mx::random::key(2 * l + 1));
      mx::eval({k, v});
      caches[l]->setState({k, v});
      cacheBytes += static_cast<double>(k.nbytes() + v.nbytes());
    }
    lm::TokenIterator it(lm::LMInput(one), context.model, caches, parameters);
    for (int i = 0; i < 4; ++i) it.next();
    const double t0 = bench::now_seconds();
    int decoded = 0;
    while (decoded < kContextTokens && it.next()) ++decoded;
    const double rate = decoded / (bench::now_seconds() - t0);
    const std::string name = prefix + "ctx" + std::to_string(p / 1024) + "k_";
    bench::report(name + "decode_tokens_per_s", rate);
    bench::report(name + "decode_gb_per_token", (weightBytes + cacheBytes) / 1e9);
    bench::report(name + "decode_bw_ratio", (weightBytes + cacheBytes) * rate / (bandwidth * 1e9));
  }
  bench::report(prefix + "ctx_read_bandwidth_gbs", bandwidth);
  return 0;
}

// The prefill of a 16k-token prompt (in a process of its own: its buffers do not stay
// behind in the decoding runs).
int measureLongPrefill(const fs::path& folder, const std::string& prefix) {
  readFilesOnce(folder);
  hub::Client hub(hub::ClientOptions{.downloadBase = folder / ".hub"});
  auto context = lm::LLMModelFactory::shared()->load(hub, lm::ModelConfiguration::fromDirectory(folder), {});
  lm::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 8;
  auto prompt = mx::random::randint(0, 128256, {kLongPrompt}, mx::int32, mx::random::key(5));
  mx::eval(prompt);
  parameters.prefillStepSize = 2048;  // as the inference engine prefills
  const double t0 = bench::now_seconds();
  lm::TokenIterator it(lm::LMInput(prompt), context.model, std::nullopt, parameters);
  it.next();
  bench::report(prefix + "prefill16k_tokens_per_s", kLongPrompt / (bench::now_seconds() - t0));
  return 0;
}

// Spins `threads` threads until killed: the competing load of measureBusy.
int spin(int threads) {
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([] {
      volatile uint64_t x = 0;
      for (;;) x = x + 1;
    });
  for (auto& t : ts) t.join();
  return 0;
}

// Decoding at the default thread count, quiet and with another process spinning on half the
// cores (alternating, the best of each, each timed once it has run half a second).
int measureBusy(const fs::path& folder, const std::string& prefix, const std::string& self) {
  readFilesOnce(folder);
  hub::Client hub(hub::ClientOptions{.downloadBase = folder / ".hub"});
  auto context = lm::LLMModelFactory::shared()->load(hub, lm::ModelConfiguration::fromDirectory(folder), {});
  lm::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 1 << 20;
  auto prompt = mx::random::randint(0, 128256, {64}, mx::int32, mx::random::key(9));
  lm::TokenIterator it(lm::LMInput(prompt), context.model, std::nullopt, parameters);
  for (int i = 0; i < 8; ++i) it.next();
  // untimed tokens first: the pool looks at other programs' load every 100 ms, so it takes a
  // few tenths of a second to give way to a load that has just started or to take the cores
  // back once it has stopped
  auto rate = [&](double settle) {
    for (int i = 0; i < 4; ++i) it.next();
    for (const double t = bench::now_seconds(); bench::now_seconds() - t < settle;) it.next();
    const double t0 = bench::now_seconds();
    for (int i = 0; i < 64; ++i) it.next();
    return 64 / (bench::now_seconds() - t0);
  };
  const int load = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2);
  double quiet = 0, busy = 0;
  for (int round = 0; round < 2; ++round) {
    quiet = std::max(quiet, rate(0.5));
    std::string a0 = self, a1 = "--spin", a2 = std::to_string(load);
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return 1;
    busy = std::max(busy, rate(0.5));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  bench::report(prefix + "busy_load_threads", load);
  bench::report(prefix + "quiet_decode_tokens_per_s", quiet);
  bench::report(prefix + "busy_decode_tokens_per_s", busy);
  bench::report(prefix + "busy_to_quiet", busy / quiet);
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
int runChild(const std::string& self, const fs::path& folder, const std::string& prefix, const std::string& threads,
             const std::string& mode = "", const std::string& list = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QUORLAN_THREADS=", 16) != 0) env.emplace_back(*e);
  if (threads != "all") env.push_back("QUORLAN_THREADS=" + threads);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = self, a1 = "--measure", a2 = folder.string(), a3 = prefix, a4 = mode, a5 = list;
  argv = {a0.data(), a1.data(), a2.data(), a3.data()};
  if (!mode.empty()) argv.insert(argv.end(), {a4.data(), a5.data()});
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--spin") == 0) return spin(std::max(1, std::atoi(argv[2])));
  if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) {
    try {
      if (argc == 6) {
        const std::string mode = argv[4];
        std::vector<int> list;
        for (const auto& c : split(argv[5])) list.push_back(std::max(1, std::atoi(c.c_str())));
        if (mode == "streams") return measureStreams(argv[2], argv[3], list);
        if (mode == "context") return measureContext(argv[2], argv[3], list);
        if (mode == "prefill") return measureLongPrefill(argv[2], argv[3]);
        if (mode == "busy") return measureBusy(argv[2], argv[3], fs::read_symlink("/proc/self/exe").string());
        return 2;
      }
      return measure(argv[2], argv[3]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_llama: %s\n", e.what());
      return 1;
    }
  }
  fs::path dir = bench::llamaBenchDir();
  std::vector<std::string> variants = {"q4", "bf16"}, threads = {"all", "2"};
  std::string streams = "1,2,4,8", contexts = "4096,16384,32768";
  bool busy = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--variants") variants = split(argv[i + 1]);
    else if (a == "--threads") threads = split(argv[i + 1]);
    else if (a == "--streams") streams = argv[i + 1] == std::string("none") ? "" : argv[i + 1];
    else if (a == "--contexts") contexts = argv[i + 1] == std::string("none") ? "" : argv[i + 1];
    else if (a == "--busy") busy = argv[i + 1] != std::string("no");
    else {
      std::fprintf(stderr,
                   "usage: bench_llama [--dir FOLDER] [--variants q4,bf16] [--threads all,2] [--streams 1,2,4,8|none]\n"
                   "                   [--contexts 4096,16384,32768|none] [--busy yes|no]\n");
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
    const fs::path folder = bench::llama1BFolder(dir, v == "q4");
    bench::ensureLlama1BFolder(folder, v == "q4");
    for (const auto& t : threads) failures += runChild(self, folder, v + "_" + (t == "all" ? "all" : "t" + t) + "_", t) != 0;
    // concurrent streams on the 4-bit model at the default thread count
    if (v == "q4" && !streams.empty()) failures += runChild(self, folder, "q4_all_", "all", "streams", streams) != 0;
    if (v == "q4" && !contexts.empty()) {
      failures += runChild(self, folder, "q4_all_", "all", "context", contexts) != 0;
      failures += runChild(self, folder, "q4_all_", "all", "prefill", "1") != 0;
    }
    if (v == "q4" && busy) failures += runChild(self, folder, "q4_all_", "all", "busy", "1") != 0;
  }
  return failures == 0 ? 0 : 1;
}
