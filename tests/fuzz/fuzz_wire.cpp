// Fuzz target: any datagram parses without reading past its end, and a
// datagram of a whole header serialises back to exactly the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/zavik_core.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 70000) return 0;
    // A private copy of exactly the input's size, so that any overread is caught.
    std::vector<char> bytes(data, data + size);
    const ip_payload datagram{bytes.data(), static_cast<std::int32_t>(size)};
    const zavik_header header = get_zavik_header(datagram);
    const zavik_payload payload = get_zavik_data(datagram);
    if (size < 15) {
        if (payload.data != nullptr || payload.size != -1) std::abort();
        return 0;
    }
    if (payload.data == nullptr || payload.size != static_cast<std::int32_t>(size - 15)) std::abort();

    zavik_pdu pdu{header, payload};
    print_header(pdu);
    const zavik_payload stream = get_full_stream(pdu);
    if (stream.data == nullptr || stream.size != static_cast<std::int32_t>(size)) std::abort();
    if (std::memcmp(stream.data, data, size) != 0) std::abort();
    std::free(stream.data);
    std::free(payload.data);
    return 0;
}
