# 32 points of a frame streamed as one datagram.
@0xa97fc8980617e4ef;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("pelion::proto");

using import "header.capnp".PelionHeader;
using import "point.capnp".PointData;

struct PointGroupHeader {
  sequenceNumber @0 :UInt32;
  extra1 @1 :UInt32;
  extra2 @2 :UInt32;
}

struct DataBlock {
  point0 @0 :PointData;
  point1 @1 :PointData;
  point2 @2 :PointData;
  point3 @3 :PointData;
  point4 @4 :PointData;
  point5 @5 :PointData;
  point6 @6 :PointData;
  point7 @7 :PointData;
}

struct PointGroup {
  header @0 :PelionHeader;
  groupHeader @1 :PointGroupHeader;
  dataBlock0 @2 :DataBlock;
  dataBlock1 @3 :DataBlock;
  dataBlock2 @4 :DataBlock;
  dataBlock3 @5 :DataBlock;
}
