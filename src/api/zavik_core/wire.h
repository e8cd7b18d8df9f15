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

}  // namespace zavik::wire
