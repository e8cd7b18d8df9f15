// The PDU's datagram format: a 15-byte header, field by field in
// little-endian order, then the payload bytes.  Pure: bytes in, records out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "zavik.h"

namespace zavik::wire {

inline constexpr std::size_t header_size = 15;

// Writes the seven header fields into the first header_size bytes of out.
void write_header(const zavik_header& header, std::span<std::uint8_t, header_size> out);

// Reads the seven header fields from the first header_size bytes of in.
zavik_header read_header(std::span<const std::uint8_t, header_size> in);

// Length of the datagram carrying pdu; -1 for a negative payload size.
std::int64_t datagram_size(const zavik_pdu& pdu);

// Serialises pdu into out, which must hold exactly datagram_size(pdu) bytes.
// Returns false (writing nothing) when it does not, or when the payload is
// absent although its size is not 0.
bool encode(const zavik_pdu& pdu, std::span<std::uint8_t> out);

// A datagram's kind, from its three flag bytes (syn ack fin) together:
//   syn     1 0 0      fin     0 0 1
//   syn-ack 1 1 0      fin-ack 0 1 1
//   ack     0 1 0      rst     1 0 1
//   data    0 0 0
// Every other combination, (1 1 1) and any flag byte other than 0 and 1, is
// other: no side sends one.  The one reading of the flags: the engine's
// dispatch, the event log, the laboratory; tools/zavik-stats (kind_of_flags)
// and tools/zavik.lua mirror it.
enum class kind : std::uint8_t { syn, syn_ack, ack, data, fin, fin_ack, rst, other };

constexpr kind kind_of(std::uint8_t syn, std::uint8_t ack, std::uint8_t fin) {
    if (syn > 1 || ack > 1 || fin > 1) return kind::other;
    constexpr kind by_flags[2][2][2] = {// syn 0: [ack][fin]
                                        {{kind::data, kind::fin}, {kind::ack, kind::fin_ack}},
                                        // syn 1
                                        {{kind::syn, kind::rst}, {kind::syn_ack, kind::other}}};
    return by_flags[syn][ack][fin];
}

constexpr kind kind_of(const zavik_header& header) { return kind_of(header.syn, header.ack, header.fin); }

// The kind's name, as the event log writes it.
constexpr const char* kind_name(kind k) {
    switch (k) {
        case kind::syn:
            return "syn";
        case kind::syn_ack:
            return "syn-ack";
        case kind::ack:
            return "ack";
        case kind::data:
            return "data";
        case kind::fin:
            return "fin";
        case kind::fin_ack:
            return "fin-ack";
        case kind::rst:
            return "rst";
        case kind::other:
            break;
    }
    return "other";
}

}  // namespace zavik::wire
