#include "config/number_text.h"

#include <charconv>
#include <cmath>

namespace pelion::config {
namespace {

template <class T>
std::string shortest_text(T value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation of the largest double needs 309 digits plus sign.
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string shortest(float value) {
    return shortest_text(value);
}
std::string shortest(double value) {
    return shortest_text(value);
}

}  // namespace pelion::config
