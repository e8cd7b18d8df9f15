// Prints the C++ reading of a datagram's flags for the agreement check
// (kinds_test.sh): for each of the flag values 0, 1, 2 and 255 in each of
// syn, ack and fin, one line "syn ack fin KIND LAB-KIND", the codec's kind
// of a datagram with those flags and the laboratory's name of it.
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "network.h"
#include "wire.h"

int main() {
    constexpr std::array<std::uint8_t, 4> values = {0, 1, 2, 255};
    for (const std::uint8_t syn : values) {
        for (const std::uint8_t ack : values) {
            for (const std::uint8_t fin : values) {
                zavik_header header{};
                header.seq_num = 5;
                header.ack_num = 6;
                header.syn = syn;
                header.ack = ack;
                header.fin = fin;
                std::vector<std::uint8_t> bytes(zavik::wire::header_size);
                zavik::wire::write_header(
                    header, std::span<std::uint8_t, zavik::wire::header_size>(bytes.data(), bytes.size()));
                const zavik_header read = zavik::wire::read_header(
                    std::span<const std::uint8_t, zavik::wire::header_size>(bytes.data(), bytes.size()));
                std::printf("%u %u %u %s %s\n", static_cast<unsigned>(syn), static_cast<unsigned>(ack),
                            static_cast<unsigned>(fin), zavik::wire::kind_name(zavik::wire::kind_of(read)),
                            zavik::lab::kind_name(zavik::lab::kind_of(bytes)));
            }
        }
    }
    return 0;
}
