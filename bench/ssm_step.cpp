// One decoded token of a Mamba-2 mixer of NemotronH-8B shape (128 heads of width 64,
// state size 128, 8 groups): the native kernel reads the state once and writes it once;
// reported as state bytes moved per second against the machine's read bandwidth, with
// the quadratic form of the same step for comparison. States rotate over many layers so
// that they come from memory, not cache.
#include <algorithm>
#include <vector>

#include "bench_util.h"
#include "lm/models/blocks/ssm.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

int main() {
  const double bandwidth = bench::memory_read_bandwidth_gbs();
  bench::report("memory_read_gbs", bandwidth);
  const int b = 1, h = 128, dh = 64, g = 8, n = 128, layers = 48;
  for (mx::Dtype type : {mx::bfloat16, mx::float32}) {
    const std::string tname = type == mx::bfloat16 ? "bf16" : "f32";
    auto x = mx::astype(mx::random::normal({b, 1, h, dh}), type);
    auto B = mx::astype(mx::random::normal({b, 1, g, n}), type);
    auto C = mx::astype(mx::random::normal({b, 1, g, n}), type);
    auto dt = mx::astype(mx::random::normal({b, 1, h}), type);
    auto aLog = mx::random::uniform({h});
    auto D = mx::ones({h});
    auto dtBias = mx::zeros({h});
    std::vector<mx::array> states;
    for (int i = 0; i < layers; ++i) states.push_back(mx::astype(mx::random::normal({b, h, dh, n}), type));
    mx::eval(x, B, C, dt, aLog, D, dtBias);
    mx::eval(states);
    const double stateBytes = 2.0 * static_cast<double>(states[0].nbytes());  // read + write
    for (bool kernel : {true, false}) {
      auto step = [&](int i) {
        auto& s = states[static_cast<size_t>(i % layers)];
        auto out = kernel ? lm::blocks::stateSpaceUpdate(x, aLog, B, C, D, dt, dtBias, {}, s)
                          : lm::blocks::stateSpaceQuadratic(x, aLog, B, C, D, dt, dtBias, {}, s);
        mx::eval(out.first, out.second);
        s = mx::astype(out.second, type);
        mx::eval(s);
      };
      for (int i = 0; i < layers; ++i) step(i);
      const int reps = kernel ? 4 * layers : layers;
      double best = 1e30;
      for (int r = 0; r < 3; ++r) {
        const double t0 = bench::now_seconds();
        for (int i = 0; i < reps; ++i) step(i);
        best = std::min(best, (bench::now_seconds() - t0) / reps);
      }
      const std::string name = std::string("ssm_step_") + (kernel ? "kernel_" : "quadratic_") + tname;
      bench::report(name + "_us", best * 1e6);
      const double gbs = stateBytes / best / 1e9;
      bench::report(name + "_gbs", gbs);
      bench::report(name + "_bandwidth_ratio", gbs / bandwidth);
    }
  }
  return 0;
}
