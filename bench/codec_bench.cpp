// The wire codec: serialising and parsing PDUs, against a bare memcpy of the
// same bytes as the floor.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/zavik_core.h"
#include "wire.h"

namespace {

zavik_pdu data_pdu(std::vector<char>& payload) {
    zavik_pdu pdu{};
    pdu.header = {0, 1234, 1, 0xFFFFFFFFu, 0, 0, 0};
    pdu.payload = {payload.data(), static_cast<std::int32_t>(payload.size())};
    return pdu;
}

void Floor_Memcpy(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) + zavik::wire::header_size;
    std::vector<char> from(size, 'x'), to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Serialising into a buffer of the caller's, as a send path that reuses
// its buffer would.
void Serialise_Encode(benchmark::State& state) {
    std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 'x');
    const zavik_pdu pdu = data_pdu(payload);
    std::vector<std::uint8_t> out(payload.size() + zavik::wire::header_size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(zavik::wire::encode(pdu, out));
        benchmark::ClobberMemory();
    }
}

// What IP_send does for each datagram: a fresh buffer, serialised, freed.
void Serialise_GetFullStream(benchmark::State& state) {
    std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 'x');
    const zavik_pdu pdu = data_pdu(payload);
    for (auto _ : state) {
        const zavik_payload stream = get_full_stream(pdu);
        benchmark::DoNotOptimize(stream.data);
        std::free(stream.data);
    }
}

// What IP_recv does once a datagram is in: the header, then the payload copy.
void Parse_HeaderAndPayload(benchmark::State& state) {
    std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 'x');
    std::vector<std::uint8_t> datagram(payload.size() + zavik::wire::header_size);
    zavik::wire::encode(data_pdu(payload), datagram);
    std::vector<char> into(payload.size() + 1);
    for (auto _ : state) {
        const std::span<const std::uint8_t> bytes(datagram);
        zavik_header header = zavik::wire::read_header(bytes.first<zavik::wire::header_size>());
        std::memcpy(into.data(), datagram.data() + zavik::wire::header_size, payload.size());
        benchmark::DoNotOptimize(header);
        benchmark::DoNotOptimize(into.data());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(Floor_Memcpy)->Arg(0)->Arg(1000)->Arg(1485);
BENCHMARK(Serialise_Encode)->Arg(0)->Arg(1000)->Arg(1485);
BENCHMARK(Serialise_GetFullStream)->Arg(0)->Arg(1000)->Arg(1485);
BENCHMARK(Parse_HeaderAndPayload)->Arg(0)->Arg(1000)->Arg(1485);
BENCHMARK_MAIN();
