// Fused-kernel speed: attention decode over a 4096-position cache (as GB/s of key/value
// traffic and as a ratio to the memory bandwidth measured in the same run), prefill
// attention, rms_norm and rope throughput; at one thread and at all threads. The decode
// step of a 1B-class model over views of longer caches also as microseconds per call.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "kernels/fast/kernels.h"
#include "mx/cpu.h"
#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/parallel.h"
#include "mx/transforms.h"

namespace fk = mx::kernels::fast;
using fk::Elem;

namespace {

struct Buffer {
    void* p = nullptr;
    size_t n = 0;
    explicit Buffer(size_t bytes) : n((bytes + 4095) & ~size_t(4095)) {
        p = std::aligned_alloc(4096, n);
        if (!p) std::abort();
        // Small random-looking values in every element type: bf16/f16 words near 1.
        auto* w = static_cast<uint16_t*>(p);
        for (size_t i = 0; i < n / 2; ++i) w[i] = static_cast<uint16_t>(0x3c00 + (i * 2654435761u >> 24) % 64);
    }
    ~Buffer() { std::free(p); }
};

const char* tname(Elem t) { return t == Elem::f32 ? "f32" : t == Elem::f16 ? "f16" : "bf16"; }

// Best time of `passes` runs of fn.
template <class F>
double best_time(int passes, F&& fn) {
    double best = 1e30;
    for (int i = 0; i < passes; ++i) {
        double t0 = bench::now_seconds();
        fn();
        best = std::min(best, bench::now_seconds() - t0);
    }
    return best;
}

// Decode attention (one query per head) over `layers` separate caches totalling >= 1 GiB.
double decode_gbs(Elem t, int64_t hq, int64_t hkv, int64_t d, int64_t s) {
    const int64_t es = fk::elem_size(t);
    const int64_t kv_bytes = 2 * hkv * s * d * es;
    const int64_t layers = std::max<int64_t>(2, ((int64_t(1) << 30) + kv_bytes - 1) / kv_bytes);
    Buffer cache(static_cast<size_t>(layers * kv_bytes));
    Buffer q(static_cast<size_t>(hq * d * 4)), out(static_cast<size_t>(hq * d * 4));
    fk::SdpaArgs a;
    a.t = t;
    a.B = 1, a.Hq = hq, a.Hkv = hkv, a.L = 1, a.S = s, a.Dk = d, a.Dv = d;
    a.qs[0] = hq * d, a.qs[1] = d, a.qs[2] = d;
    a.os[0] = hq * d, a.os[1] = d, a.os[2] = d;
    a.ks[0] = a.vs[0] = hkv * s * d, a.ks[1] = a.vs[1] = s * d, a.ks[2] = a.vs[2] = d;
    a.scale = 1.0f / std::sqrt(float(d));
    a.q = q.p, a.out = out.p;
    auto run = [&] {
        for (int64_t l = 0; l < layers; ++l) {
            const char* base = static_cast<const char*>(cache.p) + l * kv_bytes;
            a.k = base;
            a.v = base + kv_bytes / 2;
            fk::sdpa(a);
        }
    };
    run();
    double dt = best_time(3, run);
    return double(layers * kv_bytes) / dt / 1e9;
}

// The same through the array operation: keys and values are the used part of longer
// per-layer caches (views, as a cache update leaves them), one lazy call per layer.
double decode_op_gbs(mx::Dtype dt, int hq, int hkv, int d, int s) {
    const int cap = s + 256;
    const int64_t es = mx::size_of(dt);
    const int64_t kv_bytes = int64_t(2) * hkv * s * d * es;
    const int layers = static_cast<int>(std::max<int64_t>(2, ((int64_t(1) << 30) + kv_bytes - 1) / kv_bytes));
    std::vector<mx::array> ks, vs;
    for (int l = 0; l < layers; ++l) {
        // Dense buffers (a filled constant alone would be a broadcast view).
        mx::array kc = mx::contiguous(mx::full({1, hkv, cap, d}, 0.01f, dt));
        mx::array vc = mx::contiguous(mx::full({1, hkv, cap, d}, 0.02f, dt));
        ks.push_back(mx::slice(kc, {0, 0, 0, 0}, {1, hkv, s, d}));
        vs.push_back(mx::slice(vc, {0, 0, 0, 0}, {1, hkv, s, d}));
    }
    mx::eval(ks);
    mx::eval(vs);
    mx::array q = mx::full({1, hq, 1, d}, 0.1f, dt);
    mx::eval(q);
    const float scale = 1.0f / std::sqrt(float(d));
    auto run = [&] {
        for (int l = 0; l < layers; ++l) mx::fast::scaled_dot_product_attention(q, ks[l], vs[l], scale).eval();
    };
    run();
    double dt_best = best_time(3, run);
    return double(layers * kv_bytes) / dt_best / 1e9;
}

// Decode step of a 1B-class layer through the array operation, as a model runs it: q
// [1, hq, 1, d] over the first s positions of [1, hkv, s + 1024, d] caches (views with a
// row stride past s). `layers` caches are visited in turn (enough of them, the keys and
// values come from memory); one cache visited over and over shows the per-call cost with
// the data in the processor's caches. Median microseconds per call.
double decode_view_us(mx::Dtype dt, int hq, int hkv, int d, int s, int layers) {
    const int cap = s + 1024;
    std::vector<mx::array> ks, vs;
    for (int l = 0; l < layers; ++l) {
        mx::array kc = mx::contiguous(mx::full({1, hkv, cap, d}, 0.01f * (l % 7 + 1), dt));
        mx::array vc = mx::contiguous(mx::full({1, hkv, cap, d}, 0.02f, dt));
        ks.push_back(mx::slice(kc, {0, 0, 0, 0}, {1, hkv, s, d}));
        vs.push_back(mx::slice(vc, {0, 0, 0, 0}, {1, hkv, s, d}));
    }
    mx::eval(ks);
    mx::eval(vs);
    mx::array q = mx::contiguous(mx::full({1, hq, 1, d}, 0.1f, dt));  // dense, as a model's queries
    mx::eval(q);
    const float scale = 1.0f / std::sqrt(float(d));
    std::vector<double> t;
    const int rounds = std::max(3, 4000 / layers);
    for (int r = 0; r < rounds + 1; ++r) {
        const double t0 = bench::now_seconds();
        for (int l = 0; l < layers; ++l) mx::fast::scaled_dot_product_attention(q, ks[l], vs[l], scale).eval();
        if (r > 0) t.push_back((bench::now_seconds() - t0) / layers);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2] * 1e6;
}

// Reports the decode step at 600 and 4096 positions (32 query heads, 8 key/value heads,
// head size 64, bfloat16): microseconds per call and key/value bytes per second against bw.
void report_decode_views(double bw, const std::string& sfx) {
    for (int s : {600, 4096}) {
        const double kv_bytes = 2.0 * 8 * s * 64 * 2;
        const int layers = static_cast<int>(std::max(2.0, std::ceil((512.0 * (1 << 20)) / kv_bytes)));
        const std::string n = "sdpa_decode_view_" + std::to_string(s) + "_bf16";
        const double us = decode_view_us(mx::bfloat16, 32, 8, 64, s, layers);
        bench::report(n + "_us" + sfx, us);
        bench::report(n + "_bw_ratio" + sfx, kv_bytes / (us * 1e-6) / 1e9 / bw);
        bench::report(n + "_hot_us" + sfx, decode_view_us(mx::bfloat16, 32, 8, 64, s, 1));
    }
}

// Causal prefill attention of l tokens: GFLOP/s counting 4 * d per visible (query, key).
double prefill_gflops(Elem t, int64_t hq, int64_t hkv, int64_t d, int64_t l) {
    const int64_t es = fk::elem_size(t);
    Buffer q(static_cast<size_t>(hq * l * d * es)), k(static_cast<size_t>(hkv * l * d * es)),
        v(static_cast<size_t>(hkv * l * d * es)), out(static_cast<size_t>(hq * l * d * es));
    fk::SdpaArgs a;
    a.t = t;
    a.B = 1, a.Hq = hq, a.Hkv = hkv, a.L = l, a.S = l, a.Dk = d, a.Dv = d;
    a.qs[0] = hq * l * d, a.qs[1] = l * d, a.qs[2] = d;
    a.os[0] = hq * l * d, a.os[1] = l * d, a.os[2] = d;
    a.ks[0] = a.vs[0] = hkv * l * d, a.ks[1] = a.vs[1] = l * d, a.ks[2] = a.vs[2] = d;
    a.scale = 1.0f / std::sqrt(float(d));
    a.causal = true;
    a.q = q.p, a.k = k.p, a.v = v.p, a.out = out.p;
    fk::sdpa(a);
    double dt = best_time(5, [&] { fk::sdpa(a); });
    double pairs = double(hq) * l * (l + 1) / 2;
    return pairs * 4.0 * d / dt / 1e9;
}

// rms_norm over rows x n (with weight): GB/s of input plus output.
double rms_gbs(Elem t, int64_t rows, int64_t n) {
    const int64_t es = fk::elem_size(t);
    Buffer x(static_cast<size_t>(rows * n * es)), w(static_cast<size_t>(n * es)), y(static_cast<size_t>(rows * n * es));
    auto run = [&] { fk::rms_norm(t, x.p, n, w.p, y.p, rows, n, 1e-5f); };
    run();
    double dt = best_time(10, run);
    return 2.0 * rows * n * es / dt / 1e9;
}

// rope of [1, h, l, d] from a position-major [1, l, h, d] layout: GB/s of input plus output.
double rope_gbs(Elem t, int64_t h, int64_t l, int64_t d) {
    const int64_t es = fk::elem_size(t);
    Buffer x(static_cast<size_t>(h * l * d * es)), y(static_cast<size_t>(h * l * d * es));
    int32_t off = 17;
    fk::RopeArgs a;
    a.t = t, a.x = x.p, a.out = y.p;
    a.B = 1, a.H = h, a.T = l, a.D = d;
    a.xs[0] = l * h * d, a.xs[1] = d, a.xs[2] = h * d;
    a.os[0] = h * l * d, a.os[1] = l * d, a.os[2] = d;
    a.dims = static_cast<int>(d), a.offsets = &off;
    fk::rope(a);
    double dt = best_time(10, [&] { fk::rope(a); });
    return 2.0 * h * l * d * es / dt / 1e9;
}

// Microseconds from a parallel_for call until its last range starts (back-to-back calls,
// each range busy for 50 us): the fixed cost every kernel pays to use all threads.
double pool_last_start_us() {
    const int n = mx::num_threads();
    if (n < 2) return 0.0;
    double total = 0.0;
    const int calls = 200;
    std::vector<double> start(static_cast<size_t>(n));
    for (int c = 0; c < calls; ++c) {
        const double t0 = bench::now_seconds();
        mx::parallel_for(n, 1, [&](int64_t b, int64_t) {
            start[static_cast<size_t>(b)] = bench::now_seconds() - t0;
            const double s = bench::now_seconds();
            while (bench::now_seconds() - s < 50e-6) {
            }
        });
        total += *std::max_element(start.begin(), start.end());
    }
    return total / calls * 1e6;
}

}  // namespace

