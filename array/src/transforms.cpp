#include "mx/transforms.h"

#include "mx/async_eval_testing.h"

#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

#include "array_impl.h"
#include "mx/ops.h"
#include "mx/cpu.h"
#include "mx/parallel.h"
#include "prims.h"
#include "quantized_prims.h"
#include <unordered_map>

namespace mx {
namespace {

// Unevaluated nodes the outputs depend on, inputs before users. Iterative: deep
// chains need no stack. With `skip_planned`, nodes an earlier async job will evaluate
// count as evaluated.
std::vector<std::shared_ptr<Node>> topo_order(const std::vector<array>& outputs, bool skip_planned = false) {
    std::vector<std::shared_ptr<Node>> order;
    std::unordered_set<Node*> seen;
    struct Frame {
        std::shared_ptr<Node> node;
        size_t next;
    };
    std::vector<Frame> stack;
    auto visit = [&](const ArrayDesc* d) {
        if (desc_available(d)) return;
        auto n = node_of(d);
        if (!n) return;  // evaluated meanwhile
        if (skip_planned && n->planned.load(std::memory_order_relaxed)) return;
        if (seen.empty()) seen.reserve(256);  // a graph to walk: grow the table once
        if (!seen.insert(n.get()).second) return;
        stack.push_back({std::move(n), 0});
    };
    for (auto& o : outputs) {
        visit(o.desc().get());
        while (!stack.empty()) {
            auto& f = stack.back();
            if (f.next < f.node->inputs.size()) {
                const ArrayDesc* d = f.node->inputs[f.next++].desc().get();
                visit(d);
                continue;
            }
            order.push_back(std::move(f.node));
            stack.pop_back();
        }
    }
    return order;
}

thread_local int tl_kernel_depth = 0;
thread_local int tl_trace_depth = 0;  // > 0 while a function is traced: keep graphs

struct KernelScope {
    KernelScope() { ++tl_kernel_depth; }
    ~KernelScope() { --tl_kernel_depth; }
};

// Rethrows the error of a failed input's node, recording it on n (whose lock is held).
void check_inputs(Node& n) {
    for (auto& in : n.inputs) {
        if (!desc_available(in.desc().get())) {
            // The input's node failed (its error was recorded there) or was skipped.
            auto inode = node_of(in.desc().get());
            if (inode && inode->error) {
                n.error = inode->error;
                n.done = true;
                std::rethrow_exception(n.error);
            }
        }
    }
}

std::vector<array> output_arrays(Node& n) {
    std::vector<array> outs;
    outs.reserve(n.outputs.size());
    for (size_t i = 0; i < n.outputs.size(); ++i) {
        auto d = n.outputs[i].lock();
        if (!d) {
            d = std::make_shared<ArrayDesc>();
            d->shape = n.out_shapes[i];
            d->dtype = n.out_dtypes[i];
            d->size = detail::shape_size(d->shape);
            d->strides = row_strides(d->shape);
            d->position = static_cast<uint32_t>(i);
        }
        outs.emplace_back(std::move(d));
    }
    return outs;
}

void check_outputs(Node& n, std::vector<array>& outs) {
    for (auto& o : outs)
        if (!o.desc()->data)
            throw std::runtime_error(std::string("[eval] Primitive ") + n.primitive->name() +
                                     " produced no data for an output.");
}

void finish(Node& n, std::vector<array>& outs) {
    n.done = true;
    for (auto& o : outs) {
        o.set_status(array::Status::available);
        if (tl_trace_depth == 0) o.detach();
    }
}

void eval_node(Node& n) {
    std::lock_guard<std::mutex> lk(n.mu);
    if (n.done) {
        if (n.error) std::rethrow_exception(n.error);
        return;
    }
    check_inputs(n);
    std::vector<array> outs = output_arrays(n);
    try {
        KernelScope scope;
        n.primitive->eval_cpu(n.inputs, outs);
        check_outputs(n, outs);
    } catch (...) {
        n.error = std::current_exception();
        n.done = true;
        throw;
    }
    finish(n, outs);
}

// Quantized products of one input (the query/key/value or gate/up projections of a layer)
// run as one product when their weights are ready: one activation preparation and one
// pass of the pool instead of one each.
bool groupable(const Node& n) {
    return n.inputs.size() >= 3 && n.inputs[1].ndim() == 2 && dynamic_cast<const QuantizedMatmul*>(n.primitive.get());
}

void eval_group(Node& first, const std::vector<Node*>& others) {
    std::unique_lock<std::mutex> lk(first.mu);
    if (first.done) {
        if (first.error) std::rethrow_exception(first.error);
        return;
    }
    check_inputs(first);
    // siblings another thread holds, has done or cannot run yet stay for their own turn
    std::vector<std::unique_lock<std::mutex>> locks;
    std::vector<Node*> group{&first};
    for (Node* o : others) {
        std::unique_lock<std::mutex> ol(o->mu, std::try_to_lock);
        if (!ol.owns_lock() || o->done || !first.primitive->is_equivalent(*o->primitive)) continue;
        bool ready = true;
        for (size_t i = 1; i < o->inputs.size(); ++i) ready = ready && desc_available(o->inputs[i].desc().get());
        if (!ready) continue;
        locks.push_back(std::move(ol));
        group.push_back(o);
    }
    std::vector<std::vector<array>> outs;
    for (Node* g : group) outs.push_back(output_arrays(*g));
    try {
        KernelScope scope;
        std::vector<const std::vector<array>*> ins;
        std::vector<array*> os;
        for (size_t i = 0; i < group.size(); ++i) {
            ins.push_back(&group[i]->inputs);
            os.push_back(&outs[i][0]);
        }
        detail::eval_quantized_matmuls(static_cast<const QuantizedMatmul&>(*first.primitive), ins, os);
        for (size_t i = 0; i < group.size(); ++i) check_outputs(*group[i], outs[i]);
    } catch (...) {
        for (Node* g : group) {
            g->error = std::current_exception();
            g->done = true;
        }
        throw;
    }
    for (size_t i = 0; i < group.size(); ++i) finish(*group[i], outs[i]);
}

// The [N, K] half-precision weight of a few-row product x @ transpose(w) (behind the
// broadcast and transposed views its second input is made of), if n is one.
std::optional<array> half_matvec_weight(const Node& n) {
    if (n.inputs.size() != 2) return std::nullopt;
    const array &x = n.inputs[0], &b = n.inputs[1];
    if (x.ndim() < 2 || b.ndim() < 2 || (b.dtype() != bfloat16 && b.dtype() != float16)) return std::nullopt;
    if (!dynamic_cast<const Matmul*>(n.primitive.get())) return std::nullopt;
    if (x.shape(-1) == 0 || x.size() / x.shape(-1) > 8) return std::nullopt;
    array w = b;
    bool transposed = false;
    for (int hop = 0; hop < 3 && !w.is_available(); ++hop) {
        auto wn = node_of(w.desc().get());
        if (!wn || wn->inputs.size() != 1) return std::nullopt;
        const Primitive* prim = wn->primitive.get();
        transposed = transposed || dynamic_cast<const Transpose*>(prim);
        if (!dynamic_cast<const Broadcast*>(prim) && !dynamic_cast<const Transpose*>(prim)) return std::nullopt;
        array next = wn->inputs[0];
        w = next;
    }
    if (!transposed || !w.is_available() || w.ndim() != 2 || w.shape(0) != b.shape(-1) || w.shape(1) != b.shape(-2) ||
        !w.flags().row_contiguous)
        return std::nullopt;
    return w;
}

// What one evaluation runs: the nodes in order, the quantized products that share an
// input (grouped into one pass when their weights are ready), and the few-row products
// with half-precision weights.
struct Plan {
    std::vector<std::shared_ptr<Node>> order;
    std::unordered_map<const ArrayDesc*, std::vector<Node*>> by_input;
    std::vector<uint8_t> first_of_group;  // per node: the first product of its input
    std::vector<const std::vector<Node*>*> group_of;  // per first product: its input's products
    std::vector<int> next_product;        // per node: the next such product at or after it
    std::vector<std::pair<size_t, array>> half_products;  // node index and weight, in order
    // Products whose only user is an elementwise node that follows them: evaluated with it.
    struct Fused {
        size_t host;          // the elementwise node's index
        size_t product[2];    // the products' indices (the second only for a pair)
        bool pair = false;    // op(product, product): silu(gate) * up
        bool product_first = false;
    };
    std::vector<Fused> fused;
    std::vector<int> fused_at;  // per node: the entry of `fused` it hosts, or -1
    std::vector<int> deferred;  // per node: the entry of `fused` evaluating it, or -1
};

// The few-row product node computing `a` when nothing but the node reading `a` holds it.
const Node* sole_product(const array& a) {
    if (desc_available(a.desc().get()) || a.desc().use_count() != 1) return nullptr;
    auto n = node_of(a.desc().get());
    return n && n->outputs.size() == 1 && groupable(*n) ? n.get() : nullptr;  // the plan holds the node
}

// residual + product (either order) and silu(gate) * up over products of one input: the
// products then write the elementwise result directly.
void find_fusions(Plan& p) {
    std::unordered_map<const Node*, size_t> pos;
    for (size_t i = 0; i < p.order.size(); ++i) pos.emplace(p.order[i].get(), i);
    for (size_t i = 0; i < p.order.size(); ++i) {
        const Node& n = *p.order[i];
        const auto* b = dynamic_cast<const Binary*>(n.primitive.get());
        if (!b || n.inputs.size() != 2 || n.outputs.size() != 1) continue;
        if (b->op_ != BinaryOp::Add && b->op_ != BinaryOp::SiluMultiply) continue;
        const Shape& shape = n.out_shapes[0];
        const Dtype t = n.out_dtypes[0];
        bool same = true;
        for (const auto& in : n.inputs) same = same && in.shape() == shape && in.dtype() == t;
        if (!same) continue;
        Plan::Fused f;
        f.host = i;
        const Node* q0 = sole_product(n.inputs[0]);
        const Node* q1 = sole_product(n.inputs[1]);
        auto at = [&](const Node* q, size_t& out) {
            auto it = pos.find(q);
            if (it == pos.end() || it->second >= i || p.deferred[it->second] >= 0) return false;
            out = it->second;
            return true;
        };
        if (b->op_ == BinaryOp::SiluMultiply) {
            // the gate and up products of one input, alone in their group
            if (!q0 || !q1 || q0 == q1 || q0->inputs[0].desc() != q1->inputs[0].desc()) continue;
            if (!q0->primitive->is_equivalent(*q1->primitive)) continue;
            if (p.by_input.find(q0->inputs[0].desc().get())->second.size() != 2) continue;
            if (!at(q0, f.product[0]) || !at(q1, f.product[1])) continue;
            f.pair = true;
        } else {
            // one product alone in its group; the other operand is computed before the sum
            const Node* q = q1 ? q1 : q0;
            if (!q || (q0 && q1)) continue;
            if (p.by_input.find(q->inputs[0].desc().get())->second.size() != 1) continue;
            if (!at(q, f.product[0])) continue;
            f.product_first = q == q0;
        }
        const int k = static_cast<int>(p.fused.size());
        p.fused_at[i] = k;
        p.deferred[f.product[0]] = k;
        if (f.pair) p.deferred[f.product[1]] = k;
        p.fused.push_back(f);
    }
}

Plan make_plan(std::vector<std::shared_ptr<Node>> order, bool group) {
    Plan p;
    p.order = std::move(order);
    if (!group) return p;
    std::vector<uint8_t> prod(p.order.size());
    for (size_t i = 0; i < p.order.size(); ++i) {
        const Node& n = *p.order[i];
        prod[i] = groupable(n);
        if (prod[i]) p.by_input[n.inputs[0].desc().get()].push_back(p.order[i].get());
        else if (auto w = half_matvec_weight(n)) p.half_products.emplace_back(i, std::move(*w));
    }
    if (p.by_input.empty()) return p;
    p.fused_at.assign(p.order.size(), -1);
    p.deferred.assign(p.order.size(), -1);
    find_fusions(p);
    p.first_of_group.assign(p.order.size(), 0);
    p.group_of.assign(p.order.size(), nullptr);
    p.next_product.assign(p.order.size() + 1, -1);
    for (size_t i = p.order.size(); i-- > 0;) {
        const Node& n = *p.order[i];
        const std::vector<Node*>* g = prod[i] ? &p.by_input.find(n.inputs[0].desc().get())->second : nullptr;
        p.first_of_group[i] = g && g->front() == &n;
        if (p.first_of_group[i]) p.group_of[i] = g;
        p.next_product[i] = p.first_of_group[i] ? static_cast<int>(i) : p.next_product[i + 1];
    }
    return p;
}

// Evaluates a fused entry: its products and their elementwise user in one pass when the
// kernels take them, otherwise one node after the other.
void eval_fused(Plan& p, const Plan::Fused& f) {
    Node& host = *p.order[f.host];
    Node& q0 = *p.order[f.product[0]];
    Node* q1 = f.pair ? p.order[f.product[1]].get() : nullptr;
    {
        std::unique_lock<std::mutex> lk(host.mu);
        if (host.done) {
            if (host.error) std::rethrow_exception(host.error);
            return;
        }
        std::unique_lock<std::mutex> l0(q0.mu, std::try_to_lock), l1;
        bool ok = l0.owns_lock() && !q0.done;
        if (q1) {
            l1 = std::unique_lock<std::mutex>(q1->mu, std::try_to_lock);
            ok = ok && l1.owns_lock() && !q1->done;
        }
        const array* other = f.pair ? nullptr : &host.inputs[f.product_first ? 1 : 0];
        ok = ok && (!other || desc_available(other->desc().get()));
        if (ok) {
            check_inputs(q0);
            if (q1) check_inputs(*q1);
            std::vector<array> outs = output_arrays(host);
            bool fused = false;
            try {
                KernelScope scope;
                fused = detail::eval_quantized_matmul_binary(static_cast<const QuantizedMatmul&>(*q0.primitive), q0.inputs,
                                                             q1 ? &q1->inputs : nullptr, other, f.product_first,
                                                             static_cast<const Binary&>(*host.primitive).op_, outs[0]);
                if (fused) check_outputs(host, outs);
            } catch (...) {
                for (Node* m : {&host, &q0, q1}) {
                    if (!m) continue;
                    m->error = std::current_exception();
                    m->done = true;
                }
                throw;
            }
            if (fused) {
                finish(host, outs);
                q0.done = true;  // its value was never needed apart from the host's
                if (q1) q1->done = true;
                return;
            }
        }
    }
    if (q1) eval_group(q0, {q1});
    else eval_node(q0);
    eval_node(host);
}

// While this thread waits for the pool in a kernel, it does what would otherwise hold up the
// small nodes between kernels, which wait on memory more than they compute: it releases
// finished nodes (freeing the buffers only they held) and fetches the next nodes' records,
// which the thread that built the graph left in its own caches.
//
// Only nodes with small inputs wait for their release, at most kMaxReleases of them, so
// memory use stays within a few small buffers of releasing at once; the rest go at the end
// of the plan.
constexpr size_t kMaxReleases = 64;
constexpr size_t kMaxReleaseBytes = size_t(1) << 20;
constexpr size_t kFetchAhead = 40;  // nodes

struct WaitState {
    std::vector<std::shared_ptr<Node>> releases;
    size_t released = 0;  // the first of `releases` not released yet
    const std::vector<std::shared_ptr<Node>>* order = nullptr;  // the plan running
    size_t fetch = 0, fetch_end = 0;  // the next node to fetch, and the window's end
    int depth = 0;  // run_plan calls on this thread
};
thread_local WaitState tl_wait;

bool release_one() {
    WaitState& w = tl_wait;
    if (w.released >= w.releases.size()) return false;
    w.releases[w.released++].reset();
    return true;
}

void release_all() {
    while (release_one()) {
    }
    tl_wait.releases.clear();
    tl_wait.released = 0;
}

void release(std::shared_ptr<Node>& n) {
    size_t bytes = 0;
    for (const auto& in : n->inputs) bytes += in.nbytes();
    WaitState& w = tl_wait;
    if (bytes > kMaxReleaseBytes || num_threads() < 2) {
        n.reset();
        return;
    }
    if (w.releases.size() - w.released >= kMaxReleases) release_all();
    w.releases.push_back(std::move(n));
}

// Asks for the cache lines of [p - back, p + bytes) (to be written, where the CPU can say so).
void fetch_lines(const void* p, size_t bytes, size_t back = 0) {
    static const bool for_write = cpu::features().prefetchw;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p) - back;
    for (uintptr_t o = 0; o < bytes + back; o += 64) {
        const char* c = reinterpret_cast<const char*>(a + o);
#if defined(__x86_64__) || defined(__i386__)
        if (for_write) {
            asm volatile("prefetchw %0" ::"m"(*c));
            continue;
        }
#endif
        __builtin_prefetch(c, 0, 3);
    }
}

// The records of one node ahead: the node, its primitive, its inputs and their descriptors,
// each with the reference counts in front of it.
bool fetch_one() {
    WaitState& w = tl_wait;
    constexpr size_t kCounts = 16;
    while (w.order && w.fetch < w.fetch_end) {
        const Node* n = (*w.order)[w.fetch++].get();
        if (!n) continue;
        fetch_lines(n, sizeof(Node), kCounts);
        if (n->primitive) fetch_lines(n->primitive.get(), 64, kCounts);
        if (!n->inputs.empty()) fetch_lines(n->inputs.data(), n->inputs.size() * sizeof(array));
        for (const auto& in : n->inputs)
            if (const ArrayDesc* d = in.desc().get()) fetch_lines(d, sizeof(ArrayDesc), kCounts);
        return true;
    }
    return false;
}

bool work_while_waiting() { return release_one() || fetch_one(); }

// Points the fetching at a plan while it runs; the outermost plan on a thread also installs
// the waiting work and releases what is left at its end.
class WaitScope {
public:
    explicit WaitScope(const std::vector<std::shared_ptr<Node>>& order) {
        WaitState& w = tl_wait;
        order_ = w.order;
        fetch_ = w.fetch;
        fetch_end_ = w.fetch_end;
        w.order = &order;
        w.fetch = w.fetch_end = 0;
        if (w.depth++ == 0) set_wait_work(work_while_waiting);
    }
    ~WaitScope() {
        WaitState& w = tl_wait;
        w.order = order_;
        w.fetch = fetch_;
        w.fetch_end = fetch_end_;
        if (--w.depth == 0) {
            set_wait_work(nullptr);
            release_all();
        }
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

    // Node i runs next: fetching goes on after it.
    static void at(size_t i, size_t count) {
        WaitState& w = tl_wait;
        w.fetch = std::max(w.fetch, i + 1);
        w.fetch_end = std::min(count, i + 1 + kFetchAhead);
    }

private:
    const std::vector<std::shared_ptr<Node>>* order_;  // the enclosing plan's, if any
    size_t fetch_, fetch_end_;
};

// Runs node i of a plan (not one deferred to its host): with its group or its fused
// products, then lets it go.
void run_step(Plan& p, size_t i) {
    auto& order = p.order;
    auto& n = order[i];
    const bool grouped = !p.next_product.empty();
    const std::vector<Node*>* g = nullptr;
    if (grouped && p.first_of_group[i]) g = p.group_of[i];
    if (grouped && p.fused_at[i] >= 0) {
        const Plan::Fused& f = p.fused[static_cast<size_t>(p.fused_at[i])];
        eval_fused(p, f);
        order[f.product[0]].reset();
        if (f.pair) order[f.product[1]].reset();
    } else if (g && g->size() > 1) {
        std::vector<Node*> others(g->begin() + 1, g->end());
        eval_group(*n, others);
    } else {
        eval_node(*n);
    }
    release(n);  // lets intermediate buffers go once their users are done
}

// Runs a plan; a node that is done already (evaluated by another thread) is skipped.
void run_plan(Plan& p) {
    auto& order = p.order;
    WaitScope waiting(order);
    // While the small nodes between two products run, idle workers prefetch the first
    // weights each will read in the next product (the products of one input together).
    int warmed = -1;
    size_t half_next = 0, half_warmed = SIZE_MAX;  // the first half product at or after i
    for (size_t i = 0; i < order.size(); ++i) {
        WaitScope::at(i, order.size());
        while (half_next < p.half_products.size() && p.half_products[half_next].first < i) ++half_next;
        if (half_next < p.half_products.size() && p.half_products[half_next].first > i && half_next != half_warmed) {
            half_warmed = half_next;
            detail::warm_half_matmul(p.half_products[half_next].second);
        }
        const bool grouped = !p.next_product.empty();
        if (grouped && p.next_product[i] != static_cast<int>(i) && p.next_product[i] > warmed) {
            warmed = p.next_product[i];
            const Node& q = *order[static_cast<size_t>(warmed)];
            std::vector<const std::vector<array>*> ins;
            for (Node* m : *p.group_of[static_cast<size_t>(warmed)]) ins.push_back(&m->inputs);
            detail::warm_quantized_matmuls(static_cast<const QuantizedMatmul&>(*q.primitive), ins);
        }
        if (grouped && p.deferred[i] >= 0) continue;  // evaluated with its host, released after it
        run_step(p, i);
    }
}

// ---- several independent plans together ----
// The graphs of concurrent generations' decode steps share nothing but the weights. They run
// side by side, and where every plan has reached the same few-row products (the same weights:
// a layer's projections) those run as one product over all their rows, each row's result
// exactly its own product's: the weights are read once for all of them.

std::atomic<uint64_t> g_plans_together{0};

// The products node i of p evaluates: its group (first product of an input) or the products
// fused into it (an elementwise host); empty for other nodes.
std::vector<Node*> step_products(const Plan& p, size_t i) {
    if (p.next_product.empty() || !p.order[i]) return {};
    if (p.fused_at[i] >= 0) {
        const Plan::Fused& f = p.fused[static_cast<size_t>(p.fused_at[i])];
        std::vector<Node*> r{p.order[f.product[0]].get()};
        if (f.pair) r.push_back(p.order[f.product[1]].get());
        for (Node* n : r)
            if (!n) return {};
        return r;
    }
    if (p.first_of_group[i]) return *p.group_of[i];
    return {};
}

// Whether products can join other plans' rows: single rows against ready 2-D weights.
bool row_products(const std::vector<Node*>& products) {
    for (const Node* n : products) {
        if (n->inputs.size() < 3 || n->outputs.size() != 1) return false;
        const array& x = n->inputs[0];
        if (x.ndim() < 1 || x.shape(-1) == 0 || static_cast<int64_t>(x.size()) != x.shape(-1)) return false;
        for (size_t j = 1; j < n->inputs.size(); ++j)
            if (!desc_available(n->inputs[j].desc().get())) return false;
    }
    return true;
}

struct Cursor {
    Plan* plan = nullptr;
    size_t i = 0;                      // the step it waits at (or order.size() once through)
    std::vector<Node*> products;       // the products of that step
    std::vector<const ArrayDesc*> key; // their weights
    // per weight of a first product: the last step at which the plan uses it
    std::unordered_map<const ArrayDesc*, size_t> last;
    bool done() const { return i >= plan->order.size(); }
};

// Runs c's plan up to its next step of row products, or to its end.
void advance(Cursor& c) {
    Plan& p = *c.plan;
    const bool grouped = !p.next_product.empty();
    c.products.clear();
    c.key.clear();
    for (; c.i < p.order.size(); ++c.i) {
        if (!p.order[c.i] || (grouped && p.deferred[c.i] >= 0)) continue;
        std::vector<Node*> prods = step_products(p, c.i);
        if (!prods.empty() && row_products(prods)) {
            c.products = std::move(prods);
            for (const Node* n : c.products) c.key.push_back(n->inputs[1].desc().get());
            return;
        }
        run_step(p, c.i);
    }
}

// Evaluates the waiting steps of `group` (cursors at steps with one key) as one product per
// weight over their rows, then each step's fused host; false, with nothing done, when the
// products cannot be taken together.
bool run_together(std::vector<Cursor*>& group) {
    std::vector<std::unique_lock<std::mutex>> locks;
    for (Cursor* c : group)
        for (Node* n : c->products) {
            std::unique_lock<std::mutex> l(n->mu, std::try_to_lock);
            if (!l.owns_lock() || n->done) return false;
            locks.push_back(std::move(l));
        }
    const auto& prim = static_cast<const QuantizedMatmul&>(*group[0]->products[0]->primitive);
    for (Cursor* c : group)
        for (Node* n : c->products)
            if (!prim.is_equivalent(*n->primitive)) return false;
    for (Cursor* c : group)
        for (Node* n : c->products) check_inputs(*n);
    std::vector<std::vector<const std::vector<array>*>> ins;
    std::vector<std::vector<std::vector<array>>> outs;
    for (Cursor* c : group) {
        ins.emplace_back();
        outs.emplace_back();
        for (Node* n : c->products) {
            ins.back().push_back(&n->inputs);
            outs.back().push_back(output_arrays(*n));
        }
    }
    std::vector<std::vector<array*>> os;
    for (auto& row : outs) {
        os.emplace_back();
        for (auto& o : row) os.back().push_back(&o[0]);
    }
    bool ran = false;
    try {
        KernelScope scope;
        ran = detail::eval_quantized_matmul_rows(prim, ins, os);
        if (ran)
            for (size_t r = 0; r < group.size(); ++r)
                for (size_t k = 0; k < group[r]->products.size(); ++k) check_outputs(*group[r]->products[k], outs[r][k]);
    } catch (...) {
        for (Cursor* c : group)
            for (Node* n : c->products) {
                n->error = std::current_exception();
                n->done = true;
            }
        throw;
    }
    if (!ran) return false;
    for (size_t r = 0; r < group.size(); ++r)
        for (size_t k = 0; k < group[r]->products.size(); ++k) finish(*group[r]->products[k], outs[r][k]);
    locks.clear();
    // the rest of each step: a fused host now reads its products' values
    for (Cursor* c : group) {
        Plan& p = *c->plan;
        auto& n = p.order[c->i];
        if (p.fused_at[c->i] >= 0) {
            const Plan::Fused& f = p.fused[static_cast<size_t>(p.fused_at[c->i])];
            eval_node(*n);
            p.order[f.product[0]].reset();
            if (f.pair) p.order[f.product[1]].reset();
        }
        release(n);
        ++c->i;
    }
    return true;
}

// Asks idle workers to prefetch the weights of the next products c's plan runs.
void warm_next(const Cursor& c) {
    const Plan& p = *c.plan;
    if (p.next_product.empty() || c.i >= p.order.size()) return;
    const int next = p.next_product[c.i];
    if (next < 0) return;
    std::vector<const std::vector<array>*> ins;
    for (Node* m : *p.group_of[static_cast<size_t>(next)]) ins.push_back(&m->inputs);
    detail::warm_quantized_matmuls(static_cast<const QuantizedMatmul&>(*p.order[static_cast<size_t>(next)]->primitive), ins);
}

// Runs independent plans side by side (see above).
void run_plans(std::vector<Plan*>& plans) {
    g_plans_together.fetch_add(1, std::memory_order_relaxed);
    WaitScope waiting(plans[0]->order);
    std::vector<Cursor> cursors(plans.size());
    for (size_t k = 0; k < plans.size(); ++k) {
        Cursor& c = cursors[k];
        c.plan = plans[k];
        const Plan& p = *plans[k];
        if (p.next_product.empty()) continue;
        for (size_t i = 0; i < p.order.size(); ++i)
            if (p.first_of_group[i] || p.fused_at[i] >= 0)
                if (auto prods = step_products(p, i); !prods.empty()) c.last[prods[0]->inputs[1].desc().get()] = i;
    }
    for (Cursor& c : cursors) advance(c);
    for (;;) {
        std::vector<Cursor*> waiting_at;
        for (Cursor& c : cursors)
            if (!c.done()) waiting_at.push_back(&c);
        if (waiting_at.empty()) break;
        // a step no other plan still has ahead of it: the plans behind catch up first
        Cursor* pick = nullptr;
        for (Cursor* c : waiting_at) {
            bool behind_others = false;
            for (Cursor* o : waiting_at) {
                if (o == c || o->key == c->key) continue;
                auto it = o->last.find(c->key[0]);
                if (it != o->last.end() && it->second > o->i) behind_others = true;
            }
            if (!behind_others) {
                pick = c;
                break;
            }
        }
        if (!pick) pick = waiting_at[0];
        std::vector<Cursor*> group;
        for (Cursor* c : waiting_at)
            if (c->key == pick->key) group.push_back(c);
        if (group.size() < 2 || !run_together(group)) {
            for (Cursor* c : group) {
                run_step(*c->plan, c->i);
                ++c->i;
            }
        }
        // while the plans run their small nodes, idle workers prefetch the next products' weights
        warm_next(*group[0]);
        for (Cursor* c : group) advance(*c);
    }
}

void eval_impl(const std::vector<array>& outputs) {
    Plan p = make_plan(topo_order(outputs), tl_trace_depth == 0);
    run_plan(p);
}

// Background evaluation for async_eval: one thread takes the jobs in order, so a job's
// graph never races its predecessor's through the same nodes.
thread_local bool tl_async_thread = false;

class AsyncEvaluator {
public:
    AsyncEvaluator() {
        thread_ = std::thread([this] {
            tl_async_thread = true;
            loop();
        });
    }
    // The submitting thread orders the graph (it has just built it, so it is in this
    // core's cache) and leaves out nodes that earlier jobs will evaluate; the evaluator
    // then starts on the nodes at once.
    void submit(std::vector<array> outs) {
        {
            std::lock_guard<std::mutex> plk(plan_m_);
            Job job;
            job.failures = failures_.load(std::memory_order_acquire);
            job.plan = make_plan(topo_order(outs, true), true);
            std::lock_guard<std::mutex> lk(m_);
            job.seq = ++submitted_;
            for (auto& n : job.plan.order) n->planned.store(job.seq, std::memory_order_relaxed);
            for (auto& o : outs) producer_[o.desc().get()] = job.seq;
            job.outs = std::move(outs);
            queue_.push_back(std::move(job));
        }
        cv_.notify_one();
        queued_.notify_all();
    }
    void wait_all() {
        std::unique_lock<std::mutex> lk(m_);
        wait(lk, [&] { return finished_ == submitted_; });
    }
    // Waits for the jobs that produce any of `outputs` (arrays given to async_eval), so the
    // caller does not walk a graph the evaluator is working through.
    void wait_for(const std::vector<array>& outputs) {
        if (tl_async_thread) return;
        std::unique_lock<std::mutex> lk(m_);
        if (producer_.empty()) return;
        uint64_t last = 0;
        for (auto& o : outputs) {
            auto it = producer_.find(o.desc().get());
            if (it != producer_.end() && it->second > last) last = it->second;
        }
        if (last) wait(lk, [&] { return finished_ >= last; });
    }

private:
    // Sleeps until pred holds; the evaluator has a pool worker wake the sleeper (see post_wake).
    template <typename Pred>
    void wait(std::unique_lock<std::mutex>& lk, Pred pred) {
        if (pred()) return;
        ++waiters_;
        end_handoff();  // a worker that left its core to this thread may have it back
        idle_.wait(lk, pred);
        --waiters_;
    }
    static void wake_waiters(void* self) { static_cast<AsyncEvaluator*>(self)->idle_.notify_all(); }

