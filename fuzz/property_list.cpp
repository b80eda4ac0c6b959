// Any bytes as a property list, XML or binary. The parse must end in a value
// or a refusal without crashing, recursing without bound or exhausting
// memory (the run's memory limit catches an expansion).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vyro/foundation/property_list.hpp"

namespace {

// Walks the result without recursion, touching every value.
std::size_t count_values(const vyro::foundation::plist_value& root)
{
    std::size_t count = 0;
    std::vector<const vyro::foundation::plist_value*> pending{&root};
    while (!pending.empty()) {
        const auto* value = pending.back();
        pending.pop_back();
        ++count;
        for (const auto& item : value->items())
            pending.push_back(&item);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    auto value = vyro::foundation::parse_property_list(bytes);
    if (value) {
        volatile std::size_t count = count_values(*value);
        (void)count;
    }
    return 0;
}
