// A PDU header for the tests, built field by field with designated
// initializers; a field not named is 0.
#pragma once

#include <cstdint>

#include "zavik.h"

namespace zavik::test {

inline constexpr std::uint32_t no_number = 0xFFFFFFFFu;

struct header {
    std::uint16_t source_port = 0;
    std::uint16_t dest_port = 0;
    std::uint32_t seq_num = 0;
    std::uint32_t ack_num = 0;
    std::uint8_t syn = 0;
    std::uint8_t ack = 0;
    std::uint8_t fin = 0;

    static header of(const zavik_header& h) {
        return {h.source_port, h.dest_port, h.seq_num, h.ack_num, h.syn, h.ack, h.fin};
    }
    zavik_header record() const { return {source_port, dest_port, seq_num, ack_num, syn, ack, fin}; }
    operator zavik_header() const { return record(); }
};

}  // namespace zavik::test
