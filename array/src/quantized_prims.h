#pragma once
// Primitives of the quantization ops and the gathered products.
#include <string>
#include <vector>

#include "kernels/quant/quant.h"
#include "mx/primitives.h"

namespace mx {

const char* quant_mode_name(kernels::quant::Mode m);

class Quantize : public Primitive {
public:
    explicit Quantize(kernels::quant::Format f) : f_(f) {}
    void eval_cpu(const std::vector<array>& in, std::vector<array>& out) override;
    bool is_equivalent(const Primitive& o) const override;
    const char* name() const override { return "Quantize"; }
    kernels::quant::Format f_;
};

// inputs: w, scales[, biases]
class Dequantize : public UnaryPrimitive {
public:
    explicit Dequantize(kernels::quant::Format f) : f_(f) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    bool is_equivalent(const Primitive& o) const override;
    const char* name() const override { return "Dequantize"; }
    kernels::quant::Format f_;
};

// inputs: x, w, scales[, biases]; batched inputs already broadcast to one batch shape.
class QuantizedMatmul : public UnaryPrimitive {
public:
    QuantizedMatmul(kernels::quant::Format f, bool transpose) : f_(f), transpose_(transpose) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    bool is_equivalent(const Primitive& o) const override;
    const char* name() const override { return "QuantizedMatmul"; }
    kernels::quant::Format f_;
    bool transpose_;
};

enum class BinaryOp;

namespace detail {
// Evaluates equivalent QuantizedMatmul nodes with one input x (inputs[0] of each) and
// 2-D weights together, each output as its own evaluation would compute it.
void eval_quantized_matmuls(const QuantizedMatmul& p, const std::vector<const std::vector<array>*>& inputs,
                            const std::vector<array*>& outputs);
// Asks idle pool workers to prefetch the first weights each will read when these
// equivalent few-row products (of one input) run; does nothing for other products.
void warm_quantized_matmuls(const QuantizedMatmul& p, const std::vector<const std::vector<array>*>& inputs);
// out = op(other, product) (op(product, other) with product_first) for a few-row 2-D product
// over inputs `first`, or op(product of first, product of second) for two products of one
// input: each product value rounded to out's type as the product would store it, then
// combined as Binary combines dense operands, so the result equals the three nodes'.
// False, with nothing done, when the shapes, types or layouts do not allow it.
bool eval_quantized_matmul_binary(const QuantizedMatmul& p, const std::vector<array>& first,
                                  const std::vector<array>* second, const array* other, bool product_first, BinaryOp op,
                                  array& out);
// Evaluates, for each of several independent single-row activations (row r: the inputs of
// its products inputs[r][i], all of one activation x, and their outputs outputs[r][i]), the
// same equivalent 2-D products: every output exactly as the row's own evaluation computes it,
// the weights read once for all rows where the kernels can. False, with nothing done, when
// the products are not of that kind (weights differ between rows, more than one row, ...).
bool eval_quantized_matmul_rows(const QuantizedMatmul& p,
                                const std::vector<std::vector<const std::vector<array>*>>& inputs,
                                const std::vector<std::vector<array*>>& outputs);
// How many evaluations eval_quantized_matmul_rows has done.
uint64_t merged_product_evaluations();
// How many evaluations eval_quantized_matmul_binary has done in one pass.
uint64_t fused_product_evaluations();
// The same for a few-row product with the transposed view of the [N, K] half-precision
// weight w (row-contiguous).
void warm_half_matmul(const array& w);
}  // namespace detail

// inputs: x, w, scales[, biases], lhs_indices, rhs_indices (uint32, one shape)
class GatherQMM : public UnaryPrimitive {
public:
    GatherQMM(kernels::quant::Format f, bool transpose, bool sorted)
        : f_(f), transpose_(transpose), sorted_(sorted) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    bool is_equivalent(const Primitive& o) const override;
    const char* name() const override { return "GatherQMM"; }
    kernels::quant::Format f_;
    bool transpose_;
    bool sorted_;
};

// inputs: a, b, lhs_indices, rhs_indices (uint32, one shape)
class GatherMM : public UnaryPrimitive {
public:
    explicit GatherMM(bool sorted) : sorted_(sorted) {}
    void eval_cpu(const std::vector<array>& in, array& out) override;
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override;
    bool is_equivalent(const Primitive& o) const override;
    const char* name() const override { return "GatherMM"; }
    bool sorted_;
};

// matmul of half types on the half-weight kernels: C[M, N] (float, dense) = a @ b for a and
// b given by pointers and element strides. Returns false (nothing done) for layouts or
// arguments it does not take (alpha != 1 or beta != 0 among them).
bool half_matmul(const void* a, const void* b, Dtype dt, int64_t M, int64_t N, int64_t K, int64_t sam, int64_t sak,
                 int64_t sbk, int64_t sbn, float alpha, float beta, float* C);

// Checks that every index is below `limit`; throws std::invalid_argument naming `what`.
void check_gather_indices(const array& idx, int64_t limit, const char* tag, const char* what);

}  // namespace mx
