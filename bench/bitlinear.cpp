// The ternary linear layer over packed weights of BitNet-2B shapes: one input row (a
// decode step) as a fraction of the machine's read bandwidth, and 64 rows (prefill).
#include <algorithm>
#include <random>
#include <vector>

#include "bench_util.h"
#include "lm/models/blocks/bit_linear.h"
#include "mx/ops.h"
#include "mx/random.h"
#include "mx/transforms.h"

int main() {
  const double bandwidth = bench::memory_read_bandwidth_gbs();
  bench::report("memory_read_gbs", bandwidth);
  // The three widths of a BitNet b1.58 2B block: attention, up/gate, down.
  struct Shape {
    const char* name;
    int K, O;
  } shapes[] = {{"2560x2560", 2560, 2560}, {"2560x6912", 2560, 6912}, {"6912x2560", 6912, 2560}};
  std::mt19937 rng(1);
  for (const auto& s : shapes) {
    lm::BitLinear layer(s.K, s.O);
    std::vector<uint8_t> bytes(static_cast<size_t>(s.O / 4) * s.K);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng() & 0xAA);
    layer.weight = mx::array(bytes.begin(), {s.O / 4, s.K}, mx::uint8);
    layer.weightScale = mx::astype(mx::array({0.5f}, {1}, mx::float32), mx::bfloat16);
    mx::eval(layer.weight, layer.weightScale);
    for (int rows : {1, 64}) {
      auto x = mx::astype(mx::random::normal({1, rows, s.K}), mx::bfloat16);
      mx::eval(x);
      auto run = [&] {
        auto y = layer(x);
        mx::eval(y);
      };
      for (int i = 0; i < 3; ++i) run();
      const int reps = rows == 1 ? 200 : 10;
      double best = 1e30;
      for (int r = 0; r < 3; ++r) {
        const double t0 = bench::now_seconds();
        for (int i = 0; i < reps; ++i) run();
        best = std::min(best, (bench::now_seconds() - t0) / reps);
      }
      const std::string name = std::string("bitlinear_") + s.name + "_rows" + std::to_string(rows);
      bench::report(name + "_us", best * 1e6);
      if (rows == 1) {
        const double gbs = static_cast<double>(bytes.size()) / best / 1e9;
        bench::report(name + "_gbs", gbs);
        bench::report(name + "_bandwidth_ratio", gbs / bandwidth);
      } else {
        bench::report(name + "_gops", 2.0 * rows * s.K * s.O / best / 1e9);
      }
    }
  }
  return 0;
}
