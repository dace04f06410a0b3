// Decode-step attention of a 1B-class layer (32 query heads, 8 key/value heads, head
// size 64, bfloat16) over a 4096-position history: through a KVCacheSimple (cache update,
// slice, fused kernel) against the bare fused kernel on the same keys and values, and the
// history's bytes per second against the machine's read bandwidth; quantized caches
// likewise.
#include <algorithm>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "lm/runtime/cache/kv_cache.h"
#include "lm/runtime/cache/quantized_kv_cache.h"
#include "lm/runtime/layers/attention.h"
#include "mx/fast.h"
#include "mx/mx.h"

namespace {

constexpr int kHq = 32, kHkv = 8, kD = 64, kPositions = 4096;
const float kScale = 0.125f;

mx::array randomArray(mx::Shape shape, uint64_t seed) {
  return mx::astype(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed)), mx::bfloat16);
}

// Median seconds of `reps` calls after `warm` warm-up calls.
template <typename F>
double medianSeconds(F&& f, int reps, int warm = 5) {
  for (int i = 0; i < warm; ++i) f();
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    double s = bench::now_seconds();
    f();
    t.push_back(bench::now_seconds() - s);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  const double bandwidth = bench::memory_read_bandwidth_gbs();
  bench::report("machine_read_bandwidth_gbs", bandwidth);

  auto q = randomArray({1, kHq, 1, kD}, 1);
  auto kNew = randomArray({1, kHkv, 1, kD}, 2), vNew = randomArray({1, kHkv, 1, kD}, 3);
  const double historyBytes = 2.0 * kHkv * kPositions * kD * 2;
  const int reps = 200;

  // A cache holding 4095 positions: each step writes the new position, attends over 4096,
  // and is trimmed back so that every step sees the same length. The bare kernel runs on
  // the same 4096 positions of the cache's own buffers; the two are timed alternately so
  // that both see the same machine load.
  auto keys = randomArray({1, kHkv, kPositions - 1, kD}, 4), values = randomArray({1, kHkv, kPositions - 1, kD}, 5);
  mx::eval(q, keys, values, kNew, vNew);
  lm::KVCacheSimple cache;
  cache.update(keys, values);
  mx::eval(cache.innerState());
  const void* storage = cache.keys()->data_ptr();
  auto cacheStep = [&] {
    mx::eval(lm::attentionWithCacheUpdate(q, kNew, vNew, &cache, kScale, lm::AttentionMaskMode::none()));
    cache.trim(1);
  };
  auto kernelStep = [&] {
    mx::eval(mx::fast::scaled_dot_product_attention(q, *cache.keys(), *cache.values(), kScale));
  };
  for (int i = 0; i < 10; ++i) {
    cacheStep();
    kernelStep();
  }
  std::vector<double> tc, tk;
  for (int i = 0; i < reps; ++i) {
    double s = bench::now_seconds();
    cacheStep();
    double m = bench::now_seconds();
    kernelStep();
    tk.push_back(bench::now_seconds() - m);
    tc.push_back(m - s);
  }
  std::sort(tc.begin(), tc.end());
  std::sort(tk.begin(), tk.end());
  const double cached = tc[tc.size() / 2], kernel = tk[tk.size() / 2];
  const bool inPlace = cache.keys()->data_ptr() == storage;

  // A whole model's worth of layers (16, as in a 1B model): 128 MiB of history, more
  // than the processor's caches hold, so each step streams it from memory.
  constexpr int kLayers = 16;
  std::vector<std::unique_ptr<lm::KVCacheSimple>> layers;
  for (int l = 0; l < kLayers; ++l) {
    layers.push_back(std::make_unique<lm::KVCacheSimple>());
    layers.back()->update(randomArray({1, kHkv, kPositions - 1, kD}, 10 + l),
                          randomArray({1, kHkv, kPositions - 1, kD}, 50 + l));
    mx::eval(layers.back()->innerState());
  }
  auto modelCacheStep = [&] {
    for (auto& c : layers) {
      mx::eval(lm::attentionWithCacheUpdate(q, kNew, vNew, c.get(), kScale, lm::AttentionMaskMode::none()));
      c->trim(1);
    }
  };
  auto modelKernelStep = [&] {
    for (auto& c : layers) mx::eval(mx::fast::scaled_dot_product_attention(q, *c->keys(), *c->values(), kScale));
  };
  std::vector<double> mc, mk;
  for (int i = 0; i < 3; ++i) {
    modelCacheStep();
    modelKernelStep();
  }
  for (int i = 0; i < 40; ++i) {
    double s = bench::now_seconds();
    modelCacheStep();
    double m = bench::now_seconds();
    modelKernelStep();
    mk.push_back(bench::now_seconds() - m);
    mc.push_back(m - s);
  }
  std::sort(mc.begin(), mc.end());
  std::sort(mk.begin(), mk.end());
  const double modelCached = mc[mc.size() / 2] / kLayers, modelKernel = mk[mk.size() / 2] / kLayers;

  // Quantized caches (8 and 4 bits, groups of 64) over the same history, a whole step and
  // the bare attention over the packed state: its bytes (codes, bfloat16 scales and
  // biases) per second against the bandwidth.
  auto quantizedStep = [&](int bits) {
    auto qcache = cache.toQuantized(64, bits);
    mx::eval(qcache->innerState());
    const double t = medianSeconds(
        [&] {
          mx::eval(lm::attentionWithCacheUpdate(q, kNew, vNew, qcache.get(), kScale, lm::AttentionMaskMode::none()));
          qcache->trim(1);
        },
        reps);
    // The bare attention over the cache's state after the same update.
    auto [qk, qv] = qcache->updateQuantized(kNew, vNew);
    const double bare = medianSeconds(
        [&, qk = qk, qv = qv] {
          mx::eval(lm::quantizedScaledDotProductAttention(q, qk, qv, kScale, lm::AttentionMaskMode::none(), 64, bits,
                                                          lm::QuantizationMode::affine));
        },
        reps);
    const double bytes = 2.0 * kHkv * kPositions * (kD * bits / 8.0 + 2.0 * 2 * kD / 64);
    return std::tuple<double, double, double>(t, bare, bytes / bare / 1e9 / bandwidth);
  };
  const auto [quantized, quantizedBare, quantizedRatio] = quantizedStep(8);
  const auto [quantized4, quantized4Bare, quantized4Ratio] = quantizedStep(4);

  bench::report("lm_attention_decode_4096_kernel_us", kernel * 1e6);
  bench::report("lm_attention_decode_4096_simple_cache_us", cached * 1e6);
  bench::report("lm_attention_decode_4096_simple_cache_over_kernel", cached / kernel);
  bench::report("lm_attention_decode_4096_simple_cache_in_place", inPlace ? 1.0 : 0.0);
  bench::report("lm_attention_decode_4096_kernel_gbs", historyBytes / kernel / 1e9);
  bench::report("lm_attention_decode_4096_kernel_over_bandwidth", historyBytes / kernel / 1e9 / bandwidth);
  bench::report("lm_attention_decode_4096_16_layers_kernel_us_per_layer", modelKernel * 1e6);
  bench::report("lm_attention_decode_4096_16_layers_simple_cache_us_per_layer", modelCached * 1e6);
  bench::report("lm_attention_decode_4096_16_layers_simple_cache_over_kernel", modelCached / modelKernel);
  bench::report("lm_attention_decode_4096_16_layers_kernel_over_bandwidth",
                historyBytes / modelKernel / 1e9 / bandwidth);
  bench::report("lm_attention_decode_4096_quantized8_cache_us", quantized * 1e6);
  bench::report("lm_attention_decode_4096_quantized8_kernel_us", quantizedBare * 1e6);
  bench::report("lm_attention_decode_4096_quantized8_kernel_over_bandwidth", quantizedRatio);
  bench::report("lm_attention_decode_4096_quantized4_cache_us", quantized4 * 1e6);
  bench::report("lm_attention_decode_4096_quantized4_kernel_us", quantized4Bare * 1e6);
  bench::report("lm_attention_decode_4096_quantized4_kernel_over_bandwidth", quantized4Ratio);
  return 0;
}