    struct Job {
        uint64_t seq = 0;
        uint64_t failures = 0;  // failed jobs before this one was planned
        std::vector<array> outs;
        Plan plan;
    };
    // Whether job reads nothing that the jobs of seqs [first, last] are to compute.
    static bool independent(const Job& job, uint64_t first, uint64_t last) {
        for (const auto& n : job.plan.order)
            for (const auto& in : n->inputs) {
                const ArrayDesc* d = in.desc().get();
                if (desc_available(d)) continue;
                auto dn = node_of(d);
                if (!dn) continue;
                const uint64_t s = dn->planned.load(std::memory_order_relaxed);
                if (s >= first && s <= last) return false;
            }
        return true;
    }

    void loop() {
        // Jobs waiting together that do not depend on each other (the decode steps of
        // concurrent generations) run as one batch.
        // (QUORLAN_EVAL_BATCH=0 runs every job alone, for comparisons.)
        static const size_t kMaxBatch = [] {
            const char* e = std::getenv("QUORLAN_EVAL_BATCH");
            return e && std::string(e) == "0" ? size_t(1) : size_t(16);
        }();
        for (;;) {
            std::vector<Job> jobs;
            {
                std::unique_lock<std::mutex> lk(m_);
                cv_.wait(lk, [&] { return !queue_.empty() && !held_; });
                jobs.push_back(std::move(queue_.front()));
                queue_.pop_front();
                const uint64_t now = failures_.load(std::memory_order_acquire);
                if (jobs[0].failures == now)
                    while (!queue_.empty() && jobs.size() < kMaxBatch && queue_.front().failures == now &&
                           independent(queue_.front(), jobs[0].seq, jobs.back().seq)) {
                        jobs.push_back(std::move(queue_.front()));
                        queue_.pop_front();
                    }
            }
            try {
                // after a failed job, nodes it planned may never have run: order again
                if (jobs.size() == 1) {
                    Job& job = jobs[0];
                    if (job.failures != failures_.load(std::memory_order_acquire))
                        job.plan = make_plan(topo_order(job.outs), true);
                    run_plan(job.plan);
                } else {
                    std::vector<Plan*> plans;
                    for (Job& job : jobs) plans.push_back(&job.plan);
                    run_plans(plans);
                }
            } catch (...) {
                // recorded on the failing node; the next eval of these arrays rethrows.
                // Nodes these jobs left unevaluated are no longer planned.
                std::lock_guard<std::mutex> plk(plan_m_);
                for (Job& job : jobs)
                    for (auto& n : job.plan.order)
                        if (n) n->planned.store(0, std::memory_order_relaxed);
                failures_.fetch_add(1, std::memory_order_acq_rel);
            }
            bool waited = false;
            // references to the outputs go first: a waiter that wakes holds the only ones left
            std::vector<std::pair<const ArrayDesc*, uint64_t>> made;
            for (Job& job : jobs) {
                job.plan = Plan();
                for (auto& o : job.outs) made.emplace_back(o.desc().get(), job.seq);
                job.outs.clear();
            }
            {
                std::lock_guard<std::mutex> lk(m_);
                for (const auto& [d, seq] : made) {
                    auto it = producer_.find(d);
                    if (it != producer_.end() && it->second == seq) producer_.erase(it);
                }
                finished_ = jobs.back().seq;
                waited = waiters_ > 0;
            }
            if (waited) {
                post_wake(&wake_);
            }
        }
    }

public:
    void hold(bool on) {
        {
            std::lock_guard<std::mutex> lk(m_);
            held_ = on;
        }
        cv_.notify_all();
    }
    void wait_queued(size_t n) {
        std::unique_lock<std::mutex> lk(m_);
        queued_.wait(lk, [&] { return queue_.size() >= n; });
    }

private:
    bool held_ = false;  // under m_
    std::condition_variable queued_;
    WakeRequest wake_{wake_waiters, this};
    int waiters_ = 0;  // threads in wait, under m_
    std::mutex plan_m_;  // planning and enqueueing in one order
    std::atomic<uint64_t> failures_{0};
    std::mutex m_;
    std::condition_variable cv_, idle_;
    std::deque<Job> queue_;
    std::unordered_map<const ArrayDesc*, uint64_t> producer_;  // output -> latest job making it
    uint64_t submitted_ = 0, finished_ = 0;
    std::thread thread_;
};

std::atomic<AsyncEvaluator*> g_async{nullptr};

AsyncEvaluator& async_evaluator() {
    static AsyncEvaluator* e = [] {
        auto* p = new AsyncEvaluator();  // the thread runs for the process's life
        g_async.store(p, std::memory_order_release);
        return p;
    }();
    return *e;
}

}  // namespace

namespace detail {
bool in_kernel() { return tl_kernel_depth > 0; }
void hold_async_evaluation(bool hold) { async_evaluator().hold(hold); }
void wait_for_queued_async_jobs(size_t n) { async_evaluator().wait_queued(n); }
uint64_t plans_run_together() { return g_plans_together.load(std::memory_order_relaxed); }
}  // namespace detail

void eval(std::vector<array> outputs) {
    if (auto* e = g_async.load(std::memory_order_acquire)) e->wait_for(outputs);
    eval_impl(outputs);
}

void async_eval(std::vector<array> outputs) {
    bool all_done = true;
    for (auto& o : outputs)
        if (!o.is_available()) all_done = false;
    if (all_done) return;
    async_evaluator().submit(std::move(outputs));
}

void synchronize() { async_evaluator().wait_all(); }

// ---------------------------------------------------------------- vjp and friends

namespace {

struct TraceScope {
    TraceScope() { ++tl_trace_depth; }
    ~TraceScope() { --tl_trace_depth; }
};

using Fn = std::function<std::vector<array>(const std::vector<array>&)>;

// The cotangents may depend on the outputs (value_and_grad seeds ones of their shape).
std::pair<std::vector<array>, std::vector<array>> vjp_with(const Fn& fun, const std::vector<array>& primals,
                                                           const Fn& make_cotangents) {
    TraceScope trace;
    std::vector<array> tracers;
    for (auto& p : primals) tracers.push_back(array(p.shape(), p.dtype(), std::make_shared<Identity>(), {p}));
    auto outputs = fun(tracers);
    auto cotangents = make_cotangents(outputs);
    if (cotangents.size() > outputs.size())
        throw std::invalid_argument("[vjp] More cotangents than outputs.");
    for (size_t i = 0; i < cotangents.size(); ++i)
        if (cotangents[i].shape() != outputs[i].shape())
            throw std::invalid_argument("[vjp] Output shape does not match the shape of its cotangent.");

    // Nodes between the tracers and the outputs, inputs before users. A value depends on
    // the tracers when it is floating and one of its node's floating inputs does: integer
    // and boolean values (indices, masks, comparisons) are piecewise constant and carry no
    // gradient, and the walk neither enters nor passes a stop_gradient node.
    std::unordered_set<const ArrayDesc*> depends;
    for (auto& t : tracers)
        if (issubdtype(t.dtype(), inexact)) depends.insert(t.desc().get());
    auto needs_grad = [&](const array& a) { return issubdtype(a.dtype(), inexact) && depends.count(a.desc().get()); };
    std::vector<std::shared_ptr<Node>> order;
    std::unordered_map<Node*, bool> state;  // false: on the stack, true: done
    struct Frame {
        std::shared_ptr<Node> node;
        size_t next;
    };
    std::vector<Frame> stack;
    auto push = [&](const ArrayDesc* d) {
        if (depends.count(d)) return;
        auto n = node_of(d);
        if (!n || state.count(n.get())) return;
        state[n.get()] = false;
        const bool stop = dynamic_cast<const StopGradient*>(n->primitive.get()) != nullptr;
        const size_t next = stop ? n->inputs.size() : 0;
        stack.push_back({std::move(n), next});
    };
    for (auto& o : outputs) {
        push(o.desc().get());
        while (!stack.empty()) {
            auto& f = stack.back();
            if (f.next < f.node->inputs.size()) {
                push(f.node->inputs[f.next++].desc().get());
                continue;
            }
            auto n = std::move(f.node);
            stack.pop_back();
            state[n.get()] = true;
            if (dynamic_cast<const StopGradient*>(n->primitive.get())) continue;
            bool dep = false;
            for (auto& in : n->inputs)
                if (needs_grad(in)) dep = true;
            if (!dep) continue;
            bool floating = false;
            for (size_t i = 0; i < n->outputs.size(); ++i) {
                if (!issubdtype(n->out_dtypes[i], inexact)) continue;
                floating = true;
                if (auto d = n->outputs[i].lock()) depends.insert(d.get());
            }
            if (floating) order.push_back(std::move(n));
        }
    }

    std::unordered_map<const ArrayDesc*, array> cot;
    auto accumulate = [&](const ArrayDesc* d, const array& g) {
        auto it = cot.find(d);
        if (it == cot.end())
            cot.emplace(d, g);
        else
            it->second = add(it->second, g);
    };
    for (size_t i = 0; i < cotangents.size(); ++i) accumulate(outputs[i].desc().get(), cotangents[i]);

    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        Node& n = **it;
        std::vector<array> outs, cots;
        bool any = false;
        for (size_t i = 0; i < n.outputs.size(); ++i) {
            auto d = n.outputs[i].lock();
            array o = d ? array(d) : array(n.out_shapes[i], n.out_dtypes[i], n.primitive, n.inputs);
            auto c = d ? cot.find(d.get()) : cot.end();
            if (c != cot.end()) {
                cots.push_back(c->second);
                any = true;
            } else {
                cots.push_back(zeros(o.shape(), o.dtype()));
            }
            outs.push_back(std::move(o));
        }
        if (!any) continue;
        std::vector<int> argnums;
        for (size_t i = 0; i < n.inputs.size(); ++i)
            if (needs_grad(n.inputs[i])) argnums.push_back(static_cast<int>(i));
        auto grads = n.primitive->vjp(n.inputs, cots, argnums, outs);
        if (grads.size() != argnums.size())
            throw std::runtime_error(std::string("[vjp] ") + n.primitive->name() + " returned the wrong number of cotangents.");
        for (size_t k = 0; k < argnums.size(); ++k) {
            const array& in = n.inputs[argnums[k]];
            array g = grads[k];
            if (g.shape() != in.shape()) g = broadcast_to(g, in.shape());
            if (g.dtype() != in.dtype()) g = astype(g, in.dtype());
            accumulate(in.desc().get(), g);
        }
    }
    std::vector<array> out_cots;
    for (size_t i = 0; i < tracers.size(); ++i) {
        auto c = cot.find(tracers[i].desc().get());
        out_cots.push_back(c != cot.end() ? c->second : zeros(primals[i].shape(), primals[i].dtype()));
    }
    return {outputs, out_cots};
}

}  // namespace

