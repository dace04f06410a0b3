#include "mx/array.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "array_impl.h"
#include "dispatch.h"
#include "mx/transforms.h"

namespace mx {

// ---------------------------------------------------------------- locks and nodes

std::mutex& desc_lock(const void* p) {
    // one line each: the graph-building thread and the evaluator take different locks
    // at the same time
    struct alignas(64) Lock {
        std::mutex m;
    };
    static Lock locks[64];
    auto h = reinterpret_cast<std::uintptr_t>(p);
    return locks[(h >> 6 ^ h >> 12) & 63].m;
}

std::shared_ptr<Node> node_of(const ArrayDesc* d) {
    std::lock_guard<std::mutex> lk(desc_lock(d));
    return d->node;
}

// Releases the inputs without recursing: a long unevaluated chain would otherwise
// destroy itself one stack frame per node.
Node::~Node() {
    thread_local std::vector<std::shared_ptr<Node>>* pending = nullptr;
    std::vector<std::shared_ptr<Node>> local;
    bool owner = pending == nullptr;
    if (owner) pending = &local;
    for (auto& in : inputs) {
        const auto& d = in.desc();
        if (d && d.use_count() == 1) {
            std::lock_guard<std::mutex> lk(desc_lock(d.get()));
            if (d->node) pending->push_back(std::move(d->node));
        }
    }
    inputs.clear();
    if (owner) {
        while (!local.empty()) {
            auto n = std::move(local.back());
            local.pop_back();
            n.reset();
        }
        pending = nullptr;
    }
}

// ---------------------------------------------------------------- helpers

namespace detail {

void check_shape(const Shape& shape) {
    for (auto s : shape)
        if (s < 0) {
            std::ostringstream msg;
            msg << "[array] Negative dimension " << s << " in shape.";
            throw std::invalid_argument(msg.str());
        }
}

size_t shape_size(const Shape& shape) {
    size_t n = 1;
    for (auto s : shape) n *= static_cast<size_t>(s);
    return n;
}

static void init_layout(ArrayDesc& d) {
    check_shape(d.shape);
    d.size = shape_size(d.shape);
    d.strides = row_strides(d.shape);
}

std::shared_ptr<ArrayDesc> make_leaf(Shape shape, Dtype dtype) {
    auto d = std::make_shared<ArrayDesc>();
    d->shape = std::move(shape);
    d->dtype = dtype;
    init_layout(*d);
    auto buf = allocator::malloc(d->size * dtype.size());
    d->data = std::make_shared<Data>(buf, allocator::free);
    d->data_ptr = buf.ptr();
    d->data_size = d->size;
    d->flags = layout_flags(d->shape, d->strides, d->size);
    d->status.store(static_cast<uint8_t>(array::Status::available), std::memory_order_release);
    return d;
}

void* leaf_data(const std::shared_ptr<ArrayDesc>& d) { return d->data_ptr; }

}  // namespace detail

Strides row_strides(const Shape& shape) {
    Strides st(shape.size(), 1);
    int64_t s = 1;
    for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
        st[i] = s;
        s *= shape[i];
    }
    return st;
}

array::Flags layout_flags(const Shape& shape, const Strides& strides, size_t data_size) {
    size_t size = detail::shape_size(shape);
    // Row and column contiguity ignore axes of length 1.
    bool row = true, col = true;
    int64_t expect = 1;
    for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
        if (shape[i] == 1) continue;
        if (strides[i] != expect) {
            row = false;
            break;
        }
        expect *= shape[i];
    }
    expect = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 1) continue;
        if (strides[i] != expect) {
            col = false;
            break;
        }
        expect *= shape[i];
    }
    array::Flags f;
    f.row_contiguous = row;
    f.col_contiguous = col;
    f.contiguous = (row || col) && data_size == size;
    if (!f.contiguous) {
        // A permutation of dense axes also fills its span without gaps.
        std::vector<std::pair<int64_t, int64_t>> st;
        for (size_t i = 0; i < shape.size(); ++i)
            if (shape[i] != 1) st.push_back({strides[i], shape[i]});
        std::sort(st.begin(), st.end());
        int64_t e = 1;
        bool dense = true;
        for (auto& [s, n] : st) {
            if (s != e) {
                dense = false;
                break;
            }
            e *= n;
        }
        f.contiguous = dense && data_size == size;
    }
    return f;
}

int64_t elem_to_loc(int64_t idx, const Shape& shape, const Strides& strides) {
    int64_t loc = 0;
    for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
        int64_t q = idx / shape[i];
        loc += (idx - q * shape[i]) * strides[i];
        idx = q;
    }
    return loc;
}

