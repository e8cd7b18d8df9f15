// The network reception thread: the endpoint's only reader, handing every
// PDU to the protocol engine, one at a time, in arrival order.
#include <cstdio>
#include <new>

#include "core.h"
#include "event_log.h"
#include "platform.h"
#include "trace_output.h"

namespace zavik::core {

pthread_t listen_th{};

void narrate_reception_started(std::FILE* out) {
    trace_output::line(out, "[ZAVIK-CORE] Demarrage du thread de reception reseau...");
}
void narrate_waiting_for_datagram(std::FILE* out) { trace_output::line(out, "je vais recv"); }
void narrate_datagram_taken(std::FILE* out) { trace_output::line(out, "j'ai recv"); }

namespace {

// Allocated once and kept for the process's life; held here so that it stays
// reachable.
char* reception_buffer = nullptr;

void handle_one(zavik_pdu& pdu, zavik_sock_addr& remote) {
    // What the log says of the datagram, from its receive to the end of the
    // engine's step on it, leaves in one write.
    const event_log::datagram_lines lines;
    const int recv_size = IP_recv(&pdu, &remote, 0);
    narrate_datagram_taken(zavik::trace_output::stream());
    if (recv_size == -1) {
        zavik::trace_output::line("Error in recv");
        return;
    }
    process_received_PDU(pdu, remote);
}

void* listening(void* /*arg*/) {
    narrate_reception_started(zavik::trace_output::stream());
    reception_buffer = new (std::nothrow) char[payload_size];
    if (reception_buffer == nullptr) {
        zavik::trace_output::line("[ZAVIK-CORE] Echec d'allocation du tampon de reception, le thread s'arrete");
        return nullptr;
    }
    zavik_pdu pdu_tmp{};
    pdu_tmp.payload.data = reception_buffer;
    zavik_sock_addr remote{};
    for (;;) {
        pdu_tmp.payload.size = payload_size;  // IP_recv reads it as the capacity
        narrate_waiting_for_datagram(zavik::trace_output::stream());
        handle_one(pdu_tmp, remote);
    }
}

}  // namespace

bool start_reception() {
    // The buffer's deque, mutex and condition variable are constructed before
    // main, so no reader can ever see them uninitialised.
    return platform::start_thread(listen_th, listening, nullptr);
}

}  // namespace zavik::core
