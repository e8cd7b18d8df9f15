// The core's C entry points onto the wire format.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/zavik_core.h"
#include "wire.h"

namespace {

constexpr zavik_payload failed_payload{nullptr, -1};

// A null pointer or negative size becomes an empty view, so the header-size checks in the callers
// reject it; cast directly, -1 would become a huge length.
std::span<const std::uint8_t> bytes_of(ip_payload datagram) {
    if (datagram.data == nullptr || datagram.size < 0) return {};
    return {reinterpret_cast<const std::uint8_t*>(datagram.data), static_cast<std::size_t>(datagram.size)};
}

}  // namespace

extern "C" zavik_payload get_full_stream(zavik_pdu pk) {
    const std::int64_t size = zavik::wire::datagram_size(pk);
    // The result carries its size as int32_t, so a larger datagram is refused before anything is
    // allocated.
    if (size < 0 || size > INT32_MAX) return failed_payload;
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size)));
    if (buffer == nullptr) return failed_payload;
    // The buffer passes to the caller only on success, so a failed encode has to free it here.
    if (!zavik::wire::encode(pk, {buffer, static_cast<std::size_t>(size)})) {
        std::free(buffer);
        return failed_payload;
    }
    return {reinterpret_cast<char*>(buffer), static_cast<std::int32_t>(size)};
}

// A datagram too short to hold a header reads as an all-zero header.
extern "C" zavik_header get_zavik_header(ip_payload packet) {
    const auto bytes = bytes_of(packet);
    // first<>() requires at least that many bytes, so this check must come before it.
    if (bytes.size() < zavik::wire::header_size) return zavik_header{};
    return zavik::wire::read_header(bytes.first<zavik::wire::header_size>());
}

extern "C" zavik_payload get_zavik_data(ip_payload buff) {
    const auto bytes = bytes_of(buff);
    // With the 15-byte header, 14 bytes fail here, while exactly 15 give size 0 and a non-null
    // pointer that must still be freed.
    if (bytes.size() < zavik::wire::header_size) return failed_payload;
    const auto data = bytes.subspan(zavik::wire::header_size);
    // malloc(0) may return null; one spare byte keeps a real pointer.
    auto* copy = static_cast<char*>(std::malloc(data.size() + 1));
    if (copy == nullptr) return failed_payload;
    if (!data.empty()) std::memcpy(copy, data.data(), data.size());
    return {copy, static_cast<std::int32_t>(data.size())};
}

extern "C" void print_header(zavik_pdu bf) {
    // The casts match %d, so a sequence number of 4294967295 prints as -1.
    std::printf("\nSP: %d, DP: %d, SEQ: %d, ACK: %d", bf.header.source_port, bf.header.dest_port,
                static_cast<int>(bf.header.seq_num), static_cast<int>(bf.header.ack_num));
}