void convert_elements(const void* src, Dtype st, void* dst, Dtype dt, size_t n) {
    if (n == 0) return;
    if (st == dt) {
        std::memcpy(dst, src, n * st.size());
        return;
    }
    dispatch_all(st, [&](auto* sp) {
        using S = std::remove_pointer_t<decltype(sp)>;
        dispatch_all(dt, [&](auto* dp) {
            using D = std::remove_pointer_t<decltype(dp)>;
            const S* s = static_cast<const S*>(src);
            D* d = static_cast<D*>(dst);
            for (size_t i = 0; i < n; ++i) d[i] = cast_to<D>(s[i]);
        });
    });
}

// ---------------------------------------------------------------- constructors

void array::init_from(const void* src, Dtype src_type, size_t n) {
    convert_elements(src, src_type, desc_->data_ptr, desc_->dtype, n);
}

array::array(void* data, Shape shape, Dtype dtype, const std::function<void(void*)>& deleter)
    : desc_(std::make_shared<ArrayDesc>()) {
    desc_->shape = std::move(shape);
    desc_->dtype = dtype;
    detail::init_layout(*desc_);
    auto del = deleter;
    desc_->data = std::make_shared<Data>(allocator::Buffer(data),
                                         [del](allocator::Buffer b) {
                                             if (del) del(b.ptr());
                                         },
                                         false);
    desc_->data_ptr = data;
    desc_->data_size = desc_->size;
    desc_->flags = layout_flags(desc_->shape, desc_->strides, desc_->size);
    desc_->status.store(static_cast<uint8_t>(Status::available), std::memory_order_release);
}

array::array(allocator::Buffer data, Shape shape, Dtype dtype, const std::function<void(allocator::Buffer)>& deleter)
    : desc_(std::make_shared<ArrayDesc>()) {
    desc_->shape = std::move(shape);
    desc_->dtype = dtype;
    detail::init_layout(*desc_);
    desc_->data = std::make_shared<Data>(data, deleter, true);
    desc_->data_ptr = data.ptr();
    desc_->data_size = desc_->size;
    desc_->flags = layout_flags(desc_->shape, desc_->strides, desc_->size);
    desc_->status.store(static_cast<uint8_t>(Status::available), std::memory_order_release);
}

array::array(Shape shape, Dtype dtype, std::shared_ptr<Primitive> primitive, std::vector<array> inputs)
    : desc_(std::make_shared<ArrayDesc>()) {
    desc_->shape = std::move(shape);
    desc_->dtype = dtype;
    detail::init_layout(*desc_);
    if (primitive) {
        auto node = std::make_shared<Node>();
        node->primitive = std::move(primitive);
        node->inputs = std::move(inputs);
        node->outputs.push_back(desc_);
        node->out_shapes.push_back(desc_->shape);
        node->out_dtypes.push_back(dtype);
        desc_->node = std::move(node);
    }
}

std::vector<array> array::make_arrays(std::vector<Shape> shapes, const std::vector<Dtype>& dtypes,
                                      const std::shared_ptr<Primitive>& primitive,
                                      const std::vector<array>& inputs) {
    if (shapes.size() != dtypes.size())
        throw std::invalid_argument("[make_arrays] Shapes and dtypes must have the same length.");
    auto node = std::make_shared<Node>();
    node->primitive = primitive;
    node->inputs = inputs;
    std::vector<array> outs;
    for (size_t i = 0; i < shapes.size(); ++i) {
        auto d = std::make_shared<ArrayDesc>();
        d->shape = shapes[i];
        d->dtype = dtypes[i];
        detail::init_layout(*d);
        d->position = static_cast<uint32_t>(i);
        d->node = node;
        node->outputs.push_back(d);
        node->out_shapes.push_back(shapes[i]);
        node->out_dtypes.push_back(dtypes[i]);
        outs.emplace_back(std::move(d));
    }
    return outs;
}

// ---------------------------------------------------------------- metadata

Dtype array::dtype() const { return desc_->dtype; }
size_t array::size() const { return desc_->size; }
const Shape& array::shape() const { return desc_->shape; }

ShapeElem array::shape(int dim) const {
    int n = static_cast<int>(ndim());
    int d = dim < 0 ? dim + n : dim;
    if (d < 0 || d >= n) {
        std::ostringstream msg;
        msg << "[array::shape] Axis " << dim << " is out of bounds for array with " << n << " dimensions.";
        throw std::invalid_argument(msg.str());
    }
    return desc_->shape[d];
}

const Strides& array::strides() const { return desc_->strides; }
int64_t array::strides(int dim) const {
    int n = static_cast<int>(ndim());
    int d = dim < 0 ? dim + n : dim;
    if (d < 0 || d >= n) throw std::invalid_argument("[array::strides] Axis out of bounds.");
    return desc_->strides[d];
}

void array::eval() {
    if (!is_available()) mx::eval({*this});
}

namespace detail {
bool in_kernel();
}

// Outputs being filled by a kernel are not yet available but already have storage.
void array::ensure_available() const {
    if (desc_available(desc_.get())) return;
    if (desc_->data && detail::in_kernel()) return;
    mx::eval({*this});
}

bool array::has_primitive() const { return node_of(desc_.get()) != nullptr; }

