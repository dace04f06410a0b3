// The quantized attention task without vector instructions.
#include "kernels/fast/quantized_sdpa.h"
#include "kernels/fast/simd_scalar.h"

namespace mx::kernels::fast::detail {
namespace {

// One float stands for the whole vector, so a call decodes code k alone. With BITS 3 and k 2 the
// code starts at bit 6 and code_at joins bytes 0 and 1.
struct Dec1 {
    template <int BITS>
    static float codes(const uint8_t* bytes, int64_t k) {
        return code_at<BITS>(bytes, k);
    }
};

}  // namespace
}  // namespace mx::kernels::fast::detail

#define MX_QSDPA_V mx::kernels::fast::simd1::V
#define MX_QSDPA_DEC Dec1
#define MX_QSDPA_NS qsdpa1
#include "kernels/fast/qsdpa_body.h"

namespace mx::kernels::fast::detail {
void qsdpa_task_scalar(const QuantizedSdpaArgs& a, const QsdpaTask& t) { qsdpa1::run(a, t); }
}  // namespace mx::kernels::fast::detail
