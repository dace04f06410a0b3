// reference_model_check CASE: regenerates one reference checkpoint folder (testdata/reference-models,
// make_reference_model.py) and compares what the runtime computes on it with the case's expected
// values. The folder is loaded as a user's folder is (config.json and safetensors through the
// factory), then:
//   1. the prompt in one forward pass from an empty cache: every row's logits within tolerance;
//   2. greedy decoding one token per step with that cache: every expected token;
//   3. the same prompt through the prompt preparation in small windows, then the remaining rows
//      and the greedy continuation again (windowed and rotating caches across chunk borders);
//   4. quorlan-generate loads the same folder as it is written.
// Prints one line per check and exits 0 when all pass.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/client.h"
#include "lm/runtime/runtime.h"
#include "mx/mx.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Prompt windows of the chunked check: not a divisor of the cases' sliding windows, so one chunk
// always straddles a window border.
constexpr int kPrefillWindow = 5;

constexpr const char* kEmptyPrompt = "The prompt is empty: there are no tokens to generate from.";

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command; its exit status and combined output.
int run(const std::string& command, std::string& output) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Scratch {
 public:
  explicit Scratch(const std::string& name)
      : root_(fs::temp_directory_path() / ("reference_model_" + name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// The generator call of a case: family, options and seed as the case records them.
std::string generatorCommand(const json& golden, const fs::path& out) {
  const json& g = golden.at("generator");
  const json& o = g.at("options");
  std::string cmd = quote(QUORLAN_PYTHON) + " " + quote(QUORLAN_REFERENCE_DIR "/make_reference_model.py") +
                    " --family " + quote(g.at("family").get<std::string>()) + " " + quote(out.string()) +
                    " --seed " + std::to_string(g.at("seed").get<int>());
  const std::pair<const char*, const char*> flags[] = {
      {"variant", "--variant"}, {"window", "--window"}, {"layers", "--layers"}, {"experts", "--experts"},
      {"top_k", "--top-k"}};
  for (const auto& [key, flag] : flags) {
    if (!o.contains(key) || o[key].is_null()) continue;
    const std::string v = o[key].is_string() ? o[key].get<std::string>() : o[key].dump();
    if (!v.empty()) cmd += std::string(" ") + flag + " " + quote(v);
  }
  if (o.contains("cfg") && !o["cfg"].is_null() && !o["cfg"].empty()) cmd += " --cfg " + quote(o["cfg"].dump());
  return cmd;
}

// Logits as float32 rows [n, vocab].
std::vector<std::vector<float>> rows(const mx::array& logits) {
  mx::array l = mx::astype(logits, mx::float32);
  const int v = static_cast<int>(l.shape().back());
  l = mx::contiguous(mx::reshape(l, {-1, v}));
  mx::eval(l);
  std::vector<std::vector<float>> out;
  const float* p = l.data<float>();
  for (int r = 0; r < l.shape(0); ++r) out.emplace_back(p + static_cast<size_t>(r) * v, p + static_cast<size_t>(r + 1) * v);
  return out;
}

int argmax(const std::vector<float>& row) {
  int best = 0;
  for (int v = 1; v < static_cast<int>(row.size()); ++v)
    if (row[v] > row[best]) best = v;
  return best;
}

mx::array tokens(const std::vector<int32_t>& ids, bool batched) {
  const int n = static_cast<int>(ids.size());
  return mx::array(ids.begin(), batched ? mx::Shape{1, n} : mx::Shape{n}, mx::int32);
}

struct Comparison {
  double maxDiff = 0;
  int worstRow = -1;
  bool finite = true;
};

// Rows `first`.. of the expected logits against `actual` (actual[0] is expected row `first`).
Comparison compare(const json& expected, int first, const std::vector<std::vector<float>>& actual) {
  Comparison c;
  for (size_t r = 0; r < actual.size(); ++r) {
    const json& want = expected.at(first + static_cast<int>(r));
    if (want.size() != actual[r].size()) {
      c.finite = false;
      return c;
    }
    for (size_t v = 0; v < actual[r].size(); ++v) {
      const double a = actual[r][v];
      if (!std::isfinite(a)) c.finite = false;
      const double d = std::fabs(a - want[v].get<double>());
      if (d > c.maxDiff) {
        c.maxDiff = d;
        c.worstRow = first + static_cast<int>(r);
      }
    }
  }
  return c;
}

// Greedy continuation of `last` (the logits after the prompt) with the cache the prompt filled;
// the number of leading tokens that agree with `want`.
size_t greedyAgreement(lm::LanguageModel& model, lm::KVCacheList& cache, std::vector<float> last,
                       const std::vector<int32_t>& want) {
  for (size_t k = 0; k < want.size(); ++k) {
    const int next = argmax(last);
    if (next != want[k]) return k;
    if (k + 1 == want.size()) break;
    last = rows(model(tokens({next}, true), cache.empty() ? nullptr : &cache)).back();
  }
  return want.size();
}

std::string describe(const Comparison& c, double tolerance) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "max|d| %.2e at prompt row %d, tolerance %.0e%s", c.maxDiff, c.worstRow, tolerance,
                c.finite ? "" : ", non-finite or misshaped logits");
  return buf;
}

bool within(const Comparison& c, double tolerance) { return c.finite && c.maxDiff <= tolerance; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CASE\n", argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  try {
    std::ifstream in(fs::path(QUORLAN_REFERENCE_DIR) / (name + ".json"));
    if (!in) throw std::runtime_error("no reference case " + name);
    const json golden = json::parse(in);
    const auto prompt = golden.at("prompt_ids").get<std::vector<int32_t>>();
    const auto want = golden.at("greedy_ids").get<std::vector<int32_t>>();
    const double tolerance = golden.at("tolerance").get<double>();
    const json& expected = golden.at("logits");
    const int nPrompt = static_cast<int>(prompt.size());

    Scratch scratch(name);
    const fs::path folder = scratch.root() / name;
    std::string log;
    if (run(generatorCommand(golden, folder), log) != 0) throw std::runtime_error("generator failed: " + log);

    const hub::Client hub(hub::ClientOptions{.downloadBase = scratch.root() / "hub"});
    lm::ModelContext ctx = lm::loadModel(hub, folder);
    lm::LanguageModel& model = *ctx.model;
    bool ok = true;

    {
      lm::KVCacheList cache = model.newCache(nullptr);
      const auto logits = rows(model(tokens(prompt, true), cache.empty() ? nullptr : &cache));
      const Comparison c = compare(expected, 0, logits);
      const size_t agree = greedyAgreement(model, cache, logits.back(), want);
      const bool pass = within(c, tolerance) && agree == want.size() && static_cast<int>(logits.size()) == nPrompt;
      std::printf("%s: one pass %s (%s; greedy tokens agreeing %zu/%zu)\n", name.c_str(), pass ? "match" : "MISMATCH",
                  describe(c, tolerance).c_str(), agree, want.size());
      ok = ok && pass;
    }

    {
      lm::KVCacheList cache = model.newCache(nullptr);
      lm::PrepareResult prepared = model.prepare(lm::LMInput(tokens(prompt, false)), cache, kPrefillWindow);
      std::vector<std::vector<float>> logits;
      int first = nPrompt - 1;
      if (prepared.isTokens()) {
        mx::array rest = prepared.text().tokens;
        if (rest.ndim() == 1) rest = mx::expand_dims(rest, 0);
        first = nPrompt - rest.shape(-1);
        logits = rows(model(rest, cache.empty() ? nullptr : &cache));
      } else {
        logits = {rows(prepared.output().logits).back()};
      }
      const Comparison c = compare(expected, first, logits);
      const size_t agree = greedyAgreement(model, cache, logits.back(), want);
      const bool pass = within(c, tolerance) && agree == want.size();
      std::printf("%s: prefill in windows of %d %s (%s; greedy tokens agreeing %zu/%zu)\n", name.c_str(),
                  kPrefillWindow, pass ? "match" : "MISMATCH", describe(c, tolerance).c_str(), agree, want.size());
      ok = ok && pass;
    }

    {
      // The placeholder tokenizer has no token for any text, so the tool stops at the empty
      // prompt; it gets there only once the folder has loaded.
      std::string out;
      const std::string cmd = quote(QUORLAN_GENERATE_TOOL) + " " + quote(folder.string()) +
                              " --temperature 0 --max-tokens 4 --no-thinking hello </dev/null";
      const int status = run(cmd, out);
      const bool loaded = status == 0 || out.find(kEmptyPrompt) != std::string::npos;
      std::printf("%s: quorlan-generate %s the folder\n", name.c_str(), loaded ? "loads" : "does NOT load");
      if (!loaded) std::printf("%s\n", out.c_str());
      ok = ok && loaded;
    }
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("%s: MISMATCH (%s)\n", name.c_str(), e.what());
    return 1;
  }
}
