// Vector-Jacobian products of the built-in primitives.
#include <cmath>
#include <numeric>

#include "array_impl.h"
#include "mx/ops.h"
#include "prims.h"

namespace mx {

namespace {

using Arrays = std::vector<array>;

// One cotangent per requested input, from a function of the input index.
template <typename F>
Arrays each(const std::vector<int>& argnums, F f) {
    // Calls f once per entry of argnums and keeps that order, so result k belongs to input
    // argnums[k], not to input k. A repeated index yields a repeated entry. Values that don't
    // depend on the index are best built before the call, as Unary and Softmax do, so that they
    // are built once.
    Arrays out;
    for (int i : argnums) out.push_back(f(i));
    return out;
}

// Stands for "no gradient" while still giving the caller an array of the input's own shape and
// dtype, so the result list keeps one entry per requested input.
array zeros_for(const array& a) { return zeros(a.shape(), a.dtype()); }

// The noreturn attribute is what lets View::vjp consist of this call alone without returning a
// value.
[[noreturn]] void not_differentiable(const char* name) {
    throw std::invalid_argument(std::string("[") + name + "] vjp is not implemented (not differentiable).");
}

}  // namespace

Arrays Identity::vjp(const Arrays&, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    return each(argnums, [&](int) { return cot[0]; });
}

// The cotangent is dropped and replaced by zeros, which cuts the backward flow here although the
// forward value passes on.
Arrays StopGradient::vjp(const Arrays& p, const Arrays&, const std::vector<int>& argnums, const Arrays&) {
    return each(argnums, [&](int i) { return zeros_for(p[i]); });
}

// Casting to an integer type is piecewise constant: no gradient flows back.
Arrays AsType::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    return each(argnums, [&](int i) {
        if (!issubdtype(dtype_, inexact)) return zeros_for(p[i]);
        // The cotangent arrives in the output's dtype and has to go back in the input's.
        return astype(cot[0], p[i].dtype());
    });
}

Arrays Copy::vjp(const Arrays&, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    return each(argnums, [&](int) { return cot[0]; });
}

// Reshaping moves no elements relative to their flat order, so giving the cotangent the input's
// shape is the whole gradient.
Arrays Reshape::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    return each(argnums, [&](int i) { return reshape(cot[0], p[i].shape()); });
}

Arrays Transpose::vjp(const Arrays&, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    std::vector<int> inv(axes_.size());
    // Builds the inverse permutation, which needs non-negative axes. With axes_ = {2, 0, 1}, inv
    // becomes {1, 2, 0}: an input {A, B, C} went out as {C, A, B}, and transposing that by inv
    // restores {A, B, C}.
    for (size_t i = 0; i < axes_.size(); ++i) inv[axes_[i]] = static_cast<int>(i);
    return each(argnums, [&](int) { return transpose(cot[0], inv); });
}

// An input element copied to many output positions collects the sum of their cotangents, so the
// gradient is a sum over the broadcast axes.
Arrays Broadcast::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    return each(argnums, [&](int i) {
        const Shape& in = p[i].shape();
        const Shape& out = cot[0].shape();
        // Shapes align at the trailing end, so lead counts the axes that exist only in the output.
        // For in = {3, 1} and out = {2, 3, 4}, lead is 1 and axes becomes {0, 2}; the sum has
        // shape {1, 3, 1}, and the reshape turns it into {3, 1}.
        size_t lead = out.size() - in.size();
        std::vector<int> axes;
        for (size_t d = 0; d < out.size(); ++d)
            if (d < lead || (in[d - lead] == 1 && out[d] != 1)) axes.push_back(static_cast<int>(d));
        // Reduced axes are kept with length 1; the reshape below then drops the leading ones.
        array g = axes.empty() ? cot[0] : sum(cot[0], axes, true);
        return reshape(g, in);
    });
}

