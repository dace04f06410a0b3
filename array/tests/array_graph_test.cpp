// Laziness, evaluation order, deep graphs, threads, in-place updates, memory figures.
#include <atomic>
#include <thread>

#include "mx/async_eval_testing.h"
#include "mx/parallel.h"
#include "mx/primitives.h"
#include "test_util.h"

using namespace mx;

namespace {

std::atomic<int> g_runs{0};

// Adds one and counts its evaluations.
class CountingAddOne : public UnaryPrimitive {
public:
    void eval_cpu(const std::vector<array>& in, array& out) override {
        ++g_runs;
        array x = ensure_row_contiguous(in[0]);
        alloc_output(out);
        const float* s = x.data<float>();
        float* d = out.data<float>();
        for (size_t i = 0; i < out.size(); ++i) d[i] = s[i] + 1.0f;
    }
    const char* name() const override { return "CountingAddOne"; }
};

array add_one(const array& x) { return array(x.shape(), float32, std::make_shared<CountingAddOne>(), {x}); }

// Two outputs: sum and difference.
class SumDiff : public Primitive {
public:
    void eval_cpu(const std::vector<array>& in, std::vector<array>& out) override {
        ++g_runs;
        for (auto& o : out) alloc_output(o);
        float a = in[0].data<float>()[0], b = in[1].data<float>()[0];
        out[0].data<float>()[0] = a + b;
        out[1].data<float>()[0] = a - b;
    }
    const char* name() const override { return "SumDiff"; }
};

}  // namespace

TEST(ArrayGraph, OnlyWhatIsNeededIsComputed) {
    g_runs = 0;
    auto x = array({1.0f, 2.0f});
    auto kept = add_one(x);
    auto dropped = add_one(add_one(x));  // never evaluated
    auto y = kept * 2.0f;
    EXPECT_EQ(g_runs.load(), 0);  // building costs nothing
    EXPECT_EQ(mxt::values(y), (std::vector<double>{4, 6}));
    EXPECT_EQ(g_runs.load(), 1);
    eval(y, kept);  // already computed: nothing runs again
    EXPECT_EQ(g_runs.load(), 1);
    EXPECT_TRUE(kept.is_available());
    EXPECT_FALSE(dropped.is_available());
    auto node = add_one(x);
    EXPECT_THROW(node.primitive().vjp({x}, {x}, {0}, {node}), std::invalid_argument);
    // the unevaluated branch holds no buffer
    size_t before = get_active_memory();
    { auto big = add_one(zeros({1 << 20})); }
    EXPECT_EQ(get_active_memory(), before);
}

TEST(ArrayGraph, MultipleOutputsAndShapes) {
    g_runs = 0;
    auto outs = array::make_arrays({{}, {}}, {float32, float32}, std::make_shared<SumDiff>(), {array(5.0f), array(3.0f)});
    // only the second is kept; evaluating it still fills the node once
    auto diff = outs[1];
    outs.clear();
    EXPECT_EQ(diff.item<float>(), 2.0f);
    EXPECT_EQ(g_runs.load(), 1);
}

TEST(ArrayGraph, ChainedViewsBecomeOneReshape) {
    // a pending reshape of a pending reshape reads the first one's input
    auto x = add_one(arange(24.0f));
    auto r = reshape(reshape(x, {2, 12}), {4, 6});
    ASSERT_EQ(r.inputs().size(), 1u);
    EXPECT_TRUE(r.inputs()[0].is_same(x));
    EXPECT_TRUE(reshape(reshape(x, {2, 12}), {24}).is_same(x));
    // moving only axes of size 1 is a reshape; the others stay transposes
    auto t = transpose(reshape(x, {1, 4, 1, 6}), {2, 1, 0, 3});
    EXPECT_EQ(t.primitive().name(), std::string("Reshape"));
    EXPECT_TRUE(t.inputs()[0].is_same(x));
    EXPECT_EQ(transpose(reshape(x, {1, 4, 1, 6}), {0, 3, 2, 1}).primitive().name(), std::string("Transpose"));
    // the values are those of the explicit transposes, also on strided and evaluated inputs
    auto base = arange(48.0f);
    eval(base);
    auto strided = slice(reshape(base, {4, 12}), {0, 0}, {4, 12}, {2, 2});  // [2, 6], non-contiguous
    struct Case {
        array in;
        std::vector<int> axes;
    } cases[] = {
        {reshape(strided, {2, 1, 6}), {1, 0, 2}},
        {reshape(add_one(strided), {1, 2, 1, 6}), {2, 0, 1, 3}},
        {reshape(base, {1, 48, 1}), {2, 1, 0}},
    };
    for (auto& c : cases) {
        auto t2 = transpose(c.in, c.axes);
        Shape want;
        for (int ax : c.axes) want.push_back(c.in.shape()[ax]);
        EXPECT_EQ(t2.shape(), want);
        EXPECT_EQ(mxt::values(t2), mxt::values(flatten(c.in)));  // axes of size 1 moved: the same order
    }
}

