#pragma once
// Fused operations (normalisation, rotary embedding, attention) and the native kernel
// registry that stands in for custom GPU kernels. Lazy like every other operation.
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "mx/array.h"
#include "mx/device.h"

namespace mx::fast {

// x / sqrt(mean(x^2, -1) + eps) * weight over the last axis; computed in float32, the
// normalised value rounded to the output type before the weight multiplies it.
array rms_norm(const array& x, const std::optional<array>& weight, float eps, StreamOrDevice s = {});

// (x - mean) / sqrt(var + eps) * weight + bias over the last axis.
array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps,
                 StreamOrDevice s = {});

// Rotary embedding of the first `dims` features of the last axis, axis -2 being the
// position: angle (offset + position) * scale * inv_freq_j, with inv_freq_j = base^(-2j/dims),
// or 1 / freqs[j] when a table of dims/2 periods is given (exactly one of base and freqs).
// traditional rotates interleaved pairs (2j, 2j+1), otherwise the halves (j, j + dims/2).
// x has at least 3 axes; an array offset is a scalar or one entry per batch (axis 0).
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<array>& freqs = std::nullopt, StreamOrDevice s = {});
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale, const array& offset,
           const std::optional<array>& freqs = std::nullopt, StreamOrDevice s = {});

// softmax(queries @ keys^T * scale + mask) @ values with queries [B, Hq, L, Dk], keys
// [B, Hkv, S, Dk], values [B, Hkv, S, Dv] (Hq a multiple of Hkv; each key/value head
// serves Hq / Hkv query heads without being repeated). mask_mode "causal" hides key j
// from query i when j > i + S - L; otherwise mask_arr, broadcastable to [B, Hq, L, S], is
// either boolean (false hides) or additive. sinks [Hq] are per-head logits that take
// softmax weight but add no value. Scores and softmax are float32.
array scaled_dot_product_attention(const array& queries, const array& keys, const array& values, const float scale,
                                   const std::string& mask_mode = "", std::optional<array> mask_arr = {},
                                   const std::optional<array>& sinks = {}, StreamOrDevice s = {});

// Attention of queries [B, Hq, L, D] over affine-quantized keys and values as a quantized
// cache stores them (packed uint32 [B, Hkv, S, D * bits / 32], scales and biases
// [B, Hkv, S, D / group_size]), read in place. Masks as for scaled_dot_product_attention;
// the output has the queries' type. Meant for a few queries over a long history.
array quantized_scaled_dot_product_attention(const array& queries, const array& keys, const array& key_scales,
                                             const array& key_biases, const array& values, const array& value_scales,
                                             const array& value_biases, const float scale,
                                             const std::string& mask_mode = "", std::optional<array> mask_arr = {},
                                             int group_size = 64, int bits = 8, StreamOrDevice s = {});

// ---------------------------------------------------------------- native kernel registry

using TemplateArg = std::variant<int, bool, Dtype>;

// What a registered kernel receives when it runs: evaluated inputs (row-contiguous when
// the kernel asked for it) and outputs with storage (filled with init_value when one was
// given), in the order and under the names the kernel was built with.
struct KernelCall {
    const std::string& name;
    const std::vector<std::string>& input_names;
    const std::vector<std::string>& output_names;
    const std::vector<array>& inputs;
    std::vector<array>& outputs;
    std::tuple<int, int, int> grid;
    std::tuple<int, int, int> threadgroup;
    const std::vector<std::pair<std::string, TemplateArg>>& template_args;

    // By name; std::invalid_argument when absent.
    const array& input(const std::string& n) const;
    array& output(const std::string& n);
    const TemplateArg& template_arg(const std::string& n) const;
    int template_int(const std::string& n) const;
    bool template_bool(const std::string& n) const;
    Dtype template_dtype(const std::string& n) const;
};

using NativeKernel = std::function<void(KernelCall&)>;

// Registers (or replaces) the native kernel run for custom kernels of this name.
void register_kernel(const std::string& name, NativeKernel fn);
bool has_kernel(const std::string& name);

// Builds a custom kernel the way the named library's metal_kernel does; `source` and
// `header` are kept for signature compatibility only: the registered native kernel of
// `name` runs instead (looked up when the kernel is called).
using CustomKernelFunction = std::function<std::vector<array>(
    const std::vector<array>& inputs, const std::vector<Shape>& output_shapes, const std::vector<Dtype>& output_dtypes,
    std::tuple<int, int, int> grid, std::tuple<int, int, int> threadgroup,
    std::vector<std::pair<std::string, TemplateArg>> template_args, std::optional<float> init_value, bool verbose,
    StreamOrDevice s)>;

CustomKernelFunction metal_kernel(const std::string& name, const std::vector<std::string>& input_names,
                                  const std::vector<std::string>& output_names, const std::string& source = "",
                                  const std::string& header = "", bool ensure_row_contiguous = true,
                                  bool atomic_outputs = false);

// Runs fn(x, y, z) for every point of a (gx, gy, gz) grid, rows of x split over the
// thread pool: the usual body of a native kernel written thread by thread.
void parallel_grid(std::tuple<int, int, int> grid, const std::function<void(int x0, int x1, int y, int z)>& rows);

}  // namespace mx::fast
