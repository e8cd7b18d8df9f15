// The process's one UDP endpoint: start-up by role, send and receive.  The
// system calls under it are the platform's (platform.h).
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core.h"
#include "event_log.h"
#include "failure.h"
#include "options.h"
#include "platform.h"
#include "wire.h"

namespace zavik::core {

int initialized = -1;
int sys_socket = -1;
sockaddr_in remote_addr{};

namespace {

struct udp_ports {
    std::uint16_t local;
    std::uint16_t peer;
};

udp_ports ports_of(start_mode mode) {
    if (mode == SERVER) return {server_udp_port, client_udp_port};
    return {client_udp_port, server_udp_port};
}

// The peer's host: the loopback host unless an option names another.
const char* peer_host() {
    const std::string& named = options::current().peer;
    return named.empty() ? loopback_host_name : named.c_str();
}

// The peer's host, looked up by name, IPv4 only; the program keeps no
// numeric form of it.  One host's address, or the reason on standard error.
bool resolve_peer(std::uint16_t peer_port, sockaddr_in& out) {
    in_addr host{};
    const char* reason = "";
    if (!platform::resolve_ipv4(peer_host(), host, reason)) {
        failure::say("cannot resolve the peer host %s: %s", peer_host(), reason);
        return false;
    }
    if (!options::unicast(host)) {
        char written[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &host, written, sizeof written);
        failure::say("the peer host %s is %s, not one host's address (unicast)", peer_host(), written);
        return false;
    }
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(peer_port);
    out.sin_addr = host;
    return true;
}

// The endpoint listens on the wildcard address, so anyone could reach it:
// only the peer of the role is let through.
bool from_peer(const sockaddr_in& from, socklen_t length) {
    return length >= sizeof(sockaddr_in) && from.sin_family == AF_INET && from.sin_port == remote_addr.sin_port &&
           from.sin_addr.s_addr == remote_addr.sin_addr.s_addr;
}

// Whether the datagram goes on to the engine; the log says why not.
bool acceptable(const sockaddr_in& from, socklen_t from_length, long received) {
    const char* refusal = nullptr;
    if (!from_peer(from, from_length)) {
        refusal = "foreign";
    } else if (static_cast<std::size_t>(received) < wire::header_size) {
        refusal = "short";
    }
    if (refusal != nullptr && event_log::enabled()) event_log::process().datagram_refused(refusal, from, received);
    return refusal == nullptr;
}

void fill_sender(zavik_sock_addr* addr, std::uint16_t source_port) {
    if (addr == nullptr) return;
    const char* host = peer_host();
    addr->ip_addr = host;
    addr->ip_addr_size = static_cast<std::int32_t>(std::strlen(host) + 1);  // counts the NUL
    addr->port = source_port;
}

}  // namespace

int open_endpoint(start_mode mode) {
    if (initialized != -1) return initialized;
    event_log::begin(mode, platform::monotonic_usec);  // started by zavik_socket, unless the core runs alone
    const udp_ports ports = ports_of(mode);
    sockaddr_in peer{};
    if (!resolve_peer(ports.peer, peer)) return -1;
    const int fd = platform::open_udp(ports.local);
    if (fd < 0) {
        failure::say("cannot bind UDP port %u: %s", static_cast<unsigned>(ports.local), std::strerror(errno));
        return -1;
    }
    sys_socket = fd;
    remote_addr = peer;
    initialized = 1;
    return initialized;
}

int send_to_peer(const zavik_payload& datagram) {
    if (datagram.size < 0 || (datagram.size > 0 && datagram.data == nullptr)) return -1;
    const long sent =
        platform::send_datagram(sys_socket, datagram.data, static_cast<std::size_t>(datagram.size), remote_addr);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

}  // namespace zavik::core

using namespace zavik::core;

extern "C" int initialize_components(start_mode mode) {
    // However many threads make their first socket at once, one of them
    // starts the endpoint and the others find it started.  A start-up that
    // failed is tried again by the next call, as before.
    static std::mutex& start_lock = *new std::mutex;  // never destroyed: see app_buffer.cpp
    const std::lock_guard<std::mutex> guard(start_lock);
    if (initialized != -1) return initialized;
    if (!zavik::options::take_for_start_up()) return -1;
    if (!take_loss_rate_from_environment()) return -1;
    if (open_endpoint(mode) < 0) return -1;
    if (!start_reception()) {
        zavik::failure::say("cannot start the reception thread: %s", std::strerror(errno));
        // Nothing stays open, so that the next call starts afresh.
        zavik::platform::close_udp(sys_socket);
        sys_socket = -1;
        initialized = -1;
        return -1;
    }
    return initialized;
}

namespace zavik::core {

int send_noted(const zavik_pdu& pk, const event_log::send_note& note) {
    if (initialized == -1) return -1;
    const zavik_payload datagram = get_full_stream(pk);
    if (datagram.data == nullptr) return -1;
    const int result = send_datagram(datagram, note);
    std::free(datagram.data);
    if (result == -1) return -1;
    return result - static_cast<int>(wire::header_size);
}

}  // namespace zavik::core

extern "C" int IP_send(zavik_pdu pk, zavik_sock_addr /*addr: every datagram goes to the peer*/) {
    return zavik::core::send_noted(pk, {});
}

namespace zavik::core {

int receive_pdu(zavik_pdu* pk, zavik_sock_addr* addr, std::uint64_t timeout, bool only_if_there, bool& nothing) {
    nothing = false;
    if (initialized == -1 || pk == nullptr) return -1;
    const std::int32_t capacity = pk->payload.size;
    if (capacity < 0 || (capacity > 0 && pk->payload.data == nullptr)) return -1;

    const std::size_t buffer_size = static_cast<std::size_t>(capacity) + zavik::wire::header_size;
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[buffer_size]);
    if (!buffer) return -1;

    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    long received = -1;
    if (only_if_there) {
        // One receive that does not block: a datagram already there, or nothing.
        if (!zavik::platform::receive_within(sys_socket, buffer.get(), buffer_size, 0, from, from_length, received)) {
            nothing = true;
            return -1;
        }
    } else {
        // With spin_us, a receive that would block (the reception thread's) is
        // first tried without blocking, again and again for that long, so that a
        // datagram soon to come wakes no sleeping thread; then it blocks.
        const int spin_us = zavik::options::current().spin_us;
        const bool spun =
            spin_us > 0 && timeout == 0 &&
            zavik::platform::receive_within(sys_socket, buffer.get(), buffer_size, static_cast<std::uint64_t>(spin_us),
                                            from, from_length, received);
        if (!spun)
            received =
                zavik::platform::receive_datagram(sys_socket, buffer.get(), buffer_size, timeout, from, from_length);
    }
    if (received < 0 || !acceptable(from, from_length, received)) return -1;

    const std::span<const std::uint8_t> datagram{buffer.get(), static_cast<std::size_t>(received)};
    pk->header = zavik::wire::read_header(datagram.first<zavik::wire::header_size>());
    const auto payload = datagram.subspan(zavik::wire::header_size);
    pk->payload.size = static_cast<std::int32_t>(payload.size());
    if (!payload.empty()) std::memcpy(pk->payload.data, payload.data(), payload.size());
    fill_sender(addr, pk->header.source_port);
    if (zavik::event_log::enabled()) zavik::event_log::process().datagram_received(pk->header, pk->payload.size);
    return pk->payload.size;
}

}  // namespace zavik::core

extern "C" int IP_recv(zavik_pdu* pk, zavik_sock_addr* addr, uint64_t timeout) {
    bool nothing = false;
    return zavik::core::receive_pdu(pk, addr, timeout, false, nothing);
}

extern "C" int full_send(zavik_payload buff) { return send_to_peer(buff); }

extern "C" uint64_t get_now_time_usec(void) { return zavik::platform::realtime_usec(); }

extern "C" uint64_t get_now_time_msec(void) { return get_now_time_usec() / 1000u; }
