// Conversions between the frame model and its Cap'n Proto builders and readers.
//
// The update_from_proto functions validate what the schema cannot: message type 0 to 3,
// drop reason below 22, UTF-8 configuration text. Device-type and version bytes never fail;
// unknown values are mapped to 0. Errors the reader raises on malformed pointers are
// returned as error values too. On error the object is partly overwritten.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "frame/frame.h"
#include "frame/point_group.h"
#include "schema/pelion_frame.capnp.h"
#include "schema/point_group.capnp.h"

namespace pelion::frame {

void to_proto_builder(const PelionHeaderWrapper& header, proto::PelionHeader::Builder builder);
void to_proto_builder(const PointDataWrapper& point, proto::PointData::Builder builder);
// Header, then the configuration text (also when empty), then the points in order.
void to_proto_builder(const PelionFrameWrapper& frame, proto::PelionFrame::Builder builder);
// Header, group header, then blocks 0 to 3 with their points 0 to 7.
void to_proto_builder(const PointGroupWrapper& group, proto::PointGroup::Builder builder);

Status update_from_proto(PelionHeaderWrapper& header, proto::PelionHeader::Reader reader);
Status update_from_proto(PelionSdlConfigWrapper& config, proto::PelionSdlConfig::Reader reader);
Status update_from_proto(PointDataWrapper& point, proto::PointData::Reader reader);
Status update_from_proto(DataBlockWrapper& block, proto::DataBlock::Reader reader);
Status update_from_proto(PelionFrameWrapper& frame, proto::PelionFrame::Reader reader);
Status update_from_proto(PointGroupWrapper& group, proto::PointGroup::Reader reader);

// Decodes a framed point group in the layout every producer writes (one segment, near struct
// pointers, sections at least the schema's size) straight from its bytes. False when the bytes
// are in another layout or would fail to decode; the reader is then the judge. When true, the
// group equals what decode_point_group_with_reader makes of the same bytes.
bool decode_point_group_direct(std::span<const std::uint8_t> bytes, PointGroupWrapper& group);
// Decodes a framed point group with the Cap'n Proto reader alone.
Status decode_point_group_with_reader(std::span<const std::uint8_t> bytes,
                                      PointGroupWrapper& group);

}  // namespace pelion::frame
