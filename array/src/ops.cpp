// Operation front ends: argument checks, shape and dtype rules, graph nodes.
#include "mx/ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <sstream>

#include "array_impl.h"
#include "prims.h"
#include "mx/utils.h"

namespace mx {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument(what); }

int norm_axis(int axis, int ndim, const char* op) {
    int a = axis < 0 ? axis + ndim : axis;
    if (a < 0 || a >= ndim) {
        std::ostringstream msg;
        msg << "[" << op << "] Invalid axis " << axis << " for array with " << ndim << " dimensions.";
        fail(msg.str());
    }
    return a;
}

std::vector<int> norm_axes(const std::vector<int>& axes, int ndim, const char* op) {
    std::vector<int> out;
    for (int a : axes) out.push_back(norm_axis(a, ndim, op));
    std::sort(out.begin(), out.end());
    if (std::adjacent_find(out.begin(), out.end()) != out.end()) {
        std::ostringstream msg;
        msg << "[" << op << "] Received duplicate axes.";
        fail(msg.str());
    }
    return out;
}

std::vector<int> all_axes(const array& a) {
    std::vector<int> ax(a.ndim());
    std::iota(ax.begin(), ax.end(), 0);
    return ax;
}

bool is_float(Dtype t) { return issubdtype(t, inexact); }
Dtype at_least_float(Dtype t) { return is_float(t) ? t : float32; }

array unary(UnaryOp op, const array& a, Dtype out_type) {
    return array(a.shape(), out_type, std::make_shared<Unary>(op), {a});
}
array unary_float(UnaryOp op, const array& a) {
    Dtype t = at_least_float(a.dtype());
    return unary(op, astype(a, t), t);
}

array binary(BinaryOp op, const array& a, const array& b, Dtype compute, Dtype out_type) {
    auto shape = broadcast_shapes(a.shape(), b.shape());
    auto x = broadcast_to(astype(a, compute), shape);
    auto y = broadcast_to(astype(b, compute), shape);
    return array(std::move(shape), out_type, std::make_shared<Binary>(op), {x, y});
}
array binary_same(BinaryOp op, const array& a, const array& b) {
    Dtype t = promote_types(a.dtype(), b.dtype());
    return binary(op, a, b, t, t);
}
array binary_float(BinaryOp op, const array& a, const array& b) {
    Dtype t = at_least_float(promote_types(a.dtype(), b.dtype()));
    return binary(op, a, b, t, t);
}
array compare(BinaryOp op, const array& a, const array& b) {
    Dtype t = promote_types(a.dtype(), b.dtype());
    return binary(op, a, b, t, bool_);
}

Shape reduce_shape(const Shape& s, const std::vector<int>& axes) {
    Shape out = s;
    for (int a : axes) out[a] = 1;
    return out;
}

array squeeze_axes(const array& r, const std::vector<int>& axes, bool keepdims) {
    if (keepdims) return r;
    return squeeze(r, axes);
}

array reduce(ReduceOp op, const array& a, const std::vector<int>& axes_in, bool keepdims, Dtype out_type,
             const char* name) {
    auto axes = norm_axes(axes_in, static_cast<int>(a.ndim()), name);
    if (axes.empty()) {
        return astype(a, out_type);
    }
    auto x = a.dtype() == out_type ? a : astype(a, out_type);
    array r(reduce_shape(a.shape(), axes), out_type, std::make_shared<Reduce>(op, axes), {x});
    return squeeze_axes(r, axes, keepdims);
}

// Normalised slice bounds as Python does.
void normalize_slice(const Shape& shape, Shape& start, Shape& stop, Shape& strides, Shape& out_shape) {
    size_t n = shape.size();
    out_shape.resize(n);
    for (size_t i = 0; i < n; ++i) {
        int64_t dim = shape[i];
        int64_t st = strides[i];
        if (st == 0) fail("[slice] Slice strides cannot be zero.");
        int64_t b = start[i], e = stop[i];
        if (st > 0) {
            if (b < 0) b += dim;
            if (e < 0) e += dim;
            b = std::clamp<int64_t>(b, 0, dim);
            e = std::clamp<int64_t>(e, 0, dim);
            int64_t len = e > b ? (e - b + st - 1) / st : 0;
            out_shape[i] = static_cast<ShapeElem>(len);
            start[i] = static_cast<ShapeElem>(b);
        } else {
            if (b < 0) b += dim;
            if (e < 0) e += dim;
            b = std::clamp<int64_t>(b, -1, dim - 1);
            e = std::clamp<int64_t>(e, -1, dim - 1);
            int64_t len = b > e ? (b - e + (-st) - 1) / (-st) : 0;
            out_shape[i] = static_cast<ShapeElem>(len);
            start[i] = static_cast<ShapeElem>(len > 0 ? b : 0);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- creation

array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice) {
    if (dtype == bool_) fail("[arange] Cannot use bool dtype.");
    if (step == 0 || !std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step))
        fail("[arange] Invalid start, stop or step.");
    double len = std::ceil((stop - start) / step);
    if (len < 0) len = 0;
    if (len > double(std::numeric_limits<int32_t>::max())) fail("[arange] Maximum size exceeded.");
    return array({static_cast<ShapeElem>(len)}, dtype, std::make_shared<Arange>(start, step), {});
}
array arange(double start, double stop, double step, StreamOrDevice s) { return arange(start, stop, step, float32, s); }
array arange(double start, double stop, Dtype dtype, StreamOrDevice s) { return arange(start, stop, 1.0, dtype, s); }
array arange(double start, double stop, StreamOrDevice s) { return arange(start, stop, 1.0, float32, s); }
array arange(double stop, Dtype dtype, StreamOrDevice s) { return arange(0.0, stop, 1.0, dtype, s); }
array arange(double stop, StreamOrDevice s) { return arange(0.0, stop, 1.0, float32, s); }
array arange(int start, int stop, int step, StreamOrDevice s) { return arange(double(start), double(stop), double(step), int32, s); }
array arange(int start, int stop, StreamOrDevice s) { return arange(double(start), double(stop), 1.0, int32, s); }
array arange(int stop, StreamOrDevice s) { return arange(0.0, double(stop), 1.0, int32, s); }

array linspace(double start, double stop, int num, Dtype dtype, StreamOrDevice s) {
    if (num < 0) fail("[linspace] number of samples, " + std::to_string(num) + ", must be non-negative.");
    if (num == 1) return astype(array({static_cast<float>(start)}), dtype, s);
    array t = divide(arange(0.0, double(num), 1.0, float32), array(float(num > 1 ? num - 1 : 1)));
    array r = add(multiply(t, array(static_cast<float>(stop - start))), array(static_cast<float>(start)));
    return astype(r, dtype, s);
}

array astype(array a, Dtype dtype, StreamOrDevice) {
    if (a.dtype() == dtype) return a;
    return array(a.shape(), dtype, std::make_shared<AsType>(dtype), {a});
}

array view(const array& a, const Dtype& dtype, StreamOrDevice) {
    if (a.dtype() == dtype) return a;
    Shape shape = a.shape();
    size_t ib = a.itemsize(), ob = size_of(dtype);
    if (ib != ob) {
        if (shape.empty()) fail("[view] Changing the type of a scalar is only allowed for types with the same size.");
        int64_t bytes = int64_t(shape.back()) * ib;
        if (bytes % ob != 0) fail("[view] The last dimension must be divisible by the size ratio.");
        shape.back() = static_cast<ShapeElem>(bytes / ob);
    }
    return array(std::move(shape), dtype, std::make_shared<View>(), {a});
}

array as_strided(array a, Shape shape, Strides strides, size_t offset, StreamOrDevice) {
    if (shape.size() != strides.size()) fail("[as_strided] Shape and strides must have the same length.");
    return array(std::move(shape), a.dtype(), std::make_shared<AsStrided>(std::move(strides), offset), {a});
}

array copy(array a, StreamOrDevice) { return array(a.shape(), a.dtype(), std::make_shared<Copy>(), {a}); }

array contiguous(const array& a, bool allow_col_major, StreamOrDevice) {
    // Decided at evaluation: a dense input is passed through as a view.
    struct Contiguous : UnaryPrimitive {
        bool col;
        explicit Contiguous(bool c) : col(c) {}
        void eval_cpu(const std::vector<array>& in, array& out) override {
            const array& x = in[0];
            bool ok = x.flags().row_contiguous || (col && x.flags().col_contiguous);
            if (ok && x.data_size() == x.size()) {
                out.copy_shared_buffer(x);
                return;
            }
            alloc_output(out);
            copy_into(x, out);
        }
        std::vector<array> vjp(const std::vector<array>&, const std::vector<array>& cot, const std::vector<int>& argnums,
                               const std::vector<array>&) override {
            return std::vector<array>(argnums.size(), cot[0]);
        }
        const char* name() const override { return "Contiguous"; }
    };
    return array(a.shape(), a.dtype(), std::make_shared<Contiguous>(allow_col_major), {a});
}

array full(Shape shape, array vals, Dtype dtype, StreamOrDevice s) {
    detail::check_shape(shape);
    return broadcast_to(astype(std::move(vals), dtype), shape);
}
array full(Shape shape, array vals, StreamOrDevice s) {
    Dtype d = vals.dtype();
    return full(std::move(shape), std::move(vals), d, s);
}
array zeros(const Shape& shape, Dtype dtype, StreamOrDevice s) { return full(shape, array(0, dtype), dtype, s); }
array zeros_like(const array& a, StreamOrDevice s) { return zeros(a.shape(), a.dtype(), s); }
array ones(const Shape& shape, Dtype dtype, StreamOrDevice s) { return full(shape, array(1, dtype), dtype, s); }
array ones_like(const array& a, StreamOrDevice s) { return ones(a.shape(), a.dtype(), s); }
array full_like(const array& a, double val, StreamOrDevice s) { return full(a.shape(), array(val, a.dtype()), s); }

array tri(int n, int m, int k, Dtype type, StreamOrDevice s) {
    if (n < 0 || m < 0) fail("[tri] Negative dimensions.");
    auto l = expand_dims(arange(0, n), 1);
    auto r = expand_dims(arange(-k, m - k), 0);
    return astype(greater_equal(l, r), type, s);
}

array eye(int n, int m, int k, Dtype dtype, StreamOrDevice s) {
    if (n < 0 || m < 0) fail("[eye] Negative dimensions.");
    auto l = expand_dims(arange(0, n), 1);
    auto r = expand_dims(arange(-k, m - k), 0);
    return astype(equal(l, r), dtype, s);
}

array identity(int n, Dtype dtype, StreamOrDevice s) { return eye(n, n, 0, dtype, s); }

array tril(array x, int k, StreamOrDevice s) {
    if (x.ndim() < 2) fail("[tril] Array must be at least 2-D.");
    auto mask = tri(x.shape(-2), x.shape(-1), k, bool_);
    return where(mask, x, zeros_like(x), s);
}

array triu(array x, int k, StreamOrDevice s) {
    if (x.ndim() < 2) fail("[triu] Array must be at least 2-D.");
    auto mask = tri(x.shape(-2), x.shape(-1), k - 1, bool_);
    return where(mask, zeros_like(x), x, s);
}

// ---------------------------------------------------------------- shapes

array reshape(const array& a, Shape shape, StreamOrDevice) {
    int infer = -1;
    size_t size = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (infer >= 0) fail("[reshape] Reshape can only infer one dimension.");
            infer = static_cast<int>(i);
        } else if (shape[i] < 0) {
            fail("[reshape] Negative dimension in shape.");
        } else {
            size *= static_cast<size_t>(shape[i]);
        }
    }
    if (infer >= 0) {
        if (size == 0 ? a.size() != 0 : a.size() % size != 0) {
            std::ostringstream msg;
            msg << "[reshape] Cannot infer the shape of an array of size " << a.size() << " into shape " << shape << ".";
            fail(msg.str());
        }
        shape[infer] = size == 0 ? 0 : static_cast<ShapeElem>(a.size() / size);
        size = a.size();
    }
    if (size != a.size()) {
        std::ostringstream msg;
        msg << "[reshape] Cannot reshape array of size " << a.size() << " into shape " << shape << ".";
        fail(msg.str());
    }
    if (shape == a.shape()) return a;
    // a reshape of a pending reshape reads that one's input: one node instead of two
    if (!a.is_available())
        if (auto n = node_of(a.desc().get()); n && n->inputs.size() == 1 && dynamic_cast<const Reshape*>(n->primitive.get())) {
            const array& src = n->inputs[0];
            if (shape == src.shape()) return src;
            return array(std::move(shape), a.dtype(), std::make_shared<Reshape>(), {src});
        }
    return array(std::move(shape), a.dtype(), std::make_shared<Reshape>(), {a});
}

