// The vector kernels compiled for each instruction-set level give the same results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/simd.h"
#include "mx/cpu.h"

using namespace mx;

TEST(ArraySimd, LevelsAgreeBitForBit) {
    std::vector<const simd::Table*> tables{&simd::scalar::table()};
    const auto& f = cpu::features();
    if (f.avx2 && f.fma && f.f16c) tables.push_back(&simd::avx2::table());
    if (f.avx512f && f.avx512bw && f.avx512vl && f.avx512dq) tables.push_back(&simd::avx512::table());
    // Inputs: a spread of magnitudes with the awkward values, and odd lengths for tails.
    std::vector<float> x;
    for (int i = 0; i < 1037; ++i) x.push_back(std::sin(i * 0.37f) * std::pow(10.0f, (i % 13) - 6));
    x.insert(x.end(), {0.0f, -0.0f, 88.8f, -104.0f, -87.3f, 1e-40f, INFINITY, -INFINITY, NAN, 65520.0f, 65519.0f,
                       6e-8f, 3e-8f});
    int64_t n = static_cast<int64_t>(x.size());
    std::vector<float> y(x.rbegin(), x.rend());
    auto run = [&](const simd::Table& t) {
        std::vector<uint32_t> bits;
        auto push = [&](const std::vector<float>& v) {
            for (float e : v) {
                uint32_t u;
                std::memcpy(&u, &e, 4);
                if (std::isnan(e)) u = 0x7fc00000u;
                bits.push_back(u);
            }
        };
        std::vector<float> o(n);
        for (auto fn : {t.exp, t.log, t.sigmoid, t.neg, t.abs, t.square, t.sqrt, t.rsqrt}) {
            fn(x.data(), o.data(), n);
            push(o);
        }
        for (auto fn : {t.add, t.sub, t.mul, t.div, t.max, t.min}) {
            fn(x.data(), y.data(), o.data(), n);
            push(o);
        }
        push({t.sum(x.data(), n - 6), t.rmax(x.data(), n), t.rmin(x.data(), n - 9), t.rmax(x.data(), 1037),
              t.rmin(x.data(), 1037), t.rmax(x.data() + 3, 11), t.rmin(x.data(), 0)});
        std::vector<uint32_t> w0(1000), w1(1000);
        t.threefry(0x12345678u, 0x9abcdef0u, 7, 1007, 999, w0.data(), w1.data());
        bits.insert(bits.end(), w0.begin(), w0.begin() + 999);
        bits.insert(bits.end(), w1.begin(), w1.begin() + 999);
        std::vector<uint16_t> h(n), b(n);
        t.f32_to_f16(x.data(), h.data(), n);
        t.f32_to_bf16(x.data(), b.data(), n);
        for (auto v : h) bits.push_back(v);
        for (auto v : b) bits.push_back(v);
        t.f16_to_f32(h.data(), o.data(), n);
        push(o);
        t.bf16_to_f32(b.data(), o.data(), n);
        push(o);
        push({t.dot_bf16(b.data(), y.data(), n - 40), t.dot_f16(h.data(), y.data(), n - 40),
              t.exp_sum(y.data(), 1.0f, o.data(), 1000)});
        return bits;
    };
    auto ref = run(*tables[0]);
    for (size_t i = 1; i < tables.size(); ++i) {
        auto got = run(*tables[i]);
        ASSERT_EQ(got.size(), ref.size());
        size_t bad = 0;
        for (size_t j = 0; j < got.size(); ++j)
            if (got[j] != ref[j] && bad++ < 5)
                ADD_FAILURE() << tables[i]->level << ": word " << j << " (block " << j / n << ", element " << j % n
                              << ") " << got[j] << " != " << ref[j];
        EXPECT_EQ(bad, 0u) << tables[i]->level;
    }
    // Threefry-2x32 known answer: key (0, 0), counter (0, 0)
    uint32_t k0 = 0, k1 = 0;
    tables.back()->threefry(0, 0, 0, 0, 1, &k0, &k1);
    EXPECT_EQ(k0, 0x6b200159u);
    // the log is within an ulp of the C library's, specials included
    {
        std::vector<float> v;
        for (uint64_t u = 0; u < 0x100000000ull; u += 4099) {
            uint32_t b = static_cast<uint32_t>(u);
            float e;
            std::memcpy(&e, &b, 4);
            v.push_back(e);
        }
        v.insert(v.end(), {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1.0f, 1e-45f, 0.70710677f, 1.4142135f, 1.4142137f});
        std::vector<float> got(v.size());
        tables[0]->log(v.data(), got.data(), static_cast<int64_t>(v.size()));
        size_t bad = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            const float want = std::log(v[i]);
            bool ok;
            if (std::isnan(want) || std::isinf(want) || want == 0.0f) {
                ok = std::isnan(want) ? std::isnan(got[i]) : got[i] == want;
            } else {
                int32_t a, b;
                std::memcpy(&a, &want, 4);
                std::memcpy(&b, &got[i], 4);
                ok = std::abs(a - b) <= 1;
            }
            if (!ok && bad++ < 5) ADD_FAILURE() << "log(" << v[i] << ") = " << got[i] << ", want " << want;
        }
        EXPECT_EQ(bad, 0u);
    }
    // and the scalar exp is accurate
    std::vector<float> o(n);
    tables[0]->exp(x.data(), o.data(), n);
    for (int64_t i = 0; i < n; ++i) {
        double want = std::exp(double(x[i]));
        if (std::isnan(x[i])) {
            EXPECT_TRUE(std::isnan(o[i]));
        } else if (want > 3.4e38) {
            EXPECT_TRUE(std::isinf(o[i]));
        } else {
            EXPECT_NEAR(o[i], want, 3e-7 * want + 1e-45) << x[i];
        }
    }
}
