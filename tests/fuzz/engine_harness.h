// What the two fuzz targets of the engine share: socket 0 as the target
// sees it, the rule check that aborts, the input read operation by operation
// and the comparison of two PDUs sent.  Each target keeps its own rules.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "api/zavik_core.h"
#include "core.h"
#include "engine.h"
#include "support/fake_world.h"
#include "wire.h"

namespace zavik::fuzz {

inline char host_name[] = "localhost";
constexpr std::uint16_t passive_port = 1234;
inline char message[] = "msg";
constexpr int message_size = 3;

// A rule broken: said, then the abort that libFuzzer reports.
inline void check(bool holds, const char* rule) {
    if (holds) return;
    std::fprintf(stderr, "broken rule: %s\n", rule);
    std::abort();
}

// The one socket each input plays on.
inline enhanced_socket& entry = engine::tab_sockets[0];

// The state's bytes as stored, so that a value outside the eight is seen.
inline std::uint32_t raw_state() {
    std::uint32_t raw = 0;
    std::memcpy(&raw, &entry.socket.state, sizeof raw);
    return raw;
}
inline protocol_state state() { return engine::load_state(entry); }
inline std::uint16_t own_port() { return engine::load_port(entry); }

// The oldest message delivered and not yet taken ("" when none).
inline std::string take_message() {
    char buffer[128];
    const int n = app_buffer_get({buffer, sizeof buffer});
    return std::string(buffer, n > 0 ? n : 0);
}

inline bool same_pdu(const test::sent_pdu& a, const test::sent_pdu& b) {
    const zavik_header& x = a.header;
    const zavik_header& y = b.header;
    return x.source_port == y.source_port && x.dest_port == y.dest_port && x.seq_num == y.seq_num &&
           x.ack_num == y.ack_num && x.syn == y.syn && x.ack == y.ack && x.fin == y.fin && a.payload == b.payload;
}

// The input, read an operation at a time.
struct input {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
};

// The PDU the input holds next: a 15-byte header, one length byte (payload
// bytes, up to 64), then the payload, as much of it as the input still has.
// False, and the input used up, when it is too short for the first two.
inline bool next_pdu(input& in, zavik_header& header, std::string& payload) {
    if (in.at + wire::header_size + 1 > in.size) {
        in.at = in.size;
        return false;
    }
    const std::span<const std::uint8_t> bytes(in.data + in.at, in.size - in.at);
    header = wire::read_header(bytes.first<wire::header_size>());
    const std::size_t length = bytes[wire::header_size] % 65;
    in.at += wire::header_size + 1;
    const std::size_t available = in.size - in.at < length ? in.size - in.at : length;
    payload.assign(reinterpret_cast<const char*>(in.data + in.at), available);
    in.at += available;
    return true;
}

}  // namespace zavik::fuzz
