// The application buffer: one producer thread putting messages, one consumer
// taking them, against the floor of the two copies every message needs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "api/zavik_core.h"

namespace {

// Both benchmarks move this many messages per iteration and report iterations times it as items,
// so their per-item rates compare directly; with threads, it also spreads one thread's start and
// join over 1000 messages.
constexpr int batch = 1000;  // messages per iteration

void Floor_TwoCopies(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::vector<char> message(size, 'm'), entry(size), taken(size);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            std::memcpy(entry.data(), message.data(), size);
            std::memcpy(taken.data(), entry.data(), size);
            // A compiler barrier on memory, since nothing in the loop reads what the second copy
            // leaves.
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void PutGet_ProducerConsumer(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    std::vector<char> message(static_cast<std::size_t>(size), 'm');
    // Fits the largest message registered below, 1000 bytes.
    std::vector<char> taken(1000);
    for (auto _ : state) {
        std::thread producer([&] {
            for (int i = 0; i < batch; ++i) app_buffer_put({message.data(), size});
        });
        // One get for each put, so the two loops balance within an iteration.
        for (int i = 0; i < batch; ++i) benchmark::DoNotOptimize(app_buffer_get({taken.data(), 1000}));
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

}  // namespace

BENCHMARK(Floor_TwoCopies)->Arg(6)->Arg(1000);
// Wall-clock time, because the calling thread's CPU time would leave out the producer's work and
// any waiting.
BENCHMARK(PutGet_ProducerConsumer)->Arg(6)->Arg(1000)->UseRealTime();
BENCHMARK_MAIN();
