// Attention kernel against explicit softmax attention, on every instruction set.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "fast_test_util.h"
#include "kernels/fast/kernels.h"
#include "mx/parallel.h"

namespace {

using namespace fast_test;
namespace fk = mx::kernels::fast;

enum class MaskGen { none, boolean_heads, boolean_bcast, additive_bcast };

struct Case {
    const char* name;
    int64_t B, Hq, Hkv, L, S, Dk, Dv;
    bool causal;
    MaskGen mask;
    bool sinks;
    bool strided;  // keys/values inside a longer cache, queries and output position-major
};

const Case kCases[] = {
    {"decode gqa", 1, 8, 2, 1, 300, 64, 64, false, MaskGen::none, false, false},
    {"decode one head per kv head", 2, 3, 3, 1, 83, 72, 64, false, MaskGen::none, true, true},
    {"decode split", 1, 4, 1, 1, 1100, 64, 64, false, MaskGen::none, false, true},
    {"decode split causal sinks", 2, 4, 2, 2, 700, 32, 32, true, MaskGen::none, true, false},
    {"decode nrep 8", 1, 32, 4, 1, 130, 64, 64, false, MaskGen::none, false, true},
    {"prefill causal", 2, 4, 2, 37, 37, 32, 32, true, MaskGen::none, false, false},
    {"causal offset dk!=dv", 1, 6, 2, 5, 77, 40, 24, true, MaskGen::none, false, true},
    {"causal more queries than keys", 1, 2, 1, 6, 4, 16, 16, true, MaskGen::none, false, false},
    {"bool mask per head", 2, 4, 2, 9, 70, 16, 48, false, MaskGen::boolean_heads, false, false},
    {"bool mask broadcast sinks", 1, 2, 2, 3, 20, 64, 64, false, MaskGen::boolean_bcast, true, false},
    {"additive mask sinks", 1, 4, 2, 7, 90, 64, 128, false, MaskGen::additive_bcast, true, true},
    {"mqa prefill", 1, 16, 1, 8, 150, 64, 64, true, MaskGen::none, false, false},
    {"small heads", 1, 3, 3, 4, 5, 8, 8, false, MaskGen::none, false, false},
    {"dv 80", 1, 2, 1, 2, 65, 80, 80, true, MaskGen::none, true, false},
};

struct Inputs {
    Buf q, k, v, mask, sinks;
    std::vector<uint8_t> bmask;
    fk::SdpaArgs a;
    int64_t out_size;
};

// Builds the inputs of one case in element type t.
Inputs make(const Case& c, Elem t, uint32_t seed) {
    Inputs s;
    const int64_t cap = c.strided ? c.S + 13 : c.S;  // cache capacity beyond the used positions
    s.q = Buf(t, random_values(c.B * c.Hq * c.L * c.Dk, seed, -2.0f, 2.0f));
    s.k = Buf(t, random_values(c.B * c.Hkv * cap * c.Dk, seed + 1, -2.0f, 2.0f));
    s.v = Buf(t, random_values(c.B * c.Hkv * cap * c.Dv, seed + 2));
    fk::SdpaArgs& a = s.a;
    a.t = t;
    a.B = c.B, a.Hq = c.Hq, a.Hkv = c.Hkv, a.L = c.L, a.S = c.S, a.Dk = c.Dk, a.Dv = c.Dv;
    if (c.strided) {  // q and out as [B, L, H, D] memory
        a.qs[0] = c.L * c.Hq * c.Dk, a.qs[1] = c.Dk, a.qs[2] = c.Hq * c.Dk;
        a.os[0] = c.L * c.Hq * c.Dv, a.os[1] = c.Dv, a.os[2] = c.Hq * c.Dv;
    } else {
        a.qs[0] = c.Hq * c.L * c.Dk, a.qs[1] = c.L * c.Dk, a.qs[2] = c.Dk;
        a.os[0] = c.Hq * c.L * c.Dv, a.os[1] = c.L * c.Dv, a.os[2] = c.Dv;
    }
    a.ks[0] = c.Hkv * cap * c.Dk, a.ks[1] = cap * c.Dk, a.ks[2] = c.Dk;
    a.vs[0] = c.Hkv * cap * c.Dv, a.vs[1] = cap * c.Dv, a.vs[2] = c.Dv;
    a.scale = 1.0f / std::sqrt(float(c.Dk));
    a.causal = c.causal;
    a.q = s.q.data(), a.k = s.k.data(), a.v = s.v.data();
    if (c.mask == MaskGen::boolean_heads || c.mask == MaskGen::boolean_bcast) {
        bool heads = c.mask == MaskGen::boolean_heads;
        int64_t nh = heads ? c.Hq : 1;
        s.bmask.resize(c.B * nh * c.L * c.S);
        auto r = random_values(s.bmask.size(), seed + 3);
        for (size_t i = 0; i < s.bmask.size(); ++i) s.bmask[i] = r[i] > -0.4f;
        // One row hidden entirely: its weights become uniform over all keys.
        for (int64_t j = 0; j < c.S; ++j) s.bmask[(c.L - 1) * c.S + j] = 0;
        a.mask_kind = fk::MaskKind::boolean;
        a.mask = s.bmask.data();
        a.ms[0] = nh * c.L * c.S, a.ms[1] = heads ? c.L * c.S : 0, a.ms[2] = c.S, a.ms[3] = 1;
        if (!heads) a.ms[0] = 0, a.ms[1] = 0;  // one [L, S] mask for every batch and head
    } else if (c.mask == MaskGen::additive_bcast) {
        auto r = random_values(c.L * c.S, seed + 4, -3.0f, 1.0f);
        for (size_t i = 0; i < r.size(); ++i)
            if (i % 7 == 3) r[i] = -INFINITY;
        s.mask = Buf(t, r);
        a.mask_kind = fk::MaskKind::additive;
        a.mask = s.mask.data();
        a.ms[0] = 0, a.ms[1] = 0, a.ms[2] = c.S, a.ms[3] = 1;
    }
    if (c.sinks) {
        s.sinks = Buf(t, random_values(c.Hq, seed + 5, -1.0f, 3.0f));
        a.sinks = s.sinks.data();
    }
    s.out_size = c.B * c.Hq * c.L * c.Dv;
    return s;
}

// Explicit softmax attention in double on the stored (rounded) inputs.
std::vector<double> reference(const Case& c, const Inputs& s) {
    const auto& a = s.a;
    std::vector<double> out(s.out_size);
    const int64_t nrep = c.Hq / c.Hkv;
    std::vector<double> sc(c.S + 1);
    for (int64_t b = 0; b < c.B; ++b)
        for (int64_t h = 0; h < c.Hq; ++h)
            for (int64_t i = 0; i < c.L; ++i) {
                int64_t kvh = h / nrep;
                const float* qr = s.q.vals.data() + b * a.qs[0] + h * a.qs[1] + i * a.qs[2];
                double mx = -INFINITY;
                for (int64_t j = 0; j < c.S; ++j) {
                    const float* kr = s.k.vals.data() + b * a.ks[0] + kvh * a.ks[1] + j * a.ks[2];
                    double d = 0;
                    for (int64_t x = 0; x < c.Dk; ++x) d += double(qr[x]) * kr[x];
                    d *= a.scale;
                    int64_t mo = b * a.ms[0] + h * a.ms[1] + i * a.ms[2] + j * a.ms[3];
                    if (a.mask_kind == fk::MaskKind::boolean && !s.bmask[mo]) d = -FLT_MAX;
                    if (a.mask_kind == fk::MaskKind::additive) d += s.mask.vals[mo];
                    if (c.causal && j > i + c.S - c.L) d = -FLT_MAX;
                    sc[j] = d;
                    mx = std::max(mx, d);
                }
                double sink = c.sinks ? s.sinks.vals[h] : -INFINITY;
                mx = std::max(mx, sink);
                double den = c.sinks ? std::exp(sink - mx) : 0.0;
                for (int64_t j = 0; j < c.S; ++j) {
                    sc[j] = std::exp(sc[j] - mx);
                    den += sc[j];
                }
                for (int64_t x = 0; x < c.Dv; ++x) {
                    double num = 0;
                    for (int64_t j = 0; j < c.S; ++j)
                        num += sc[j] * s.v.vals[b * a.vs[0] + kvh * a.vs[1] + j * a.vs[2] + x];
                    out[b * a.os[0] + h * a.os[1] + i * a.os[2] + x] = num / den;
                }
            }
    return out;
}

TEST(FastKernelSdpa, MatchesExplicitSoftmaxAttention) {
    for (const auto& isa : isas()) {
        ASSERT_TRUE(fk::set_isa(isa.c_str()));
        for (Elem t : {Elem::f32, Elem::f16, Elem::bf16})
            for (size_t ci = 0; ci < std::size(kCases); ++ci) {
                const Case& c = kCases[ci];
                SCOPED_TRACE(isa + " " + elem_name(t) + " " + c.name);
                Inputs s = make(c, t, 100 + ci);
                Buf out(t, s.out_size);
                s.a.out = out.data();
                fk::sdpa(s.a);
                auto ref = reference(c, s);
                for (int64_t i = 0; i < s.out_size; ++i)
                    ASSERT_NEAR(out.get(i), ref[i], eps_of(t) * std::fabs(ref[i]) + 3e-5) << "element " << i;
            }
    }
    fk::set_isa("");
}

TEST(FastKernelSdpa, FullyHiddenRowWithoutSinksAveragesEveryKey) {
    // Both sources of a hidden row (boolean mask, causal with more queries than keys) give
    // the plain mean of the values, as the lowest-float fill does in the reference library.
    Case c{"", 1, 1, 1, 3, 2, 4, 4, true, MaskGen::none, false, false};
    Inputs s = make(c, Elem::f32, 7);
    Buf out(Elem::f32, s.out_size);
    s.a.out = out.data();
    fk::sdpa(s.a);
    for (int64_t x = 0; x < 4; ++x) {
        double mean = (s.v.vals[x] + s.v.vals[4 + x]) / 2;
        EXPECT_NEAR(out.get(x), mean, 1e-6);          // query 0 sees no key
        EXPECT_NEAR(out.get(4 + x), s.v.vals[x], 1e-6);  // query 1 sees key 0 only
    }
}

TEST(FastKernelSdpa, AllMinusInfinityScoresGiveNanUnlessASinkTakesTheWeight) {
    Case c{"", 1, 2, 1, 1, 3, 4, 4, false, MaskGen::none, true, false};
    Inputs s = make(c, Elem::f32, 9);
    std::vector<float> minf(3, -INFINITY);
    Buf mask(Elem::f32, minf);
    s.a.mask_kind = fk::MaskKind::additive;
    s.a.mask = mask.data();
    s.a.ms[0] = s.a.ms[1] = s.a.ms[2] = 0, s.a.ms[3] = 1;
    Buf out(Elem::f32, s.out_size);
    s.a.out = out.data();
    fk::sdpa(s.a);
    for (int64_t i = 0; i < s.out_size; ++i) EXPECT_EQ(out.get(i), 0.0f);
    s.a.sinks = nullptr;
    fk::sdpa(s.a);
    for (int64_t i = 0; i < s.out_size; ++i) EXPECT_TRUE(std::isnan(out.get(i)));
}

TEST(FastKernelSdpa, SameResultOnOneAndAllThreads) {
    const int all = mx::num_threads();
    for (const Case& c : {kCases[1], kCases[4], kCases[9]}) {
        SCOPED_TRACE(c.name);
        Inputs s = make(c, Elem::bf16, 5);
        Buf o1(Elem::bf16, s.out_size), o2(Elem::bf16, s.out_size);
        mx::set_num_threads(1);
        s.a.out = o1.data();
        fk::sdpa(s.a);
        mx::set_num_threads(all > 1 ? all : 4);
        s.a.out = o2.data();
        fk::sdpa(s.a);
        mx::set_num_threads(all);
        EXPECT_EQ(o1.bytes, o2.bytes);
    }
}

}  // namespace
