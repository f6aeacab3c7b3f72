// Numbers in the text form messages use: the shortest decimal that reads back
// as the same value, never in exponent notation ("30", "0.0000006", "NaN", "inf").
#pragma once

#include <string>

namespace pelion::config {

std::string shortest(float value);
std::string shortest(double value);

}  // namespace pelion::config
