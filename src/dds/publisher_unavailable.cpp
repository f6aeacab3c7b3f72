// The publisher of a library built without Cyclone DDS.
#include "dds/frame_publisher.h"

namespace pelion::dds {

bool publishing_available() {
    return false;
}

Result<std::unique_ptr<FramePublisher>> FramePublisher::create(const PublisherConfig& config) {
    PELION_TRY_STATUS(config.validate());
    return Error("this library was built without Cyclone DDS: it cannot publish point clouds");
}

}  // namespace pelion::dds