Arrays Slice::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    return each(argnums, [&](int i) {
        auto z = zeros_for(p[i]);
        // The adjoint of reading a slice is writing the cotangent into zeros at the same start and
        // strides; elements the slice skipped get zero.
        return array(p[i].shape(), p[i].dtype(), std::make_shared<SliceUpdate>(start_, strides_), {z, cot[0]});
    });
}

Arrays SliceUpdate::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    const array& upd = p[1];
    return each(argnums, [&](int i) {
        // The overwritten region of the base never reaches the output, so its cotangent is
        // replaced by zeros. The update's gradient is the cotangent read back from that same
        // region.
        if (i == 0)
            return array(p[0].shape(), cot[0].dtype(), std::make_shared<SliceUpdate>(start_, strides_),
                         {cot[0], zeros(upd.shape(), cot[0].dtype())});
        return array(upd.shape(), cot[0].dtype(), std::make_shared<Slice>(start_, Shape{}, strides_), {cot[0]});
    });
}

Arrays Concatenate::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    Shape starts;
    int off = 0;
    // Running offsets of each input along axis_. Lengths 2, 3, 4 give starts 0, 2, 5, so input 1
    // takes back the range 2 to 5. All inputs are walked, not just those in argnums, because each
    // offset depends on the lengths before it.
    for (auto& a : p) {
        starts.push_back(off);
        off += a.shape()[axis_];
    }
    return each(argnums, [&](int i) {
        Shape b(cot[0].ndim(), 0), e = cot[0].shape();
        b[axis_] = starts[i];
        e[axis_] = starts[i] + p[i].shape()[axis_];
        return slice(cot[0], b, e);
    });
}

Arrays Pad::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    // Begins with the full range and narrows only the padded axes. An input of length 3 with low
    // padding 2 and high padding 1 gives an output of length 6, and the range 2 to 5 recovers the
    // input's part.
    Shape b(cot[0].ndim(), 0), e = cot[0].shape();
    for (size_t k = 0; k < axes_.size(); ++k) {
        b[axes_[k]] = low_[k];
        e[axes_[k]] = low_[k] + p[0].shape()[axes_[k]];
    }
    auto inner = slice(cot[0], b, e);
    return each(argnums, [&](int i) {
        if (i == 0) return inner;
        // The pad value is copied to every position outside the inner block, so its gradient is
        // the sum of the cotangent there, taken as the total minus the inner sum.
        return reshape(subtract(sum(cot[0]), sum(inner)), p[1].shape());
    });
}

