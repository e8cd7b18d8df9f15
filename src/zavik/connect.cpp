// The active half of the handshake: send a SYN and resend it once a period
// until the reception thread has taken the SYN-ACK.
#include <cstdio>

#include "api/zavik_core.h"
#include "engine.h"

using namespace zavik::engine;

namespace {

zavik_pdu build_syn(enhanced_socket& entry) {
    zavik_pdu syn{};
    syn.header.source_port = load_port(entry);
    syn.header.dest_port = entry.dist_addr.port;
    syn.header.seq_num = widen(entry.NoSeqLoc);
    syn.header.ack_num = 0xFFFFFFFFu;
    syn.header.syn = 1;
    return syn;
}

void trace_connect(enhanced_socket& entry, const zavik_pdu& syn, const zavik_sock_addr& addr) {
    display_enhanced_socket(snapshot(entry), "état du socket");
    display_zavik_pdu(syn, "envoi du pdu :");
    std::printf("À l'adresse :\n Remote Address IP: %.*s\n", bounded(addr.ip_addr_size, addr.ip_addr),
                text_or_empty(addr.ip_addr));
    std::printf("Remote Address Port: %hu\n", addr.port);
}

}  // namespace

extern "C" int zavik_connect(int socket, zavik_sock_addr addr) {
    if (!handed_out(socket)) return -1;
    enhanced_socket& entry = tab_sockets[socket];
    entry.dist_addr = addr;
    entry.NoSeqLoc = 0;
    const zavik_pdu syn = build_syn(entry);
    trace_connect(entry, syn, addr);
    // Announced before the SYN leaves, so that however fast the SYN-ACK comes
    // back it finds SYN_SENT with the peer's address in place.
    store_state(entry, SYN_SENT);
    IP_send(syn, addr);
    for (;;) {
        sleep_one_period();
        std::puts("timeout");
        const protocol_state state = load_state(entry);
        if (state == ESTABLISHED) return 0;
        if (state == SYN_SENT) IP_send(syn, addr);
    }
}
