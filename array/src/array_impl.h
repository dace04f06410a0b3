#pragma once
// Internal layout of arrays and graph nodes.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "mx/array.h"
#include "mx/primitives.h"

namespace mx {

struct Data {
    allocator::Buffer buffer;
    array::Deleter deleter;
    bool ours = true;  // an allocator buffer we may write in place
    explicit Data(allocator::Buffer b, array::Deleter d, bool ours = true)
        : buffer(b), deleter(std::move(d)), ours(ours) {}
    ~Data() {
        if (deleter) deleter(buffer);
    }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
};

struct Node {
    std::shared_ptr<Primitive> primitive;
    std::vector<array> inputs;  // never changed after construction
    std::vector<std::weak_ptr<ArrayDesc>> outputs;
    std::vector<Shape> out_shapes;
    std::vector<Dtype> out_dtypes;
    std::mutex mu;  // held while the node is evaluated
    bool done = false;
    std::atomic<uint64_t> planned{0};  // the async job that will evaluate it, 0 if none
    std::exception_ptr error;
    ~Node();
};

struct ArrayDesc {
    Shape shape;
    Strides strides;
    size_t size = 0;
    Dtype dtype{Dtype::Val::float32, 4};
    std::shared_ptr<Node> node;  // guarded by desc_lock(this) once shared
    uint32_t position = 0;
    std::atomic<uint8_t> status{0};
    std::shared_ptr<Data> data;
    void* data_ptr = nullptr;
    size_t data_size = 0;
    array::Flags flags{true, true, true};
};

// A striped lock for the `node` field of descriptors.
std::mutex& desc_lock(const void* p);

// The node of `d` (null when evaluated or a leaf), read under its lock.
std::shared_ptr<Node> node_of(const ArrayDesc* d);

inline bool desc_available(const ArrayDesc* d) {
    return d->status.load(std::memory_order_acquire) == static_cast<uint8_t>(array::Status::available);
}

}  // namespace mx