Primitive& array::primitive() const {
    auto n = node_of(desc_.get());
    if (!n) throw std::invalid_argument("[array::primitive] Array has no primitive.");
    return *n->primitive;
}

std::shared_ptr<Primitive> array::primitive_ptr() const {
    auto n = node_of(desc_.get());
    return n ? n->primitive : nullptr;
}

const std::vector<array>& array::inputs() const {
    static const std::vector<array> empty;
    auto n = node_of(desc_.get());
    return n ? n->inputs : empty;  // the node outlives this call while the array holds it
}

std::vector<array> array::outputs() const {
    auto n = node_of(desc_.get());
    if (!n) return {*this};
    std::vector<array> out;
    for (size_t i = 0; i < n->outputs.size(); ++i) {
        auto d = n->outputs[i].lock();
        if (d) out.emplace_back(std::move(d));
    }
    return out;
}

std::vector<array> array::siblings() const {
    std::vector<array> out;
    for (auto& a : outputs())
        if (!a.is_same(*this)) out.push_back(a);
    return out;
}

uint32_t array::position() const { return desc_->position; }

array::Status array::status() const {
    return static_cast<Status>(desc_->status.load(std::memory_order_acquire));
}

void array::set_status(Status s) const { desc_->status.store(static_cast<uint8_t>(s), std::memory_order_release); }

void array::detach() {
    std::shared_ptr<Node> old;
    {
        std::lock_guard<std::mutex> lk(desc_lock(desc_.get()));
        old = std::move(desc_->node);
    }
}

// ---------------------------------------------------------------- data

void* array::data_ptr() const { return desc_->data_ptr; }
size_t array::data_size() const { return desc_->data_size; }
array::Flags array::flags() const { return desc_->flags; }
allocator::Buffer& array::buffer() { return desc_->data->buffer; }
const allocator::Buffer& array::buffer() const { return desc_->data->buffer; }
size_t array::buffer_size() const { return desc_->data ? allocator::size(desc_->data->buffer) : 0; }
long array::data_shared_count() const { return desc_->data ? desc_->data.use_count() : 0; }

bool array::is_donatable() const {
    return desc_.use_count() == 1 && desc_->data && desc_->data.use_count() == 1 && desc_->data->ours;
}

void array::set_data(allocator::Buffer buffer, Deleter d) {
    desc_->data = std::make_shared<Data>(buffer, std::move(d), true);
    desc_->data_ptr = buffer.ptr();
    desc_->data_size = desc_->size;
    desc_->strides = row_strides(desc_->shape);
    desc_->flags = Flags{true, true, true};
    desc_->flags = layout_flags(desc_->shape, desc_->strides, desc_->size);
}

void array::set_data(allocator::Buffer buffer, size_t data_size, Strides strides, Flags flags, Deleter d) {
    desc_->data = std::make_shared<Data>(buffer, std::move(d), true);
    desc_->data_ptr = buffer.ptr();
    desc_->data_size = data_size;
    desc_->strides = std::move(strides);
    desc_->flags = flags;
}

void array::copy_shared_buffer(const array& other, const Strides& strides, Flags flags, size_t data_size,
                               int64_t offset) {
    desc_->data = other.desc_->data;
    desc_->data_ptr = static_cast<char*>(other.desc_->data_ptr) + offset * static_cast<int64_t>(other.itemsize());
    desc_->data_size = data_size;
    desc_->strides = strides;
    desc_->flags = flags;
}

void array::copy_shared_buffer(const array& other) {
    copy_shared_buffer(other, other.strides(), other.flags(), other.data_size());
}

void array::move_shared_buffer(array other, const Strides& strides, Flags flags, size_t data_size,
                               int64_t offset) {
    desc_->data = std::move(other.desc_->data);
    desc_->data_ptr = static_cast<char*>(other.desc_->data_ptr) + offset * static_cast<int64_t>(other.itemsize());
    desc_->data_size = data_size;
    desc_->strides = strides;
    desc_->flags = flags;
}

void array::move_shared_buffer(array other) {
    auto st = other.strides();
    auto fl = other.flags();
    auto ds = other.data_size();
    move_shared_buffer(std::move(other), st, fl, ds);
}

// ---------------------------------------------------------------- kernel helpers

void alloc_output(array& out) { out.set_data(allocator::malloc(out.nbytes())); }

bool try_donate(const array& in, array& out) {
    if (!in.is_donatable()) return false;
    if (in.itemsize() != out.itemsize() || in.size() != out.size()) return false;
    if (!in.flags().row_contiguous || in.data_size() != in.size()) return false;
    out.copy_shared_buffer(in, row_strides(out.shape()), layout_flags(out.shape(), row_strides(out.shape()), out.size()),
                           out.size());
    // The input's descriptor is about to be released with the node; drop its hold now so
    // the output is the buffer's only user.
    const_cast<array&>(in).desc()->data.reset();
    return true;
}

}  // namespace mx
