// The floor of one ZAVIK message on loopback: a bare UDP ping-pong between
// two processes, a datagram of a data PDU's size (header and payload) there
// and one of an ACK's size (a header) back, with blocking sockets and nothing
// else.  On ports of its own, beside ZAVIK's, so that both run in one process
// and take turns under the same load.  Given a spin, both ends wait for their
// datagram as spin_us makes ZAVIK's waits do: they try a receive that does
// not block for up to that many microseconds, then block as before.  Given a
// CPU, the answering process pins itself to it (placement.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "placement.h"
#include "wire.h"

namespace bench {

// A UDP socket on loopback, and its datagrams, for the floors.
inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline int bound_socket(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in local = loopback(port);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("floor: bind");
        std::exit(1);
    }
    return fd;
}

inline void send_to(int fd, const void* bytes, std::size_t size, std::uint16_t port) {
    const sockaddr_in to = loopback(port);
    sendto(fd, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A receive that first tries, without blocking, for the spin's length.
inline ssize_t receive(int fd, char* buffer, std::size_t capacity, std::chrono::microseconds spin) {
    if (spin.count() > 0) {
        const auto until = std::chrono::steady_clock::now() + spin;
        do {
            const ssize_t got = recv(fd, buffer, capacity, MSG_DONTWAIT);
            if (got >= 0) return got;
        } while (std::chrono::steady_clock::now() < until);
    }
    return recv(fd, buffer, capacity, 0);
}

// Two sockets of a floor's own, and the process it forks to answer on one
// of them: what every ping-pong here has.  The asking port is the one after
// the answering port.
class answered_ports {
   public:
    answered_ports(const answered_ports&) = delete;
    answered_ports& operator=(const answered_ports&) = delete;

    // The answering process, whose CPU time is the other half of the floor's.
    pid_t answerer() const { return answerer_; }

   protected:
    answered_ports(std::size_t payload_size, std::chrono::microseconds spin, std::uint16_t answering)
        : spin_(spin),
          answering_port_(answering),
          asking_port_(static_cast<std::uint16_t>(answering + 1)),
          datagram_(zavik::wire::header_size + payload_size, 'x'),
          asking_(bound_socket(asking_port_)),
          answering_(bound_socket(answering_port_)) {}
    ~answered_ports() { close(asking_); }

    // Forks the answering process, which pins itself to ANSWER_CPU (none when
    // negative), runs ANSWER and ends; call it before any thread starts.
    template <class Answer>
    void fork_answerer(int answer_cpu, Answer answer) {
        answerer_ = fork();
        if (answerer_ == 0) {
            close(asking_);
            if (!pin_to(answer_cpu)) _exit(1);
            answer();
            _exit(0);
        }
        close(answering_);
    }

    // The answering process of the plain floors: every datagram answered
    // with a header's worth of bytes, until the empty one.
    void answer_each_with_a_header() {
        char datagram[1500] = {};
        for (;;) {
            const ssize_t got = receive(answering_, datagram, sizeof datagram, spin_);
            if (got <= 0) return;
            send_to(answering_, datagram, zavik::wire::header_size, asking_port_);
        }
    }

    // An empty datagram says the end; then the answering process is waited for.
    void end_answerer() {
        send_to(asking_, nullptr, 0, answering_port_);
        waitpid(answerer_, nullptr, 0);
    }

    std::chrono::microseconds spin_;
    std::uint16_t answering_port_, asking_port_;
    std::vector<char> datagram_;
    int asking_, answering_;
    pid_t answerer_ = -1;
};

class pingpong : public answered_ports {
   public:
    // Forks the answering process; call it before any thread starts.  A
    // spinning ping-pong has ports of its own, so that both kinds can run in
    // one process.  The answering process pins itself to ANSWER_CPU (none
    // when negative).
    explicit pingpong(std::size_t payload_size, std::chrono::microseconds spin = {}, int answer_cpu = -1)
        : answered_ports(payload_size, spin, spin.count() > 0 ? spinning_answering_port : answering_port) {
        fork_answerer(answer_cpu, [this] { answer_each_with_a_header(); });
    }
    ~pingpong() { end_answerer(); }
    pingpong(const pingpong&) = delete;
    pingpong& operator=(const pingpong&) = delete;

    // One datagram there and its reply back, in microseconds; -1 for a bad reply.
    double round_trip() {
        char reply[1500];
        const auto start = std::chrono::steady_clock::now();
        send_to(asking_, datagram_.data(), datagram_.size(), answering_port_);
        const ssize_t got = receive(asking_, reply, sizeof reply, spin_);
        const auto end = std::chrono::steady_clock::now();
        if (got != static_cast<ssize_t>(zavik::wire::header_size)) return -1;
        return std::chrono::duration<double, std::micro>(end - start).count();
    }

   private:
    static constexpr std::uint16_t answering_port = 13663;
    static constexpr std::uint16_t spinning_answering_port = 13665;
};

}  // namespace bench
