// Feeds arbitrary bytes to the datagram parser; whatever decodes must re-encode
// to the same bytes apart from the recomputed checksum.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wire/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto packet = pelion::wire::parse({data, size});
    if (!packet) return 0;
    auto bytes = pelion::wire::to_bytes(*packet);
    if (bytes.size() != size || std::memcmp(bytes.data(), data, size - 2) != 0) std::abort();
    return 0;
}
