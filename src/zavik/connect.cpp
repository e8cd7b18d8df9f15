// The active half of the handshake: send a SYN and resend it once a period
// until the reception thread has taken the SYN-ACK.
#include "driver.h"
#include "engine.h"
#include "numbering.h"

namespace zavik::engine {

call_start engine::connect(int socket, zavik_sock_addr addr) {
    // A closed descriptor stays closed, for connect as for close.
    if (!handed_out(socket) || sockets[socket].socket.fd == -1) return {call_start::done, -1};
    enhanced_socket& entry = sockets[socket];
    const numbering& numbers = numbering_of(entry);
    const zavik_pdu syn = numbers.open(entry, addr);
    told().connect_started(entry, syn, addr);
    // Announced before the SYN leaves, so that however fast the SYN-ACK comes
    // back it finds SYN_SENT with the peer's address in place.
    store_state(entry, SYN_SENT);
    send_noted(entry, syn, {.which = zavik::event_log::copy::first});
    return call_waiting(entry, syn, numbers.syn_rule(), call_kind::connect);
}

int finish_connect(enhanced_socket& entry, look_outcome outcome) {
    if (outcome == look_outcome::answered) return 0;
    // Out of resends; unless the SYN-ACK came just now, the socket is as it
    // was before the call.
    if (!move_state(entry, SYN_SENT, IDLE)) return 0;
    told(entry).gave_up("SYN ACK", settings_of(entry).retries);
    return -1;
}

}  // namespace zavik::engine

extern "C" int zavik_connect(int socket, zavik_sock_addr addr) {
    return zavik::driver::logged_call("zavik_connect", socket, [&] {
        const zavik::driver::one_step step;  // let go of while the call waits for its answer
        zavik::engine::engine& e = zavik::engine::default_engine();
        return zavik::driver::wait_for_answer(e, zavik::driver::then_send(e, [&] { return e.connect(socket, addr); }));
    });
}
