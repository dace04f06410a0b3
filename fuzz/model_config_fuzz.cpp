// libFuzzer target: a model's config.json (the input) decoded as the model factory does
// (common keys, then the family of its "model_type", any type of the registry) into a
// network, which runs one forward step of a few tokens with its initial parameters when it
// is small. A configuration the network cannot be built from must end in an exception.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <exception>
#include <string>

#include "fuzz_support.h"
#include "lm/models/llm_type_registry.h"
#include "lm/runtime/config/base_configuration.h"
#include "lm/runtime/config/decoding.h"
#include "lm/runtime/model/language_model.h"
#include "lm/runtime/tools/tool_call_format.h"
#include "mx/nn/module.h"

namespace {

// Every whole number of the file is at most `limit` in size, the bases of rotary embeddings
// ("rope_theta", "rope_local_base_freq", ...) aside: building the network then takes little
// time and memory. (Larger values are decoded all the same.)
bool smallNumbers(const lm::ConfigJSON& value, double limit, const std::string& key = "") {
    if (value.is_number()) {
        const double v = value.get<double>();
        const bool base = key.find("theta") != std::string::npos || key.find("freq") != std::string::npos;
        return base || !(std::fabs(v) > limit && v == std::floor(v));
    }
    if (value.is_object()) {
        for (const auto& [k, item] : value.items())
            if (!smallNumbers(item, limit, k)) return false;
    }
    if (value.is_array()) {
        for (const auto& item : value)
            if (!smallNumbers(item, limit, key)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string config(fuzz::text(data, size));
    try {
        const lm::BaseConfiguration base = lm::BaseConfiguration::decode(config);
        (void)base.perLayerQuantization();
        (void)lm::ToolCallFormat::infer(base.modelType);
        if (!smallNumbers(lm::parseConfigJSON(config), 1024)) return 0;
        auto model = lm::LLMTypeRegistry::shared().createModel(config, base.modelType);
        int64_t elements = 0;
        for (const auto& [name, p] : mx::nn::flatten(model->parameters())) elements += static_cast<int64_t>(p.size());
        if (elements <= (int64_t(1) << 20)) fuzz::forwardStep(*model);
    } catch (const std::exception& e) {
        fuzz::expected(e);
    }
    return 0;
}