std::pair<std::vector<array>, std::vector<array>> vjp(const Fn& fun, const std::vector<array>& primals,
                                                      const std::vector<array>& cotangents) {
    return vjp_with(fun, primals, [&](const std::vector<array>&) { return cotangents; });
}

std::pair<array, array> vjp(const std::function<array(const array&)>& fun, const array& primal,
                            const array& cotangent) {
    auto r = vjp([&](const std::vector<array>& x) { return std::vector<array>{fun(x[0])}; }, {primal}, {cotangent});
    return {r.first[0], r.second[0]};
}

ValueAndGradFn value_and_grad(const std::function<std::vector<array>(const std::vector<array>&)>& fun,
                              const std::vector<int>& argnums) {
    if (argnums.empty()) throw std::invalid_argument("[value_and_grad] Must specify at least one argument.");
    return [fun, argnums](const std::vector<array>& inputs) {
        std::vector<array> primals;
        for (int a : argnums) {
            if (a < 0 || a >= static_cast<int>(inputs.size()))
                throw std::invalid_argument("[value_and_grad] Invalid argument number " + std::to_string(a) + ".");
            primals.push_back(inputs[a]);
        }
        auto inner = [&](const std::vector<array>& p) {
            auto args = inputs;
            for (size_t i = 0; i < argnums.size(); ++i) args[argnums[i]] = p[i];
            auto outs = fun(args);
            if (outs.empty() || outs[0].size() != 1)
                throw std::invalid_argument("[value_and_grad] The function must return a scalar as its first output.");
            return outs;
        };
        // The cotangent of the first output is one; the others get none.
        return vjp_with(inner, primals, [](const std::vector<array>& outs) {
            return std::vector<array>{ones(outs[0].shape(), outs[0].dtype())};
        });
    };
}

