// The compiled schema against the wire layout: every field at its data offset or pointer
// index, every struct with its section sizes, and the point record's first 42 bytes equal
// to the data section the generated builder writes.
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/point.h"
#include "frame/proto_convert.h"

namespace pelion::frame {
namespace {

// The expected place of one schema field: for a data field, position is a byte offset into the
// data section and bytes is its width; for a pointer field, position is the pointer index and
// bytes is 0.
struct FieldPosition {
    const char* name;
    unsigned ordinal;
    bool pointer;
    unsigned position;  // data byte offset, or pointer index
    unsigned bytes;     // width of a data field
};

// The expected shape of one struct: data_words counts 8-byte words, so 2 means a 16-byte data
// section, and pointers is the length of the pointer section.
struct StructLayout {
    capnp::StructSchema schema;
    unsigned data_words;
    unsigned pointers;
    std::vector<FieldPosition> fields;
};

// Maps a slot type to the byte width that the loop multiplies the slot offset by; a result of 0 is
// what the loop reads as "this field is a pointer", so any type not listed here is treated as a
// pointer.
unsigned data_width(capnp::schema::Type::Reader type) {
    switch (type.which()) {
        case capnp::schema::Type::UINT8:
            return 1;
        case capnp::schema::Type::UINT16:
        case capnp::schema::Type::ENUM:
            return 2;
        case capnp::schema::Type::INT32:
        case capnp::schema::Type::UINT32:
        case capnp::schema::Type::FLOAT32:
            return 4;
        case capnp::schema::Type::INT64:
            return 8;
        default:
            return 0;  // not a data field of this schema
    }
}

// Builds the expected entry for a data field; the offset is given in bytes, not in units of the
// field's width.
FieldPosition data(const char* name, unsigned ordinal, unsigned offset, unsigned bytes) {
    return {name, ordinal, false, offset, bytes};
}
// Builds the expected entry for a pointer field; the width is 0 to match what data_width returns
// for pointer types.
FieldPosition ptr(const char* name, unsigned ordinal, unsigned index) {
    return {name, ordinal, true, index, 0};
}

TEST(SchemaLayout, EveryFieldSitsWhereTheWireFormatPutsIt) {
    using capnp::Schema;
    // One entry per struct, in the same terms the loop checks. For example, PelionHeader packs 2 +
    // 1 bytes, skips byte 3, puts frameIndex at 4..7 and deviceSerial at 8..9, and so fits in 2
    // words. PointData's last field, dropReason, ends at byte 42 of a 6-word (48-byte) section.
    const std::vector<StructLayout> layouts = {
        {Schema::from<proto::Timestamp>(),
         2,
         0,
         {data("seconds", 0, 0, 8), data("nanoseconds", 1, 8, 4)}},
        {Schema::from<proto::PelionVersion>(),
         1,
         0,
         {data("major", 0, 0, 1), data("minor", 1, 1, 1), data("patch", 2, 2, 1),
          data("typeAndRelease", 3, 3, 1)}},
        {Schema::from<proto::PelionHeader>(),
         2,
         5,
         {data("messageType", 0, 0, 2), data("deviceType", 1, 2, 1), data("frameIndex", 2, 4, 4),
          data("deviceSerial", 3, 8, 2), ptr("timestamp", 4, 0), ptr("protoVersion", 5, 1),
          ptr("apiVersion", 6, 2), ptr("firmwareVersion", 7, 3), ptr("hdlVersion", 8, 4)}},
        {Schema::from<proto::PelionSdlConfig>(), 0, 1, {ptr("fullConfig", 0, 0)}},
        {Schema::from<proto::PointData>(),
         6,
         0,
         {data("nanosecsSinceFrame", 0, 0, 4), data("pointIndex", 1, 4, 4), data("x", 2, 8, 4),
          data("y", 3, 12, 4), data("z", 4, 16, 4), data("radialVel", 5, 20, 4),
          data("snrLinear", 6, 24, 4), data("calibratedReflectance", 7, 28, 4),
          data("noiseMeanEstimate", 8, 32, 4), data("minRampSnr", 9, 36, 4),
          data("dropReason", 10, 40, 2)}},
        {Schema::from<proto::PelionFrame>(),
         0,
         3,
         {ptr("header", 0, 0), ptr("config", 1, 1), ptr("points", 2, 2)}},
        {Schema::from<proto::PointGroupHeader>(),
         2,
         0,
         {data("sequenceNumber", 0, 0, 4), data("extra1", 1, 4, 4), data("extra2", 2, 8, 4)}},
        {Schema::from<proto::DataBlock>(),
         0,
         8,
         {ptr("point0", 0, 0), ptr("point1", 1, 1), ptr("point2", 2, 2), ptr("point3", 3, 3),
          ptr("point4", 4, 4), ptr("point5", 5, 5), ptr("point6", 6, 6), ptr("point7", 7, 7)}},
        {Schema::from<proto::PointGroup>(),
         0,
         6,
         {ptr("header", 0, 0), ptr("groupHeader", 1, 1), ptr("dataBlock0", 2, 2),
          ptr("dataBlock1", 3, 3), ptr("dataBlock2", 4, 4), ptr("dataBlock3", 5, 5)}},
    };

    for (const auto& layout : layouts) {
        const auto node = layout.schema.getProto();
        // Labels any failure below with the struct's display name, so a mismatch in one of the
        // nine structs can be told apart.
        SCOPED_TRACE(node.getDisplayName().cStr());
        EXPECT_EQ(node.getStruct().getDataWordCount(), layout.data_words);
        EXPECT_EQ(node.getStruct().getPointerCount(), layout.pointers);
        // Comparing the field counts catches a schema field that has no entry in the table, which
        // the per-field loop alone would miss.
        EXPECT_EQ(layout.schema.getFields().size(), layout.fields.size());
        for (const auto& expected : layout.fields) {
            SCOPED_TRACE(expected.name);
            // Cap'n Proto's getFieldByName throws when the name is unknown, so a misspelt or
            // renamed entry ends the test with an exception rather than a quiet pass.
            const auto field = layout.schema.getFieldByName(expected.name);
            const auto proto = field.getProto();
            // Checks the @n number written in the schema, which fixes declaration order
            // independently of where the field is placed.
            EXPECT_EQ(proto.getOrdinal().getExplicit(), expected.ordinal);
            const auto slot = proto.getSlot();
            const unsigned width = data_width(slot.getType());
            // A width of 0 must coincide with the entry being a pointer; a data field of an
            // unlisted type would fail here.
            EXPECT_EQ(width == 0, expected.pointer);
            EXPECT_EQ(width, expected.bytes);
            // Cap'n Proto gives a data slot's offset in units of its own width, so it is scaled to
            // bytes, while a pointer slot's offset is already the pointer index. For example,
            // dropReason has slot offset 20 and width 2, which gives byte 40.
            const unsigned position =
                expected.pointer ? slot.getOffset() : slot.getOffset() * width;
            EXPECT_EQ(position, expected.position);
        }
    }

    // The points list is a list of PointData structs, so it is written as a composite list.
    const auto points = capnp::Schema::from<proto::PelionFrame>().getFieldByName("points");
    // Checks that the element type of the points list is exactly the PointData struct schema,
    // which is what makes the list composite rather than a list of primitives.
    EXPECT_EQ(points.getType().asList().getElementType().asStruct(),
              capnp::Schema::from<proto::PointData>());
}

// Checks that MessageType has exactly four enumerants, numbered 0 to 3 in declaration order with
// the listed names, and that DropReason has as many enumerants as the C++ model counts.
TEST(SchemaLayout, EnumerantValuesMatchTheModel) {
    const auto message_types = capnp::Schema::from<proto::MessageType>().getEnumerants();
    ASSERT_EQ(message_types.size(), 4u);
    const char* names[] = {"unknown", "pointGroup", "pelionFrame", "heartbeat"};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(message_types[i].getOrdinal(), i);
        EXPECT_STREQ(message_types[i].getProto().getName().cStr(), names[i]);
    }
    const auto reasons = capnp::Schema::from<proto::DropReason>().getEnumerants();
    // Ties the size of the schema enum to kDropReasonCount, so adding a reason on only one side
    // fails here.
    ASSERT_EQ(reasons.size(), kDropReasonCount);
    EXPECT_STREQ(reasons[1].getProto().getName().cStr(), "success");
    // Spot-checks the numeric values of two named reasons on the generated C++ enum, against the
    // fixed numbers given here.
    EXPECT_EQ(static_cast<unsigned>(proto::DropReason::SUCCESS), 1u);
    EXPECT_EQ(static_cast<unsigned>(proto::DropReason::OBSTRUCTED), 21u);
}

// Sets every PointData field through the generated builder, sets the same values on the hand-made
// record, and then compares the raw bytes of the two.
TEST(SchemaLayout, PointRecordBlockEqualsTheDataSectionOfTheGeneratedBuilder) {
    capnp::MallocMessageBuilder message;
    auto built = message.initRoot<proto::PointData>();
    // A negative value exercises the sign of the 32-bit field, and the negative floats that follow
    // exercise their sign bits, in the byte comparison below.
    built.setNanosecsSinceFrame(-123456);
    built.setPointIndex(0x0ABCD123);
    built.setX(1.5f);
    built.setY(-2.25f);
    built.setZ(3.125f);
    built.setRadialVel(-4.0f);
    built.setSnrLinear(5.5f);
    built.setCalibratedReflectance(-6.75f);
    built.setNoiseMeanEstimate(7.0f);
    built.setMinRampSnr(8.5f);
    built.setDropReason(proto::DropReason::LOW_SNR);

    // The same values as the builder above, field by field; any difference in value or in layout
    // shows up in the memcmp.
    PointDataWrapper record;
    record.nanosecs_since_frame = -123456;
    record.point_index = 0x0ABCD123;
    record.x = 1.5f;
    record.y = -2.25f;
    record.z = 3.125f;
    record.radial_vel = -4.0f;
    record.snr_linear = 5.5f;
    record.calibrated_reflectance = -6.75f;
    record.noise_mean_estimate = 7.0f;
    record.min_ramp_snr = 8.5f;
    record.drop_reason = DropReason::LowSnr;

    // AnyStruct exposes the raw data-section bytes of the built struct: 6 words, which is 48
    // bytes.
    const auto section = capnp::AnyStruct::Reader(built.asReader()).getDataSection();
    ASSERT_EQ(section.size(), 48u);
    // This only passes if the record's in-memory layout from its first byte matches the wire
    // layout byte for byte, including field order, padding and byte order.
    EXPECT_EQ(std::memcmp(section.begin(), &record, PointDataWrapper::kWireBytes), 0);
    // The bytes from kWireBytes up to 48 belong to no field, so the builder never writes them and
    // they must still read as zero.
    for (std::size_t i = PointDataWrapper::kWireBytes; i < section.size(); ++i)
        EXPECT_EQ(section[i], 0) << "unused byte " << i;

    // And the record written through to_proto_builder reads back field by field.
    capnp::MallocMessageBuilder second;
    auto copy = second.initRoot<proto::PointData>();
    // The round trip is checked on a middle field, the last float and the enum, which together
    // span most of the data section.
    to_proto_builder(record, copy);
    EXPECT_EQ(copy.getPointIndex(), 0x0ABCD123u);
    EXPECT_EQ(copy.getMinRampSnr(), 8.5f);
    EXPECT_EQ(copy.getDropReason(), proto::DropReason::LOW_SNR);
}

}  // namespace
}  // namespace pelion::frame
