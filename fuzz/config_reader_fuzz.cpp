// Feeds arbitrary text to the configuration reader: parsing and reading the whole client
// configuration and every section must fail cleanly or succeed, a valid configuration must
// describe itself and build the pipeline stages as a starting client does, and a parsed document
// must read back identically from its own dump.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/basalt_config.h"
#include "config/json_reader.h"
#include "pipeline/dsp_config.h"
#include "pipeline/points_pipeline.h"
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
    if (auto config = config::read_document<client::BasaltConfig>(text);
        config.ok() && config->validate().ok()) {
        (void)config->to_string();
        (void)pipeline::resolve_into_params(config->dsp, config->bounds);
        (void)pipeline::PipelineStages::create({
            .peak_combine = config->dsp.peak_combine,
            .rd_outlier = config->rd_outlier,
            .spatial_filter = config->spatial_filter,
            .elevation_interp = config->elevation_interp,
            .frame_assembler = config->frame_assembler,
        });
    }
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
