// What the opaque BasaltClientHandle of the C interface holds.
#pragma once

#include "client/basalt_client.h"

struct BasaltClientHandle {
    pelion::client::BasaltClientHandle handle;
};
