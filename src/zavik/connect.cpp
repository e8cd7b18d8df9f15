// The active half of the handshake: send a SYN and resend it once a period
// until the reception thread has taken the SYN-ACK.
#include "engine.h"
#include "options.h"
#include "session.h"
#include "trace.h"
#include "world.h"

using namespace zavik::engine;

namespace {

bool connected(protocol_state state) { return state == ESTABLISHED; }

constexpr resend_rule until_syn_ack{connected, SYN_SENT, zavik::trace::connect_look, nullptr};

int connect_call(int socket, zavik_sock_addr addr) {
    if (!handed_out(socket)) return -1;
    enhanced_socket& entry = tab_sockets[socket];
    if (zavik::options::current().session) return zavik::engine::session::connect(entry, addr);
    entry.dist_addr = addr;
    entry.NoSeqLoc = 0;
    const zavik_pdu syn = build_pdu(entry, {.seq_num = widen(entry.NoSeqLoc), .syn = 1});
    zavik::trace::connect_started(entry, syn, addr);
    // Announced before the SYN leaves, so that however fast the SYN-ACK comes
    // back it finds SYN_SENT with the peer's address in place.
    store_state(entry, SYN_SENT);
    send_noted(syn, addr, {.which = zavik::event_log::copy::first});
    if (resend_until_answered(entry, syn, until_syn_ack)) return 0;
    // Out of resends; unless the SYN-ACK came just now, the socket is as it
    // was before the call.
    if (!move_state(entry, SYN_SENT, IDLE)) return 0;
    zavik::trace::gave_up("SYN ACK", zavik::options::current().retries);
    return -1;
}

}  // namespace

extern "C" int zavik_connect(int socket, zavik_sock_addr addr) {
    return logged_call("zavik_connect", socket, [&] {
        const one_step step;  // let go of while the call waits for its answer
        return connect_call(socket, addr);
    });
}
