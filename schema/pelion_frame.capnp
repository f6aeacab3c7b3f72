# One complete scan: header, configuration text and points in acquisition order.
@0xdbc119bd78ca1cd4;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("pelion::proto");

using import "header.capnp".PelionHeader;
using import "config.capnp".PelionSdlConfig;
using import "point.capnp".PointData;

struct PelionFrame {
  header @0 :PelionHeader;
  config @1 :PelionSdlConfig;
  points @2 :List(PointData);
}
