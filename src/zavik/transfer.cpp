// Stop-and-wait data transfer: one message in flight per socket.
#include <cstdlib>

#include "api/zavik_core.h"
#include "engine.h"
#include "options.h"
#include "session.h"
#include "trace.h"
#include "world.h"

using namespace zavik::engine;

namespace {

// The peer takes at most max_message_size payload bytes of a datagram: a
// longer message would arrive cut and still be reported as sent.
bool acceptable_message(const char* mesg, int mesg_size) {
    if (mesg_size < 0 || mesg_size > max_message_size) return false;
    return mesg != nullptr || mesg_size == 0;
}

bool acknowledged(protocol_state state) { return state == ESTABLISHED; }

constexpr resend_rule until_ack{acknowledged, WAITING, nullptr, nullptr};

using zavik::event_log::copy;

int send_call(int socket, char* mesg, int mesg_size) {
    if (!handed_out(socket) || load_state(tab_sockets[socket]) != ESTABLISHED) {
        // In session mode the peer may end a connection: a call on it is an
        // error the caller can handle, not the end of the process.
        if (zavik::options::current().session && handed_out(socket) &&
            zavik::engine::session::connection_lost(tab_sockets[socket]))
            return zavik::engine::session::send_without_connection();
        zavik::trace::not_connected();
        std::exit(1);
    }
    if (!acceptable_message(mesg, mesg_size)) return -1;
    enhanced_socket& entry = tab_sockets[socket];
    if (zavik::options::current().session) return zavik::engine::session::send(entry, mesg, mesg_size);
    const zavik_pdu data = build_pdu(entry, {.seq_num = widen(entry.NoSeqLoc)}, {mesg, mesg_size});
    // Alternating bit: the next message carries the other number.  Written
    // before WAITING, which publishes it to the reception thread's ACK test,
    // and both before the first copy leaves: an ACK of that copy that came
    // back before WAITING would find the socket ESTABLISHED and be lost, and
    // the message would wait for its second copy's ACK or a resend.
    entry.NoSeqLoc = static_cast<signed char>((entry.NoSeqLoc + 1) % 2);
    store_state(entry, WAITING);
    send_noted(data, entry.dist_addr, {.which = copy::first});
    send_noted(data, entry.dist_addr, {.which = copy::second});
    if (!resend_until_answered(entry, data, until_ack) && move_state(entry, WAITING, CLOSED)) {
        // The peer is gone, or cannot be reached: whether it has the message
        // is unknown, so the connection cannot go on.
        zavik::trace::gave_up("ACK", zavik::options::current().retries);
        return -1;
    }
    // Acknowledged: the message has arrived, whatever a single copy's send
    // said.  A caller that retried on -1 would send it twice.
    return mesg_size;
}

int recv_call(int socket, char* mesg, int max_mesg_size) {
    zavik::trace::call("zavik_recv");
    if (!valid_socket(socket)) return -1;
    if (max_mesg_size < 0 || (mesg == nullptr && max_mesg_size > 0)) return -1;
    zavik::trace::recv_takes();
    const int delivered_size = app_buffer_get(zavik_payload{mesg, max_mesg_size});
    if (zavik::event_log::enabled()) zavik::event_log::message_taken(socket, delivered_size);
    zavik::trace::recv_took();
    return delivered_size;
}

}  // namespace

extern "C" int zavik_send(int socket, char* mesg, int mesg_size) {
    return logged_call("zavik_send", socket, [&] { return send_call(socket, mesg, mesg_size); });
}

extern "C" int zavik_recv(int socket, char* mesg, int max_mesg_size) {
    return logged_call("zavik_recv", socket, [&] { return recv_call(socket, mesg, max_mesg_size); });
}