// Multiplies the cotangent by the local derivative, elementwise. Where the derivative is simpler
// in terms of the output, the case uses y instead of x: Exp is its own derivative, and Tanh gives
// 1 - y * y.
Arrays Unary::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays& outs) {
    const array& x = p[0];
    const array& g = cot[0];
    const array& y = outs[0];
    // Constants take x's dtype so that mixing them in does not bring in a second dtype.
    auto c = [&](double v) { return array(static_cast<float>(v), x.dtype()); };
    array r = [&]() -> array {
        switch (op_) {
            case UnaryOp::Abs: return multiply(g, sign(x));
            case UnaryOp::Negative: return negative(g);
            case UnaryOp::Exp: return multiply(g, y);
            case UnaryOp::Expm1: return multiply(g, add(y, c(1)));
            case UnaryOp::Log: return divide(g, x);
            case UnaryOp::Log2: return divide(g, multiply(x, c(M_LN2)));
            case UnaryOp::Log10: return divide(g, multiply(x, c(M_LN10)));
            case UnaryOp::Log1p: return divide(g, add(x, c(1)));
            case UnaryOp::Sqrt: return divide(g, multiply(c(2), y));
            // With y = x^(-1/2), the derivative -1/2 * x^(-3/2) equals -0.5 * y / x. At x = 4, y
            // is 0.5 and the factor is -0.0625.
            case UnaryOp::Rsqrt: return multiply(g, multiply(c(-0.5), divide(y, x)));
            case UnaryOp::Square: return multiply(g, multiply(c(2), x));
            case UnaryOp::Reciprocal: return negative(multiply(g, square(y)));
            case UnaryOp::Sin: return multiply(g, cos(x));
            case UnaryOp::Cos: return negative(multiply(g, sin(x)));
            case UnaryOp::Tan: return divide(g, square(cos(x)));
            case UnaryOp::ArcSin: return divide(g, sqrt(subtract(c(1), square(x))));
            case UnaryOp::ArcCos: return negative(divide(g, sqrt(subtract(c(1), square(x)))));
            case UnaryOp::ArcTan: return divide(g, add(c(1), square(x)));
            case UnaryOp::Sinh: return multiply(g, cosh(x));
            case UnaryOp::Cosh: return multiply(g, sinh(x));
            case UnaryOp::Tanh: return multiply(g, subtract(c(1), square(y)));
            case UnaryOp::ArcSinh: return divide(g, sqrt(add(square(x), c(1))));
            case UnaryOp::ArcCosh: return divide(g, sqrt(subtract(square(x), c(1))));
            case UnaryOp::ArcTanh: return divide(g, subtract(c(1), square(x)));
            case UnaryOp::Sigmoid: return multiply(g, multiply(y, subtract(c(1), y)));
            case UnaryOp::Erf: return multiply(g, multiply(c(M_2_SQRTPI), exp(negative(square(x)))));
            // Here y is the inverse error function of x, so the derivative is the reciprocal of
            // erf's slope at y, which turns the exponent positive.
            case UnaryOp::ErfInv: return multiply(g, multiply(c(std::sqrt(M_PI) / 2), exp(square(y))));
            case UnaryOp::Softplus: return multiply(g, sigmoid(x));
            // An op with no case above gets a zero gradient and no error, so a new differentiable
            // op must be given its own case.
            default: return zeros_for(x);
        }
    }();
    return each(argnums, [&](int) { return r; });
}

// No case sums over broadcast axes, so both operands must already have the output's shape;
// Broadcast::vjp does that summing.
Arrays Binary::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays& outs) {
    const array& a = p[0];
    const array& b = p[1];
    const array& g = cot[0];
    auto one = [&](double v) { return array(static_cast<float>(v), a.dtype()); };
    return each(argnums, [&](int i) -> array {
        bool first = i == 0;
        switch (op_) {
            case BinaryOp::Add: return g;
            case BinaryOp::Subtract: return first ? g : negative(g);
            case BinaryOp::Multiply: return multiply(g, first ? b : a);
            case BinaryOp::Divide: return first ? divide(g, b) : negative(divide(multiply(g, a), square(b)));
            case BinaryOp::Maximum: {
                // The comparisons are complementary, so on a tie the first operand takes the whole
                // cotangent and the second gets zero, never both. Minimum follows the same rule.
                auto m = first ? greater_equal(a, b) : less(a, b);
                return multiply(g, astype(m, g.dtype()));
            }
            case BinaryOp::Minimum: {
                auto m = first ? less_equal(a, b) : greater(a, b);
                return multiply(g, astype(m, g.dtype()));
            }
            case BinaryOp::Power:
                if (first) return multiply(g, multiply(b, power(a, subtract(b, one(1)))));
                // The derivative for the exponent is a^b * log(a), reusing the output for a^b. It
                // is selected only where a > 0; elsewhere the logarithm is infinite or undefined,
                // and zero is used.
                return multiply(g, where(greater(a, one(0)), multiply(outs[0], log(a)), one(0)));
            case BinaryOp::SiluMultiply: {
                auto s = sigmoid(a);
                if (!first) return multiply(g, multiply(a, s));
                // The forward value is a * sigmoid(a) * b. Since s' = s * (1 - s), the derivative
                // for a is b * s * (1 + a * (1 - s)).
                return multiply(g, multiply(b, multiply(s, add(one(1), multiply(a, subtract(one(1), s))))));
            }
            case BinaryOp::LogAddExp: return multiply(g, sigmoid(first ? subtract(a, b) : subtract(b, a)));
            case BinaryOp::ArcTan2: {
                auto den = add(square(a), square(b));
                return first ? multiply(g, divide(b, den)) : negative(multiply(g, divide(a, den)));
            }
            // The remainder is a - b * floor(a / b) with the floor held constant. For a = 7 and b
            // = 3, the factor for b is -2.
            case BinaryOp::Remainder: return first ? g : negative(multiply(g, floor(divide(a, b))));
            default: return zeros_for(p[i]);
        }
    });
}

