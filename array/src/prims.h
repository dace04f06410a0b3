#pragma once
// The built-in primitives.
#include <vector>

#include "mx/primitives.h"

namespace mx {

#define MX_PRIM_NAME(N) \
    const char* name() const override { return #N; }

// ---- layout (views where possible)

class AsType : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    explicit AsType(Dtype d) : dtype_(d) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(AsType)
    Dtype dtype_;
};

class Copy : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Copy)
};

class Reshape : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Reshape)
};

class Transpose : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    explicit Transpose(std::vector<int> axes) : axes_(std::move(axes)) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Transpose)
    std::vector<int> axes_;
};

class Broadcast : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Broadcast)
};

class Slice : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    Slice(Shape start, Shape stop, Shape strides)
        : start_(std::move(start)), stop_(std::move(stop)), strides_(std::move(strides)) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Slice)
    Shape start_, stop_, strides_;  // normalised: start in range, out shape precomputed
};

class SliceUpdate : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    SliceUpdate(Shape start, Shape strides) : start_(std::move(start)), strides_(std::move(strides)) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(SliceUpdate)
    Shape start_, strides_;
};

class AsStrided : public UnaryPrimitive {
public:
    AsStrided(Strides strides, size_t offset) : strides_(std::move(strides)), offset_(offset) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(AsStrided)
    Strides strides_;
    size_t offset_;
};

class View : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(View)
};

class Concatenate : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    explicit Concatenate(int axis) : axis_(axis) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Concatenate)
    int axis_;
};

class Pad : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    Pad(std::vector<int> axes, Shape low, bool edge) : axes_(std::move(axes)), low_(std::move(low)), edge_(edge) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Pad)
    std::vector<int> axes_;
    Shape low_;
    bool edge_;
};

class Arange : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    Arange(double start, double step) : start_(start), step_(step) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Arange)
    double start_, step_;
};

// Identity that gradients pass through (marks the inputs of a traced function).
class Identity : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    void eval_cpu(const std::vector<array>& in, array& out) override;
    const char* name() const override { return "Identity"; }
};

class StopGradient : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(StopGradient)
};

// ---- elementwise

enum class UnaryOp {
    Abs, Negative, Sign, Floor, Ceil, Round, Exp, Expm1, Log, Log2, Log10, Log1p, Sqrt, Rsqrt, Square,
    Reciprocal, Sin, Cos, Tan, ArcSin, ArcCos, ArcTan, Sinh, Cosh, Tanh, ArcSinh, ArcCosh, ArcTanh,
    Sigmoid, Erf, ErfInv, LogicalNot, BitwiseInvert, IsNan, IsInf, IsPosInf, IsNegInf, Softplus,
    Fp8E4M3ToFloat,
};

class Unary : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    explicit Unary(UnaryOp op) : op_(op) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    const char* name() const override;
    bool is_equivalent(const Primitive& o) const override {
        auto* p = dynamic_cast<const Unary*>(&o);
        return p && p->op_ == op_;
    }
    UnaryOp op_;
};

enum class BinaryOp {
    Add, Subtract, Multiply, Divide, Maximum, Minimum, Power, Remainder, FloorDivide, LogAddExp, ArcTan2,
    Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual, NanEqual, LogicalAnd, LogicalOr,
    BitwiseAnd, BitwiseOr, BitwiseXor, LeftShift, RightShift,
    SiluMultiply,  // silu(a) * b
};

class Binary : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    explicit Binary(BinaryOp op) : op_(op) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    const char* name() const override;
    bool is_equivalent(const Primitive& o) const override {
        auto* p = dynamic_cast<const Binary*>(&o);
        return p && p->op_ == op_;
    }
    BinaryOp op_;
};

class Select : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Select)
};

// ---- reductions

enum class ReduceOp { Sum, Prod, Max, Min, And, Or };

class Reduce : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    Reduce(ReduceOp op, std::vector<int> axes) : op_(op), axes_(std::move(axes)) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Reduce)
    ReduceOp op_;
    std::vector<int> axes_;  // sorted, non-negative; the output keeps them as size 1
};

class ArgReduce : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    ArgReduce(bool is_max, int axis) : is_max_(is_max), axis_(axis) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(ArgReduce)
    bool is_max_;
    int axis_;
};

// Over the last axis.
class Softmax : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Softmax)
};

// Over the last axis; output keeps it as size 1.
class LogSumExp : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(LogSumExp)
};

enum class ScanOp { Sum, Prod, Max, Min };

class Scan : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    Scan(ScanOp op, int axis, bool reverse, bool inclusive)
        : op_(op), axis_(axis), reverse_(reverse), inclusive_(inclusive) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Scan)
    ScanOp op_;
    int axis_;
    bool reverse_, inclusive_;
};

enum class SortKind { Sort, ArgSort, Partition, ArgPartition };

class Sort : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    Sort(SortKind kind, int axis, int kth = 0) : kind_(kind), axis_(axis), kth_(kth) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Sort)
    SortKind kind_;
    int axis_;
    int kth_;
};

// ---- indexing

class Take : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    explicit Take(int axis) : axis_(axis) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Take)
    int axis_;
};

class TakeAlongAxis : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    explicit TakeAlongAxis(int axis) : axis_(axis) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(TakeAlongAxis)
    int axis_;
};

class PutAlongAxis : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    PutAlongAxis(int axis, bool add) : axis_(axis), add_(add) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(PutAlongAxis)
    int axis_;
    bool add_;
};

// ---- linear algebra

class Matmul : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(Matmul)
};

class AddMM : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    AddMM(float alpha, float beta) : alpha_(alpha), beta_(beta) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(AddMM)
    float alpha_, beta_;
};

// ---- random

class RandomBits : public UnaryPrimitive {
public:
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    explicit RandomBits(int width) : width_(width) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    MX_PRIM_NAME(RandomBits)
    int width_;
};

#undef MX_PRIM_NAME

// Strided copy with conversion: dst (already has storage) = src, shapes equal.
void copy_general(const array& src, array& dst);

}  // namespace mx
