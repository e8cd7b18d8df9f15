// The socket table and the calls that create, bind, accept and close a socket.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "api/zavik_core.h"
#include "driver.h"
#include "engine.h"
#include "failure.h"
#include "session.h"
#include "window.h"
#include "world.h"

using namespace zavik::engine;

namespace {

// Whether the descriptor names an entry of e handed out and not closed.
bool live(const engine& e, int socket) { return e.handed_out(socket) && e.sockets[socket].socket.fd != -1; }

// One number per call, never handed out twice, even to threads that create
// sockets at the same time.  A scan that meets an entry not yet filled sees
// it as a new one: never used, port 0, IDLE.
int reserve_entry(std::atomic<int>& count, int entries) {
    int index = count.load(std::memory_order_acquire);
    do {
        if (index >= entries) return -1;
    } while (!count.compare_exchange_weak(index, index + 1, std::memory_order_acq_rel));
    return index;
}

// A server's SYN-ACK cycles, and a window's resends, need the timer
// service's thread: a process that cannot have it fails at start-up, with
// the reason, rather than leave a lost SYN-ACK or message never resent.
bool timer_service_for(start_mode role) {
    if (role != SERVER && !default_engine().settings().windowed()) return true;
    if (zavik::world::start_timer_service()) return true;
    zavik::failure::say("cannot start the timer service (%s): no SYN-ACK or message would be resent",
                        std::strerror(errno));
    return false;
}

}  // namespace

extern "C" int valid_socket(int socket) { return live(default_engine(), socket) ? 1 : 0; }

extern "C" int bound_socket(int socket) {
    if (!handed_out(socket)) return 0;
    switch (load_state(tab_sockets[socket])) {
        case IDLE:
        case CLOSING:
        case CLOSED:
            return 0;
        default:
            return 1;
    }
}

extern "C" int same_addr(zavik_sock_addr* addr1, zavik_sock_addr* addr2) {
    if (addr1 == nullptr || addr2 == nullptr) return 0;
    if (addr1->port != addr2->port) return 0;
    if (addr1->ip_addr_size != addr2->ip_addr_size) return 0;
    const std::int32_t size = addr1->ip_addr_size;
    if (size <= 0) return 1;  // no byte to compare
    if (addr1->ip_addr == nullptr || addr2->ip_addr == nullptr) return addr1->ip_addr == addr2->ip_addr ? 1 : 0;
    return std::memcmp(addr1->ip_addr, addr2->ip_addr, static_cast<std::size_t>(size)) == 0 ? 1 : 0;
}

