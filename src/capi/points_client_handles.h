// What the two pointers of a PointsClientHandle point to.
#pragma once

#include <memory>

#include "points_client/points_client.h"
#include "runtime/task_runtime.h"

struct PelionPointsClient {
    std::unique_ptr<pelion::points_client::PointsClient> client;
};

struct PelionPointsRuntime {
    pelion::runtime::TaskRuntime runtime;
};