array unflatten(const array& a, int axis, Shape shape, StreamOrDevice s) {
    int ax = norm_axis(axis, static_cast<int>(a.ndim()), "unflatten");
    if (shape.empty()) fail("[unflatten] Shape to unflatten to cannot be empty.");
    Shape out(a.shape().begin(), a.shape().begin() + ax);
    int infer = -1;
    int64_t size = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (infer >= 0) fail("[unflatten] Can only infer one dimension.");
            infer = static_cast<int>(i);
        } else {
            size *= shape[i];
        }
    }
    if (infer >= 0) {
        if (size == 0 || a.shape(ax) % size != 0) fail("[unflatten] Cannot infer the dimension.");
        shape[infer] = static_cast<ShapeElem>(a.shape(ax) / size);
        size = a.shape(ax);
    }
    if (size != a.shape(ax)) fail("[unflatten] Cannot unflatten axis into the given shape.");
    out.insert(out.end(), shape.begin(), shape.end());
    out.insert(out.end(), a.shape().begin() + ax + 1, a.shape().end());
    return reshape(a, out, s);
}

array flatten(const array& a, int start_axis, int end_axis, StreamOrDevice s) {
    int nd = static_cast<int>(a.ndim());
    if (nd == 0) return reshape(a, {1}, s);
    int b = norm_axis(start_axis, nd, "flatten");
    int e = norm_axis(end_axis, nd, "flatten");
    if (b > e) fail("[flatten] start_axis must be less than or equal to end_axis.");
    Shape out(a.shape().begin(), a.shape().begin() + b);
    int64_t m = 1;
    for (int i = b; i <= e; ++i) m *= a.shape()[i];
    out.push_back(static_cast<ShapeElem>(m));
    out.insert(out.end(), a.shape().begin() + e + 1, a.shape().end());
    return reshape(a, out, s);
}
array flatten(const array& a, StreamOrDevice s) { return flatten(a, 0, -1, s); }

array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice s) {
    auto ax = norm_axes(axes, static_cast<int>(a.ndim()), "squeeze");
    Shape out;
    size_t j = 0;
    for (int i = 0; i < static_cast<int>(a.ndim()); ++i) {
        if (j < ax.size() && ax[j] == i) {
            if (a.shape()[i] != 1) fail("[squeeze] Cannot squeeze axis with size != 1.");
            ++j;
            continue;
        }
        out.push_back(a.shape()[i]);
    }
    return reshape(a, out, s);
}
array squeeze(const array& a, int axis, StreamOrDevice s) { return squeeze(a, std::vector<int>{axis}, s); }
array squeeze(const array& a, StreamOrDevice s) {
    Shape out;
    for (auto d : a.shape())
        if (d != 1) out.push_back(d);
    return reshape(a, out, s);
}

array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice s) {
    int nd = static_cast<int>(a.ndim() + axes.size());
    auto ax = norm_axes(axes, nd, "expand_dims");
    Shape out;
    size_t j = 0, k = 0;
    for (int i = 0; i < nd; ++i) {
        if (j < ax.size() && ax[j] == i) {
            out.push_back(1);
            ++j;
        } else {
            out.push_back(a.shape()[k++]);
        }
    }
    return reshape(a, out, s);
}
array expand_dims(const array& a, int axis, StreamOrDevice s) { return expand_dims(a, std::vector<int>{axis}, s); }
array atleast_1d(const array& a, StreamOrDevice s) { return a.ndim() == 0 ? reshape(a, {1}, s) : a; }
array atleast_2d(const array& a, StreamOrDevice s) {
    if (a.ndim() == 0) return reshape(a, {1, 1}, s);
    if (a.ndim() == 1) return reshape(a, {1, a.shape(0)}, s);
    return a;
}

