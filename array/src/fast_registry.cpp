// Native kernels registered by name, run through custom-kernel graph nodes.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>

#include "mx/fast.h"
#include "mx/ops.h"
#include "mx/parallel.h"
#include "mx/primitives.h"

namespace mx::fast {
namespace {

struct Registry {
    std::shared_mutex m;
    std::map<std::string, std::shared_ptr<const NativeKernel>> kernels;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: kernels may be looked up at exit
    return *r;
}

std::shared_ptr<const NativeKernel> find_kernel(const std::string& name) {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> lk(r.m);
    auto it = r.kernels.find(name);
    return it == r.kernels.end() ? nullptr : it->second;
}

template <typename T>
const T& named(const std::vector<std::string>& names, const std::vector<T>& values, const std::string& n,
               const char* what, const std::string& kernel) {
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        if (names[i] == n) return values[i];
    throw std::invalid_argument("[" + kernel + "] no " + what + " named '" + n + "'");
}

class CustomKernel : public Primitive {
public:
    CustomKernel(std::string name, std::shared_ptr<const NativeKernel> fn, std::vector<std::string> in_names,
                 std::vector<std::string> out_names, std::tuple<int, int, int> grid,
                 std::tuple<int, int, int> threadgroup, std::vector<std::pair<std::string, TemplateArg>> targs,
                 std::optional<float> init_value, bool row_contiguous)
        : name_(std::move(name)),
          fn_(std::move(fn)),
          in_names_(std::move(in_names)),
          out_names_(std::move(out_names)),
          grid_(grid),
          threadgroup_(threadgroup),
          targs_(std::move(targs)),
          init_value_(init_value),
          row_contiguous_(row_contiguous) {}

    void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override {
        std::vector<array> ins;
        ins.reserve(inputs.size());
        for (const array& a : inputs) ins.push_back(row_contiguous_ ? ensure_row_contiguous(a) : a);
        for (array& o : outputs) {
            alloc_output(o);
            if (init_value_) fill(o, *init_value_);
        }
        KernelCall call{name_, in_names_, out_names_, ins, outputs, grid_, threadgroup_, targs_};
        (*fn_)(call);
    }

    const char* name() const override { return "CustomKernel"; }

private:
    static void fill(array& o, float v) {
        const size_t n = o.size(), es = o.itemsize();
        if (n == 0) return;
        unsigned char one[16];
        convert_elements(&v, float32, one, o.dtype(), 1);
        auto* p = static_cast<unsigned char*>(o.data_ptr());
        for (size_t i = 0; i < n; ++i) std::memcpy(p + i * es, one, es);
    }

    std::string name_;
    std::shared_ptr<const NativeKernel> fn_;
    std::vector<std::string> in_names_, out_names_;
    std::tuple<int, int, int> grid_, threadgroup_;
    std::vector<std::pair<std::string, TemplateArg>> targs_;
    std::optional<float> init_value_;
    bool row_contiguous_;
};

}  // namespace

const array& KernelCall::input(const std::string& n) const { return named(input_names, inputs, n, "input", name); }

array& KernelCall::output(const std::string& n) {
    for (size_t i = 0; i < output_names.size() && i < outputs.size(); ++i)
        if (output_names[i] == n) return outputs[i];
    throw std::invalid_argument("[" + name + "] no output named '" + n + "'");
}

const TemplateArg& KernelCall::template_arg(const std::string& n) const {
    for (const auto& [k, v] : template_args)
        if (k == n) return v;
    throw std::invalid_argument("[" + name + "] no template argument named '" + n + "'");
}

int KernelCall::template_int(const std::string& n) const {
    const TemplateArg& v = template_arg(n);
    if (auto* i = std::get_if<int>(&v)) return *i;
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    throw std::invalid_argument("[" + name + "] template argument '" + n + "' is a dtype, not an integer");
}

bool KernelCall::template_bool(const std::string& n) const {
    const TemplateArg& v = template_arg(n);
    if (auto* b = std::get_if<bool>(&v)) return *b;
    if (auto* i = std::get_if<int>(&v)) return *i != 0;
    throw std::invalid_argument("[" + name + "] template argument '" + n + "' is a dtype, not a boolean");
}

Dtype KernelCall::template_dtype(const std::string& n) const {
    const TemplateArg& v = template_arg(n);
    if (auto* d = std::get_if<Dtype>(&v)) return *d;
    throw std::invalid_argument("[" + name + "] template argument '" + n + "' is not a dtype");
}

void register_kernel(const std::string& name, NativeKernel fn) {
    if (!fn) throw std::invalid_argument("[register_kernel] empty kernel function for '" + name + "'");
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> lk(r.m);
    r.kernels[name] = std::make_shared<const NativeKernel>(std::move(fn));
}

bool has_kernel(const std::string& name) { return find_kernel(name) != nullptr; }

CustomKernelFunction metal_kernel(const std::string& name, const std::vector<std::string>& input_names,
                                  const std::vector<std::string>& output_names, const std::string& /*source*/,
                                  const std::string& /*header*/, bool ensure_row_contiguous,
                                  bool /*atomic_outputs*/) {
    if (output_names.empty()) throw std::invalid_argument("[metal_kernel] Must specify at least one output.");
    return [name, input_names, output_names, ensure_row_contiguous](
               const std::vector<array>& inputs, const std::vector<Shape>& output_shapes,
               const std::vector<Dtype>& output_dtypes, std::tuple<int, int, int> grid,
               std::tuple<int, int, int> threadgroup, std::vector<std::pair<std::string, TemplateArg>> template_args,
               std::optional<float> init_value, bool /*verbose*/, StreamOrDevice) -> std::vector<array> {
        auto fn = find_kernel(name);
        if (!fn) throw std::invalid_argument("[metal_kernel] No native kernel is registered under the name '" + name + "'.");
        if (inputs.size() != input_names.size()) {
            std::ostringstream os;
            os << "[metal_kernel] Expected `inputs` to have size " << input_names.size() << " but got size "
               << inputs.size() << ".";
            throw std::invalid_argument(os.str());
        }
        if (output_shapes.size() != output_names.size() || output_dtypes.size() != output_names.size()) {
            std::ostringstream os;
            os << "[metal_kernel] Expected `output_shapes` and `output_dtypes` to have size " << output_names.size()
               << " but got sizes " << output_shapes.size() << " and " << output_dtypes.size() << ".";
            throw std::invalid_argument(os.str());
        }
        auto [gx, gy, gz] = grid;
        if (gx < 0 || gy < 0 || gz < 0) throw std::invalid_argument("[metal_kernel] Grid sizes must not be negative.");
        auto prim = std::make_shared<CustomKernel>(name, std::move(fn), input_names, output_names, grid, threadgroup,
                                                   std::move(template_args), init_value, ensure_row_contiguous);
        return array::make_arrays(output_shapes, output_dtypes, prim, inputs);
    };
}

void parallel_grid(std::tuple<int, int, int> grid, const std::function<void(int, int, int, int)>& rows) {
    const int gx = std::get<0>(grid), gy = std::get<1>(grid), gz = std::get<2>(grid);
    if (gx <= 0 || gy <= 0 || gz <= 0) return;
    const int64_t nrows = static_cast<int64_t>(gy) * gz;
    const int64_t grain = std::max<int64_t>(1, 4096 / gx);
    parallel_for(nrows, grain, [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) rows(0, gx, static_cast<int>(r % gy), static_cast<int>(r / gy));
    });
}

}  // namespace mx::fast
