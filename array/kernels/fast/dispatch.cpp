// Chooses the instruction set and splits the fused kernels over the thread pool.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/fast/isa.h"
#include "kernels/fast/kernels.h"
#include "mx/cpu.h"
#include "mx/parallel.h"

namespace mx::kernels::fast {
namespace {

using detail::SdpaTask;
using detail::Table;

bool has_avx512() {
    const auto& f = cpu::features();
    return f.avx512f && f.avx512bw && f.avx512vl && f.avx512dq && f.fma && f.f16c;
}
bool has_avx2() {
    const auto& f = cpu::features();
    return f.avx2 && f.fma && f.f16c;
}

const Table* best_table() {
    if (has_avx512()) return &detail::table_avx512();
    if (has_avx2()) return &detail::table_avx2();
    return &detail::table_scalar();
}

std::atomic<const Table*> g_table{nullptr};
// AVX512_BF16 pair dot products for bf16 keys (a refinement of the avx512 table).
std::atomic<int> g_bf16_dot{-1};

bool use_bf16_dot() {
    int v = g_bf16_dot.load(std::memory_order_acquire);
    if (v < 0) {
        v = has_avx512() && cpu::features().avx512bf16 ? 1 : 0;
        g_bf16_dot.store(v, std::memory_order_release);
    }
    return v == 1;
}

const Table& table() {
    const Table* t = g_table.load(std::memory_order_acquire);
    if (!t) {
        t = best_table();
        g_table.store(t, std::memory_order_release);
    }
    return *t;
}

// 64-byte aligned float scratch kept per thread.
struct Scratch {
    float* data = nullptr;
    int64_t size = 0;
    ~Scratch() { std::free(data); }
    float* get(int64_t n) {
        if (n > size) {
            std::free(data);
            size = detail::round_up(n, 1024);
            data = static_cast<float*>(std::aligned_alloc(64, static_cast<size_t>(size) * sizeof(float)));
            if (!data) {
                size = 0;
                throw std::bad_alloc();
            }
        }
        return data;
    }
};

float* thread_scratch(int64_t n) {
    thread_local Scratch s;
    return s.get(n);
}

// The partial results of a split attention call and one finished-split counter per task,
// kept per calling thread (apart from the scratch its own pieces use) so that a decode
// step allocates nothing.
struct SplitState {
    Scratch parts;
    std::unique_ptr<std::atomic<int64_t>[]> finished;
    int64_t n_finished = 0;