array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice) {
    if (start.size() != a.ndim() || stop.size() != a.ndim() || strides.size() != a.ndim()) {
        std::ostringstream msg;
        msg << "[slice] Invalid number of indices or strides for array with dimension " << a.ndim() << ".";
        fail(msg.str());
    }
    Shape out;
    normalize_slice(a.shape(), start, stop, strides, out);
    if (out == a.shape() && std::all_of(strides.begin(), strides.end(), [](int s) { return s == 1; })) return a;
    return array(std::move(out), a.dtype(), std::make_shared<Slice>(start, stop, strides), {a});
}
array slice(const array& a, const Shape& start, const Shape& stop, StreamOrDevice s) {
    return slice(a, start, stop, Shape(a.ndim(), 1), s);
}
static array slice_axes(const array& a, const std::vector<int>& axes, const Shape& start, const Shape& stop, StreamOrDevice s = {}) {
    if (axes.size() != start.size() || axes.size() != stop.size()) fail("[slice] Axes, start and stop differ in length.");
    Shape b(a.ndim(), 0), e = a.shape();
    for (size_t i = 0; i < axes.size(); ++i) {
        int ax = norm_axis(axes[i], static_cast<int>(a.ndim()), "slice");
        b[ax] = start[i];
        e[ax] = stop[i];
    }
    return slice(a, b, e, s);
}

array slice_update(const array& src, const array& update, Shape start, Shape stop, Shape strides, StreamOrDevice) {
    if (start.size() != src.ndim() || stop.size() != src.ndim() || strides.size() != src.ndim()) {
        std::ostringstream msg;
        msg << "[slice_update] Invalid number of indices or strides for array with dimension " << src.ndim() << ".";
        fail(msg.str());
    }
    Shape out;
    normalize_slice(src.shape(), start, stop, strides, out);
    if (update.ndim() > out.size()) fail("[slice_update] The update has more dimensions than the slice.");
    Shape b = broadcast_shapes(out, update.shape());
    if (b != out) {
        std::ostringstream msg;
        msg << "[slice_update] Cannot broadcast update of shape " << update.shape() << " to slice of shape " << out << ".";
        fail(msg.str());
    }
    auto upd = broadcast_to(astype(update, src.dtype()), out);
    return array(src.shape(), src.dtype(), std::make_shared<SliceUpdate>(start, strides), {src, upd});
}
array slice_update(const array& src, const array& update, Shape start, Shape stop, StreamOrDevice s) {
    Shape st(src.ndim(), 1);
    return slice_update(src, update, std::move(start), std::move(stop), st, s);
}
[[maybe_unused]] static array slice_update_axes(const array& src, const array& update, const std::vector<int>& axes, const Shape& start,
                   const Shape& stop, StreamOrDevice s = {}) {
    if (axes.size() != start.size() || axes.size() != stop.size())
        fail("[slice_update] Axes, start and stop differ in length.");
    Shape b(src.ndim(), 0), e = src.shape();
    for (size_t i = 0; i < axes.size(); ++i) {
        int ax = norm_axis(axes[i], static_cast<int>(src.ndim()), "slice_update");
        b[ax] = start[i];
        e[ax] = stop[i];
    }
    return slice_update(src, update, b, e, s);
}

std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s) {
    int ax = norm_axis(axis, static_cast<int>(a.ndim()), "split");
    std::vector<array> out;
    int prev = 0;
    Shape b(a.ndim(), 0), e = a.shape();
    for (size_t i = 0; i <= indices.size(); ++i) {
        int stop = i < indices.size() ? indices[i] : a.shape(ax);
        b[ax] = prev;
        e[ax] = std::max(stop, prev);
        out.push_back(slice(a, b, e, s));
        prev = std::max(stop, prev);
    }
    return out;
}
std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s) { return split(a, indices, 0, s); }
std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s) {
    int ax = norm_axis(axis, static_cast<int>(a.ndim()), "split");
    if (num_splits <= 0 || a.shape(ax) % num_splits != 0) {
        std::ostringstream msg;
        msg << "[split] Array split does not result in sub arrays with equal size.";
        fail(msg.str());
    }
    int step = a.shape(ax) / num_splits;
    Shape idx;
    for (int i = 1; i < num_splits; ++i) idx.push_back(i * step);
    return split(a, idx, ax, s);
}
std::vector<array> split(const array& a, int num_splits, StreamOrDevice s) { return split(a, num_splits, 0, s); }

array concatenate(std::vector<array> arrays, int axis, StreamOrDevice) {
    if (arrays.empty()) fail("[concatenate] No arrays provided for concatenation.");
    int nd = static_cast<int>(arrays[0].ndim());
    if (nd == 0) fail("[concatenate] Zero-dimensional arrays cannot be concatenated.");
    int ax = norm_axis(axis, nd, "concatenate");
    Shape shape = arrays[0].shape();
    Dtype dtype = arrays[0].dtype();
    int64_t total = 0;
    for (auto& a : arrays) {
        if (static_cast<int>(a.ndim()) != nd) fail("[concatenate] All the input arrays must have the same number of dimensions.");
        for (int i = 0; i < nd; ++i)
            if (i != ax && a.shape()[i] != arrays[0].shape()[i]) {
                std::ostringstream msg;
                msg << "[concatenate] All the input array dimensions must match exactly except for the concatenation axis. "
                    << "However, the provided shapes are " << arrays[0].shape() << " and " << a.shape()
                    << ", and the concatenation axis is " << axis << ".";
                fail(msg.str());
            }
        total += a.shape()[ax];
        dtype = promote_types(dtype, a.dtype());
    }
    if (total > std::numeric_limits<ShapeElem>::max()) fail("[concatenate] The concatenated axis is too large.");
    shape[ax] = static_cast<ShapeElem>(total);
    if (arrays.size() == 1) return astype(arrays[0], dtype);
    for (auto& a : arrays) a = astype(a, dtype);
    return array(std::move(shape), dtype, std::make_shared<Concatenate>(ax), std::move(arrays));
}
array concatenate(std::vector<array> arrays, StreamOrDevice s) {
    for (auto& a : arrays) a = flatten(a);
    return concatenate(std::move(arrays), 0, s);
}

array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s) {
    if (arrays.empty()) fail("[stack] No arrays provided for stacking.");
    for (auto& a : arrays)
        if (a.shape() != arrays[0].shape()) fail("[stack] All arrays must have the same shape.");
    int nd = static_cast<int>(arrays[0].ndim()) + 1;
    int ax = norm_axis(axis, nd, "stack");
    std::vector<array> ex;
    for (auto& a : arrays) ex.push_back(expand_dims(a, ax));
    return concatenate(std::move(ex), ax, s);
}
array stack(const std::vector<array>& arrays, StreamOrDevice s) { return stack(arrays, 0, s); }

array repeat(const array& arr, int repeats, int axis, StreamOrDevice s) {
    int ax = norm_axis(axis, static_cast<int>(arr.ndim()), "repeat");
    if (repeats < 0) fail("[repeat] Number of repeats cannot be negative");
    if (repeats == 0) {
        Shape sh = arr.shape();
        sh[ax] = 0;
        return zeros(sh, arr.dtype());
    }
    if (repeats == 1) return arr;
    auto x = expand_dims(arr, ax + 1);
    Shape b = x.shape();
    b[ax + 1] = repeats;
    x = broadcast_to(x, b);
    Shape out = arr.shape();
    out[ax] *= repeats;
    return reshape(contiguous(x), out, s);
}
array repeat(const array& arr, int repeats, StreamOrDevice s) { return repeat(flatten(arr), repeats, 0, s); }

array tile(const array& arr, std::vector<int> reps, StreamOrDevice s) {
    int nd = static_cast<int>(std::max(arr.ndim(), reps.size()));
    auto x = reshape(arr, [&] {
        Shape sh(nd - arr.ndim(), 1);
        sh.insert(sh.end(), arr.shape().begin(), arr.shape().end());
        return sh;
    }());
    if (reps.size() < static_cast<size_t>(nd)) reps.insert(reps.begin(), nd - reps.size(), 1);
    Shape expand, bshape, out;
    for (int i = 0; i < nd; ++i) {
        if (reps[i] < 0) fail("[tile] Negative repetitions.");
        expand.push_back(1);
        expand.push_back(x.shape()[i]);
        bshape.push_back(reps[i]);
        bshape.push_back(x.shape()[i]);
        out.push_back(reps[i] * x.shape()[i]);
    }
    auto y = broadcast_to(reshape(x, expand), bshape);
    return reshape(contiguous(y), out, s);
}

