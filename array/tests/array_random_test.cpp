// Keyed random numbers: determinism, key splitting, ranges and distributions.
#include <cmath>
#include <cstring>
#include <set>

#include "test_util.h"

using namespace mx;

TEST(ArrayRandom, KeysAreDeterministicAndIndependent) {
    auto k = random::key(42);
    EXPECT_EQ(k.dtype(), uint32);
    // A 64-bit seed becomes two 32-bit words with the high word first, so 2^32 | 7 gives {1, 7}.
    EXPECT_EQ(mxt::values(random::key(uint64_t(1) << 32 | 7)), (std::vector<double>{1, 7}));
    auto a = mxt::values(random::uniform({1000}, k));
    auto b = mxt::values(random::uniform({1000}, random::key(42)));
    EXPECT_EQ(a, b);
    // Splitting must give two streams that differ from each other, and the first one must also
    // differ from its parent's.
    auto [k1, k2] = random::split(k);
    auto c = mxt::values(random::uniform({1000}, k1));
    auto d = mxt::values(random::uniform({1000}, k2));
    EXPECT_NE(a, c);
    EXPECT_NE(c, d);
    auto many = random::split(k, 5);
    EXPECT_EQ(many.shape(), (Shape{5, 2}));
    // Equal rows would collapse in the set, so a size of 5 proves that all the split keys differ.
    std::set<std::vector<double>> distinct;
    for (int i = 0; i < 5; ++i) distinct.insert(mxt::values(take(many, array(i), 0)));
    EXPECT_EQ(distinct.size(), 5u);
    // bits of odd byte counts fill every element and stay deterministic per key
    auto b8 = mxt::values(random::bits({7}, 1, k));
    // Seven one-byte elements need two 32-bit words, the second used only in part.
    EXPECT_EQ(b8, mxt::values(random::bits({7}, 1, k)));
    // Threefry-2x32 (20 rounds) known answer: key (0, 0), counter (0, 0) gives
    // 0x6b200159 as its first word, which a single 32-bit draw of key(0) uses.
    EXPECT_EQ(random::bits({1}, 4, random::key(0)).item<uint32_t>(), 0x6b200159u);
    // Draws without a key depend on shared state that seed() resets, so seeding again before the
    // second draw is what makes it repeat the first.
    random::seed(3);
    auto g1 = mxt::values(random::normal({4}));
    random::seed(3);
    EXPECT_EQ(g1, mxt::values(random::normal({4})));
}