TEST(ArrayGraph, DeepChainsNeitherOverflowNorLeak) {
    const int n = 20000;
    size_t before = get_active_memory();
    {
        auto x = array({0.0f});
        for (int i = 0; i < n; ++i) x = x + 1.0f;
        EXPECT_EQ(x.item<float>(), float(n));
    }
    {
        // dropped unevaluated: destruction must not recurse either
        auto x = array({0.0f});
        for (int i = 0; i < n; ++i) x = add_one(x);
    }
    EXPECT_LE(get_active_memory(), before + 4096);
}

TEST(ArrayGraph, ConcurrentEvaluationOfSharedWeights) {
    auto w = mxt::from(mxt::iota_f(64 * 64, 0.001f), {64, 64});
    auto lazy_w = w * 2.0f;  // shared and unevaluated: both threads need it
    std::vector<double> r1, r2;
    auto work = [&](std::vector<double>& out, float seed) {
        auto h = full({1, 64}, seed);
        for (int i = 0; i < 50; ++i) h = tanh(matmul(h, lazy_w));
        out = mxt::values(h);
    };
    std::thread t1(work, std::ref(r1), 0.5f), t2(work, std::ref(r2), 0.5f);
    t1.join();
    t2.join();
    EXPECT_EQ(r1, r2);
    // async evaluation on a worker thread, then a normal eval waits for it
    auto y = sum(lazy_w * lazy_w);
    async_eval(y);
    EXPECT_GT(y.item<float>(), 0.0f);
    auto z = add_one(array({1.0f}));
    async_eval(z);
    synchronize();
    EXPECT_TRUE(z.is_available());
}

// The decode loop: each step's graph depends on the previous step's output, is submitted
// before that output is read, and every node runs exactly once; a failed step fails the
// steps built on it.
TEST(ArrayGraph, PipelinedAsyncStepsEachRunOnce) {
    g_runs = 0;
    array prev = add_one(array({0.0f}));
    async_eval(prev);
    const int steps = 60;
    for (int t = 1; t <= steps; ++t) {
        array next = add_one(add_one(add_one(prev)));
        async_eval(next);
        EXPECT_EQ(prev.item<float>(), float(3 * t - 2)) << "step " << t;
        prev = next;
    }
    EXPECT_EQ(prev.item<float>(), float(3 * steps + 1));
    EXPECT_EQ(g_runs.load(), 1 + 3 * steps);

    class Failing : public UnaryPrimitive {
    public:
        void eval_cpu(const std::vector<array>&, array&) override { throw std::runtime_error("kernel failed"); }
        const char* name() const override { return "Failing"; }
    };
    auto bad = array({1}, float32, std::make_shared<Failing>(), {array({1.0f})});
    async_eval(bad);
    auto later = add_one(bad);
    async_eval(later);
    EXPECT_THROW(later.item<float>(), std::runtime_error);
    EXPECT_THROW(bad.item<float>(), std::runtime_error);

    // A job that fails before reaching a node leaves it for the jobs queued after it,
    // even when they were submitted while the failing job was still waiting.
    for (int round = 0; round < 20; ++round) {
        g_runs = 0;
        auto bad2 = array({1}, float32, std::make_shared<Failing>(), {array({1.0f})});
        auto skipped = add_one(add_one(array({float(round)})));
        async_eval({bad2, skipped});
        auto after = add_one(skipped);
        async_eval(after);
        EXPECT_EQ(after.item<float>(), float(round + 3)) << round;
        EXPECT_EQ(g_runs.load(), 3) << round;
        EXPECT_THROW(bad2.item<float>(), std::runtime_error);
    }

    // Jobs taken together: one failing leaves the others' values to be computed.
    detail::hold_async_evaluation(true);
    auto bad3 = array({1}, float32, std::make_shared<Failing>(), {array({1.0f})});
    async_eval(add_one(bad3));
    auto good = add_one(add_one(array({5.0f})));
    async_eval(good);
    detail::wait_for_queued_async_jobs(2);
    detail::hold_async_evaluation(false);
    EXPECT_EQ(good.item<float>(), 7.0f);
    EXPECT_EQ(add_one(good).item<float>(), 8.0f);
    EXPECT_THROW(bad3.item<float>(), std::runtime_error);
}