array transpose(const array& a, std::vector<int> axes, StreamOrDevice) {
    int nd = static_cast<int>(a.ndim());
    if (static_cast<int>(axes.size()) != nd) {
        std::ostringstream msg;
        msg << "[transpose] Recived " << axes.size() << " axes for array with " << nd << " dimensions.";
        fail(msg.str());
    }
    std::vector<bool> seen(nd, false);
    Shape shape;
    for (auto& ax : axes) {
        ax = norm_axis(ax, nd, "transpose");
        if (seen[ax]) fail("[transpose] Repeat axes not allowed in transpose.");
        seen[ax] = true;
        shape.push_back(a.shape()[ax]);
    }
    bool identity = true;
    for (int i = 0; i < nd; ++i)
        if (axes[i] != i) identity = false;
    if (identity) return a;
    // moving only axes of size 1 keeps the order of the elements: a reshape
    int last = -1;
    bool ordered = true;
    for (int ax : axes)
        if (a.shape()[ax] != 1) {
            ordered = ordered && ax > last;
            last = ax;
        }
    if (ordered) return reshape(a, std::move(shape));
    return array(std::move(shape), a.dtype(), std::make_shared<Transpose>(std::move(axes)), {a});
}
array transpose(const array& a, StreamOrDevice s) {
    std::vector<int> axes(a.ndim());
    std::iota(axes.rbegin(), axes.rend(), 0);
    return transpose(a, std::move(axes), s);
}
array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s) {
    int nd = static_cast<int>(a.ndim());
    int x = norm_axis(axis1, nd, "swapaxes"), y = norm_axis(axis2, nd, "swapaxes");
    std::vector<int> axes(nd);
    std::iota(axes.begin(), axes.end(), 0);
    std::swap(axes[x], axes[y]);
    return transpose(a, axes, s);
}
array moveaxis(const array& a, int source, int destination, StreamOrDevice s) {
    int nd = static_cast<int>(a.ndim());
    int src = norm_axis(source, nd, "moveaxis"), dst = norm_axis(destination, nd, "moveaxis");
    std::vector<int> axes;
    for (int i = 0; i < nd; ++i)
        if (i != src) axes.push_back(i);
    axes.insert(axes.begin() + dst, src);
    return transpose(a, axes, s);
}

array pad(const array& a, const std::vector<int>& axes, const Shape& low, const Shape& high, const array& pad_value,
          const std::string& mode, StreamOrDevice s) {
    if (axes.size() != low.size() || axes.size() != high.size())
        fail("[pad] Invalid number of padding sizes passed to pad with axes of size " + std::to_string(axes.size()));
    std::vector<int> ax;
    for (auto x : axes) ax.push_back(norm_axis(x, static_cast<int>(a.ndim()), "pad"));
    for (size_t i = 0; i < ax.size(); ++i)
        if (low[i] < 0 || high[i] < 0) fail("[pad] Padding sizes must be non-negative.");
    if (mode == "edge") {
        array x = a;
        for (size_t i = 0; i < ax.size(); ++i) {
            int d = ax[i];
            if (x.shape(d) == 0 && (low[i] > 0 || high[i] > 0)) fail("[pad] Cannot edge-pad an empty axis.");
            std::vector<array> parts;
            if (low[i] > 0) {
                auto first = slice_axes(x, {d}, {0}, {1});
                Shape sh = x.shape();
                sh[d] = low[i];
                parts.push_back(broadcast_to(first, sh));
            }
            parts.push_back(x);
            if (high[i] > 0) {
                auto last = slice_axes(x, {d}, {x.shape(d) - 1}, {x.shape(d)});
                Shape sh = x.shape();
                sh[d] = high[i];
                parts.push_back(broadcast_to(last, sh));
            }
            x = parts.size() == 1 ? x : concatenate(parts, d);
        }
        return x;
    }
    if (mode != "constant") fail("[pad] Invalid padding mode (" + mode + ") passed to pad");
    if (pad_value.size() != 1) fail("[pad] Padding value must be a scalar.");
    Shape out = a.shape();
    for (size_t i = 0; i < ax.size(); ++i) {
        const int64_t n = int64_t(out[ax[i]]) + low[i] + high[i];
        if (n > std::numeric_limits<ShapeElem>::max()) fail("[pad] The padded axis is too large.");
        out[ax[i]] = static_cast<ShapeElem>(n);
    }
    auto v = reshape(astype(pad_value, a.dtype()), {});
    return array(std::move(out), a.dtype(), std::make_shared<Pad>(ax, low, false), {a, v});
}
array pad(const array& a, const std::vector<std::pair<int, int>>& pad_width, const array& pad_value,
          const std::string& mode, StreamOrDevice s) {
    std::vector<int> axes;
    Shape lo, hi;
    if (pad_width.size() == 1) {
        for (size_t i = 0; i < a.ndim(); ++i) {
            axes.push_back(static_cast<int>(i));
            lo.push_back(pad_width[0].first);
            hi.push_back(pad_width[0].second);
        }
    } else {
        if (pad_width.size() != a.ndim()) fail("[pad] Invalid number of padding sizes.");
        for (size_t i = 0; i < a.ndim(); ++i) {
            axes.push_back(static_cast<int>(i));
            lo.push_back(pad_width[i].first);
            hi.push_back(pad_width[i].second);
        }
    }
    return pad(a, axes, lo, hi, pad_value, mode, s);
}
array pad(const array& a, const std::pair<int, int>& pad_width, const array& pad_value, const std::string& mode,
          StreamOrDevice s) {
    return pad(a, std::vector<std::pair<int, int>>{pad_width}, pad_value, mode, s);
}
array pad(const array& a, int pad_width, const array& pad_value, const std::string& mode, StreamOrDevice s) {
    return pad(a, std::vector<std::pair<int, int>>{{pad_width, pad_width}}, pad_value, mode, s);
}

Shape broadcast_shapes(const Shape& s1, const Shape& s2) {
    size_t n = std::max(s1.size(), s2.size());
    Shape out(n);
    for (size_t i = 0; i < n; ++i) {
        int a = i < n - s1.size() ? 1 : s1[i - (n - s1.size())];
        int b = i < n - s2.size() ? 1 : s2[i - (n - s2.size())];
        if (a == b || b == 1)
            out[i] = a;
        else if (a == 1)
            out[i] = b;
        else {
            std::ostringstream msg;
            msg << "[broadcast_shapes] Shapes " << s1 << " and " << s2 << " cannot be broadcast.";
            fail(msg.str());
        }
    }
    return out;
}

array broadcast_to(const array& a, const Shape& shape, StreamOrDevice) {
    if (a.shape() == shape) return a;
    auto b = broadcast_shapes(a.shape(), shape);
    if (b != shape) {
        std::ostringstream msg;
        msg << "[broadcast_to] Unable to broadcast shape " << a.shape() << " to shape " << shape << ".";
        fail(msg.str());
    }
    return array(shape, a.dtype(), std::make_shared<Broadcast>(), {a});
}

std::vector<array> broadcast_arrays(const std::vector<array>& inputs, StreamOrDevice s) {
    Shape shape;
    for (auto& a : inputs) shape = broadcast_shapes(shape, a.shape());
    std::vector<array> out;
    for (auto& a : inputs) out.push_back(broadcast_to(a, shape, s));
    return out;
}

array roll(const array& a, const Shape& shift, const std::vector<int>& axes, StreamOrDevice s) {
    if (shift.size() != axes.size()) fail("[roll] Shift and axes must have the same length.");
    array x = a;
    for (size_t i = 0; i < axes.size(); ++i) {
        int ax = norm_axis(axes[i], static_cast<int>(a.ndim()), "roll");
        int n = x.shape(ax);
        if (n == 0) continue;
        int sh = ((shift[i] % n) + n) % n;
        if (sh == 0) continue;
        auto parts = split(x, Shape{n - sh}, ax);
        x = concatenate({parts[1], parts[0]}, ax, s);
    }
    return x;
}
array roll(const array& a, int shift, StreamOrDevice s) {
    return reshape(roll(flatten(a), Shape{shift}, std::vector<int>{0}, s), a.shape(), s);
}
array roll(const array& a, const Shape& shift, StreamOrDevice s) {
    int total = 0;
    for (auto x : shift) total += x;
    return roll(a, total, s);
}
array roll(const array& a, int shift, int axis, StreamOrDevice s) { return roll(a, Shape{shift}, std::vector<int>{axis}, s); }
array roll(const array& a, int shift, const std::vector<int>& axes, StreamOrDevice s) {
    return roll(a, Shape(axes.size(), shift), axes, s);
}
array roll(const array& a, const Shape& shift, int axis, StreamOrDevice s) {
    int total = 0;
    for (auto x : shift) total += x;
    return roll(a, Shape{total}, std::vector<int>{axis}, s);
}

// ---------------------------------------------------------------- elementwise

