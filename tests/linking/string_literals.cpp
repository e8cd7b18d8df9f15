// A C++ caller hands the calls string literals where they only read the
// text: a host, a message, options, a path.  Compiled with -Werror (a
// literal as char* is a warning in C++), never run.
#include <zavik/engine.h>

#include <cstdint>

#include <zavik.h>

int send_greeting(int socket) { return zavik_send(socket, "hello", 6); }

int connect_to_localhost(int socket) {
    const zavik_sock_addr server = {"localhost", 10, 1234};
    return zavik_connect(socket, server);
}

int bind_on_localhost(int socket) {
    zavik_sock_addr local{};
    local.ip_addr = "localhost";
    local.ip_addr_size = 10;
    local.port = 1234;
    return zavik_bind(socket, local);
}

int configure() {
    if (zavik_set_options("session=1,period_ms=100") != 0) return -1;
    return zavik_set_event_log("/tmp/events.jsonl");
}

int engine_calls(zavik_engine* engine, std::uint64_t now) {
    const zavik_sock_addr from = {"127.0.0.1", 9, 0};
    const std::uint8_t datagram[15] = {};
    if (zavik_engine_input(engine, datagram, sizeof datagram, &from, now) != 0) return -1;
    std::uint64_t call = 0;
    return zavik_engine_send(engine, 0, "hello", 6, now, &call);
}
