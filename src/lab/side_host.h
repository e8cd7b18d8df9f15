// The table through which one loaded side (engine and core, built as a
// module) reaches the laboratory that runs it.  Plain C so that the module
// and the program agree on it without sharing any C++ object.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

extern "C" {

struct zavik_lab_host {
    void* side;  // the laboratory's record of this side, handed back on every call
    int (*open_udp)(void* side, std::uint16_t port);
    long (*send_datagram)(void* side, const void* data, std::size_t size);
    // Waits for a datagram to this side (timeout_ms 0: without limit); its
    // size, or -1 when the time ran out.
    long (*receive_datagram)(void* side, void* buffer, std::size_t capacity, std::uint64_t timeout_ms,
                             sockaddr_in* from);
    // role names the thread in the trace: "reception", "beside".
    bool (*start_thread)(void* side, void* (*routine)(void*), void* arg, const char* role, pthread_t* thread);
    void (*sleep_usec)(void* side, std::uint64_t usec);
    std::uint64_t (*now_usec)(void* side);
    // The buffer's wait: blocks until a wake_all with the same key.
    void (*wait_on)(void* side, const void* key);
    void (*wake_all)(void* side, const void* key);
    // As wait_on, for usec at most: whether a wake_all came first.
    bool (*wait_on_for)(void* side, const void* key, std::uint64_t usec);
    // The side's own draws, from the session's seed.
    std::uint32_t (*random_u32)(void* side);
    void (*at_shared_state)(void* side);
};

// Exported by the module; called once, before any socket call.
typedef void (*zavik_lab_attach_fn)(const zavik_lab_host* host);
#define ZAVIK_LAB_ATTACH "zavik_lab_attach"
}