Arrays Select::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    const array& c = p[0];
    return each(argnums, [&](int i) -> array {
        // The condition only picks a branch, so it gets zeros; each element's cotangent goes to
        // the branch that was picked, and the other one receives zero there.
        if (i == 0) return zeros_for(c);
        auto z = zeros_like(cot[0]);
        return i == 1 ? where(c, cot[0], z) : where(c, z, cot[0]);
    });
}

Arrays Reduce::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays& outs) {
    const array& x = p[0];
    const array& g = cot[0];
    return each(argnums, [&](int) -> array {
        switch (op_) {
            case ReduceOp::Sum: return broadcast_to(g, x.shape());
            case ReduceOp::Prod: return multiply(broadcast_to(multiply(g, outs[0]), x.shape()), reciprocal(x));
            case ReduceOp::Max:
            case ReduceOp::Min: {
                // Tied extremes share the cotangent equally. For x = {3, 7, 7} under Max with g =
                // 1, mask is {0, 1, 1}, n is 2, and the result is {0, 0.5, 0.5}. Keeping the
                // reduced axes in n lets it broadcast against mask.
                auto mask = astype(equal(x, outs[0]), g.dtype());
                auto n = sum(mask, axes_, true);
                return multiply(mask, divide(g, n));
            }
            default: return zeros_for(x);
        }
    });
}

Arrays ArgReduce::vjp(const Arrays& p, const Arrays&, const std::vector<int>& argnums, const Arrays&) {
    return each(argnums, [&](int i) { return zeros_for(p[i]); });
}

Arrays Softmax::vjp(const Arrays&, const Arrays& cot, const std::vector<int>& argnums, const Arrays& outs) {
    const array& y = outs[0];
    // Applies the Jacobian y_i * (1[i = j] - y_j) without building the matrix, along the last
    // axis. With y = {0.5, 0.5} and cotangent {1, 0}, the inner sum is 0.5 and the result {0.25,
    // -0.25}.
    auto r = multiply(y, subtract(cot[0], sum(multiply(cot[0], y), std::vector<int>{-1}, true)));
    return each(argnums, [&](int) { return r; });
}

Arrays LogSumExp::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays& outs) {
    // The derivative is the softmax of the input, and exp(x - output) gives it directly.
    // Subtracting before the exponential avoids overflow from large inputs.
    auto r = multiply(cot[0], exp(subtract(p[0], outs[0])));
    return each(argnums, [&](int) { return r; });
}

Arrays Scan::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    if (op_ != ScanOp::Sum) not_differentiable("Scan");
    // An input feeds every later running sum, so its gradient is a running sum from the other end.
    // For three elements scanned forward inclusively, element 0 receives g0 + g1 + g2 and element
    // 2 only g2. Inclusiveness carries over unchanged.
    auto r = cumsum(cot[0], axis_, !reverse_, inclusive_);
    return each(argnums, [&](int) { return r; });
}

Arrays Sort::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    const array& x = p[0];
    return each(argnums, [&](int) -> array {
        if (kind_ == SortKind::ArgSort || kind_ == SortKind::ArgPartition) return zeros_for(x);
        // Recomputes which input position each output came from, then sends the cotangent back
        // there. For x = {30, 10, 20}, idx is {1, 2, 0}, so cotangents {a, b, c} land as {c, a,
        // b}. No index repeats within a line, so plain writes suffice without adding.
        auto idx = kind_ == SortKind::Sort ? argsort(x, axis_) : argpartition(x, kth_, axis_);
        return put_along_axis(zeros_like(cot[0]), idx, cot[0], axis_);
    });
}

