#pragma once
// Quantized and half-precision matrix kernels over plain pointers.
//
// Formats (weights quantized along their last axis, one row at a time):
//  - affine: bits 2, 3, 4, 5, 6, 8 and groups of 32, 64, 128; value k of a row sits at bit
//    k*bits of the row's little-endian bit stream (uint32 words); w = scale*q + bias with
//    scales/biases in the weights' float type, one per group.
//  - mxfp4: E2M1 codes (4 bits, low nibble first), groups of 32, one E8M0 scale byte.
//  - mxfp8: E4M3 codes (one byte each), groups of 32, one E8M0 scale byte.
//  - nvfp4: E2M1 codes, groups of 16, one E4M3 scale byte.
#include <cstdint>

namespace mx::kernels::quant {

enum class Mode { Affine, Mxfp4, Mxfp8, Nvfp4 };

// Element type of float operands (activations, outputs, affine scales and biases).
enum class FType { F32, F16, BF16 };

int ftype_size(FType t);

// ---- scalar conversions (round to nearest even) ----
float bf16_to_float(uint16_t h);
uint16_t float_to_bf16(float f);
float f16_to_float(uint16_t h);
uint16_t float_to_f16(float f);
float load_float(const void* p, FType t, int64_t i);
void store_float(void* p, FType t, int64_t i, float v);

float fp8_e4m3_to_float(uint8_t v);
uint8_t float_to_fp8_e4m3(float f);  // saturates to 448
float fp4_e2m1_to_float(uint8_t v);
uint8_t float_to_fp4_e2m1(float f);
float e8m0_to_float(uint8_t s);
uint8_t float_to_e8m0_round_up(float f);  // the smallest power of two >= f

// ---- formats ----
struct Format {
    Mode mode = Mode::Affine;
    int bits = 4;
    int group = 64;
};

// Throws std::invalid_argument unless the (mode, group, bits) triple is supported.
void check_format(const Format& f, const char* tag);
// uint32 words in one packed row of `cols` values.
int64_t packed_words(const Format& f, int64_t cols);

// Quantizes `rows` rows of `cols` values (cols a multiple of the group size).
// Affine writes scales and biases in `t`; the mx modes write one uint8 scale per group
// and ignore `biases`.
void quantize(const void* w, FType t, int64_t rows, int64_t cols, const Format& f, uint32_t* wq,
              void* scales, void* biases);
// Inverse of quantize: writes rows x cols values of type `out_t`. Affine scales and biases
// are of type `st`.
void dequantize(const uint32_t* wq, const void* scales, const void* biases, FType st,
                int64_t rows, int64_t cols, const Format& f, void* out, FType out_t);
// One dequantized row into floats.
void dequantize_row_f32(const uint32_t* wq, const void* scales, const void* biases, FType st,
                        int64_t cols, const Format& f, float* out);

// A quantized weight matrix as quantized_matmul sees it. With transpose the packed matrix
// is [N, K] (rows along K) and the product is x @ W^T; without it the packed matrix is
// [K, N] (rows along N) and the product is x @ W.
struct QMatrix {
    const uint32_t* w = nullptr;
    const void* scales = nullptr;
    const void* biases = nullptr;
    FType stype = FType::F32;  // of affine scales/biases
    Format fmt;
    int64_t N = 0, K = 0;
    bool transpose = true;
};

// out[M, N] = x[M, K] (times) W, x and out of type `xt` (rows contiguous).
// Splits the work over the shared pool unless called inside a pool task.
// Transposed affine products round the activations per weight group (activation_bits
// tells which rounding a product gets): to 8 bits for integer dot products where the CPU
// has them, except single rows, which keep 16 bits (15 with AVX-512 VNNI, and VBMI for
// widths other than 8, for groups of 64 or 128 and K a multiple of 128) unless
// set_decode_activation_bits says otherwise; without int8 dot products, rows under 8 get
// 16 bits. The other products compute in float from the dequantized weights.
void qmm(const void* x, FType xt, int64_t M, const QMatrix& w, void* out);
// The same for output columns [n0, n1) only, on the calling thread; `ldo` is the row
// stride of out in elements.
void qmm_cols(const void* x, FType xt, int64_t M, const QMatrix& w, void* out, int64_t ldo,
              int64_t n0, int64_t n1);

// Several products of the same activations: out[i] = x times ws[i] for i in [0, count),
// each exactly as qmm computes it. Matrices of one shape class (transposed affine, same K,
// format and scale type) with few rows share one activation preparation and one split of
// all their columns over the pool; anything else runs product by product.
void qmm_multi(const void* x, FType xt, int64_t M, const QMatrix* ws, void* const* outs, int count);

// The products of `rows` independent single rows (row r's K values at xs[r]) with the same
// `count` matrices: outs[r * count + i] = xs[r] times ws[i], each row exactly as qmm_multi
// (or qmm, count 1) computes it alone. Where a vector path has a multi-row form with the
// single-row arithmetic the weights are read once for all rows; otherwise row by row.
void qmm_rows(const void* const* xs, FType xt, int rows, const QMatrix* ws, int count, void* const* outs);

// Where few-row products hand their results instead of storing them: the values of columns
// [c0, c1) of matrix i for the M rows, already in the output type (rounded as qmm stores
// them), row stride ld elements. A pair is the same columns of two matrices.
struct Epilogue {
    virtual ~Epilogue() = default;
    virtual void one(int i, int64_t c0, int64_t c1, const void* vals, int64_t ld) const = 0;
    virtual void pair(int64_t c0, int64_t c1, const void* v0, const void* v1, int64_t ld) const = 0;
};
// The products of qmm_multi handed to ep, each piece of columns once; with `paired` (two
// matrices of one width), the same columns of both matrices together through ep.pair.
// Returns false, having done nothing, unless the matrices share one activation preparation
// (transposed affine, one class, M under 8, a vector path).
bool qmm_epilogue(const void* x, FType xt, int64_t M, const QMatrix* ws, int count, bool paired, const Epilogue& ep);
// Whether qmm_epilogue takes these products.
bool qmm_epilogue_takes(FType xt, int64_t M, const QMatrix* ws, int count, bool paired);

// Prefetches, for worker `part` of `parts`, the start of what it reads first in a few-row
// qmm_multi (or qmm, count 1) of these transposed matrices: its share's first `budget` bytes
// of weights with their scales and biases. Stops early when the pool has work
// (idle_interrupted) and returns false; `progress` then tells where to resume. Only
// prefetch instructions are used, so matrices freed meanwhile do no harm.
bool warm_columns(const QMatrix* ws, int count, int part, int parts, int64_t budget, int64_t& progress);
// The same for a few-row half_mm with b_trans: the first `budget` bytes of worker `part`'s
// share of the N rows of `row_bytes` bytes at b.
bool warm_half_rows(const void* b, int64_t N, int64_t row_bytes, int part, int parts, int64_t budget,
                    int64_t& progress);
// Products share their rows out in one slab per thread, sized by the speed each slab's thread
// showed in earlier products into as many slabs. This sets those relative speeds (for tests;
// the next products move them again).
void set_slab_speeds(int slabs, const float* speeds);

// Gathered products over E stacked weight matrices (expert layers, per-head weights):
// for i in [0, count), out[i] (M x N) = x[lhs[i]] (M x K) times matrix rhs[i], where matrix e
// starts e * w_stride words into w.w and e * s_stride groups into w.scales / w.biases.
// Indices must be checked by the caller. With sorted_rhs (rhs non-decreasing) runs of one
// matrix are computed as a single product over their stacked rows.
void gather_qmm(const void* x, FType xt, int64_t M, const uint32_t* lhs, const uint32_t* rhs, int64_t count,
                const QMatrix& w, int64_t w_stride, int64_t s_stride, bool sorted_rhs, void* out);

// ---- half-precision weights ----
// out[M, N] = a[M, K] @ B with B of type `bt` (F16 or BF16), a and out of type `at`.
// b_trans: B is stored as [N, K] rows (a transposed view, as for linear layers), otherwise
// as [K, N]. ldb is the row stride of the stored B in elements.
void half_mm(const void* a, FType at, int64_t M, int64_t K, const void* b, FType bt, int64_t N,
             bool b_trans, int64_t ldb, void* out);
// The same with a's rows `lda` elements apart and the output of type `ot`.
void half_mm(const void* a, FType at, int64_t M, int64_t K, int64_t lda, const void* b, FType bt, int64_t N,
             bool b_trans, int64_t ldb, void* out, FType ot);

// Rounding of single-row affine activations where the CPU has int8 dot products: 8 or 16
// bits for every width (16 is the default), 0 for 8 bits with weights of at most 4 bits
// and 16 above.
// Not to be changed while kernels run.
void set_decode_activation_bits(int bits);
int decode_activation_bits();
// Bits the activations of an M-row product with w are rounded to (32: not rounded; 15:
// steps of 1/16383 of the group's largest magnitude).
int activation_bits(const QMatrix& w, int64_t M);

// Which vector path the kernels use: "avx512", "avx2" or "scalar".
const char* kernel_level();

}  // namespace mx::kernels::quant