array abs(const array& a, StreamOrDevice) {
    if (a.dtype() == bool_ || issubdtype(a.dtype(), unsignedinteger)) return a;
    return unary(UnaryOp::Abs, a, a.dtype());
}
array negative(const array& a, StreamOrDevice) {
    if (a.dtype() == bool_) fail("[negative] Not supported for bool, use logical_not instead.");
    return unary(UnaryOp::Negative, a, a.dtype());
}
array sign(const array& a, StreamOrDevice) { return unary(UnaryOp::Sign, a, a.dtype()); }
array logical_not(const array& a, StreamOrDevice) { return unary(UnaryOp::LogicalNot, astype(a, bool_), bool_); }
array logical_and(const array& a, const array& b, StreamOrDevice) {
    return binary(BinaryOp::LogicalAnd, a, b, bool_, bool_);
}
array logical_or(const array& a, const array& b, StreamOrDevice) {
    return binary(BinaryOp::LogicalOr, a, b, bool_, bool_);
}
array reciprocal(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Reciprocal, a); }
array add(const array& a, const array& b, StreamOrDevice) { return binary_same(BinaryOp::Add, a, b); }
array subtract(const array& a, const array& b, StreamOrDevice) { return binary_same(BinaryOp::Subtract, a, b); }
array multiply(const array& a, const array& b, StreamOrDevice) { return binary_same(BinaryOp::Multiply, a, b); }
array divide(const array& a, const array& b, StreamOrDevice) { return binary_float(BinaryOp::Divide, a, b); }
std::vector<array> divmod(const array& a, const array& b, StreamOrDevice s) {
    return {floor_divide(a, b, s), remainder(a, b, s)};
}
array floor_divide(const array& a, const array& b, StreamOrDevice) {
    Dtype t = promote_types(a.dtype(), b.dtype());
    if (is_float(t)) return floor(divide(a, b));
    return binary(BinaryOp::FloorDivide, a, b, t, t);
}
array remainder(const array& a, const array& b, StreamOrDevice) { return binary_same(BinaryOp::Remainder, a, b); }
array maximum(const array& a, const array& b, StreamOrDevice) { return binary_same(BinaryOp::Maximum, a, b); }
array minimum(const array& a, const array& b, StreamOrDevice) { return binary_same(BinaryOp::Minimum, a, b); }
array floor(const array& a, StreamOrDevice) { return is_float(a.dtype()) ? unary(UnaryOp::Floor, a, a.dtype()) : a; }
array ceil(const array& a, StreamOrDevice) { return is_float(a.dtype()) ? unary(UnaryOp::Ceil, a, a.dtype()) : a; }
array square(const array& a, StreamOrDevice) { return unary(UnaryOp::Square, a, a.dtype()); }
array exp(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Exp, a); }
array expm1(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Expm1, a); }
array sin(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Sin, a); }
array cos(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Cos, a); }
array tan(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Tan, a); }
array arcsin(const array& a, StreamOrDevice) { return unary_float(UnaryOp::ArcSin, a); }
array arccos(const array& a, StreamOrDevice) { return unary_float(UnaryOp::ArcCos, a); }
array arctan(const array& a, StreamOrDevice) { return unary_float(UnaryOp::ArcTan, a); }
array arctan2(const array& a, const array& b, StreamOrDevice) { return binary_float(BinaryOp::ArcTan2, a, b); }
array sinh(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Sinh, a); }
array cosh(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Cosh, a); }
array tanh(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Tanh, a); }
array arcsinh(const array& a, StreamOrDevice) { return unary_float(UnaryOp::ArcSinh, a); }
array arccosh(const array& a, StreamOrDevice) { return unary_float(UnaryOp::ArcCosh, a); }
array arctanh(const array& a, StreamOrDevice) { return unary_float(UnaryOp::ArcTanh, a); }
array degrees(const array& a, StreamOrDevice) {
    auto x = astype(a, at_least_float(a.dtype()));
    return multiply(x, array(static_cast<float>(180.0 / M_PI), x.dtype()));
}
array radians(const array& a, StreamOrDevice) {
    auto x = astype(a, at_least_float(a.dtype()));
    return multiply(x, array(static_cast<float>(M_PI / 180.0), x.dtype()));
}
array log(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Log, a); }
array log2(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Log2, a); }
array log10(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Log10, a); }
array log1p(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Log1p, a); }
array logaddexp(const array& a, const array& b, StreamOrDevice) { return binary_float(BinaryOp::LogAddExp, a, b); }
namespace nn {
array silu_multiply(const array& gate, const array& x) { return binary_float(BinaryOp::SiluMultiply, gate, x); }
}  // namespace nn
array sigmoid(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Sigmoid, a); }
array erf(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Erf, a); }
array erfinv(const array& a, StreamOrDevice) { return unary_float(UnaryOp::ErfInv, a); }
array softplus(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Softplus, a); }
array sqrt(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Sqrt, a); }
array rsqrt(const array& a, StreamOrDevice) { return unary_float(UnaryOp::Rsqrt, a); }
array power(const array& a, const array& b, StreamOrDevice) { return binary_same(BinaryOp::Power, a, b); }

array round(const array& a, int decimals, StreamOrDevice s) {
    if (!is_float(a.dtype())) return a;
    if (decimals == 0) return unary(UnaryOp::Round, a, a.dtype());
    auto f = array(static_cast<float>(std::pow(10.0, decimals)), a.dtype());
    return divide(unary(UnaryOp::Round, multiply(a, f), a.dtype()), f, s);
}

array clip(const array& a, const std::optional<array>& a_min, const std::optional<array>& a_max, StreamOrDevice s) {
    if (!a_min && !a_max) fail("[clip] At most one of a_min and a_max may be None");
    array r = a;
    if (a_min) r = maximum(r, *a_min, s);
    if (a_max) r = minimum(r, *a_max, s);
    return r;
}

array where(const array& condition, const array& x, const array& y, StreamOrDevice) {
    Dtype t = promote_types(x.dtype(), y.dtype());
    Shape shape = broadcast_shapes(broadcast_shapes(condition.shape(), x.shape()), y.shape());
    auto c = broadcast_to(astype(condition, bool_), shape);
    auto xx = broadcast_to(astype(x, t), shape);
    auto yy = broadcast_to(astype(y, t), shape);
    return array(std::move(shape), t, std::make_shared<Select>(), {c, xx, yy});
}

array nan_to_num(const array& a, float nan, const std::optional<float> posinf, const std::optional<float> neginf,
                 StreamOrDevice s) {
    if (!is_float(a.dtype())) return a;
    auto type = a.dtype();
    float big = type == float16 ? 65504.0f : (type == bfloat16 ? 3.3895313892515355e38f : std::numeric_limits<float>::max());
    auto r = where(isnan(a), array(nan, type), a);
    r = where(isposinf(a), array(posinf.value_or(big), type), r);
    r = where(isneginf(a), array(neginf.value_or(-big), type), r, s);
    return r;
}

array stop_gradient(const array& a, StreamOrDevice) {
    return array(a.shape(), a.dtype(), std::make_shared<StopGradient>(), {a});
}

static void require_integer(const array& a, const array& b, const char* op) {
    Dtype t = promote_types(a.dtype(), b.dtype());
    if (is_float(t)) fail(std::string("[") + op + "] Only allowed on integer types.");
}
array bitwise_and(const array& a, const array& b, StreamOrDevice) {
    require_integer(a, b, "bitwise_and");
    return binary_same(BinaryOp::BitwiseAnd, a, b);
}
array bitwise_or(const array& a, const array& b, StreamOrDevice) {
    require_integer(a, b, "bitwise_or");
    return binary_same(BinaryOp::BitwiseOr, a, b);
}
array bitwise_xor(const array& a, const array& b, StreamOrDevice) {
    require_integer(a, b, "bitwise_xor");
    return binary_same(BinaryOp::BitwiseXor, a, b);
}
array left_shift(const array& a, const array& b, StreamOrDevice) {
    require_integer(a, b, "left_shift");
    Dtype t = promote_types(a.dtype(), b.dtype());
    if (t == bool_) t = uint8;
    return binary(BinaryOp::LeftShift, a, b, t, t);
}
array right_shift(const array& a, const array& b, StreamOrDevice) {
    require_integer(a, b, "right_shift");
    Dtype t = promote_types(a.dtype(), b.dtype());
    if (t == bool_) t = uint8;
    return binary(BinaryOp::RightShift, a, b, t, t);
}
array bitwise_invert(const array& a, StreamOrDevice) {
    if (is_float(a.dtype())) fail("[bitwise_invert] Bitwise inverse only allowed on integer types.");
    return unary(UnaryOp::BitwiseInvert, a, a.dtype());
}

