// take, take_along_axis, put_along_axis / scatter_add_axis.
#include <cstring>

#include "array_impl.h"
#include "dispatch.h"
#include "prims.h"
#include "strided.h"

namespace mx {

namespace {

// Index values as int64 in row-major order of the index array, wrapped (negative from
// the end) and clamped to [0, n).
std::vector<int64_t> read_indices(const array& idx, int64_t n) {
    std::vector<int64_t> out(idx.size());
    dispatch_all(idx.dtype(), [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_integral_v<T>) {
            const T* d = idx.data<T>();
            bool dense = idx.flags().row_contiguous && idx.data_size() == idx.size();
            for (size_t i = 0; i < idx.size(); ++i) {
                int64_t v = static_cast<int64_t>(dense ? d[i] : d[elem_to_loc(static_cast<int64_t>(i), idx.shape(), idx.strides())]);
                if (v < 0) v += n;
                if (v < 0) v = 0;
                if (v >= n) v = n - 1;
                out[i] = v;
            }
        }
    });
    return out;
}

}  // namespace

void Take::eval_cpu(const std::vector<array>& in, array& out) {
    array a = ensure_row_contiguous(in[0]);
    const array& idx = in[1];
    alloc_output(out);
    if (out.size() == 0) return;
    int64_t n = a.shape()[axis_];
    int64_t pre = 1, post = 1;
    for (int i = 0; i < axis_; ++i) pre *= a.shape()[i];
    for (size_t i = axis_ + 1; i < a.ndim(); ++i) post *= a.shape()[i];
    auto ids = read_indices(idx, n);
    int64_t q = static_cast<int64_t>(ids.size());
    size_t isz = a.itemsize();
    const char* src = static_cast<const char*>(a.data_ptr());
    char* dst = static_cast<char*>(out.data_ptr());
    size_t row = static_cast<size_t>(post) * isz;
    auto body = [&](int64_t b, int64_t e) {
        for (int64_t k = b; k < e; ++k) {
            int64_t p = k / q, j = k % q;
            std::memcpy(dst + k * row, src + (p * n + ids[j]) * row, row);
        }
    };
    if (static_cast<int64_t>(out.nbytes()) >= kParallelMin * 4)
        parallel_for(pre * q, std::max<int64_t>(1, (1 << 16) / std::max<int64_t>(row, 1)), body);
    else
        body(0, pre * q);
}

void TakeAlongAxis::eval_cpu(const std::vector<array>& in, array& out) {
    const array& a = in[0];
    const array& idx = in[1];
    alloc_output(out);
    if (out.size() == 0) return;
    int64_t n = a.shape()[axis_];
    auto ids = read_indices(idx, n);
    int64_t sa = a.strides()[axis_];
    Shape base = out.shape();
    base[axis_] = 1;
    int64_t m = out.shape()[axis_];
    int64_t ostride = row_strides(out.shape())[axis_];
    dispatch_all(a.dtype(), [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        const T* s = a.data<T>();
        T* d = out.data<T>();
        int64_t lines = static_cast<int64_t>(out.size()) / std::max<int64_t>(m, 1);
        auto ost = row_strides(out.shape());
        auto body = [&](int64_t b, int64_t e) {
            for (int64_t l = b; l < e; ++l) {
                int64_t src0 = elem_to_loc(l, base, a.strides());
                int64_t dst0 = elem_to_loc(l, base, ost);
                for (int64_t j = 0; j < m; ++j) {
                    int64_t o = dst0 + j * ostride;
                    d[o] = s[src0 + ids[o] * sa];
                }
            }
        };
        if (lines == 1 && m >= kParallelMin) {
            // one long line (a sorted vocabulary): split it
            const int64_t src0 = elem_to_loc(0, base, a.strides()), dst0 = elem_to_loc(0, base, ost);
            parallel_for(m, 1 << 13, [&](int64_t j0, int64_t j1) {
                for (int64_t j = j0; j < j1; ++j) {
                    const int64_t o = dst0 + j * ostride;
                    d[o] = s[src0 + ids[o] * sa];
                }
            });
            return;
        }
        if (static_cast<int64_t>(out.size()) >= kParallelMin && lines > 1)
            parallel_for(lines, std::max<int64_t>(1, (1 << 14) / std::max<int64_t>(m, 1)), body);
        else
            body(0, lines);
    });
}

void PutAlongAxis::eval_cpu(const std::vector<array>& in, array& out) {
    const array& a = in[0];
    const array& idx = in[1];
    const array& vals = in[2];
    if (!try_donate(a, out)) {
        alloc_output(out);
        copy_general(a, out);
    }
    if (idx.size() == 0) return;
    int64_t n = out.shape()[axis_];
    auto ids = read_indices(idx, n);
    auto ost = row_strides(out.shape());
    Shape ishape = idx.shape();
    dispatch_all(out.dtype(), [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        using C = compute_t<T>;
        T* d = out.data<T>();
        const T* v = vals.data<T>();
        for (size_t i = 0; i < idx.size(); ++i) {
            // coordinates of element i of the (dense) index layout
            int64_t rem = static_cast<int64_t>(i), off = 0, voff = 0;
            for (int k = static_cast<int>(ishape.size()) - 1; k >= 0; --k) {
                int64_t c = rem % ishape[k];
                rem /= ishape[k];
                off += (k == axis_ ? ids[i] : c) * ost[k];
                voff += c * vals.strides()[k];
            }
            if (add_) {
                d[off] = cast_to<T>(static_cast<C>(d[off]) + static_cast<C>(v[voff]));
            } else {
                d[off] = v[voff];
            }
        }
    });
}

}  // namespace mx
