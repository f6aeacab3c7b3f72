// What the opaque BasaltConfig handle of the C interface holds.
#pragma once

#include "client/basalt_config.h"

struct BasaltConfig {
    pelion::client::BasaltConfig config;
};
