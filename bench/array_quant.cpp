// Quantized and bf16 products against the machine's own limits, at one thread and at all
// threads: matrix-vector products over weight sets of at least 1 GiB (GB/s of weight traffic
// and the ratio to the read bandwidth), M = 512 products (GFLOP/s and the ratio to f32 GEMM
// on the same shape), a few-row decode and the products of one decoded token of a 1B-class
// model, and that token's products for R = 2, 4, 8 independent rows at once (the decode steps
// of concurrent generations, each row computed as it is alone). Bandwidth and products are
// measured in alternating rounds and the best of each is kept, so a load that comes and goes
// affects both alike.
//
//     bench_array_quant [--quick] [--rows]    (--rows: only the token's products, 1 to 8 rows)
#include <cblas.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "kernels/quant/quant.h"
#include "mx/cpu.h"
#include "mx/parallel.h"

extern "C" void openblas_set_num_threads(int);

namespace q = mx::kernels::quant;

namespace {

struct Weights {
    q::Format fmt;
    bool half = false;  // bf16 weights
    int64_t N = 0, K = 0;
    // on huge pages, as the loader maps a model's weights
    std::vector<uint32_t, bench::HugePageAllocator<uint32_t>> w;
    std::vector<uint16_t, bench::HugePageAllocator<uint16_t>> scales, biases;
    int64_t bytes() const { return int64_t(w.size()) * 4 + int64_t(scales.size() + biases.size()) * 2; }
    q::QMatrix matrix() const {
        q::QMatrix m;
        m.w = w.data();
        m.scales = scales.data();
        m.biases = biases.data();
        m.stype = q::FType::BF16;
        m.fmt = fmt;
        m.N = N;
        m.K = K;
        return m;
    }
};

// Random codes and plausible bf16 steps: the speed of a product does not depend on the values.
Weights make_weights(const q::Format& f, bool half, int64_t N, int64_t K, uint32_t seed) {
    Weights r;
    r.fmt = f;
    r.half = half;
    r.N = N;
    r.K = K;
    int64_t words = half ? N * K / 2 : N * q::packed_words(f, K);
    r.w.resize(size_t(words));
    mx::parallel_for(words, 1 << 16, [&](int64_t a, int64_t b) {
        std::mt19937 g(uint32_t(seed + a));
        for (int64_t i = a; i < b; ++i) {
            uint32_t v = g();
            if (half) v = (v & 0x807F807Fu) | 0x3C003C00u;  // two bf16 values in (-1, 1)
            r.w[size_t(i)] = v;
        }
    });
    if (!half) {
        int64_t G = N * K / f.group;
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> d(-0.02f, 0.02f);
        r.scales.resize(size_t(G));
        r.biases.resize(size_t(G));
        for (int64_t i = 0; i < G; ++i) {
            r.scales[size_t(i)] = q::float_to_bf16(d(gen));
            r.biases[size_t(i)] = q::float_to_bf16(d(gen));
        }
    }
    return r;
}

std::vector<uint16_t> bf16_activations(int64_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<uint16_t> v(static_cast<size_t>(n));
    for (auto& x : v) x = q::float_to_bf16(d(gen));
    return v;
}

void product(const Weights& w, const uint16_t* x, int64_t M, uint16_t* out) {
    if (w.half)
        q::half_mm(x, q::FType::BF16, M, w.K, w.w.data(), q::FType::BF16, w.N, true, w.K, out);
    else
        q::qmm(x, q::FType::BF16, M, w.matrix(), out);
}

// Seconds for one pass of M-row products over a set of matrices.
double pass_seconds(const std::vector<Weights>& set, const uint16_t* x, int64_t M, uint16_t* out) {
    double t0 = bench::now_seconds();
    for (const auto& w : set) product(w, x, M, out);
    return bench::now_seconds() - t0;
}

int64_t set_bytes(const std::vector<Weights>& set) {
    int64_t b = 0;
    for (const auto& w : set) b += w.bytes();
    return b;
}

// 4096 x 4096 matrices totalling at least 1 GiB, so no cache holds them.
std::vector<Weights> big_set(const q::Format& f, bool half, uint32_t seed) {
    std::vector<Weights> set;
    while (set_bytes(set) < (int64_t(1) << 30)) set.push_back(make_weights(f, half, 4096, 4096, seed++));
    return set;
}

// The products of one decoded token of a 1B-class model: 16 layers of attention (2048 x 2048
// query and output, 512 x 2048 key and value) and MLP (8192 x 2048 gate and up, 2048 x 8192 down).
std::vector<Weights> model_set(const q::Format& f, uint32_t seed) {
    std::vector<Weights> set;
    const int64_t shapes[7][2] = {{2048, 2048}, {512, 2048}, {512, 2048}, {2048, 2048},
                                  {8192, 2048}, {8192, 2048}, {2048, 8192}};
    for (int l = 0; l < 16; ++l)
        for (const auto& s : shapes) set.push_back(make_weights(f, false, s[0], s[1], seed++));
    return set;
}

// Seconds for one pass of the model's products over `rows` independent single rows.
double rows_seconds(const std::vector<Weights>& set, const uint16_t* x, int rows, uint16_t* out) {
    std::vector<const void*> xs;
    std::vector<void*> outs;
    for (int r = 0; r < rows; ++r) {
        xs.push_back(x + r * 8192);
        outs.push_back(out + r * 8192);
    }
    double t0 = bench::now_seconds();
    for (const auto& w : set) {
        const q::QMatrix m = w.matrix();
        if (rows == 1)
            q::qmm(xs[0], q::FType::BF16, 1, m, outs[0]);
        else
            q::qmm_rows(xs.data(), q::FType::BF16, rows, &m, 1, outs.data());
    }
    return bench::now_seconds() - t0;
}

// The token's products over 1, 2, 4 and 8 rows: weight GB/s and each against one row.
int rows_only(int rounds) {
    const q::Format q4{q::Mode::Affine, 4, 64};
    const auto model = model_set(q4, 500);
    const auto x = bf16_activations(8 * 8192, 1);
    std::vector<uint16_t> out(8 * 8192);
    const int counts[] = {1, 2, 4, 8};
    double best[9], bw = 0;
    std::fill(best, best + 9, 1e30);
    for (int r = 0; r < rounds; ++r) {
        bw = std::max(bw, bench::memory_read_bandwidth_gbs(std::size_t(1) << 30, 2));
        rows_seconds(model, x.data(), 1, out.data());
        for (int n : counts) best[n] = std::min(best[n], rows_seconds(model, x.data(), n, out.data()));
    }
    bench::report("mem_read_bw_gbs", bw);
    for (int n : counts) {
        const double gbs = double(set_bytes(model)) / best[n] / 1e9;
        const std::string p = "q4g64_token_1b_rows" + std::to_string(n);
        bench::report(p + "_ms", best[n] * 1e3);
        bench::report(p + "_bw_ratio", gbs / bw);
        bench::report(p + "_rows_per_s_to_one", n * best[1] / best[n]);
    }
    return 0;
}

double gflops(double seconds, int64_t M, int64_t N, int64_t K) { return 2.0 * double(M) * N * K / seconds / 1e9; }

double f32_gemm_seconds(int threads, int64_t M, int64_t N, int64_t K) {
    std::vector<float> a(size_t(M * K), 0.5f), b(size_t(N * K), 0.25f), c(size_t(M * N));
    openblas_set_num_threads(threads);
    double best = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
        double t0 = bench::now_seconds();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(N), int(K), 1.0f, a.data(), int(K), b.data(),
                    int(K), 0.0f, c.data(), int(N));
        best = std::min(best, bench::now_seconds() - t0);
    }
    openblas_set_num_threads(1);  // the kernels call BLAS from inside their own threads
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 3 : 6;
    if (argc > 1 && std::strcmp(argv[1], "--rows") == 0) return rows_only(rounds);
    const int all = mx::num_threads();
    bench::report("cpu_level", q::kernel_level());
    bench::report("threads", all);
    const q::Format q4{q::Mode::Affine, 4, 64}, q8{q::Mode::Affine, 8, 64};
    struct Case {
        std::string name;
        q::Format f;
        bool half;
        std::vector<Weights> set;
    };
    std::vector<Case> cases;
    cases.push_back({"q4g64", q4, false, big_set(q4, false, 100)});
    cases.push_back({"q8g64", q8, false, big_set(q8, false, 200)});
    cases.push_back({"bf16", q4, true, big_set(q4, true, 300)});
    const bool int8_decode = mx::cpu::features().avx512vnni && std::string(q::kernel_level()) == "avx512";
    const int default_bits = q::decode_activation_bits();
    // single-row activations: the rounding the kernels choose for a case, and the other one
    std::vector<int> alt_of;
    for (const auto& c : cases) alt_of.push_back(q::activation_bits(c.set.front().matrix(), 1) == 8 ? 16 : 8);
    const auto model = model_set(q4, 500);
    const auto x = bf16_activations(8 * 8192, 1);
    std::vector<uint16_t> out(8 * 8192);

    std::vector<int> counts = {1, all};
    if (all == 1) counts = {1};
    for (int t : counts) {
        mx::set_num_threads(t);
        const std::string sfx = t == all ? "" : "_1t";
        // alternating rounds: the bandwidth, then every product once
        double bw = 0;
        std::vector<double> best(cases.size(), 1e30), best_alt(cases.size(), 1e30);
        double best_model = 1e30;
        std::vector<double> best_m(9, 1e30);
        for (int r = 0; r < rounds; ++r) {
            bw = std::max(bw, bench::memory_read_bandwidth_gbs(std::size_t(1) << 30, 2));
            // an untimed pass first: the product timed right after the bandwidth test ran
            // markedly slower, whichever it was
            pass_seconds(cases[r % cases.size()].set, x.data(), 1, out.data());
            for (size_t c = 0; c < cases.size(); ++c) {
                // the chosen rounding of single-row activations and the other one, in turn
                for (int k = 0; k < 2; ++k) {
                    bool alt = (k + r) % 2 == 1;
                    if (alt && !(int8_decode && !cases[c].half)) continue;
                    q::set_decode_activation_bits(alt ? alt_of[c] : default_bits);
                    double s = pass_seconds(cases[c].set, x.data(), 1, out.data());
                    (alt ? best_alt : best)[c] = std::min((alt ? best_alt : best)[c], s);
                }
            }
            q::set_decode_activation_bits(default_bits);
            best_model = std::min(best_model, pass_seconds(model, x.data(), 1, out.data()));
            if (t == all)
                for (int64_t M : {2, 4, 8}) best_m[M] = std::min(best_m[M], pass_seconds(cases[0].set, x.data(), M, out.data()));
        }
        bench::report("mem_read_bw_gbs" + sfx, bw);
        for (size_t c = 0; c < cases.size(); ++c) {
            double gbs = double(set_bytes(cases[c].set)) / best[c] / 1e9;
            bench::report(cases[c].name + "_matvec_gbs" + sfx, gbs);
            bench::report(cases[c].name + "_matvec_bw_ratio" + sfx, gbs / bw);
            if (best_alt[c] < 1e30) {
                // the rounding not chosen, for comparison
                double ga = double(set_bytes(cases[c].set)) / best_alt[c] / 1e9;
                std::string tag = "_matvec_int" + std::to_string(alt_of[c]) + "act";
                bench::report(cases[c].name + tag + "_gbs" + sfx, ga);
                bench::report(cases[c].name + tag + "_bw_ratio" + sfx, ga / bw);
            }
        }
        if (t == all)
            for (int64_t M : {2, 4, 8}) {
                double gbs = double(set_bytes(cases[0].set)) / best_m[M] / 1e9;
                bench::report("q4g64_m" + std::to_string(M) + "_gbs", gbs);
                bench::report("q4g64_m" + std::to_string(M) + "_bw_ratio", gbs / bw);
            }
        // one token of the model: 112 products
        bench::report("q4g64_token_1b_ms" + sfx, best_model * 1e3);
        bench::report("q4g64_token_1b_bw_ratio" + sfx, double(set_bytes(model)) / best_model / 1e9 / bw);

        if (quick && t != all) continue;
        const int64_t M = 512, N = 4096, K = 4096;
        const double ref = gflops(f32_gemm_seconds(t, M, N, K), M, N, K);
        bench::report("f32_gemm_m512_gflops" + sfx, ref);
        const auto xm = bf16_activations(M * K, 2);
        std::vector<uint16_t> om(size_t(M * N));
        for (size_t c = 0; c < cases.size(); ++c) {
            const Weights& w = cases[c].set.front();
            double s = 1e30;
            for (int pass = 0; pass < 3; ++pass) {
                double t0 = bench::now_seconds();
                product(w, xm.data(), M, om.data());
                s = std::min(s, bench::now_seconds() - t0);
            }
            double g = gflops(s, M, N, K);
            bench::report(cases[c].name + "_m512_gflops" + sfx, g);
            bench::report(cases[c].name + "_m512_ratio_f32" + sfx, g / ref);
        }
    }
    return 0;
}
