// Feeds arbitrary text to the configuration reader: parsing and reading the whole client
// configuration and every section must fail cleanly or succeed, and a parsed document must read
// back identically from its own dump.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/basalt_config.h"
#include "config/json_reader.h"
#include "pipeline/dsp_config.h"
#include "receiver/receiver_config.h"

namespace {

template <class T>
void read_and_validate(const pelion::config::Json& json) {
    T record{};
    if (read_value(pelion::config::Node{json, ""}, record).ok()) (void)record.validate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelion;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The whole configuration as files are read: with every value's position recorded.
    if (auto config = config::read_document<client::BasaltConfig>(text); config.ok())
        (void)config->validate();
    auto json = config::parse_document(text);
    if (!json.ok()) return 0;
    read_and_validate<receiver::ReceiverConfig>(*json);
    read_and_validate<pipeline::DspConfig>(*json);
    read_and_validate<pipeline::RdOutlierConfig>(*json);
    pipeline::BoundsConfig bounds;
    (void)read_value(config::Node{*json, ""}, bounds);

    auto again = config::parse_document(json->dump());
    // Compared as text: non-finite numbers dump as null.
    if (!again.ok() || again->dump() != json->dump()) std::abort();
    return 0;
}