namespace zavik::engine {

// Session mode: an entry the application closed, whose connection is over
// and on which nothing waits, is used again (the default mode never does).
// Its connection number goes on, so that no wait or late datagram of an
// earlier connection acts on the next.
int engine::reuse_closed_entry() {
    const int handed = count.load(std::memory_order_acquire);
    for (int index = 0; index < handed; ++index) {
        enhanced_socket& entry = sockets[index];
        if (entry.socket.fd != -1 || load_state(entry) != CLOSED || cycles[index].running) continue;
        if (has_window(index) && window::next_due(*this, index)) continue;
        const bool waited_on = std::any_of(calls_.begin(), calls_.end(), [index](const pending_call& c) {
            return c.number != 0 && c.socket == index;
        });
        if (waited_on) continue;
        const std::uint32_t connection = entry.connection;
        entry = enhanced_socket{};
        entry.owner = this;
        entry.connection = connection;
        return index;
    }
    return -1;
}

int engine::open_socket() {
    told().call_made("zavik_socket");
    int index = reserve_entry(count, table_entries());
    if (index < 0 && settings().session) index = reuse_closed_entry();
    if (index < 0) return -1;  // the table is full; no entry beyond it
    enhanced_socket& entry = sockets[index];
    entry.socket.fd = index;
    store_state(entry, IDLE);
    told().socket_created(entry);
    return index;
}

int engine::bind(int socket, zavik_sock_addr addr) {
    told().call_made("zavik_bind");
    if (!live(*this, socket)) return -1;
    enhanced_socket& entry = sockets[socket];
    if (load_state(entry) != IDLE) return -1;
    entry.socket.addr.ip_addr = addr.ip_addr;
    entry.socket.addr.ip_addr_size = addr.ip_addr_size;
    store_port(entry, addr.port);
    store_state(entry, WAITING);
    told().socket_bound(entry);
    return 0;
}

int engine::accept(int socket) {
    told().call_made("zavik_accept");
    if (!live(*this, socket)) return -1;
    enhanced_socket& entry = sockets[socket];
    if (load_state(entry) != WAITING) return -1;
    store_state(entry, ACCEPTING);
    return 0;
}

namespace {

int closed(enhanced_socket& entry, int result) {
    store_state(entry, CLOSED);
    entry.socket.fd = -1;
    return result;
}

}  // namespace

call_start engine::close(int socket) {
    told().call_made("zavik_close");
    if (!live(*this, socket)) return {call_start::done, -1};
    enhanced_socket& entry = sockets[socket];
    const bool session = settings().session;
    // A send that waits for its ACK ends first, with -1; the socket closes as
    // one that is ESTABLISHED (in session mode, with its FIN).
    if (load_state(entry) == WAITING && end_waiting_sends(socket)) move_state(entry, WAITING, ESTABLISHED);
    const protocol_state state = load_state(entry);
    // In session mode a socket that the peer reset is closed too, without a
    // word to the peer, which holds no connection.
    const bool reset_by_peer = session && state == CLOSED;
    // A message of the window lost: the close names it, and the socket is closed.
    if (settings().windowed() && window::lost(entry))
        return {call_start::done, closed(entry, window::report_lost(entry))};
    if (state != ESTABLISHED && !reset_by_peer) return {call_start::done, -1};
    // Only in session mode does the peer hear of it: a FIN, until answered.
    if (session && !reset_by_peer) {
        const call_start started = settings().windowed() ? window::close(entry) : session::close(entry);
        if (started.how != call_start::waiting) return {call_start::done, closed(entry, started.result)};
        return started;
    }
    return {call_start::done, closed(entry, 0)};
}

int engine::finish_call(int socket, answer_wait& wait, look_outcome outcome) {
    enhanced_socket& entry = sockets[socket];
    wait.running = false;
    switch (wait.call) {
        case call_kind::connect:
            return finish_connect(entry, outcome);
        case call_kind::send:
            return finish_send(entry, wait, outcome);
        case call_kind::session_send:
            return session::finish_send(entry, wait, outcome);
        case call_kind::session_close:
            return closed(entry, session::finish_close(entry, outcome));
        case call_kind::window_send:
            return window::finish_send(entry, wait, outcome);
        case call_kind::window_close:
            return closed(entry, window::finish_close(entry, outcome));
        case call_kind::none:
            break;
    }
    return -1;
}

}  // namespace zavik::engine

using zavik::driver::logged_call;
using zavik::driver::one_step;

namespace {

// A role from a caller may hold any number: read as one, never as the enum.
bool known_role(const start_mode& sm) {
    std::underlying_type_t<start_mode> role{};
    std::memcpy(&role, &sm, sizeof role);
    return role == static_cast<decltype(role)>(CLIENT) || role == static_cast<decltype(role)>(SERVER);
}

}  // namespace

extern "C" int zavik_socket(start_mode sm) {
    if (!known_role(sm)) return -1;
    // The log's origin and role: the first socket starts the endpoint.
    zavik::event_log::begin(sm, zavik::world::now_usec);
    return logged_call("zavik_socket", zavik::event_log::no_descriptor, [&] {
        const one_step step;
        const int socket = default_engine().open_socket();
        if (socket < 0 || initialize_components(sm) < 0) return -1;
        if (!timer_service_for(sm)) return -1;
        return socket;
    });
}

extern "C" int zavik_bind(int socket, zavik_sock_addr addr) {
    return logged_call("zavik_bind", socket, [&] {
        const one_step step;
        return default_engine().bind(socket, addr);
    });
}

extern "C" int zavik_accept(int socket, zavik_sock_addr* /*addr: never read nor written*/) {
    return logged_call("zavik_accept", socket, [&] {
        const one_step step;
        return default_engine().accept(socket);
    });
}

extern "C" int zavik_close(int socket) {
    return logged_call("zavik_close", socket, [&] {
        const one_step step;  // let go of while a FIN waits for its answer
        engine& e = default_engine();
        return zavik::driver::wait_for_answer(e, zavik::driver::then_send(e, [&] { return e.close(socket); }));
    });
}