ValueAndGradFn value_and_grad(const std::function<std::vector<array>(const std::vector<array>&)>& fun, int argnum) {
    return value_and_grad(fun, std::vector<int>{argnum});
}

SimpleValueAndGradFn value_and_grad(const std::function<array(const std::vector<array>&)>& fun,
                                    const std::vector<int>& argnums) {
    auto vg = value_and_grad([fun](const std::vector<array>& x) { return std::vector<array>{fun(x)}; }, argnums);
    return [vg](const std::vector<array>& x) {
        auto r = vg(x);
        return std::make_pair(r.first[0], r.second);
    };
}

std::function<std::pair<array, array>(const array&)> value_and_grad(const std::function<array(const array&)>& fun) {
    return [fun](const array& x) {
        auto vg = value_and_grad([&](const std::vector<array>& v) { return std::vector<array>{fun(v[0])}; }, 0);
        auto r = vg({x});
        return std::make_pair(r.first[0], r.second[0]);
    };
}

std::function<std::vector<array>(const std::vector<array>&)> grad(
    const std::function<array(const std::vector<array>&)>& fun, const std::vector<int>& argnums) {
    auto vg = value_and_grad(fun, argnums);
    return [vg](const std::vector<array>& x) { return vg(x).second; };
}

std::function<std::vector<array>(const std::vector<array>&)> grad(
    const std::function<array(const std::vector<array>&)>& fun, int argnum) {
    return grad(fun, std::vector<int>{argnum});
}