    std::atomic<int64_t>* counters(int64_t n) {
        if (n > n_finished) {
            finished.reset(new std::atomic<int64_t>[static_cast<size_t>(n)]);
            n_finished = n;
        }
        for (int64_t i = 0; i < n; ++i) finished[i].store(0, std::memory_order_relaxed);
        return finished.get();
    }
};

SplitState& split_state() {
    thread_local SplitState s;
    return s;
}

// Rows per parallel chunk so each chunk has about `work` elements.
int64_t grain_for(int64_t per_row, int64_t work = 1 << 15) {
    return std::max<int64_t>(1, work / std::max<int64_t>(per_row, 1));
}

void check_conv(const Conv1dArgs& a) {
    if (a.groups <= 0 || a.Cin % a.groups != 0 || a.Cout % a.groups != 0 || a.stride <= 0 || a.dilation <= 0 ||
        a.K <= 0)
        throw std::invalid_argument("[conv1d] invalid arguments");
}

// Runs fn(i0, i1) over [0, n) in pieces of `piece` items, each taken by whichever pool
// thread is free next, so a thread that is held up delays at most one piece.
void run_pieces(int64_t n, int64_t piece, const std::function<void(int64_t, int64_t)>& fn) {
    if (n <= 0) return;
    piece = std::max<int64_t>(1, piece);
    const int64_t npieces = (n + piece - 1) / piece;
    const int64_t workers = std::min<int64_t>(num_threads(), npieces);
    if (workers <= 1 || in_parallel_region()) {
        fn(0, n);
        return;
    }
    std::atomic<int64_t> next{0};
    parallel_for(workers, 1, [&](int64_t, int64_t) {
        for (;;) {
            int64_t p = next.fetch_add(1, std::memory_order_relaxed);
            if (p >= npieces) break;
            fn(p * piece, std::min(n, (p + 1) * piece));
        }
    });
}

}  // namespace

const char* isa_name() {
    const Table& t = table();
    return &t == &detail::table_avx512() && use_bf16_dot() ? "avx512bf16" : t.name;
}

bool set_isa(const char* name) {
    std::string n = name ? name : "";
    const Table* t = nullptr;
    bool dot = false;
    if (n.empty()) {
        t = best_table();
        dot = has_avx512() && cpu::features().avx512bf16;
    } else if (n == "avx512bf16" && has_avx512() && cpu::features().avx512bf16) {
        t = &detail::table_avx512();
        dot = true;
    } else if (n == "avx512" && has_avx512()) {
        t = &detail::table_avx512();
    } else if (n == "avx2" && has_avx2()) {
        t = &detail::table_avx2();
    } else if (n == "scalar") {
        t = &detail::table_scalar();
    }
    if (!t) return false;
    g_table.store(t, std::memory_order_release);
    g_bf16_dot.store(dot ? 1 : 0, std::memory_order_release);
    return true;
}

void rms_norm(Elem t, const void* x, int64_t x_row_stride, const void* weight, void* out, int64_t rows, int64_t n,
              float eps) {
    if (rows <= 0 || n <= 0) return;
    const Table& tb = table();
    run_pieces(rows, grain_for(n), [&](int64_t r0, int64_t r1) {
        tb.rms_rows(t, x, x_row_stride, weight, out, r0, r1, n, eps);
    });
}

void layer_norm(Elem t, const void* x, int64_t x_row_stride, const void* weight, const void* bias, void* out,
                int64_t rows, int64_t n, float eps) {
    if (rows <= 0 || n <= 0) return;
    const Table& tb = table();
    run_pieces(rows, grain_for(n), [&](int64_t r0, int64_t r1) {
        tb.ln_rows(t, x, x_row_stride, weight, bias, out, r0, r1, n, eps);
    });
}

void rope(const RopeArgs& a) {
    if (a.B <= 0 || a.H <= 0 || a.T <= 0 || a.D <= 0) return;
    if (a.dims <= 0 || a.dims % 2 != 0 || a.dims > a.D) throw std::invalid_argument("[rope] invalid dims");
    const int64_t half = a.dims / 2;
    std::vector<float> inv_freq(static_cast<size_t>(half));
    if (a.freqs) {
        for (int64_t j = 0; j < half; ++j) inv_freq[j] = 1.0f / a.freqs[j];
    } else {
        // base^(-j / half), rounded once to float32.
        for (int64_t j = 0; j < half; ++j)
            inv_freq[j] = static_cast<float>(std::pow(static_cast<double>(a.base), -static_cast<double>(j) / half));
    }
    const Table& tb = table();
    const float* inv = inv_freq.data();
    run_pieces(a.B * a.T, grain_for(a.H * a.D), [&](int64_t i0, int64_t i1) {
        float* tab = thread_scratch(2 * a.dims + 32);
        tb.rope_rows(a, inv, i0, i1, tab);
    });
}

void sdpa(const SdpaArgs& a) {
    if (a.B <= 0 || a.Hq <= 0 || a.L <= 0 || a.Dv <= 0) return;
    if (a.Hkv <= 0 || a.Hq % a.Hkv != 0) throw std::invalid_argument("[sdpa] query heads must be a multiple of kv heads");
    const Table& tb = table();
    const int64_t nrep = a.Hq / a.Hkv;
    const bool bf16_dot = use_bf16_dot();

    if (a.S <= 0) {  // no keys: every row is fully masked away and has nothing to average
        SdpaArgs b = a;
        b.S = 0;
        run_pieces(a.B * a.Hkv, 1, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i) {
                SdpaTask tk;
                tk.b = i / a.Hkv;
                tk.kvh = i % a.Hkv;
                tk.l0 = 0;
                tk.l1 = a.L;
                tk.scratch = thread_scratch(detail::sdpa_scratch_floats(a.L * nrep, a.Dk, a.Dv));
                tb.sdpa_task(b, tk);
            }
        });
        return;
    }

    // Row blocks of about 64 rows (positions x heads of one group).
    const int64_t lb = std::max<int64_t>(1, 64 / nrep);
    const int64_t nlb = (a.L + lb - 1) / lb;
    const int64_t groups = a.B * a.Hkv;
    const int64_t base_tasks = groups * nlb;

    // Few long rows (decoding): split the keys too and combine the partial softmaxes. Each
    // split restarts the key and value streams and adds a combine, so pieces stay long
    // (512 keys) while there are 16 of them, and only go down to 128 keys to make 8. The
    // split depends on the shapes only, so results do not change with the thread count.
    auto splits_for = [&](int64_t target, int64_t min_keys) {
        if (base_tasks >= target || a.S < 2 * min_keys) return int64_t(1);
        return std::min<int64_t>((target + base_tasks - 1) / base_tasks, a.S / min_keys);
    };
    int64_t nsplit = splits_for(16, 512);
    if (base_tasks * nsplit < 8) nsplit = std::max(nsplit, splits_for(8, 128));

    const int64_t max_rows = std::min(lb, a.L) * nrep;
    const int64_t scratch_floats = detail::sdpa_scratch_floats(max_rows, a.Dk, a.Dv);

    if (nsplit == 1) {
        // Zig-zag the row blocks so every contiguous range of tasks mixes short and long
        // causal blocks.
        run_pieces(base_tasks, 1, [&](int64_t i0, int64_t i1) {
            float* scratch = thread_scratch(scratch_floats);
            for (int64_t i = i0; i < i1; ++i) {
                int64_t g = i / nlb, z = i % nlb;
                int64_t rb = (z % 2 == 0) ? z / 2 : nlb - 1 - z / 2;
                SdpaTask tk;
                tk.b = g / a.Hkv;
                tk.kvh = g % a.Hkv;
                tk.l0 = rb * lb;
                tk.l1 = std::min(a.L, tk.l0 + lb);
                tk.k0 = 0;
                tk.k1 = a.S;
                tk.scratch = scratch;
                tk.bf16_dot = bf16_dot;
                tb.sdpa_task(a, tk);
            }
        });
        return;
    }

    // Split keys into nsplit ranges aligned to the key block.
    const int64_t span = detail::round_up((a.S + nsplit - 1) / nsplit, detail::kKeyBlock);
    nsplit = (a.S + span - 1) / span;
    const int64_t dvp = detail::dv_pad(a.Dv);
    const int64_t part_stride = detail::round_up(max_rows * (dvp + 2), 16);  // whole cache lines
    SplitState& st = split_state();
    float* parts = st.parts.get(base_tasks * nsplit * part_stride);
    std::atomic<int64_t>* finished = st.counters(base_tasks);
    auto part = [&](int64_t task, int64_t s) { return parts + (task * nsplit + s) * part_stride; };

    // Combines the splits of one task (rescaled to their common maximum) and stores it.
    const bool has_sinks = a.sinks != nullptr;
    auto combine = [&](int64_t task, float* acc) {
        int64_t g = task / nlb, rb = task % nlb;
        int64_t b = g / a.Hkv, kvh = g % a.Hkv;
        int64_t l0 = rb * lb, l1 = std::min(a.L, l0 + lb);
        int64_t rows = (l1 - l0) * nrep;
        for (int64_t r = 0; r < rows; ++r) {
            int64_t hq = kvh * nrep + r % nrep, pos = l0 + r / nrep;
            float mx = -INFINITY;
            for (int64_t s = 0; s < nsplit; ++s) mx = std::max(mx, part(task, s)[max_rows * dvp + r]);
            float sink = 0.0f;
            if (has_sinks) {
                sink = a.t == Elem::f32   ? static_cast<const float*>(a.sinks)[hq]
                       : a.t == Elem::f16 ? to_f32(static_cast<const f16*>(a.sinks)[hq])
                                          : to_f32(static_cast<const bf16*>(a.sinks)[hq]);
                mx = std::max(mx, sink);
            }
            float lsum = 0.0f;
            std::fill(acc, acc + dvp, 0.0f);
            for (int64_t s = 0; s < nsplit; ++s) {
                const float* pp = part(task, s);
                float ms = pp[max_rows * dvp + r];
                if (ms == -INFINITY) continue;
                float w = std::exp(ms - mx);
                lsum += w * pp[max_rows * dvp + max_rows + r];
                const float* o = pp + r * dvp;
                for (int64_t c = 0; c < a.Dv; ++c) acc[c] += w * o[c];
            }
            if (has_sinks) lsum += std::exp(sink - mx);
            float f = 1.0f / lsum;
            int64_t off = b * a.os[0] + hq * a.os[1] + pos * a.os[2];
            switch (a.t) {
                case Elem::f32: {
                    float* dst = static_cast<float*>(a.out) + off;
                    for (int64_t c = 0; c < a.Dv; ++c) dst[c] = acc[c] * f;
                    break;
                }
                case Elem::f16: {
                    f16* dst = static_cast<f16*>(a.out) + off;
                    for (int64_t c = 0; c < a.Dv; ++c) dst[c] = to_f16(acc[c] * f);
                    break;
                }
                case Elem::bf16: {
                    bf16* dst = static_cast<bf16*>(a.out) + off;
                    for (int64_t c = 0; c < a.Dv; ++c) dst[c] = to_bf16(acc[c] * f);
                    break;
                }
            }
        }
    };

    // The thread that finishes the last split of a task combines it.
    run_pieces(base_tasks * nsplit, 1, [&](int64_t i0, int64_t i1) {
        float* scratch = thread_scratch(scratch_floats + dvp);
        for (int64_t i = i0; i < i1; ++i) {
            int64_t task = i / nsplit, s = i % nsplit;
            int64_t g = task / nlb, rb = task % nlb;
            SdpaTask tk;
            tk.b = g / a.Hkv;
            tk.kvh = g % a.Hkv;
            tk.l0 = rb * lb;
            tk.l1 = std::min(a.L, tk.l0 + lb);
            tk.k0 = s * span;
            tk.k1 = std::min(a.S, tk.k0 + span);
            float* pp = part(task, s);
            tk.o = pp;
            tk.m = pp + max_rows * dvp;
            tk.l = tk.m + max_rows;
            tk.scratch = scratch;
            tk.bf16_dot = bf16_dot;
            tb.sdpa_task(a, tk);
            if (finished[task].fetch_add(1, std::memory_order_acq_rel) + 1 == nsplit)
                combine(task, scratch + scratch_floats);
        }
    });
}

