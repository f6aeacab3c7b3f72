# The configuration text that goes with a frame.
@0xd5dbeb683f815210;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("pelion::proto");

struct PelionSdlConfig {
  fullConfig @0 :Text;
}