std::function<array(const array&)> grad(const std::function<array(const array&)>& fun) {
    auto vg = value_and_grad(fun);
    return [vg](const array& x) { return vg(x).second; };
}

namespace {

// Passes its first outputs.size() inputs (the values of a function, behind stop_gradient)
// through; the gradients of the remaining inputs (the function's primals) come from the
// function's own vector-Jacobian product.
class CustomVJP : public Primitive {
public:
    CustomVJP(CustomVJPFn fn, size_t outputs) : fn_(std::move(fn)), outputs_(outputs) {}
    void eval_cpu(const std::vector<array>& in, std::vector<array>& out) override {
        for (size_t i = 0; i < out.size(); ++i) out[i].copy_shared_buffer(in[i]);
    }
    std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                           const std::vector<int>& argnums, const std::vector<array>& outputs) override {
        std::vector<array> inner(primals.begin() + static_cast<std::ptrdiff_t>(outputs_), primals.end());
        auto grads = fn_(inner, cotangents, outputs);
        if (grads.size() != inner.size())
            throw std::invalid_argument("[custom_vjp] The vjp function must return one cotangent per primal.");
        std::vector<array> r;
        for (int a : argnums)
            r.push_back(static_cast<size_t>(a) < outputs_ ? zeros(primals[a].shape(), primals[a].dtype())
                                                          : grads[static_cast<size_t>(a) - outputs_]);
        return r;
    }
    const char* name() const override { return "CustomVJP"; }

private:
    CustomVJPFn fn_;
    size_t outputs_;
};

}  // namespace

std::function<std::vector<array>(const std::vector<array>&)> custom_vjp(
    std::function<std::vector<array>(const std::vector<array>&)> fun, CustomVJPFn fun_vjp) {
    if (!fun || !fun_vjp) throw std::invalid_argument("[custom_vjp] Both functions must be given.");
    auto prim_fn = std::make_shared<CustomVJPFn>(std::move(fun_vjp));
    return [fun = std::move(fun), prim_fn](const std::vector<array>& primals) {
        auto outs = fun(primals);
        if (outs.empty()) return outs;
        std::vector<Shape> shapes;
        std::vector<Dtype> dtypes;
        std::vector<array> inputs;
        for (auto& o : outs) {
            shapes.push_back(o.shape());
            dtypes.push_back(o.dtype());
            inputs.push_back(stop_gradient(o));
        }
        inputs.insert(inputs.end(), primals.begin(), primals.end());
        return array::make_arrays(shapes, dtypes, std::make_shared<CustomVJP>(*prim_fn, outs.size()), inputs);
    };
}

std::function<std::vector<array>(const std::vector<array>&)> compile(
    std::function<std::vector<array>(const std::vector<array>&)> fun, bool) {
    return fun;
}
void disable_compile() {}
void enable_compile() {}

}  // namespace mx