int64_t conv1d_out_length(const Conv1dArgs& a) {
    int64_t span = a.dilation * (a.K - 1) + 1;
    int64_t padded = a.L + a.pad_lo + a.pad_hi;
    if (padded < span) return 0;
    return (padded - span) / a.stride + 1;
}

void conv1d(const Conv1dArgs& a) {
    check_conv(a);
    const int64_t lout = conv1d_out_length(a);
    if (a.N <= 0 || lout <= 0 || a.Cout <= 0) return;
    const Table& tb = table();
    std::vector<float> wt;
    const bool depthwise = a.groups == a.Cin && a.Cin == a.Cout;
    if (depthwise) {
        wt.resize(static_cast<size_t>(a.K * a.Cout));
        for (int64_t c = 0; c < a.Cout; ++c)
            for (int64_t k = 0; k < a.K; ++k) {
                int64_t i = c * a.K + k;
                wt[k * a.Cout + c] = a.t == Elem::f32   ? static_cast<const float*>(a.w)[i]
                                     : a.t == Elem::f16 ? to_f32(static_cast<const f16*>(a.w)[i])
                                                        : to_f32(static_cast<const bf16*>(a.w)[i]);
            }
    }
    const float* wtp = depthwise ? wt.data() : nullptr;
    const int64_t per_row = a.Cout * a.K * std::max<int64_t>(1, a.Cin / a.groups);
    run_pieces(a.N * lout, grain_for(per_row), [&](int64_t i0, int64_t i1) {
        tb.conv1d_rows(a, lout, wtp, i0, i1);
    });
}

