/*
 * Packs a point's index after a bounds check, and maps pipeline drop codes to drop reasons through
 * a fixed table.
 */
#include "frame/point.h"

#include <array>

namespace pelion::frame {

Status PointDataWrapper::set_point_index_components(std::uint16_t azimuth_index,
                                                    std::uint16_t elevation_index) {
    // Checking before the write leaves point_index unchanged on failure. Elevation 4096 would
    // spill into the azimuth bits.
    if (elevation_index >= 4096) return Error("Elevation must be less than 4096");
    point_index = compose_point_index(azimuth_index, elevation_index);
    return {};
}

DropReason drop_reason_from_pipeline_code(std::uint8_t code) {
    static constexpr std::array<std::uint16_t, 26> kTable = {
        0, 1,  2,  4,  2,  2,  9,  20, 21, 21, 21, 2,  2,   // pipeline codes 0 to 12
        2, 14, 12, 13, 21, 21, 16, 21, 21, 21, 16, 21, 21,  // pipeline codes 13 to 25
    };
    // Codes 26 and above read as Unset, which is_valid treats as invalid.
    return code < kTable.size() ? static_cast<DropReason>(kTable[code]) : DropReason::Unset;
}

}  // namespace pelion::frame
