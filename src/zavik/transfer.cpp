// Stop-and-wait data transfer: one message in flight per socket.
#include <cstdio>
#include <cstdlib>

#include "api/zavik_core.h"
#include "engine.h"

using namespace zavik::engine;

namespace {

zavik_pdu build_data(enhanced_socket& entry, char* mesg, int mesg_size) {
    zavik_pdu data{};
    data.header.source_port = load_port(entry);
    data.header.dest_port = entry.dist_addr.port;
    data.header.seq_num = widen(entry.NoSeqLoc);
    data.header.ack_num = 0xFFFFFFFFu;
    data.payload.data = mesg;
    data.payload.size = mesg_size;
    return data;
}

// The peer takes at most max_message_size payload bytes of a datagram: a
// longer message would arrive cut and still be reported as sent.
bool acceptable_message(const char* mesg, int mesg_size) {
    if (mesg_size < 0 || mesg_size > max_message_size) return false;
    return mesg != nullptr || mesg_size == 0;
}

}  // namespace

extern "C" int zavik_send(int socket, char* mesg, int mesg_size) {
    if (!handed_out(socket) || load_state(tab_sockets[socket]) != ESTABLISHED) {
        std::puts("non non non, t\u2019es pas connecté ");
        std::fflush(stdout);
        std::exit(1);
    }
    if (!acceptable_message(mesg, mesg_size)) return -1;
    enhanced_socket& entry = tab_sockets[socket];
    const zavik_pdu data = build_data(entry, mesg, mesg_size);
    IP_send(data, entry.dist_addr);
    // Alternating bit: the next message carries the other number.  Written
    // before WAITING, which publishes it to the reception thread's ACK test.
    entry.NoSeqLoc = static_cast<signed char>((entry.NoSeqLoc + 1) % 2);
    store_state(entry, WAITING);
    int sent_size = IP_send(data, entry.dist_addr);
    for (;;) {
        sleep_one_period();
        const protocol_state state = load_state(entry);
        if (state == ESTABLISHED) return sent_size;
        if (state == WAITING) sent_size = IP_send(data, entry.dist_addr);
    }
}

extern "C" int zavik_recv(int socket, char* mesg, int max_mesg_size) {
    std::printf("[ZAVIK] Appel de la fonction: %s\n", "zavik_recv");
    if (!valid_socket(socket)) return -1;
    if (max_mesg_size < 0 || (mesg == nullptr && max_mesg_size > 0)) return -1;
    std::puts("procède au app_buffer_get");
    const int delivered_size = app_buffer_get(zavik_payload{mesg, max_mesg_size});
    std::puts("payload récupéré");
    return delivered_size;
}