// Random bits against a one-counter-at-a-time Threefry: each key's block takes counter
// pairs (i, i + half) for its two halves, an odd word count ends with (half, 0).
TEST(ArrayRandom, BitsMatchThreefryCounterLayout) {
    // Reference block function: five groups of four rounds make the 20 rounds, and key words are
    // added before the first group and after each one.
    auto threefry = [](uint32_t k0, uint32_t k1, uint32_t c0, uint32_t c1) {
        const uint32_t ks[3] = {k0, k1, k0 ^ k1 ^ 0x1BD11BDAu};
        const int rot[2][4] = {{13, 15, 26, 6}, {17, 29, 16, 24}};
        uint32_t x0 = c0 + ks[0], x1 = c1 + ks[1];
        for (int i = 0; i < 5; ++i) {
            // The two rotation rows alternate between groups. No amount is 0 or 32, so both shifts
            // below stay defined.
            for (int r : rot[i % 2]) {
                x0 += x1;
                x1 = (x1 << r) | (x1 >> (32 - r));
                x1 ^= x0;
            }
            // The key schedule rotates by one word per group, and the group number goes into the
            // second word. For i = 2 this adds ks[0] to x0 and ks[1] + 3 to x1.
            x0 += ks[(i + 1) % 3];
            x1 += ks[(i + 2) % 3] + static_cast<uint32_t>(i) + 1u;
        }
        return std::pair<uint32_t, uint32_t>{x0, x1};
    };
    auto key = random::key(1234);
    // The values come back as doubles, which hold every 32-bit integer exactly, so the casts below
    // recover the key words unchanged.
    const auto kv = mxt::values(key);
    const uint32_t k0 = static_cast<uint32_t>(kv[0]), k1 = static_cast<uint32_t>(kv[1]);
    // byte counts around the vector pieces (4096 pairs) and the threaded size, whole and
    // cut-short last words
    for (int64_t bytes : {1, 3, 4, 7, 8, 9, 36, 32768 + 5, 65536, 80003, 262148}) {
        std::vector<uint8_t> want(static_cast<size_t>(bytes));
        // Words are rounded up to cover the last bytes. For 9 bytes, words = 3, half = 1 and off =
        // 2: counter (0, 2) fills words 0 and 2, and the middle word 1 comes from counter (1, 0).
        // For 1 byte half is 0, so only the middle word is made.
        const int64_t words = (bytes + 3) / 4, half = words / 2, off = half + words % 2;
        auto put = [&](int64_t w, uint32_t v) {
            // Stores a word lowest byte first and stops at the end of the buffer: with 9 bytes,
            // word 2 contributes only its low byte.
            for (int b = 0; b < 4 && 4 * w + b < bytes; ++b) want[4 * w + b] = static_cast<uint8_t>(v >> (8 * b));
        };
        for (int64_t i = 0; i < half; ++i) {
            auto r = threefry(k0, k1, static_cast<uint32_t>(i), static_cast<uint32_t>(i + off));
            put(i, r.first);
            put(i + off, r.second);
        }
        if (words % 2) put(half, threefry(k0, k1, static_cast<uint32_t>(half), 0).first);
        auto got = random::bits({static_cast<int>(bytes)}, 1, key);
        eval(got);
        ASSERT_EQ(std::memcmp(got.data<uint8_t>(), want.data(), want.size()), 0) << bytes << " bytes";
    }
}

// A draw from one row of logits (what a sampler does each token) runs in one pass; it must
// pick what argmax(logits + Gumbel noise) over the same key picks, NaN logits included.
TEST(ArrayRandom, CategoricalOfOneRowEqualsTheGumbelArgmax) {
    for (int n : {1, 2, 3, 17, 8193, 40001}) {
        std::vector<float> v(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) v[i] = std::sin(i * 0.7f) * 3.0f;
        for (Dtype dt : {float32, bfloat16, float16})
            for (int nan_at : {-1, n / 2}) {
                std::vector<float> w = v;
                if (nan_at >= 0) {
                    // From n = 3 on these are two different positions, so the draw must also
                    // settle between two NaNs as argmax does. For n = 1 and 2 they coincide.
                    w[nan_at] = NAN;
                    w[n - 1] = NAN;
                }
                for (Shape shape : {Shape{n}, Shape{1, n}}) {
                    auto logits = mxt::from(w, shape, dt);
                    for (uint64_t seed : {1, 2, 3, 99}) {
                        auto key = random::key(seed);
                        // The noise is float32 whatever the logits' type, so the 16-bit cases must
                        // match a sum formed with float32 noise.
                        auto want = argmax(add(random::gumbel(shape, float32, key), logits), -1);
                        auto got = random::categorical(logits, -1, key);
                        ASSERT_EQ(got.shape(), want.shape());
                        EXPECT_EQ(mxt::values(got), mxt::values(want)) << n << " " << dt << " seed " << seed;
                    }
                }
            }
    }
    // and its draws follow the softmax
    auto logits = log(array({0.1f, 0.2f, 0.7f}, {1, 3}));
    const int draws = 3000;
    int twos = 0;
    auto [k, rest] = random::split(random::key(5));
    // One key per draw, because a repeated key would repeat the same sample. The keys are fixed,
    // so the frequency is the same on every run.
    auto keys = random::split(k, draws);
    for (int i = 0; i < draws; ++i) twos += random::categorical(logits, -1, take(keys, array(i), 0)).item<uint32_t>() == 2;
    EXPECT_NEAR(twos / double(draws), 0.7, 0.03);
}