array equal(const array& a, const array& b, StreamOrDevice) { return compare(BinaryOp::Equal, a, b); }
array not_equal(const array& a, const array& b, StreamOrDevice) { return compare(BinaryOp::NotEqual, a, b); }
array greater(const array& a, const array& b, StreamOrDevice) { return compare(BinaryOp::Greater, a, b); }
array greater_equal(const array& a, const array& b, StreamOrDevice) { return compare(BinaryOp::GreaterEqual, a, b); }
array less(const array& a, const array& b, StreamOrDevice) { return compare(BinaryOp::Less, a, b); }
array less_equal(const array& a, const array& b, StreamOrDevice) { return compare(BinaryOp::LessEqual, a, b); }

array array_equal(const array& a, const array& b, bool equal_nan, StreamOrDevice s) {
    if (a.shape() != b.shape()) return array(false);
    Dtype t = promote_types(a.dtype(), b.dtype());
    return all(binary(equal_nan ? BinaryOp::NanEqual : BinaryOp::Equal, a, b, t, bool_), false, s);
}
array isnan(const array& a, StreamOrDevice) {
    if (!is_float(a.dtype())) return zeros(a.shape(), bool_);
    return unary(UnaryOp::IsNan, a, bool_);
}
array isinf(const array& a, StreamOrDevice) {
    if (!is_float(a.dtype())) return zeros(a.shape(), bool_);
    return unary(UnaryOp::IsInf, a, bool_);
}
array isfinite(const array& a, StreamOrDevice s) { return logical_not(logical_or(isinf(a), isnan(a)), s); }
array isposinf(const array& a, StreamOrDevice) {
    if (!is_float(a.dtype())) return zeros(a.shape(), bool_);
    return unary(UnaryOp::IsPosInf, a, bool_);
}
array isneginf(const array& a, StreamOrDevice) {
    if (!is_float(a.dtype())) return zeros(a.shape(), bool_);
    return unary(UnaryOp::IsNegInf, a, bool_);
}
array isclose(const array& a, const array& b, double rtol, double atol, bool equal_nan, StreamOrDevice s) {
    auto t = at_least_float(promote_types(a.dtype(), b.dtype()));
    auto x = astype(a, t), y = astype(b, t);
    auto lhs = abs(subtract(x, y));
    auto rhs = add(array(static_cast<float>(atol), t), multiply(array(static_cast<float>(rtol), t), abs(y)));
    auto out = less_equal(lhs, rhs);
    // Infinities are close only to themselves.
    auto any_inf = logical_or(isinf(x), isinf(y));
    out = where(any_inf, equal(x, y), out);
    if (equal_nan) out = logical_or(out, logical_and(isnan(x), isnan(y)));
    return out;
}
array allclose(const array& a, const array& b, double rtol, double atol, bool equal_nan, StreamOrDevice s) {
    return all(isclose(a, b, rtol, atol, equal_nan), false, s);
}

// ---------------------------------------------------------------- reductions

static Dtype sum_type(Dtype t) { return t == bool_ ? int32 : t; }

array all(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
    return reduce(ReduceOp::And, astype(a, bool_), axes, keepdims, bool_, "all");
}
array all(const array& a, bool keepdims, StreamOrDevice s) { return all(a, all_axes(a), keepdims, s); }
array all(const array& a, int axis, bool keepdims, StreamOrDevice s) { return all(a, std::vector<int>{axis}, keepdims, s); }
array any(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
    return reduce(ReduceOp::Or, astype(a, bool_), axes, keepdims, bool_, "any");
}
array any(const array& a, bool keepdims, StreamOrDevice s) { return any(a, all_axes(a), keepdims, s); }
array any(const array& a, int axis, bool keepdims, StreamOrDevice s) { return any(a, std::vector<int>{axis}, keepdims, s); }
array sum(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
    return reduce(ReduceOp::Sum, a, axes, keepdims, sum_type(a.dtype()), "sum");
}
array sum(const array& a, bool keepdims, StreamOrDevice s) { return sum(a, all_axes(a), keepdims, s); }
array sum(const array& a, int axis, bool keepdims, StreamOrDevice s) { return sum(a, std::vector<int>{axis}, keepdims, s); }
array prod(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
    return reduce(ReduceOp::Prod, a, axes, keepdims, sum_type(a.dtype()), "prod");
}
array prod(const array& a, bool keepdims, StreamOrDevice s) { return prod(a, all_axes(a), keepdims, s); }
array prod(const array& a, int axis, bool keepdims, StreamOrDevice s) { return prod(a, std::vector<int>{axis}, keepdims, s); }
array max(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
    if (a.size() == 0) fail("[max] Cannot max reduce zero size array.");
    return reduce(ReduceOp::Max, a, axes, keepdims, a.dtype(), "max");
}
array max(const array& a, bool keepdims, StreamOrDevice s) { return max(a, all_axes(a), keepdims, s); }
array max(const array& a, int axis, bool keepdims, StreamOrDevice s) { return max(a, std::vector<int>{axis}, keepdims, s); }
array min(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice) {
    if (a.size() == 0) fail("[min] Cannot min reduce zero size array.");
    return reduce(ReduceOp::Min, a, axes, keepdims, a.dtype(), "min");
}
array min(const array& a, bool keepdims, StreamOrDevice s) { return min(a, all_axes(a), keepdims, s); }
array min(const array& a, int axis, bool keepdims, StreamOrDevice s) { return min(a, std::vector<int>{axis}, keepdims, s); }

array number_of_elements(const array& a, std::vector<int> axes, bool inverted, Dtype dtype, StreamOrDevice) {
    auto ax = norm_axes(axes, static_cast<int>(a.ndim()), "number_of_elements");
    double n = 1;
    for (int x : ax) n *= a.shape()[x];
    if (inverted) n = 1.0 / n;
    return array(n, dtype);
}

array mean(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
    Dtype t = at_least_float(a.dtype());
    auto n = number_of_elements(a, axes, true, t);
    return multiply(sum(astype(a, t), axes, keepdims), n, s);
}
array mean(const array& a, bool keepdims, StreamOrDevice s) { return mean(a, all_axes(a), keepdims, s); }
array mean(const array& a, int axis, bool keepdims, StreamOrDevice s) { return mean(a, std::vector<int>{axis}, keepdims, s); }

array var(const array& a, const std::vector<int>& axes, bool keepdims, int ddof, StreamOrDevice s) {
    Dtype t = at_least_float(a.dtype());
    auto x = astype(a, t);
    auto mu = mean(x, axes, true);
    auto d = subtract(x, mu);
    auto ax = norm_axes(axes, static_cast<int>(a.ndim()), "var");
    double n = 1;
    for (int i : ax) n *= a.shape()[i];
    double denom = n - ddof;
    auto ss = sum(square(d), axes, keepdims);
    if (denom <= 0) return multiply(ss, array(std::numeric_limits<float>::quiet_NaN(), t), s);
    return multiply(ss, array(static_cast<float>(1.0 / denom), t), s);
}
array var(const array& a, bool keepdims, int ddof, StreamOrDevice s) { return var(a, all_axes(a), keepdims, ddof, s); }
array var(const array& a, int axis, bool keepdims, int ddof, StreamOrDevice s) {
    return var(a, std::vector<int>{axis}, keepdims, ddof, s);
}
array std(const array& a, const std::vector<int>& axes, bool keepdims, int ddof, StreamOrDevice s) {
    return sqrt(var(a, axes, keepdims, ddof), s);
}
array std(const array& a, bool keepdims, int ddof, StreamOrDevice s) { return std(a, all_axes(a), keepdims, ddof, s); }
array std(const array& a, int axis, bool keepdims, int ddof, StreamOrDevice s) {
    return std(a, std::vector<int>{axis}, keepdims, ddof, s);
}

