// The socket table and the calls that create, bind, accept and close a socket.
#include <cstring>
#include <type_traits>

#include "api/zavik_core.h"
#include "engine.h"
#include "options.h"
#include "session.h"
#include "trace.h"

int timeout = 1;

namespace zavik::engine {

enhanced_socket tab_sockets[table_size];
std::atomic<int> socket_desc{0};

}  // namespace zavik::engine

using namespace zavik::engine;
namespace trace = zavik::trace;

namespace {

// One number per call, never handed out twice, even to threads that create
// sockets at the same time.  A scan that meets an entry not yet filled sees
// it as a new one: never used, port 0, IDLE.
int reserve_entry() {
    int index = socket_desc.load(std::memory_order_acquire);
    do {
        if (index >= table_size) return -1;
    } while (!socket_desc.compare_exchange_weak(index, index + 1, std::memory_order_acq_rel));
    return index;
}

}  // namespace

extern "C" int valid_socket(int socket) { return handed_out(socket) && tab_sockets[socket].socket.fd != -1 ? 1 : 0; }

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

namespace {

int socket_call(start_mode sm) {
    trace::call("zavik_socket");
    const int index = reserve_entry();
    if (index < 0) return -1;  // the table is full; no entry beyond it
    enhanced_socket& entry = tab_sockets[index];
    entry.socket.fd = index;
    store_state(entry, IDLE);
    trace::socket_state(entry);
    if (initialize_components(sm) < 0) return -1;
    return entry.socket.fd;
}

int bind_call(int socket, zavik_sock_addr addr) {
    trace::call("zavik_bind");
    if (!valid_socket(socket)) return -1;
    enhanced_socket& entry = tab_sockets[socket];
    if (load_state(entry) != IDLE) return -1;
    entry.socket.addr.ip_addr = addr.ip_addr;
    entry.socket.addr.ip_addr_size = addr.ip_addr_size;
    store_port(entry, addr.port);
    store_state(entry, WAITING);
    trace::bound_socket(entry);
    return 0;
}

int accept_call(int socket) {
    trace::call("zavik_accept");
    if (!valid_socket(socket)) return -1;
    enhanced_socket& entry = tab_sockets[socket];
    if (load_state(entry) != WAITING) return -1;
    store_state(entry, ACCEPTING);
    return 0;
}

int close_call(int socket) {
    trace::close_call();
    if (!valid_socket(socket)) return -1;
    enhanced_socket& entry = tab_sockets[socket];
    const bool session = zavik::options::current().session;
    const protocol_state state = load_state(entry);
    // In session mode a socket that the peer reset is closed too, without a
    // word to the peer, which holds no connection.
    const bool reset_by_peer = session && state == CLOSED;
    if (state != ESTABLISHED && !reset_by_peer) return -1;
    // Only in session mode does the peer hear of it: a FIN, until answered.
    const int closed = session && !reset_by_peer ? zavik::engine::session::close(entry) : 0;
    store_state(entry, CLOSED);
    entry.socket.fd = -1;
    return closed;
}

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
    return logged_call("zavik_socket", zavik::event_log::no_descriptor, [&] { return socket_call(sm); });
}

extern "C" int zavik_bind(int socket, zavik_sock_addr addr) {
    return logged_call("zavik_bind", socket, [&] { return bind_call(socket, addr); });
}

extern "C" int zavik_accept(int socket, zavik_sock_addr* /*addr: never read nor written*/) {
    return logged_call("zavik_accept", socket, [&] { return accept_call(socket); });
}

extern "C" int zavik_close(int socket) {
    return logged_call("zavik_close", socket, [&] { return close_call(socket); });
}
