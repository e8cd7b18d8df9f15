// Data transfer: stop-and-wait, one message in flight per socket, or a
// window of them (window.h).
#include "api/zavik_core.h"
#include "driver.h"
#include "engine.h"
#include "numbering.h"
#include "session.h"
#include "window.h"

namespace zavik::engine {

namespace {

// The peer takes at most max_message_size payload bytes of a datagram: a
// longer message would arrive cut and still be reported as sent.
bool acceptable_message(const char* mesg, int mesg_size) {
    if (mesg_size < 0 || mesg_size > max_message_size) return false;
    return mesg != nullptr || mesg_size == 0;
}

using zavik::event_log::copy;

}  // namespace

call_start engine::send(int socket, char* mesg, int mesg_size) {
    // A message of the window lost: this call names it.
    if (settings().windowed() && handed_out(socket) && window::lost(sockets[socket]))
        return {call_start::done, window::report_lost(sockets[socket])};
    if (!handed_out(socket) || load_state(sockets[socket]) != ESTABLISHED) {
        // In session mode the peer may end a connection: a call on it is an
        // error the caller can handle, not the end of the process.
        if (settings().session && handed_out(socket) && session::send_in_flight(sockets[socket]))
            return {call_start::done, session::send_while_sending(sockets[socket])};
        if (settings().session && handed_out(socket) && session::connection_lost(sockets[socket]))
            return {call_start::done, session::send_without_connection(sockets[socket])};
        return {call_start::not_connected};
    }
    if (!acceptable_message(mesg, mesg_size)) return {call_start::done, -1};
    enhanced_socket& entry = sockets[socket];
    if (settings().windowed()) return window::send(entry, mesg, mesg_size);
    const numbering& numbers = numbering_of(entry);
    // The message's number is taken and WAITING announced before the first
    // copy leaves, so that its ACK is taken however fast it comes back.
    const zavik_pdu data = numbers.next_data(entry, mesg, mesg_size);
    if (!numbers.announce_waiting(entry)) return {call_start::done, session::send_without_connection(entry)};
    send_noted(entry, data, {.which = copy::first});
    send_noted(entry, data, {.which = copy::second});
    return call_waiting(entry, data, numbers.ack_rule(), numbers.send_call(), mesg_size);
}

// Whether its message arrived is unknown: -1, with the reason on the trace.
int send_ended_by_close(enhanced_socket& entry) {
    told(entry).step_taken(step::send_ended_by_close);
    return -1;
}

bool engine::recv_starts(int socket, char* mesg, int max_mesg_size) {
    told().call_made("zavik_recv");
    if (!handed_out(socket) || sockets[socket].socket.fd == -1) return false;
    if (max_mesg_size < 0 || (mesg == nullptr && max_mesg_size > 0)) return false;
    told().step_taken(step::recv_takes);
    return true;
}

int engine::recv_ends(int socket, int delivered_size) {
    if (told().records()) told().message_taken(socket, delivered_size);
    told().step_taken(step::recv_took);
    return delivered_size;
}

int finish_send(enhanced_socket& entry, const answer_wait& wait, look_outcome outcome) {
    if (outcome == look_outcome::closed) return send_ended_by_close(entry);
    if (outcome != look_outcome::answered && move_state(entry, WAITING, CLOSED)) {
        // The peer is gone, or cannot be reached: whether it has the message
        // is unknown, so the connection cannot go on.
        told(entry).gave_up("ACK", settings_of(entry).retries);
        return -1;
    }
    // Acknowledged: the message has arrived, whatever a single copy's send
    // said.  A caller that retried on -1 would send it twice.
    return wait.size;
}

}  // namespace zavik::engine

namespace {

// The socket's entry is read under the engine's lock, which zavik_close
// writes it under; the wait for a message is outside it.
int recv_call(int socket, char* mesg, int max_mesg_size) {
    zavik::engine::engine& e = zavik::engine::default_engine();
    {
        const zavik::driver::one_step step;
        if (!e.recv_starts(socket, mesg, max_mesg_size)) return -1;
    }
    const int delivered_size = app_buffer_get(zavik_payload{mesg, max_mesg_size});
    const zavik::driver::one_step step;
    return e.recv_ends(socket, delivered_size);
}

}  // namespace

extern "C" int zavik_send(int socket, const char* mesg, int mesg_size) {
    return zavik::driver::logged_call("zavik_send", socket, [&] {
        const zavik::driver::one_step step;  // let go of while the call waits for its answer
        zavik::engine::engine& e = zavik::engine::default_engine();
        zavik::driver::wait_for_turn(e, socket);
        // The engine only reads the message; the datagram's payload record
        // that carries it (zavik_payload) has no const.
        char* bytes = const_cast<char*>(mesg);
        return zavik::driver::wait_for_answer(
            e, zavik::driver::then_send(e, [&] { return e.send(socket, bytes, mesg_size); }));
    });
}

// The application buffer's wait, outside the engine's lock: the reception
// thread delivers meanwhile.
extern "C" int zavik_recv(int socket, char* mesg, int max_mesg_size) {
    return zavik::driver::logged_call("zavik_recv", socket, [&] { return recv_call(socket, mesg, max_mesg_size); });
}