// With the argument "decode", only the decode step at all threads is measured.
int main(int argc, char** argv) {
    const int all = mx::num_threads();
    if (argc > 1 && std::strcmp(argv[1], "decode") == 0) {
        const double bw = bench::memory_read_bandwidth_gbs();
        bench::report("mem_read_bw_gbs", bw);
        report_decode_views(bw, "");
        return 0;
    }
    bench::report("cpu_level", fk::isa_name());
    bench::report("threads", all);
    for (int threads : {1, all}) {
        mx::set_num_threads(threads);
        const std::string sfx = threads == 1 ? "_1t" : "";
        const double bw = bench::memory_read_bandwidth_gbs();
        bench::report("mem_read_bw_gbs" + sfx, bw);
        if (threads > 1) bench::report("pool_last_range_start_us", pool_last_start_us());
        for (Elem t : {Elem::bf16, Elem::f16, Elem::f32}) {
            double g = decode_gbs(t, 32, 8, 64, 4096);
            std::string n = std::string("sdpa_decode_4096_") + tname(t);
            bench::report(n + "_gbs" + sfx, g);
            bench::report(n + "_bw_ratio" + sfx, g / bw);
        }
        {
            double g = decode_op_gbs(mx::bfloat16, 32, 8, 64, 4096);
            bench::report("sdpa_decode_4096_bf16_op_gbs" + sfx, g);
            bench::report("sdpa_decode_4096_bf16_op_bw_ratio" + sfx, g / bw);
        }
        report_decode_views(bw, sfx);
        for (Elem t : {Elem::bf16, Elem::f32})
            bench::report(std::string("sdpa_prefill_512_") + tname(t) + "_gflops" + sfx,
                          prefill_gflops(t, 32, 8, 64, 512));
        bench::report("rms_norm_512x2048_bf16_gbs" + sfx, rms_gbs(Elem::bf16, 512, 2048));
        bench::report("rope_32x512x64_bf16_gbs" + sfx, rope_gbs(Elem::bf16, 32, 512, 64));
    }
    mx::set_num_threads(all);
    return 0;
}