namespace {

template <class T>
void conv1d_grad_input_t(const Conv1dArgs& a, int64_t lout, const T* dy, T* dx) {
    const T* w = static_cast<const T*>(a.w);
    const int64_t cig = a.Cin / a.groups, cog = a.Cout / a.groups;
    run_pieces(a.N * a.L, grain_for(a.Cin * a.K * cog), [&](int64_t i0, int64_t i1) {
        std::vector<float> acc(static_cast<size_t>(a.Cin));
        for (int64_t i = i0; i < i1; ++i) {
            const int64_t n = i / a.L, pos = i % a.L;
            std::fill(acc.begin(), acc.end(), 0.0f);
            for (int64_t k = 0; k < a.K; ++k) {
                const int64_t num = pos + a.pad_lo - k * a.dilation;  // = o * stride
                if (num < 0 || num % a.stride != 0) continue;
                const int64_t o = num / a.stride;
                if (o >= lout) continue;
                const T* g = dy + (n * lout + o) * a.Cout;
                for (int64_t co = 0; co < a.Cout; ++co) {
                    const float gv = to_f32(g[co]);
                    if (gv == 0.0f) continue;
                    const int64_t grp = co / cog;
                    const T* wr = w + (co * a.K + k) * cig;
                    float* ar = acc.data() + grp * cig;
                    for (int64_t c = 0; c < cig; ++c) ar[c] += gv * to_f32(wr[c]);
                }
            }
            T* out = dx + i * a.Cin;
            for (int64_t c = 0; c < a.Cin; ++c) out[c] = from_f32<T>(acc[c]);
        }
    });
}

template <class T>
void conv1d_grad_weight_t(const Conv1dArgs& a, int64_t lout, const T* dy, T* dw) {
    const T* x = static_cast<const T*>(a.x);
    const int64_t cig = a.Cin / a.groups, cog = a.Cout / a.groups;
    run_pieces(a.Cout, 1, [&](int64_t c0, int64_t c1) {
        std::vector<float> acc(static_cast<size_t>(a.K * cig));
        for (int64_t co = c0; co < c1; ++co) {
            const int64_t grp = co / cog;
            std::fill(acc.begin(), acc.end(), 0.0f);
            for (int64_t n = 0; n < a.N; ++n)
                for (int64_t o = 0; o < lout; ++o) {
                    const float gv = to_f32(dy[(n * lout + o) * a.Cout + co]);
                    if (gv == 0.0f) continue;
                    for (int64_t k = 0; k < a.K; ++k) {
                        const int64_t pos = o * a.stride - a.pad_lo + k * a.dilation;
                        if (pos < 0 || pos >= a.L) continue;
                        const T* xr = x + (n * a.L + pos) * a.Cin + grp * cig;
                        float* ar = acc.data() + k * cig;
                        for (int64_t c = 0; c < cig; ++c) ar[c] += gv * to_f32(xr[c]);
                    }
                }
            T* out = dw + co * a.K * cig;
            for (int64_t i = 0; i < a.K * cig; ++i) out[i] = from_f32<T>(acc[i]);
        }
    });
}

}  // namespace