// An asynchronous step's intermediates are gone by the time a wait for its result returns,
// and the evaluator keeps no reference to what it made.
TEST(ArrayGraph, AsyncStepsReleaseTheirIntermediates) {
    synchronize();
    const size_t base = get_active_memory();
    const size_t mib = size_t(1) << 20;
    const int n = 1 << 18;  // a MiB of float32
    {
        array prev = add_one(full({n}, 0.0f));
        async_eval(prev);
        for (int t = 1; t <= 40; ++t) {
            array next = add_one(add_one(add_one(prev)));  // two intermediates a step
            async_eval(next);
            eval(prev);
            EXPECT_EQ(prev.data<float>()[n - 1], float(3 * t - 2)) << "step " << t;
            EXPECT_LE(get_active_memory(), base + 16 * mib) << "step " << t;
            prev = next;
        }
        eval(prev);
        EXPECT_EQ(prev.data<float>()[0], 121.0f);
    }
    EXPECT_LE(get_active_memory(), base + 4096);
    {
        // steps nobody waits for one by one: only their outputs remain
        std::vector<array> outs;
        for (int t = 0; t < 8; ++t) {
            outs.push_back(add_one(add_one(full({n}, float(t)))));
            async_eval(outs.back());
        }
        synchronize();
        EXPECT_LE(get_active_memory(), base + 8 * mib + 4096);
        EXPECT_EQ(outs[7].data<float>()[0], 9.0f);
    }
    EXPECT_LE(get_active_memory(), base + 4096);
}

// A long chain of small nodes keeps only a bounded number of finished nodes' buffers while
// it runs, on any pool size, and none once it is done.
TEST(ArrayGraph, LongChainsOfSmallNodesFreeAsTheyGo) {
    const int saved = num_threads();
    for (int threads : {1, 4}) {
        set_num_threads(threads);
        synchronize();
        const size_t base = get_active_memory();
        const size_t kib64 = size_t(1) << 16;
        const int n = 1 << 14;  // 64 KiB of float32
        {
            array x = full({n}, 0.0f);
            for (int i = 0; i < 2000; ++i) x = add_one(x);
            reset_peak_memory();
            eval(x);
            EXPECT_EQ(x.data<float>()[n - 1], 2000.0f) << threads;
            EXPECT_LE(get_peak_memory(), base + 100 * kib64) << threads;  // not 2000 of them
        }
        EXPECT_LE(get_active_memory(), base + 4096) << threads;
    }
    set_num_threads(saved);
}

TEST(ArrayGraph, SliceUpdateWritesInPlaceWhenUnshared) {
    // A cache-like buffer updated a row at a time keeps one buffer.
    auto cache = contiguous(zeros({1, 4, 256, 16}));
    cache.eval();
    const void* ptr = cache.data_ptr();
    for (int t = 0; t < 64; ++t) {
        auto row = full({1, 4, 1, 16}, float(t));
        cache = slice_update(cache, row, {0, 0, t, 0}, {1, 4, t + 1, 16});
        auto view = slice(cache, {0, 0, 0, 0}, {1, 4, t + 1, 16});
        auto s = sum(view);
        EXPECT_EQ(s.item<float>(), 64.0f * t * (t + 1) / 2);
        EXPECT_EQ(cache.data_ptr(), ptr) << t;
    }
    // A second holder of the old buffer gets a copy instead, and keeps its values.
    auto held = cache;
    auto updated = slice_update(cache, full({1, 4, 1, 16}, -1.0f), {0, 0, 0, 0}, {1, 4, 1, 16});
    updated.eval();
    EXPECT_NE(updated.data_ptr(), held.data_ptr());
    EXPECT_EQ(slice(held, {0, 0, 0, 0}, {1, 1, 1, 1}).item<float>(), 0.0f);
    EXPECT_EQ(slice(updated, {0, 0, 0, 0}, {1, 1, 1, 1}).item<float>(), -1.0f);
}

TEST(ArrayGraph, MemoryFiguresAndCache) {
    clear_cache();
    size_t base = get_active_memory();
    reset_peak_memory();
    {
        auto a = contiguous(zeros({1 << 20}));  // 4 MiB
        a.eval();
        EXPECT_GE(get_active_memory(), base + (4u << 20));
    }
    EXPECT_GE(get_peak_memory(), base + (4u << 20));
    EXPECT_GE(get_cache_memory(), 4u << 20);  // freed into the cache
    size_t old = set_cache_limit(0);
    EXPECT_EQ(get_cache_memory(), 0u);
    set_cache_limit(old);
    clear_cache();
    EXPECT_EQ(get_cache_memory(), 0u);
    auto& info = device_info();
    EXPECT_EQ(std::get<size_t>(info.at("memory_size")), physical_memory());
    EXPECT_GT(physical_memory(), 0u);
}

TEST(ArrayGraph, KernelErrorsReachTheCaller) {
    class Failing : public UnaryPrimitive {
    public:
        void eval_cpu(const std::vector<array>&, array&) override { throw std::runtime_error("kernel failed"); }
        const char* name() const override { return "Failing"; }
    };
    auto bad = array({2}, float32, std::make_shared<Failing>(), {array({1.0f, 2.0f})});
    auto y = bad + 1.0f;
    EXPECT_THROW(eval(y), std::runtime_error);
    EXPECT_THROW(eval(y), std::runtime_error);  // still failed, not garbage
    async_eval(y);
    synchronize();
    EXPECT_THROW(eval(y), std::runtime_error);
}
