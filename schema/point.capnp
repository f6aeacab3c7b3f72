# One point of a frame or point group.
@0xf9a1df9b818a79af;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("pelion::proto");

# Why a point is invalid; only `success` marks a valid point.
enum DropReason {
  unset @0;
  success @1;
  invalidPeak @2;
  reserved3 @3;
  zeroNoise @4;
  reserved5 @5;
  reserved6 @6;
  reserved7 @7;
  reserved8 @8;
  interpolationFailed @9;
  reserved10 @10;
  reserved11 @11;
  azimuthOutOfBounds @12;
  elevationOutOfBounds @13;
  lowSnr @14;
  reserved15 @15;
  spatialOutlier @16;
  reserved17 @17;
  reserved18 @18;
  reserved19 @19;
  rejected @20;
  obstructed @21;
}

struct PointData {
  nanosecsSinceFrame @0 :Int32;
  # Bits 0 to 11 elevation index, bits 12 to 27 azimuth index.
  pointIndex @1 :UInt32;
  x @2 :Float32;
  y @3 :Float32;
  z @4 :Float32;
  radialVel @5 :Float32;
  snrLinear @6 :Float32;
  calibratedReflectance @7 :Float32;
  noiseMeanEstimate @8 :Float32;
  minRampSnr @9 :Float32;
  dropReason @10 :DropReason;
}