void conv1d_grad_input(const Conv1dArgs& a, const void* dy, void* dx) {
    check_conv(a);
    const int64_t lout = conv1d_out_length(a);
    switch (a.t) {
        case Elem::f32: return conv1d_grad_input_t(a, lout, static_cast<const float*>(dy), static_cast<float*>(dx));
        case Elem::f16: return conv1d_grad_input_t(a, lout, static_cast<const f16*>(dy), static_cast<f16*>(dx));
        case Elem::bf16: return conv1d_grad_input_t(a, lout, static_cast<const bf16*>(dy), static_cast<bf16*>(dx));
    }
}

void conv1d_grad_weight(const Conv1dArgs& a, const void* dy, void* dw) {
    check_conv(a);
    const int64_t lout = conv1d_out_length(a);
    switch (a.t) {
        case Elem::f32: return conv1d_grad_weight_t(a, lout, static_cast<const float*>(dy), static_cast<float*>(dw));
        case Elem::f16: return conv1d_grad_weight_t(a, lout, static_cast<const f16*>(dy), static_cast<f16*>(dw));
        case Elem::bf16: return conv1d_grad_weight_t(a, lout, static_cast<const bf16*>(dy), static_cast<bf16*>(dw));
    }
}

}  // namespace mx::kernels::fast