static array arg_reduce(const array& a, int axis, bool keepdims, bool is_max) {
    const char* name = is_max ? "argmax" : "argmin";
    if (a.size() == 0) fail(std::string("[") + name + "] Cannot reduce an empty array.");
    int ax = norm_axis(axis, static_cast<int>(a.ndim()), name);
    Shape sh = a.shape();
    sh[ax] = 1;
    array r(sh, uint32, std::make_shared<ArgReduce>(is_max, ax), {a});
    return keepdims ? r : squeeze(r, ax);
}
array argmin(const array& a, bool keepdims, StreamOrDevice s) {
    auto r = arg_reduce(flatten(a), 0, true, false);
    return keepdims ? reshape(r, Shape(a.ndim(), 1), s) : squeeze(r, s);
}
array argmin(const array& a, int axis, bool keepdims, StreamOrDevice) { return arg_reduce(a, axis, keepdims, false); }
array argmax(const array& a, bool keepdims, StreamOrDevice s) {
    auto r = arg_reduce(flatten(a), 0, true, true);
    return keepdims ? reshape(r, Shape(a.ndim(), 1), s) : squeeze(r, s);
}
array argmax(const array& a, int axis, bool keepdims, StreamOrDevice) { return arg_reduce(a, axis, keepdims, true); }

// Moves the given axes to the end and merges them into one.
static array axes_to_last(const array& a, const std::vector<int>& ax) {
    std::vector<int> perm;
    for (int i = 0; i < static_cast<int>(a.ndim()); ++i)
        if (!std::binary_search(ax.begin(), ax.end(), i)) perm.push_back(i);
    for (int x : ax) perm.push_back(x);
    auto t = transpose(a, perm);
    Shape sh;
    for (size_t i = 0; i + ax.size() < perm.size(); ++i) sh.push_back(a.shape()[perm[i]]);
    int64_t m = 1;
    for (int x : ax) m *= a.shape()[x];
    sh.push_back(static_cast<ShapeElem>(m));
    return reshape(t, sh);
}

array logsumexp(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
    auto ax = norm_axes(axes, static_cast<int>(a.ndim()), "logsumexp");
    Dtype t = at_least_float(a.dtype());
    if (a.size() == 0) fail("[logsumexp] Received empty array.");
    if (ax.empty()) return astype(a, t);
    auto x = axes_to_last(astype(a, t), ax);
    Shape sh = x.shape();
    sh.back() = 1;
    array r(sh, t, std::make_shared<LogSumExp>(), {x});
    Shape out = reduce_shape(a.shape(), ax);
    r = reshape(r, out);
    return squeeze_axes(r, ax, keepdims);
}
array logsumexp(const array& a, bool keepdims, StreamOrDevice s) { return logsumexp(a, all_axes(a), keepdims, s); }
array logsumexp(const array& a, int axis, bool keepdims, StreamOrDevice s) {
    return logsumexp(a, std::vector<int>{axis}, keepdims, s);
}

array softmax(const array& a, const std::vector<int>& axes, bool precise, StreamOrDevice s) {
    if (a.size() == 0) return a;
    auto ax = norm_axes(axes, static_cast<int>(a.ndim()), "softmax");
    Dtype t = at_least_float(a.dtype());
    auto x = astype(a, t);
    if (ax.size() == 1 && ax[0] == static_cast<int>(a.ndim()) - 1)
        return array(x.shape(), t, std::make_shared<Softmax>(), {x});
    // Other axes: move them last, softmax, move back.
    std::vector<int> perm;
    for (int i = 0; i < static_cast<int>(a.ndim()); ++i)
        if (!std::binary_search(ax.begin(), ax.end(), i)) perm.push_back(i);
    for (int v : ax) perm.push_back(v);
    auto y = axes_to_last(x, ax);
    y = array(y.shape(), t, std::make_shared<Softmax>(), {y});
    Shape tshape;
    for (int p : perm) tshape.push_back(a.shape()[p]);
    y = reshape(y, tshape);
    std::vector<int> inv(perm.size());
    for (size_t i = 0; i < perm.size(); ++i) inv[perm[i]] = static_cast<int>(i);
    return transpose(y, inv, s);
}
array softmax(const array& a, bool precise, StreamOrDevice s) { return softmax(a, all_axes(a), precise, s); }
array softmax(const array& a, int axis, bool precise, StreamOrDevice s) {
    return softmax(a, std::vector<int>{axis}, precise, s);
}

static array scan(ScanOp op, const array& a, int axis, bool reverse, bool inclusive, const char* name) {
    int ax = norm_axis(axis, static_cast<int>(a.ndim()), name);
    Dtype t = a.dtype();
    if ((op == ScanOp::Sum || op == ScanOp::Prod) && t == bool_) t = int32;
    auto x = astype(a, t);
    return array(a.shape(), t, std::make_shared<Scan>(op, ax, reverse, inclusive), {x});
}
array cumsum(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
    return scan(ScanOp::Sum, a, axis, reverse, inclusive, "cumsum");
}
array cumprod(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
    return scan(ScanOp::Prod, a, axis, reverse, inclusive, "cumprod");
}
array cummax(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
    return scan(ScanOp::Max, a, axis, reverse, inclusive, "cummax");
}
array cummin(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice) {
    return scan(ScanOp::Min, a, axis, reverse, inclusive, "cummin");
}

// ---------------------------------------------------------------- sorting

static array sort_op(const array& a, int axis, SortKind kind, int kth, const char* name) {
    int ax = norm_axis(axis, static_cast<int>(a.ndim()), name);
    int n = a.shape(ax);
    if (kind == SortKind::Partition || kind == SortKind::ArgPartition) {
        int k = kth < 0 ? kth + n : kth;
        if (k < 0 || k >= n) {
            std::ostringstream msg;
            msg << "[" << name << "] Received invalid kth " << kth << " along axis " << axis << " for array with shape: " << a.shape() << ".";
            fail(msg.str());
        }
        kth = k;
    }
    bool arg = kind == SortKind::ArgSort || kind == SortKind::ArgPartition;
    return array(a.shape(), arg ? uint32 : a.dtype(), std::make_shared<Sort>(kind, ax, kth), {a});
}
array sort(const array& a, StreamOrDevice s) { return sort(flatten(a), 0, s); }
array sort(const array& a, int axis, StreamOrDevice) { return sort_op(a, axis, SortKind::Sort, 0, "sort"); }
array argsort(const array& a, StreamOrDevice s) { return argsort(flatten(a), 0, s); }
array argsort(const array& a, int axis, StreamOrDevice) { return sort_op(a, axis, SortKind::ArgSort, 0, "argsort"); }
array partition(const array& a, int kth, StreamOrDevice s) { return partition(flatten(a), kth, 0, s); }
array partition(const array& a, int kth, int axis, StreamOrDevice) {
    return sort_op(a, axis, SortKind::Partition, kth, "partition");
}
array argpartition(const array& a, int kth, StreamOrDevice s) { return argpartition(flatten(a), kth, 0, s); }
array argpartition(const array& a, int kth, int axis, StreamOrDevice) {
    return sort_op(a, axis, SortKind::ArgPartition, kth, "argpartition");
}
array topk(const array& a, int k, StreamOrDevice s) { return topk(flatten(a), k, 0, s); }
array topk(const array& a, int k, int axis, StreamOrDevice s) {
    int ax = norm_axis(axis, static_cast<int>(a.ndim()), "topk");
    int n = a.shape(ax);
    if (k < 0 || k > n) {
        std::ostringstream msg;
        msg << "[topk] Invalid k " << k << " for array of size " << n << " along axis " << axis << ".";
        fail(msg.str());
    }
    if (k == n) return a;
    if (k == 0) {
        Shape sh = a.shape();
        sh[ax] = 0;
        return zeros(sh, a.dtype());
    }
    auto p = partition(a, -k, ax);
    return slice_axes(p, {ax}, {n - k}, {n}, s);
}

// ---------------------------------------------------------------- indexing

static void require_int_indices(const array& idx, const char* name) {
    if (issubdtype(idx.dtype(), inexact) || idx.dtype() == bool_)
        fail(std::string("[") + name + "] Got indices with invalid dtype. Indices must be integral.");
}

array take(const array& a, const array& indices, int axis, StreamOrDevice) {
    require_int_indices(indices, "take");
    int ax = norm_axis(axis, static_cast<int>(a.ndim()), "take");
    if (a.shape(ax) == 0 && indices.size() > 0) fail("[take] Cannot do a non-empty take from an array with zero elements.");
    Shape out(a.shape().begin(), a.shape().begin() + ax);
    out.insert(out.end(), indices.shape().begin(), indices.shape().end());
    out.insert(out.end(), a.shape().begin() + ax + 1, a.shape().end());
    return array(std::move(out), a.dtype(), std::make_shared<Take>(ax), {a, indices});
}
array take(const array& a, int index, int axis, StreamOrDevice s) { return take(a, array(index), axis, s); }
array take(const array& a, const array& indices, StreamOrDevice s) { return take(flatten(a), indices, 0, s); }
array take(const array& a, int index, StreamOrDevice s) { return take(flatten(a), array(index), 0, s); }

