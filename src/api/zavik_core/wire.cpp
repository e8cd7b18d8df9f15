/*
 * Turns a PDU into the bytes of a datagram, and a header back from them. encode has the size
 * worked out, holds the span to it, then lays down header and payload. write_header and
 * read_header step a cursor through the same fields, so the order of their calls is the format:
 * change both together.
 */
#include "wire.h"

#include <algorithm>

namespace zavik::wire {
namespace {

// Little-endian writer and reader that advance over a fixed span; the
// header's size is fixed, so every call stays in bounds by construction.
struct writer {
    std::span<std::uint8_t> out;
    std::size_t at = 0;

    void u8(std::uint8_t v) { out[at++] = v; }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v));
        // Low byte first whatever the host's order: 0x1234 goes out as 34 12.
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
};

struct reader {
    std::span<const std::uint8_t> in;
    std::size_t at = 0;

    std::uint8_t u8() { return in[at++]; }
    std::uint16_t u16() {
        // Two statements, since the operands of | have no fixed order of evaluation and each u8()
        // moves the cursor.
        std::uint16_t lo = u8();
        std::uint16_t hi = u8();
        return static_cast<std::uint16_t>(lo | (hi << 8));
    }
    std::uint32_t u32() {
        std::uint32_t lo = u16();
        std::uint32_t hi = u16();
        return lo | (hi << 16);
    }
};

}  // namespace

void write_header(const zavik_header& header, std::span<std::uint8_t, header_size> out) {
    writer w{out};
    w.u16(header.source_port);
    w.u16(header.dest_port);
    w.u32(header.seq_num);
    w.u32(header.ack_num);
    w.u8(header.syn);
    w.u8(header.ack);
    w.u8(header.fin);
}

zavik_header read_header(std::span<const std::uint8_t, header_size> in) {
    reader r{in};
    zavik_header header{};
    header.source_port = r.u16();
    header.dest_port = r.u16();
    header.seq_num = r.u32();
    header.ack_num = r.u32();
    header.syn = r.u8();
    header.ack = r.u8();
    header.fin = r.u8();
    return header;
}

std::int64_t datagram_size(const zavik_pdu& pdu) {
    if (pdu.payload.size < 0) return -1;
    // Added in 64 bits, so a huge payload size cannot overflow; 100 bytes give 115.
    return static_cast<std::int64_t>(header_size) + pdu.payload.size;
}

bool encode(const zavik_pdu& pdu, std::span<std::uint8_t> out) {
    const std::int64_t size = datagram_size(pdu);
    // The sign is tested first: cast to unsigned, -1 would be a huge length.
    if (size < 0 || static_cast<std::uint64_t>(size) != out.size()) return false;
    if (pdu.payload.size > 0 && pdu.payload.data == nullptr) return false;
    write_header(pdu.header, out.first<header_size>());
    if (pdu.payload.size > 0) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(pdu.payload.data);
        std::copy_n(bytes, pdu.payload.size, out.subspan(header_size).begin());
    }
    return true;
}

}  // namespace zavik::wire
