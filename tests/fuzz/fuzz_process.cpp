// Fuzz target: PDUs of any header and payload reaching a socket in any state,
// on either role.  Beyond crashes it checks the protocol's invariants: nothing
// with SYN set is delivered, a copy of the last message is never delivered
// again, only the expected number is delivered, and no state outside the
// eight arises.
//
// Input: 4 bytes of scenario (role and peer, state, NoSeqLoc, NoSeqDist), then
// PDUs, each a 15-byte header, one length byte (payload bytes, up to 64) and
// the payload.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "api/zavik_core.h"
#include "core.h"
#include "engine.h"
#include "wire.h"

using namespace zavik::engine;

namespace {

char host[] = "localhost";

void check(bool holds) {
    if (!holds) std::abort();
}

std::uint32_t raw_state(const enhanced_socket& entry) {
    std::uint32_t raw = 0;
    std::memcpy(&raw, &entry.socket.state, sizeof raw);
    return raw;
}

std::string take_message() {
    char buffer[128];
    const int n = app_buffer_get({buffer, sizeof buffer});
    return std::string(buffer, n > 0 ? n : 0);
}

void reset() {
    while (zavik::core::app_buffer_count() > 0) take_message();
    socket_desc.store(0);
    std::memset(&tab_sockets[0], 0, sizeof tab_sockets[0]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    reset();
    const bool passive = (data[0] & 1) != 0;
    const bool has_peer = (data[0] & 2) != 0;
    enhanced_socket& entry = tab_sockets[0];
    entry.socket.fd = 0;
    entry.socket.addr = {passive ? host : nullptr, passive ? 10 : 0, static_cast<std::uint16_t>(passive ? 1234 : 0)};
    if (has_peer) entry.dist_addr = {host, 10, static_cast<std::uint16_t>(passive ? 0 : 1234)};
    entry.NoSeqLoc = static_cast<signed char>(data[2]);
    entry.NoSeqDist = static_cast<signed char>(data[3]);
    store_state(entry, static_cast<protocol_state>(data[1] % 8));
    socket_desc.store(1);

    std::optional<std::uint32_t> last_delivered;
    std::size_t at = 4;
    while (at + zavik::wire::header_size + 1 <= size) {
        const std::span<const std::uint8_t> input(data + at, size - at);
        const zavik_header header = zavik::wire::read_header(input.first<zavik::wire::header_size>());
        const std::size_t length = input[zavik::wire::header_size] % 65;
        at += zavik::wire::header_size + 1;
        const std::size_t available = size - at < length ? size - at : length;
        // The payload lives in a buffer of its own size, as the reception
        // thread's would, so that reading past it is caught.
        std::string payload(reinterpret_cast<const char*>(data + at), available);
        at += available;

        const std::size_t queued_before = zavik::core::app_buffer_count();
        const std::uint32_t expected = static_cast<std::uint32_t>(entry.NoSeqDist & 1);
        zavik_pdu pdu{header, {payload.data(), static_cast<std::int32_t>(payload.size())}};
        process_received_PDU(pdu, zavik_sock_addr{host, 10, header.source_port});

        check(raw_state(entry) < 8);
        const std::size_t queued_after = zavik::core::app_buffer_count();
        check(queued_after == queued_before || queued_after == queued_before + 1);
        if (queued_after == queued_before + 1) {
            check(header.syn == 0 && header.ack == 0);
            check(header.seq_num == expected);
            check(!last_delivered || *last_delivered != header.seq_num);  // never the last one again
            check(static_cast<std::uint32_t>(entry.NoSeqDist & 1) == (expected ^ 1));
            last_delivered = header.seq_num;
            check(take_message() == payload.substr(0, 128));
        }
    }
    return 0;
}
