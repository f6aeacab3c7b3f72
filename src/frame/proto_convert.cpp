#include "frame/proto_convert.h"

#include <capnp/any.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "common/utf8.h"
#include "frame/capnp_message.h"

namespace pelion::frame {
namespace {

// The readers below let the Cap'n Proto reader's exceptions through; the public entry
// points and the buffer decoders catch them once.

void read_version(PelionVersionWrapper& version, proto::PelionVersion::Reader reader) {
    version.major = reader.getMajor();
    version.minor = reader.getMinor();
    version.patch = reader.getPatch();
    version.set_type_and_release(reader.getTypeAndRelease());
}

Status read_header(PelionHeaderWrapper& header, proto::PelionHeader::Reader reader) {
    const auto message_type = static_cast<std::uint16_t>(reader.getMessageType());
    if (message_type > static_cast<std::uint16_t>(MessageType::Heartbeat))
        return Error::format("Message type {} not in schema", message_type);
    header.message_type = static_cast<MessageType>(message_type);
    header.device_type = device_type_from_wire(reader.getDeviceType());
    header.frame_index = reader.getFrameIndex();
    header.device_serial = reader.getDeviceSerial();
    const auto timestamp = reader.getTimestamp();
    header.timestamp_seconds = timestamp.getSeconds();
    header.timestamp_nanoseconds = timestamp.getNanoseconds();
    read_version(header.proto_version, reader.getProtoVersion());
    read_version(header.api_version, reader.getApiVersion());
    read_version(header.firmware_version, reader.getFirmwareVersion());
    read_version(header.hdl_version, reader.getHdlVersion());
    return {};
}

Status read_config(PelionSdlConfigWrapper& config, proto::PelionSdlConfig::Reader reader) {
    const auto text = reader.getFullConfig();
    const std::string_view view(text.begin(), text.size());
    if (!is_valid_utf8(view)) return Error("Configuration text is not valid UTF-8");
    config.full_config.assign(view);
    return {};
}

// The record's first 42 bytes are the data section in wire order; a shorter data section
// (an older producer) leaves the missing fields zero. False when the drop reason is outside
// the schema. Points are many, so this reports through a bool: a Status costs an allocation.
bool copy_point(PointDataWrapper& point, proto::PointData::Reader reader) {
    const auto data = capnp::AnyStruct::Reader(reader).getDataSection();
    if (data.size() >= PointDataWrapper::kWireBytes) {
        std::memcpy(static_cast<void*>(&point), data.begin(), PointDataWrapper::kWireBytes);
    } else {
        point = PointDataWrapper{};
        if (data.size() > 0) std::memcpy(static_cast<void*>(&point), data.begin(), data.size());
    }
    return static_cast<std::uint16_t>(point.drop_reason) < kDropReasonCount;
}

Error drop_reason_error(const PointDataWrapper& point) {
    return Error::format("Drop reason {} not in schema",
                         static_cast<std::uint16_t>(point.drop_reason));
}

Status read_point(PointDataWrapper& point, proto::PointData::Reader reader) {
    if (!copy_point(point, reader)) return drop_reason_error(point);
    return {};
}

Status read_block(DataBlockWrapper& block, proto::DataBlock::Reader reader) {
    using R = proto::DataBlock::Reader;
    static constexpr std::array<proto::PointData::Reader (R::*)() const, DataBlockWrapper::kPoints>
        kPoints = {&R::getPoint0, &R::getPoint1, &R::getPoint2, &R::getPoint3,
                   &R::getPoint4, &R::getPoint5, &R::getPoint6, &R::getPoint7};
    for (std::size_t i = 0; i < kPoints.size(); ++i) {
        if (!copy_point(block.points[i], (reader.*kPoints[i])()))
            return drop_reason_error(block.points[i]);
    }
    return {};
}

// Reads the points list, keeping all points or the valid ones. Elements without pointers (every
// producer so far) lie back to back, so their bytes are walked directly; the Cap'n Proto reader
// has already checked that the whole list lies inside its segment. Other element shapes go
// element by element.
//
// Every element must take at least a word of the message. The reader charges elements of no
// size (and sub-word elements of a primitive list read as structs) far less than the point
// record each becomes, so a message of a hundred bytes could otherwise claim millions of
// points; this keeps the decoded size within a small multiple of the message.
Status read_points(std::vector<PointDataWrapper>& points,
                   capnp::List<proto::PointData>::Reader list, KeepPoints keep) {
    const std::size_t count = list.size();
    const bool valid_only = keep == KeepPoints::Valid;
    bool flat = false;
    if (count > 0) {
        const capnp::AnyStruct::Reader first(list[0]);
        const std::size_t element_bytes =
            first.getDataSection().size() + first.getPointerSection().size() * sizeof(capnp::word);
        if (element_bytes < sizeof(capnp::word))
            return Error::format(
                "Point list of {} elements with {} bytes each: a point takes at least a word",
                count, element_bytes);
        flat = first.getPointerSection().size() == 0 &&
               first.getDataSection().size() >= PointDataWrapper::kWireBytes;
    }
    points.reserve(count);
    if (flat) {
        const auto raw = capnp::AnyList::Reader(list).getRawBytes();
        const std::size_t step = raw.size() / count;
        // Each record's fields are overwritten whole, so records the vector already holds
        // are reused as they are; only new ones get initialised. Every element is copied to
        // the next free record, which keeps it only when wanted: one pass, no branches.
        points.resize(count);
        // The drop reason is read from the message, not back from the record, so that where
        // the next record goes does not wait for the store of this one.
        PointDataWrapper* next = points.data();
        const std::uint8_t* element = raw.begin();
        const std::size_t keep_all = valid_only ? 0 : 1;
        constexpr auto kSuccess = static_cast<std::uint16_t>(DropReason::Success);
        bool out_of_schema = false;
        for (std::size_t i = 0; i < count; ++i, element += step) {
            std::uint16_t reason;
            std::memcpy(&reason, element + offsetof(PointDataWrapper, drop_reason), sizeof reason);
            std::memcpy(static_cast<void*>(next), element, PointDataWrapper::kWireBytes);
            out_of_schema |= reason >= kDropReasonCount;
            next += keep_all | std::size_t{reason == kSuccess};
        }
        points.resize(static_cast<std::size_t>(next - points.data()));
        if (!out_of_schema) return {};
        // The culprit may be a record that was not kept: look it up in the message.
        PointDataWrapper point;
        for (element = raw.begin();; element += step) {
            std::memcpy(static_cast<void*>(&point), element, PointDataWrapper::kWireBytes);
            if (static_cast<std::uint16_t>(point.drop_reason) >= kDropReasonCount)
                return drop_reason_error(point);
        }
    }
    points.clear();
    for (const auto element : list) {
        auto& point = points.emplace_back();
        if (!copy_point(point, element)) return drop_reason_error(point);
        if (valid_only && !point.is_valid()) points.pop_back();
    }
    return {};
}

Status read_frame(PelionFrameWrapper& frame, proto::PelionFrame::Reader reader,
                  KeepPoints keep) {
    PELION_TRY_STATUS(read_header(frame.header, reader.getHeader()));
    PELION_TRY_STATUS(read_config(frame.config, reader.getConfig()));
    return read_points(frame.points, reader.getPoints(), keep);
}

Status read_group(PointGroupWrapper& group, proto::PointGroup::Reader reader) {
    using R = proto::PointGroup::Reader;
    static constexpr std::array<proto::DataBlock::Reader (R::*)() const, PointGroupWrapper::kBlocks>
        kBlocks = {&R::getDataBlock0, &R::getDataBlock1, &R::getDataBlock2, &R::getDataBlock3};
    PELION_TRY_STATUS(read_header(group.header, reader.getHeader()));
    const auto group_header = reader.getGroupHeader();
    group.group_header.sequence_number = group_header.getSequenceNumber();
    group.group_header.extra_1 = group_header.getExtra1();
    group.group_header.extra_2 = group_header.getExtra2();
    for (std::size_t i = 0; i < kBlocks.size(); ++i)
        PELION_TRY_STATUS(read_block(group.data_blocks[i], (reader.*kBlocks[i])()));
    return {};
}

void write_version(const PelionVersionWrapper& version, proto::PelionVersion::Builder builder) {
    builder.setMajor(version.major);
    builder.setMinor(version.minor);
    builder.setPatch(version.patch);
    builder.setTypeAndRelease(version.type_and_release());
}

}  // namespace

void to_proto_builder(const PelionHeaderWrapper& header, proto::PelionHeader::Builder builder) {
    builder.setMessageType(static_cast<proto::MessageType>(header.message_type));
    builder.setDeviceType(static_cast<std::uint8_t>(header.device_type));
    builder.setFrameIndex(header.frame_index);
    builder.setDeviceSerial(header.device_serial);
    auto timestamp = builder.initTimestamp();
    timestamp.setSeconds(header.timestamp_seconds);
    timestamp.setNanoseconds(header.timestamp_nanoseconds);
    write_version(header.proto_version, builder.initProtoVersion());
    write_version(header.api_version, builder.initApiVersion());
    write_version(header.firmware_version, builder.initFirmwareVersion());
    write_version(header.hdl_version, builder.initHdlVersion());
}

void to_proto_builder(const PointDataWrapper& point, proto::PointData::Builder builder) {
    std::memcpy(capnp::AnyStruct::Builder(std::move(builder)).getDataSection().begin(), &point,
                PointDataWrapper::kWireBytes);
}

void to_proto_builder(const PelionFrameWrapper& frame, proto::PelionFrame::Builder builder) {
    to_proto_builder(frame.header, builder.initHeader());
    const auto& text = frame.config.full_config;
    builder.initConfig().setFullConfig(capnp::Text::Reader(text.data(), text.size()));
    auto points = builder.initPoints(static_cast<unsigned>(frame.points.size()));
    for (unsigned i = 0; i < points.size(); ++i) to_proto_builder(frame.points[i], points[i]);
}

void to_proto_builder(const PointGroupWrapper& group, proto::PointGroup::Builder builder) {
    using B = proto::PointGroup::Builder;
    using BlockB = proto::DataBlock::Builder;
    static constexpr std::array<BlockB (B::*)(), PointGroupWrapper::kBlocks> kBlocks = {
        &B::initDataBlock0, &B::initDataBlock1, &B::initDataBlock2, &B::initDataBlock3};
    static constexpr std::array<proto::PointData::Builder (BlockB::*)(), DataBlockWrapper::kPoints>
        kPoints = {&BlockB::initPoint0, &BlockB::initPoint1, &BlockB::initPoint2,
                   &BlockB::initPoint3, &BlockB::initPoint4, &BlockB::initPoint5,
                   &BlockB::initPoint6, &BlockB::initPoint7};
    to_proto_builder(group.header, builder.initHeader());
    auto group_header = builder.initGroupHeader();
    group_header.setSequenceNumber(group.group_header.sequence_number);
    group_header.setExtra1(group.group_header.extra_1);
    group_header.setExtra2(group.group_header.extra_2);
    for (std::size_t b = 0; b < kBlocks.size(); ++b) {
        auto block = (builder.*kBlocks[b])();
        for (std::size_t p = 0; p < kPoints.size(); ++p)
            to_proto_builder(group.data_blocks[b].points[p], (block.*kPoints[p])());
    }
}

Status update_from_proto(PelionHeaderWrapper& header, proto::PelionHeader::Reader reader) {
    return catching_reader_errors([&] { return read_header(header, reader); });
}
Status update_from_proto(PelionSdlConfigWrapper& config, proto::PelionSdlConfig::Reader reader) {
    return catching_reader_errors([&] { return read_config(config, reader); });
}
Status update_from_proto(PointDataWrapper& point, proto::PointData::Reader reader) {
    return catching_reader_errors([&] { return read_point(point, reader); });
}
Status update_from_proto(DataBlockWrapper& block, proto::DataBlock::Reader reader) {
    return catching_reader_errors([&] { return read_block(block, reader); });
}
Status update_from_proto(PelionFrameWrapper& frame, proto::PelionFrame::Reader reader) {
    return catching_reader_errors([&] { return read_frame(frame, reader, KeepPoints::All); });
}
Status update_from_proto(PointGroupWrapper& group, proto::PointGroup::Reader reader) {
    return catching_reader_errors([&] { return read_group(group, reader); });
}

Status PelionFrameWrapper::update_from_buffer(std::span<const std::uint8_t> bytes,
                                              KeepPoints keep) {
    return read_framed_message<proto::PelionFrame>(
        bytes, [&](proto::PelionFrame::Reader reader) { return read_frame(*this, reader, keep); });
}

Result<std::size_t> PointGroupWrapper::serialize_to_buffer(std::span<std::uint8_t> buffer) const {
    capnp::MallocMessageBuilder message;
    to_proto_builder(*this, message.initRoot<proto::PointGroup>());
    return write_framed_message(message, buffer);
}

}  // namespace pelion::frame
