// libFuzzer target: an answer of the Hub's model index (the input), decoded as a search or
// popular-models reply and as a model record's "usedStorage", with the names and size texts
// the screens show for each entry. A reply that is not a list of entries must end in the
// Hub client's error.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "hub/error.h"
#include "services/catalog/HuggingFaceAPI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body = fuzz::text(data, size);
    (void)quorlan::decodeUsedStorage(body);
    try {
        for (const quorlan::HFSearchResult& entry : quorlan::decodeModelIndex(body)) {
            (void)entry.modelName();
            (void)entry.authorName();
            (void)entry.sizeText();
        }
    } catch (const hub::Error& e) {
        fuzz::expected(e);
    }
    return 0;
}
