// Unary, binary and select kernels.
#include <algorithm>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>

#include "array_impl.h"
#include "dispatch.h"
#include "kernels/simd.h"
#include "prims.h"
#include "strided.h"

namespace mx {

float erfinv_f32(float a);  // random.cpp
float fp8_e4m3_to_float(uint8_t v);

namespace {

bool dense(const array& a) { return a.flags().row_contiguous && a.data_size() == a.size(); }
bool scalar_data(const array& a) { return a.data_size() == 1; }

// ---------------------------------------------------------------- unary

// Two's-complement negation without signed overflow.
template <typename C>
inline C wrap_neg(C x) {
    if constexpr (std::is_integral_v<C> && !std::is_same_v<C, bool>) {
        using U = std::make_unsigned_t<C>;
        return static_cast<C>(static_cast<U>(0) - static_cast<U>(x));
    } else {
        return -x;
    }
}

template <typename C>
C unary_apply(UnaryOp op, C x) {
    using std::abs;
    if constexpr (std::is_same_v<C, bool>) {
        switch (op) {
            case UnaryOp::LogicalNot: return !x;
            case UnaryOp::Abs: return x;
            case UnaryOp::Square: return x;
            case UnaryOp::Sign: return x;
            case UnaryOp::BitwiseInvert: return !x;
            default: return x;
        }
    } else if constexpr (std::is_integral_v<C>) {
        switch (op) {
            case UnaryOp::Abs:
                if constexpr (std::is_signed_v<C>) return x < 0 ? wrap_neg(x) : x;
                else return x;
            case UnaryOp::Negative: return wrap_neg(x);
            case UnaryOp::Sign:
                if constexpr (std::is_signed_v<C>) return x > 0 ? 1 : (x < 0 ? -1 : 0);
                else return x > 0 ? 1 : 0;
            case UnaryOp::Square: return wrap_mul(x, x);
            case UnaryOp::Floor:
            case UnaryOp::Ceil:
            case UnaryOp::Round: return x;
            case UnaryOp::BitwiseInvert: return C(~x);
            case UnaryOp::LogicalNot: return x == 0;
            default: return x;
        }
    } else {
        switch (op) {
            case UnaryOp::Abs: return std::fabs(x);
            case UnaryOp::Negative: return -x;
            case UnaryOp::Sign: return x > 0 ? C(1) : (x < 0 ? C(-1) : (x == 0 ? C(0) : x));
            case UnaryOp::Floor: return std::floor(x);
            case UnaryOp::Ceil: return std::ceil(x);
            case UnaryOp::Round: return std::nearbyint(x);
            case UnaryOp::Exp: return std::exp(x);
            case UnaryOp::Expm1: return std::expm1(x);
            case UnaryOp::Log: return std::log(x);
            case UnaryOp::Log2: return std::log2(x);
            case UnaryOp::Log10: return std::log10(x);
            case UnaryOp::Log1p: return std::log1p(x);
            case UnaryOp::Sqrt: return std::sqrt(x);
            case UnaryOp::Rsqrt: return C(1) / std::sqrt(x);
            case UnaryOp::Square: return x * x;
            case UnaryOp::Reciprocal: return C(1) / x;
            case UnaryOp::Sin: return std::sin(x);
            case UnaryOp::Cos: return std::cos(x);
            case UnaryOp::Tan: return std::tan(x);
            case UnaryOp::ArcSin: return std::asin(x);
            case UnaryOp::ArcCos: return std::acos(x);
            case UnaryOp::ArcTan: return std::atan(x);
            case UnaryOp::Sinh: return std::sinh(x);
            case UnaryOp::Cosh: return std::cosh(x);
            case UnaryOp::Tanh: return std::tanh(x);
            case UnaryOp::ArcSinh: return std::asinh(x);
            case UnaryOp::ArcCosh: return std::acosh(x);
            case UnaryOp::ArcTanh: return std::atanh(x);
            case UnaryOp::Sigmoid: return C(1) / (C(1) + std::exp(-x));
            case UnaryOp::Erf: return std::erf(x);
            case UnaryOp::ErfInv:
                if constexpr (std::is_same_v<C, double>) return erfinv_f32(float(x));
                else return erfinv_f32(x);
            case UnaryOp::Softplus: return x > C(20) ? x : std::log1p(std::exp(x));
            case UnaryOp::LogicalNot: return x == 0;
            default: return x;
        }
    }
}

template <typename C>
bool unary_predicate(UnaryOp op, C x) {
    if constexpr (std::is_floating_point_v<C>) {
        switch (op) {
            case UnaryOp::IsNan: return std::isnan(x);
            case UnaryOp::IsInf: return std::isinf(x);
            case UnaryOp::IsPosInf: return std::isinf(x) && x > 0;
            case UnaryOp::IsNegInf: return std::isinf(x) && x < 0;
            case UnaryOp::LogicalNot: return x == 0;
            default: return false;
        }
    } else {
        if (op == UnaryOp::LogicalNot) return x == 0;
        return false;
    }
}

template <typename T, typename O, typename F>
void unary_loop(const array& a, array& out, F f) {
    const T* src = a.data<T>();
    O* dst = out.data<O>();
    size_t n = out.size();
    if (dense(a) || scalar_data(a)) {
        bool sc = scalar_data(a) && !dense(a);
        auto body = [&](int64_t b, int64_t e) {
            if (sc) {
                O v = f(src[0]);
                for (int64_t i = b; i < e; ++i) dst[i] = v;
            } else {
                for (int64_t i = b; i < e; ++i) dst[i] = f(src[i]);
            }
        };
        if (n >= static_cast<size_t>(kParallelMin))
            parallel_for(static_cast<int64_t>(n), 1 << 14, body);
        else
            body(0, static_cast<int64_t>(n));
        return;
    }
    auto ost = row_strides(out.shape());
    auto c = collapse<2>(out.shape(), {&a.strides(), &ost});
    auto rows_fn = [&](int64_t r0, int64_t r1) {
        for_each_row<2>(c, r0, r1, [&](const std::array<int64_t, 2>& off, int64_t m, const std::array<int64_t, 2>& st) {
            const T* s = src + off[0];
            O* d = dst + off[1];
            for (int64_t i = 0; i < m; ++i) d[i] = f(s[i * st[0]]);
        });
    };
    if (n >= static_cast<size_t>(kParallelMin))
        parallel_for(c.rows(), row_grain(c.inner()), rows_fn);
    else
        rows_fn(0, c.rows());
}

// ---------------------------------------------------------------- binary

template <typename C>
C floor_div(C a, C b) {
    if constexpr (std::is_floating_point_v<C>) {
        return std::floor(a / b);
    } else if constexpr (std::is_same_v<C, bool>) {
        return a;
    } else {
        if (b == 0) return 0;
        if constexpr (std::is_signed_v<C>) {
            if (b == -1) return wrap_neg(a);
            C q = a / b;
            if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
            return q;
        } else {
            return a / b;
        }
    }
}

template <typename C>
C remainder_op(C a, C b) {
    if constexpr (std::is_floating_point_v<C>) {
        C r = std::fmod(a, b);
        if (r != 0 && ((r < 0) != (b < 0))) r += b;
        return r;
    } else if constexpr (std::is_same_v<C, bool>) {
        return false;
    } else {
        if (b == 0) return 0;
        if constexpr (std::is_signed_v<C>) {
            if (b == -1) return 0;
            C r = a % b;
            if (r != 0 && ((r < 0) != (b < 0))) r += b;
            return r;
        } else {
            return a % b;
        }
    }
}

template <typename C>
C int_power(C base, C exp) {
    if constexpr (std::is_signed_v<C>) {
        if (exp < 0) {
            if (base == 1) return 1;
            if (base == -1) return (exp % 2 == 0) ? 1 : -1;
            return 0;
        }
    }
    C result = 1, b = base;
    auto e = static_cast<std::make_unsigned_t<C>>(exp);
    while (e) {
        if (e & 1) result = wrap_mul(result, b);
        b = wrap_mul(b, b);
        e >>= 1;
    }
    return result;
}

template <typename C>
C binary_arith(BinaryOp op, C a, C b) {
    if constexpr (std::is_same_v<C, bool>) {
        switch (op) {
            case BinaryOp::Add:
            case BinaryOp::Maximum:
            case BinaryOp::LogicalOr:
            case BinaryOp::BitwiseOr: return a || b;
            case BinaryOp::Multiply:
            case BinaryOp::Minimum:
            case BinaryOp::LogicalAnd:
            case BinaryOp::BitwiseAnd: return a && b;
            case BinaryOp::Subtract:
            case BinaryOp::BitwiseXor: return a != b;
            case BinaryOp::Divide: return a;
            case BinaryOp::Power: return a || !b;
            default: return a;
        }
    } else if constexpr (std::is_integral_v<C>) {
        using U = std::make_unsigned_t<C>;
        switch (op) {
            case BinaryOp::Add: return C(U(a) + U(b));
            case BinaryOp::Subtract: return C(U(a) - U(b));
            case BinaryOp::Multiply: return wrap_mul(a, b);
            case BinaryOp::Divide: return floor_div(a, b);
            case BinaryOp::Maximum: return a > b ? a : b;
            case BinaryOp::Minimum: return a < b ? a : b;
            case BinaryOp::Power: return int_power(a, b);
            case BinaryOp::Remainder: return remainder_op(a, b);
            case BinaryOp::FloorDivide: return floor_div(a, b);
            case BinaryOp::BitwiseAnd: return a & b;
            case BinaryOp::BitwiseOr: return a | b;
            case BinaryOp::BitwiseXor: return a ^ b;
            case BinaryOp::LeftShift:
                return (b < 0 || b >= C(sizeof(C) * 8)) ? C(0) : C(U(a) << b);
            case BinaryOp::RightShift:
                if (b < 0 || b >= C(sizeof(C) * 8)) return (std::is_signed_v<C> && a < 0) ? C(-1) : C(0);
                return C(a >> b);
            case BinaryOp::LogicalAnd: return a && b;
            case BinaryOp::LogicalOr: return a || b;
            default: return a;
        }
    } else {
        switch (op) {
            case BinaryOp::Add: return a + b;
            case BinaryOp::Subtract: return a - b;
            case BinaryOp::Multiply: return a * b;
            case BinaryOp::Divide: return a / b;
            case BinaryOp::Maximum: return (std::isnan(a) || a > b) ? a : (std::isnan(b) ? b : b);
            case BinaryOp::Minimum: return (std::isnan(a) || a < b) ? a : b;
            case BinaryOp::Power: return std::pow(a, b);
            case BinaryOp::Remainder: return remainder_op(a, b);
            case BinaryOp::FloorDivide: return floor_div(a, b);
            case BinaryOp::LogAddExp: {
                if (std::isinf(a) && a == b) return a;
                C m = a > b ? a : b;
                if (std::isnan(a) || std::isnan(b)) return a + b;
                C d = a > b ? b - a : a - b;
                return m + std::log1p(std::exp(d));
            }
            case BinaryOp::ArcTan2: return std::atan2(a, b);
            case BinaryOp::SiluMultiply: return a * (C(1) / (C(1) + std::exp(-a))) * b;
            case BinaryOp::LogicalAnd: return (a != 0) && (b != 0);
            case BinaryOp::LogicalOr: return (a != 0) || (b != 0);
            default: return a;
        }
    }
}

template <typename C>
bool binary_compare(BinaryOp op, C a, C b) {
    switch (op) {
        case BinaryOp::Equal: return a == b;
        case BinaryOp::NotEqual: return a != b;
        case BinaryOp::Less: return a < b;
        case BinaryOp::LessEqual: return a <= b;
        case BinaryOp::Greater: return a > b;
        case BinaryOp::GreaterEqual: return a >= b;
        case BinaryOp::NanEqual:
            if constexpr (std::is_floating_point_v<C>) return a == b || (std::isnan(a) && std::isnan(b));
            else return a == b;
        case BinaryOp::LogicalAnd: return (a != C(0)) && (b != C(0));
        case BinaryOp::LogicalOr: return (a != C(0)) || (b != C(0));
        default: return false;
    }
}

template <typename T, typename O, typename F>
void binary_loop(const array& a, const array& b, array& out, F f) {
    const T* pa = a.data<T>();
    const T* pb = b.data<T>();
    O* po = out.data<O>();
    int64_t n = static_cast<int64_t>(out.size());
    bool da = dense(a), db = dense(b), sa = scalar_data(a), sb = scalar_data(b);
    if ((da || sa) && (db || sb)) {
        auto body = [&](int64_t s, int64_t e) {
            if (da && db) {
                for (int64_t i = s; i < e; ++i) po[i] = f(pa[i], pb[i]);
            } else if (da) {
                T vb = pb[0];
                for (int64_t i = s; i < e; ++i) po[i] = f(pa[i], vb);
            } else if (db) {
                T va = pa[0];
                for (int64_t i = s; i < e; ++i) po[i] = f(va, pb[i]);
            } else {
                O v = f(pa[0], pb[0]);
                for (int64_t i = s; i < e; ++i) po[i] = v;
            }
        };
        if (n >= kParallelMin)
            parallel_for(n, 1 << 14, body);
        else
            body(0, n);
        return;
    }
    auto ost = row_strides(out.shape());
    auto c = collapse<3>(out.shape(), {&a.strides(), &b.strides(), &ost});
    auto rows_fn = [&](int64_t r0, int64_t r1) {
        for_each_row<3>(c, r0, r1, [&](const std::array<int64_t, 3>& off, int64_t m, const std::array<int64_t, 3>& st) {
            const T* x = pa + off[0];
            const T* y = pb + off[1];
            O* d = po + off[2];
            if (st[0] == 1 && st[1] == 1) {
                for (int64_t i = 0; i < m; ++i) d[i] = f(x[i], y[i]);
            } else if (st[0] == 1 && st[1] == 0) {
                T vy = y[0];
                for (int64_t i = 0; i < m; ++i) d[i] = f(x[i], vy);
            } else if (st[0] == 0 && st[1] == 1) {
                T vx = x[0];
                for (int64_t i = 0; i < m; ++i) d[i] = f(vx, y[i]);
            } else {
                for (int64_t i = 0; i < m; ++i) d[i] = f(x[i * st[0]], y[i * st[1]]);
            }
        });
    };
    if (n >= kParallelMin)
        parallel_for(c.rows(), row_grain(c.inner()), rows_fn);
    else
        rows_fn(0, c.rows());
}

bool is_compare(BinaryOp op) {
    switch (op) {
        case BinaryOp::Equal:
        case BinaryOp::NotEqual:
        case BinaryOp::Less:
        case BinaryOp::LessEqual:
        case BinaryOp::Greater:
        case BinaryOp::GreaterEqual:
        case BinaryOp::NanEqual: return true;
        default: return false;
    }
}

constexpr int64_t kChunk = 1024;

template <typename T>
void load_f32(const T* src, float* dst, int64_t n) {
    const auto& t = simd::table();
    if constexpr (std::is_same_v<T, bfloat16_t>) t.bf16_to_f32(reinterpret_cast<const uint16_t*>(src), dst, n);
    else if constexpr (std::is_same_v<T, float16_t>) t.f16_to_f32(reinterpret_cast<const uint16_t*>(src), dst, n);
    else for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

template <typename T>
void store_f32(const float* src, T* dst, int64_t n) {
    const auto& t = simd::table();
    if constexpr (std::is_same_v<T, bfloat16_t>) t.f32_to_bf16(src, reinterpret_cast<uint16_t*>(dst), n);
    else if constexpr (std::is_same_v<T, float16_t>) t.f32_to_f16(src, reinterpret_cast<uint16_t*>(dst), n);
    else for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<T>(src[i]);
}

// A float32 row function for the op: the vector kernel when there is one.
std::function<void(const float*, float*, int64_t)> unary_row_f32(UnaryOp op) {
    if (auto fn = simd::unary_f32(op)) return fn;
    return [op](const float* a, float* o, int64_t n) {
        for (int64_t i = 0; i < n; ++i) o[i] = unary_apply<float>(op, a[i]);
    };
}

std::function<void(const float*, const float*, float*, int64_t)> binary_row_f32(BinaryOp op) {
    if (auto fn = simd::binary_f32(op)) return fn;
    return [op](const float* a, const float* b, float* o, int64_t n) {
        for (int64_t i = 0; i < n; ++i) o[i] = binary_arith<float>(op, a[i], b[i]);
    };
}

// Half inputs through float32 chunks: unary over a dense span.
template <typename T>
void unary_half_dense(const T* src, T* dst, int64_t n, const std::function<void(const float*, float*, int64_t)>& fn) {
    float a[kChunk], o[kChunk];
    for (int64_t i = 0; i < n; i += kChunk) {
        int64_t m = std::min(kChunk, n - i);
        load_f32(src + i, a, m);
        fn(a, o, m);
        store_f32(o, dst + i, m);
    }
}

// n copies of v, four lanes at a time (this file is built without auto-vectorization, and
// a broadcast operand is filled once per row).
void fill_f32(float* d, float v, int64_t n) {
    typedef float v4 __attribute__((vector_size(16)));
    const v4 w = {v, v, v, v};
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) std::memcpy(d + i, &w, sizeof(w));
    for (; i < n; ++i) d[i] = v;
}

// Binary over rows whose inner strides are 0 or 1, any float type, in float32 chunks.
template <typename T>
void binary_float_row(const T* x, int64_t sx, const T* y, int64_t sy, T* d, int64_t n,
                      const std::function<void(const float*, const float*, float*, int64_t)>& fn) {
    if (n <= 0) return;
    float a[kChunk], b[kChunk], o[kChunk];
    bool direct = std::is_same_v<T, float>;
    // a broadcast operand's chunk holds the same values throughout: filled once
    if (sx == 0) fill_f32(a, static_cast<float>(x[0]), std::min(kChunk, n));
    if (sy == 0) fill_f32(b, static_cast<float>(y[0]), std::min(kChunk, n));
    for (int64_t i = 0; i < n; i += kChunk) {
        int64_t m = std::min(kChunk, n - i);
        const float* pa;
        const float* pb;
        if (sx == 0) {
            pa = a;
        } else if (direct) {
            pa = reinterpret_cast<const float*>(x + i);
        } else {
            load_f32(x + i, a, m);
            pa = a;
        }
        if (sy == 0) {
            pb = b;
        } else if (direct) {
            pb = reinterpret_cast<const float*>(y + i);
        } else {
            load_f32(y + i, b, m);
            pb = b;
        }
        if (direct) {
            fn(pa, pb, reinterpret_cast<float*>(d + i), m);
        } else {
            fn(pa, pb, o, m);
            store_f32(o, d + i, m);
        }
    }
}

template <typename T>
void binary_float(const array& a, const array& b, array& out, BinaryOp op) {
    auto fn = binary_row_f32(op);
    const T* pa = a.data<T>();
    const T* pb = b.data<T>();
    T* po = out.data<T>();
    int64_t n = static_cast<int64_t>(out.size());
    bool da = dense(a), db = dense(b), sa = scalar_data(a), sb = scalar_data(b);
    if ((da || sa) && (db || sb)) {
        int64_t sx = da ? 1 : 0, sy = db ? 1 : 0;
        auto body = [&](int64_t s, int64_t e) {
            binary_float_row(pa + s * sx, sx, pb + s * sy, sy, po + s, e - s, fn);
        };
        if (n >= kParallelMin)
            parallel_for(n, 1 << 14, body);
        else
            body(0, n);
        return;
    }
    auto ost = row_strides(out.shape());
    auto c = collapse<3>(out.shape(), {&a.strides(), &b.strides(), &ost});
    auto rows_fn = [&](int64_t r0, int64_t r1) {
        for_each_row<3>(c, r0, r1, [&](const std::array<int64_t, 3>& off, int64_t m, const std::array<int64_t, 3>& st) {
            const T* x = pa + off[0];
            const T* y = pb + off[1];
            T* d = po + off[2];
            if ((st[0] == 0 || st[0] == 1) && (st[1] == 0 || st[1] == 1)) {
                binary_float_row(x, st[0], y, st[1], d, m, fn);
            } else {
                for (int64_t i = 0; i < m; ++i)
                    d[i] = cast_to<T>(binary_arith<float>(op, static_cast<float>(x[i * st[0]]), static_cast<float>(y[i * st[1]])));
            }
        });
    };
    if (n >= kParallelMin)
        parallel_for(c.rows(), row_grain(c.inner()), rows_fn);
    else
        rows_fn(0, c.rows());
}

}  // namespace

const char* Unary::name() const { return "Unary"; }
const char* Binary::name() const { return "Binary"; }

void Unary::eval_cpu(const std::vector<array>& in, array& out) {
    const array& a = in[0];
    if (!(a.dtype() == out.dtype() && try_donate(a, out))) alloc_output(out);
    if (op_ == UnaryOp::Fp8E4M3ToFloat) {
        dispatch_all(out.dtype(), [&](auto* p) {
            using O = std::remove_pointer_t<decltype(p)>;
            unary_loop<uint8_t, O>(a, out, [](uint8_t v) { return cast_to<O>(fp8_e4m3_to_float(v)); });
        });
        return;
    }
    if (out.dtype() == bool_ && a.dtype() != bool_) {
        UnaryOp op = op_;
        dispatch_all(a.dtype(), [&](auto* p) {
            using T = std::remove_pointer_t<decltype(p)>;
            using C = compute_t<T>;
            unary_loop<T, bool>(a, out, [op](T v) { return unary_predicate<C>(op, static_cast<C>(v)); });
        });
        return;
    }
    if ((a.dtype() == bfloat16 || a.dtype() == float16) && dense(a)) {
        auto fn = unary_row_f32(op_);
        int64_t n = static_cast<int64_t>(out.size());
        auto run = [&](auto* tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            const T* src = a.data<T>();
            T* dst = out.data<T>();
            if (n >= kParallelMin)
                parallel_for(n, 1 << 14, [&](int64_t b, int64_t e) { unary_half_dense(src + b, dst + b, e - b, fn); });
            else
                unary_half_dense(src, dst, n, fn);
        };
        if (a.dtype() == bfloat16) run(static_cast<bfloat16_t*>(nullptr));
        else run(static_cast<float16_t*>(nullptr));
        return;
    }
    if (a.dtype() == float32 && dense(a)) {
        if (auto fn = simd::unary_f32(op_)) {
            const float* src = a.data<float>();
            float* dst = out.data<float>();
            int64_t n = static_cast<int64_t>(out.size());
            if (n >= kParallelMin)
                parallel_for(n, 1 << 14, [&](int64_t b, int64_t e) { fn(src + b, dst + b, e - b); });
            else
                fn(src, dst, n);
            return;
        }
    }
    UnaryOp op = op_;
    dispatch_all(a.dtype(), [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        using C = compute_t<T>;
        unary_loop<T, T>(a, out, [op](T v) { return cast_to<T>(unary_apply<C>(op, static_cast<C>(v))); });
    });
}

void Binary::eval_cpu(const std::vector<array>& in, array& out) {
    const array& a = in[0];
    const array& b = in[1];
    bool same = a.dtype() == out.dtype();
    if (!(same && (try_donate(a, out) || try_donate(b, out)))) alloc_output(out);
    BinaryOp op = op_;
    if (is_compare(op) || (out.dtype() == bool_ && a.dtype() != bool_)) {
        dispatch_all(a.dtype(), [&](auto* p) {
            using T = std::remove_pointer_t<decltype(p)>;
            using C = compute_t<T>;
            binary_loop<T, bool>(a, b, out,
                                 [op](T x, T y) { return binary_compare<C>(op, static_cast<C>(x), static_cast<C>(y)); });
        });
        return;
    }
    if (simd::binary_f32(op) || a.dtype() != float32) {
        // float types through the vector kernels (halves in float32 chunks)
        switch (a.dtype().val()) {
            case Dtype::Val::float32: binary_float<float>(a, b, out, op); return;
            case Dtype::Val::bfloat16: binary_float<bfloat16_t>(a, b, out, op); return;
            case Dtype::Val::float16: binary_float<float16_t>(a, b, out, op); return;
            default: break;
        }
    }
    dispatch_all(a.dtype(), [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        using C = compute_t<T>;
        binary_loop<T, T>(a, b, out, [op](T x, T y) {
            return cast_to<T>(binary_arith<C>(op, static_cast<C>(x), static_cast<C>(y)));
        });
    });
}

void Select::eval_cpu(const std::vector<array>& in, array& out) {
    const array& cond = in[0];
    const array& x = in[1];
    const array& y = in[2];
    alloc_output(out);
    auto ost = row_strides(out.shape());
    auto c = collapse<4>(out.shape(), {&cond.strides(), &x.strides(), &y.strides(), &ost});
    const bool* pc = cond.data<bool>();
    dispatch_all(out.dtype(), [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        const T* px = x.data<T>();
        const T* py = y.data<T>();
        T* po = out.data<T>();
        auto rows_fn = [&](int64_t r0, int64_t r1) {
            for_each_row<4>(c, r0, r1,
                            [&](const std::array<int64_t, 4>& off, int64_t m, const std::array<int64_t, 4>& st) {
                                for (int64_t i = 0; i < m; ++i)
                                    po[off[3] + i] = pc[off[0] + i * st[0]] ? px[off[1] + i * st[1]]
                                                                           : py[off[2] + i * st[2]];
                            });
        };
        if (static_cast<int64_t>(out.size()) >= kParallelMin)
            parallel_for(c.rows(), row_grain(c.inner()), rows_fn);
        else
            rows_fn(0, c.rows());
    });
}

}  // namespace mx