TEST(ArrayRandom, DistributionsLookRight) {
    const int n = 200000;
    auto key = random::key(7);
    auto u = random::uniform(array(-2.0f), array(3.0f), {n}, float32, key);
    EXPECT_GE(min(u).item<float>(), -2.0f);
    EXPECT_LT(max(u).item<float>(), 3.0f);
    EXPECT_NEAR(mean(u).item<float>(), 0.5f, 0.02f);
    auto g = random::normal({n}, float32, 1.0f, 2.0f, key);
    EXPECT_NEAR(mean(g).item<float>(), 1.0f, 0.03f);
    EXPECT_NEAR(mx::std(g).item<float>(), 2.0f, 0.03f);
    // The upper bound is exclusive: -3 to 3 are seven values, each expected in about 1/7 of the
    // draws.
    auto ri = random::randint(-3, 4, {n}, int32, key);
    EXPECT_EQ(min(ri).item<int>(), -3);
    EXPECT_EQ(max(ri).item<int>(), 3);
    for (int v = -3; v <= 3; ++v) EXPECT_NEAR(sum(ri == v).item<int>() / double(n), 1.0 / 7, 0.01) << v;
    // Bounds beyond 32 bits would show any narrowing of the offset or the result.
    auto big = random::randint(array(int64_t(1) << 40), array((int64_t(1) << 40) + 5), {1000}, int64, key);
    EXPECT_GE(min(big).item<int64_t>(), int64_t(1) << 40);
    EXPECT_LT(max(big).item<int64_t>(), (int64_t(1) << 40) + 5);
    auto bern = random::bernoulli(array(0.25f), {n}, key);
    EXPECT_EQ(bern.dtype(), bool_);
    EXPECT_NEAR(mean(bern).item<float>(), 0.25f, 0.01f);
    EXPECT_FALSE(any(random::bernoulli(array(0.0f), {1000}, key)).item<bool>());
    EXPECT_TRUE(all(random::bernoulli(array(1.0f), {1000}, key)).item<bool>());
    // categorical over logits: frequencies follow softmax
    auto logits = log(array({0.1f, 0.2f, 0.7f}));
    auto samples = random::categorical(logits, 0, Shape{n}, key);
    EXPECT_EQ(samples.shape(), (Shape{n}));
    EXPECT_NEAR(mean(samples == 2).item<float>(), 0.7f, 0.01f);
    EXPECT_NEAR(mean(samples == 0).item<float>(), 0.1f, 0.01f);
    // log(0) is minus infinity, which leaves one possible column per row: 0, then 1, whatever the
    // key.
    auto batched = random::categorical(log(array({1.0f, 0.0f, 0.0f, 1.0f}, {2, 2})), -1, key);
    EXPECT_EQ(mxt::values(batched), (std::vector<double>{0, 1}));
    // bfloat16 has no value between 0.99609375 and 1, so a float32 draw such as 0.999 would round
    // up to 1.0 and break the half-open range.
    auto half = random::uniform({1000}, bfloat16, key);
    EXPECT_EQ(half.dtype(), bfloat16);
    EXPECT_LT(max(half).item<float>(), 1.0f);
    EXPECT_THROW(random::uniform({2}, int32, key), std::invalid_argument);
    EXPECT_THROW(random::bits({2}, 3, key), std::invalid_argument);
    EXPECT_THROW(random::uniform({2}, float32, array({1, 2, 3}, uint32)), std::invalid_argument);
    // Sorted, a permutation of 10 must read 0 to 9, which rules out both duplicates and gaps.
    auto perm = mxt::values(sort(random::permutation(10, key)));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(perm[i], i);
}
