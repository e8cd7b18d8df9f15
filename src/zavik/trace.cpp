// Printers of the narrated trace: PDU, socket and address blocks.
#include <cstdio>
#include <cstring>

#include "engine.h"

using zavik::engine::bounded;
using zavik::engine::text_or_empty;

namespace {

constexpr const char* protocol_states[8] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                            "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};

// Read as a plain integer: a record from outside may hold any value there.
const char* state_text(const protocol_state& state) {
    std::uint32_t index = 0;
    std::memcpy(&index, &state, sizeof index);
    return index < 8 ? protocol_states[index] : "UNKNOWN";
}

}  // namespace

extern "C" void display_zavik_pdu(zavik_pdu pdu, const char* prefix) {
    std::printf("------------------------------------------\n%s\n", prefix);
    std::printf("Source Port: %hu\n", pdu.header.source_port);
    std::printf("Destination Port: %hu\n", pdu.header.dest_port);
    std::printf("Sequence Number: %u\n", pdu.header.seq_num);
    std::printf("Acknowledgment Number: %u\n", pdu.header.ack_num);
    std::printf("SYN Flag: %d\n", pdu.header.syn);
    std::printf("ACK Flag: %d\n", pdu.header.ack);
    std::printf("FIN Flag: %d\n", pdu.header.fin);
    std::printf("Payload Size: %d\n", pdu.payload.size);
    if (pdu.payload.data != nullptr) {
        std::printf("Payload Data: %.*s\n", bounded(pdu.payload.size, pdu.payload.data), pdu.payload.data);
    } else {
        std::puts("Payload Data is NULL");
    }
    std::puts("----------------------------------");
}

extern "C" void display_enhanced_socket(enhanced_socket sock, const char* prefix) {
    const zavik_sock_addr& local = sock.socket.addr;
    const zavik_sock_addr& remote = sock.dist_addr;
    std::puts("----------------------------------");
    std::puts(prefix);
    std::printf("Socket File Descriptor: %d\n", sock.socket.fd);
    std::printf("Socket Protocol State: %s\n", state_text(sock.socket.state));
    std::printf("Socket Address IP: %.*s\n", bounded(local.ip_addr_size, local.ip_addr), text_or_empty(local.ip_addr));
    std::printf("Socket Address Port: %hu\n", local.port);
    std::printf("Remote Address IP: %.*s\n", bounded(remote.ip_addr_size, remote.ip_addr),
                text_or_empty(remote.ip_addr));
    std::printf("Remote Address Port: %hu\n", remote.port);
    std::printf("Local Sequence Number: %d\n", static_cast<int>(sock.NoSeqLoc));
    std::printf("Remote Sequence Number: %d\n", static_cast<int>(sock.NoSeqDist));
    std::puts("----------------------------------");
}

extern "C" void display_zavik_sock_addr(zavik_sock_addr addr, const char* prefix) {
    std::puts(prefix);
    std::printf("IP Address: %.*s\n", bounded(addr.ip_addr_size, addr.ip_addr), text_or_empty(addr.ip_addr));
    std::printf("Port: %hu\n", addr.port);
}