Arrays Take::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    const array& a = p[0];
    const array& idx = p[1];
    return each(argnums, [&](int i) -> array {
        if (i == 1) return zeros_for(idx);
        // Folds the array to three axes so that one scatter on axis 1 serves any rank of a or idx.
        // For a of shape {2, 5, 3}, axis_ 1 and four indices, pre is 2, post 3, the cotangent
        // becomes {2, 4, 3} and the target {2, 5, 3}.
        int64_t pre = 1, post = 1;
        for (int d = 0; d < axis_; ++d) pre *= a.shape()[d];
        for (size_t d = axis_ + 1; d < a.ndim(); ++d) post *= a.shape()[d];
        int q = static_cast<int>(idx.size());
        int n = a.shape()[axis_];
        Shape gs{static_cast<int>(pre), q, static_cast<int>(post)};
        auto g = reshape(cot[0], gs);
        auto ib = broadcast_to(reshape(idx, {1, q, 1}), gs);
        auto z = zeros({static_cast<int>(pre), n, static_cast<int>(post)}, cot[0].dtype());
        // Adding rather than writing matters when an index repeats: an element taken twice must
        // collect both cotangents.
        return reshape(scatter_add_axis(z, ib, g, 1), a.shape());
    });
}

Arrays TakeAlongAxis::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    return each(argnums, [&](int i) -> array {
        if (i == 1) return zeros_for(p[1]);
        return scatter_add_axis(zeros(p[0].shape(), cot[0].dtype()), p[1], cot[0], axis_);
    });
}

Arrays PutAlongAxis::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    return each(argnums, [&](int i) -> array {
        // When adding, the old contents pass through unchanged. When overwriting, the replaced
        // positions no longer affect the output, so their cotangent is set to zero.
        if (i == 0) return add_ ? cot[0] : put_along_axis(cot[0], p[1], zeros({}, cot[0].dtype()), axis_);
        if (i == 1) return zeros_for(p[1]);
        return take_along_axis(cot[0], p[1], axis_);
    });
}

// For C = A B, the gradients are G B^T and A^T G. Only the last two axes are swapped, so leading
// batch axes stay in place.
Arrays Matmul::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    return each(argnums, [&](int i) {
        return i == 0 ? matmul(cot[0], swapaxes(p[1], -1, -2)) : matmul(swapaxes(p[0], -1, -2), cot[0]);
    });
}

Arrays AddMM::vjp(const Arrays& p, const Arrays& cot, const std::vector<int>& argnums, const Arrays&) {
    auto alpha = array(alpha_, cot[0].dtype());
    return each(argnums, [&](int i) -> array {
        if (i == 0) return multiply(alpha, matmul(cot[0], swapaxes(p[1], -1, -2)));
        if (i == 1) return multiply(alpha, matmul(swapaxes(p[0], -1, -2), cot[0]));
        // Input 2 is the added term, scaled by beta_ alone; alpha_ applies only to the two matrix
        // factors.
        return multiply(array(beta_, cot[0].dtype()), cot[0]);
    });
}

Arrays View::vjp(const Arrays&, const Arrays&, const std::vector<int>&, const Arrays&) { not_differentiable("View"); }
// Returns an empty list whatever argnums holds, unlike the other methods that return one entry per
// index.
Arrays Arange::vjp(const Arrays&, const Arrays&, const std::vector<int>&, const Arrays&) { return {}; }
Arrays RandomBits::vjp(const Arrays& p, const Arrays&, const std::vector<int>& argnums, const Arrays&) {
    return each(argnums, [&](int i) { return zeros_for(p[i]); });
}

}  // namespace mx
