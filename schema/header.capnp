# Frame and point-group header: time, frame index, device identity and versions.
@0xafc05f699c4582c3;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("pelion::proto");

struct Timestamp {
  seconds @0 :Int64;
  nanoseconds @1 :Int32;
}

struct PelionVersion {
  major @0 :UInt8;
  minor @1 :UInt8;
  patch @2 :UInt8;
  # Version type in bits 4 to 7, release type in bits 0 to 3.
  typeAndRelease @3 :UInt8;
}

enum MessageType {
  unknown @0;
  pointGroup @1;
  pelionFrame @2;
  heartbeat @3;
}

struct PelionHeader {
  messageType @0 :MessageType;
  # 0 unknown, 1 JXW, 2 VXN, 3 Basalt sensor, 255 simulated device.
  deviceType @1 :UInt8;
  frameIndex @2 :UInt32;
  deviceSerial @3 :UInt16;
  timestamp @4 :Timestamp;
  protoVersion @5 :PelionVersion;
  apiVersion @6 :PelionVersion;
  firmwareVersion @7 :PelionVersion;
  hdlVersion @8 :PelionVersion;
}