array take_along_axis(const array& a, const array& indices, int axis, StreamOrDevice) {
    require_int_indices(indices, "take_along_axis");
    if (indices.ndim() != a.ndim())
        fail("[take_along_axis] Indices of dimension " + std::to_string(indices.ndim()) +
             " does not match array of dimension " + std::to_string(a.ndim()) + ".");
    int ax = norm_axis(axis, static_cast<int>(a.ndim()), "take_along_axis");
    // Broadcast all but the axis.
    Shape ash = a.shape(), ish = indices.shape();
    ash[ax] = 1;
    ish[ax] = 1;
    Shape b = broadcast_shapes(ash, ish);
    Shape ab = b, ib = b;
    ab[ax] = a.shape(ax);
    ib[ax] = indices.shape(ax);
    if (a.shape(ax) == 0 && indices.shape(ax) > 0) fail("[take_along_axis] Cannot take from an empty axis.");
    auto x = broadcast_to(a, ab);
    auto idx = broadcast_to(indices, ib);
    return array(ib, a.dtype(), std::make_shared<TakeAlongAxis>(ax), {x, idx});
}

static array put_impl(const array& a, const array& indices, const array& values, int axis, bool add, const char* name) {
    require_int_indices(indices, name);
    if (indices.ndim() != a.ndim()) fail(std::string("[") + name + "] Indices must have the same number of dimensions as the array.");
    int ax = norm_axis(axis, static_cast<int>(a.ndim()), name);
    Shape ish = indices.shape();
    for (size_t i = 0; i < a.ndim(); ++i)
        if (static_cast<int>(i) != ax && ish[i] != a.shape()[i] && ish[i] != 1)
            fail(std::string("[") + name + "] Indices do not broadcast with the array.");
    Shape ib = a.shape();
    ib[ax] = ish[ax];
    auto idx = broadcast_to(indices, ib);
    auto v = broadcast_to(astype(values, a.dtype()), ib);
    if (a.shape(ax) == 0 && idx.size() > 0) fail(std::string("[") + name + "] Cannot write into an empty axis.");
    return array(a.shape(), a.dtype(), std::make_shared<PutAlongAxis>(ax, add), {a, idx, v});
}
array put_along_axis(const array& a, const array& indices, const array& values, int axis, StreamOrDevice) {
    return put_impl(a, indices, values, axis, false, "put_along_axis");
}
array scatter_add_axis(const array& a, const array& indices, const array& values, int axis, StreamOrDevice) {
    return put_impl(a, indices, values, axis, true, "scatter_add_axis");
}

// ---------------------------------------------------------------- linear algebra

array matmul(const array& a_in, const array& b_in, StreamOrDevice s) {
    if (a_in.ndim() == 0 || b_in.ndim() == 0) fail("[matmul] Got 0 dimension input. Inputs must have at least one dimension.");
    array a = a_in, b = b_in;
    bool squeeze_a = false, squeeze_b = false;
    if (a.ndim() == 1) {
        a = reshape(a, {1, a.shape(0)});
        squeeze_a = true;
    }
    if (b.ndim() == 1) {
        b = reshape(b, {b.shape(0), 1});
        squeeze_b = true;
    }
    if (a.shape(-1) != b.shape(-2)) {
        std::ostringstream msg;
        msg << "[matmul] Last dimension of first input with shape " << a_in.shape()
            << " must match second to last dimension of second input with shape " << b_in.shape() << ".";
        fail(msg.str());
    }
    Dtype t = promote_types(a.dtype(), b.dtype());
    if (!is_float(t)) fail("[matmul] Only real floating point types are supported but " + std::string(dtype_name(a.dtype())) +
                           " and " + dtype_name(b.dtype()) + " were provided which results in " + dtype_name(t) +
                           ", which is not a real floating point type.");
    a = astype(a, t);
    b = astype(b, t);
    Shape ba(a.shape().begin(), a.shape().end() - 2), bb(b.shape().begin(), b.shape().end() - 2);
    Shape batch = broadcast_shapes(ba, bb);
    Shape sa = batch, sb = batch;
    sa.push_back(a.shape(-2));
    sa.push_back(a.shape(-1));
    sb.push_back(b.shape(-2));
    sb.push_back(b.shape(-1));
    a = broadcast_to(a, sa);
    b = broadcast_to(b, sb);
    Shape out = batch;
    out.push_back(a.shape(-2));
    out.push_back(b.shape(-1));
    array r(out, t, std::make_shared<Matmul>(), {a, b});
    if (squeeze_a) r = squeeze(r, -2);
    if (squeeze_b) r = squeeze(r, -1);
    return r;
}

array addmm(array c, array a, array b, const float& alpha, const float& beta, StreamOrDevice s) {
    if (a.ndim() < 2 || b.ndim() < 2) {
        return add(multiply(array(alpha), matmul(a, b)), multiply(array(beta), c), s);
    }
    auto prod = matmul(a, b);
    Dtype t = promote_types(prod.dtype(), c.dtype());
    auto cc = broadcast_to(astype(c, t), prod.shape());
    auto p = astype(prod, t);
    // Fused form: the product inputs plus c.
    auto mm = p.has_primitive() ? p.inputs() : std::vector<array>{};
    if (mm.size() == 2 && dynamic_cast<Matmul*>(&p.primitive()))
        return array(p.shape(), t, std::make_shared<AddMM>(alpha, beta), {mm[0], mm[1], cc});
    return add(multiply(array(alpha, t), p), multiply(array(beta, t), cc), s);
}

array outer(const array& a, const array& b, StreamOrDevice s) {
    return multiply(reshape(a, {-1, 1}), flatten(b), s);
}
array inner(const array& a, const array& b, StreamOrDevice s) {
    if (a.ndim() == 0 || b.ndim() == 0) return multiply(a, b, s);
    if (a.shape(-1) != b.shape(-1)) fail("[inner] Last dimensions of the inputs must match.");
    auto r = matmul(reshape(a, {-1, a.shape(-1)}), transpose(reshape(b, {-1, b.shape(-1)})));
    Shape out(a.shape().begin(), a.shape().end() - 1);
    out.insert(out.end(), b.shape().begin(), b.shape().end() - 1);
    return reshape(r, out, s);
}

array diagonal(const array& a, int offset, int axis1, int axis2, StreamOrDevice s) {
    int nd = static_cast<int>(a.ndim());
    if (nd < 2) fail("[diagonal] Array must have at least two dimensions.");
    int x = norm_axis(axis1, nd, "diagonal"), y = norm_axis(axis2, nd, "diagonal");
    if (x == y) fail("[diagonal] axis1 and axis2 cannot be the same axis.");
    int64_t n1 = a.shape(x), n2 = a.shape(y);
    int64_t len = offset >= 0 ? std::max<int64_t>(0, std::min(n1, n2 - offset)) : std::max<int64_t>(0, std::min(n1 + offset, n2));
    int64_t start = offset >= 0 ? offset * a.strides(y) : -offset * a.strides(x);
    Shape shape;
    Strides st;
    auto rc = contiguous(a);
    Strides base = row_strides(a.shape());
    for (int i = 0; i < nd; ++i)
        if (i != x && i != y) {
            shape.push_back(a.shape()[i]);
            st.push_back(base[i]);
        }
    shape.push_back(static_cast<ShapeElem>(len));
    st.push_back(base[x] + base[y]);
    start = offset >= 0 ? offset * base[y] : -offset * base[x];
    if (len == 0) {
        return zeros(shape, a.dtype());
    }
    return as_strided(rc, shape, st, static_cast<size_t>(start), s);
}
array diag(const array& a, int k, StreamOrDevice s) {
    if (a.ndim() == 1) {
        int n = a.shape(0) + std::abs(k);
        auto m = eye(n, n, k, bool_);
        // row r holds a[r] (k >= 0) or a[r + k] (k < 0) on its diagonal entry
        auto v = k >= 0 ? pad(a, std::vector<int>{0}, Shape{0}, Shape{k}) : pad(a, std::vector<int>{0}, Shape{-k}, Shape{0});
        return where(m, expand_dims(v, 1), zeros({n, n}, a.dtype()), s);
    }
    if (a.ndim() == 2) return diagonal(a, k, 0, 1, s);
    fail("[diag] array must be 1-D or 2-D");
}

}  // namespace mx
