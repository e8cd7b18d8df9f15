// The floor of one ZAVIK message on loopback: a bare UDP ping-pong between
// two processes, a datagram of a data PDU's size (header and payload) there
// and one of an ACK's size (a header) back, with blocking sockets and nothing
// else.  On ports of its own, beside ZAVIK's, so that both run in one process
// and take turns under the same load.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "wire.h"

namespace bench {

class pingpong {
   public:
    // Forks the answering process; call it before any thread starts.
    explicit pingpong(std::size_t payload_size)
        : datagram_(zavik::wire::header_size + payload_size, 'x'),
          asking_(bound_socket(asking_port)),
          answering_(bound_socket(answering_port)) {
        answerer_ = fork();
        if (answerer_ == 0) {
            close(asking_);
            answer_until_end();
            _exit(0);
        }
        close(answering_);
    }

    ~pingpong() {
        send_to(asking_, nullptr, 0, answering_port);  // an empty datagram says the end
        waitpid(answerer_, nullptr, 0);
        close(asking_);
    }

    pingpong(const pingpong&) = delete;
    pingpong& operator=(const pingpong&) = delete;

    // One datagram there and its reply back, in microseconds; -1 for a bad reply.
    double round_trip() {
        char reply[1500];
        const auto start = std::chrono::steady_clock::now();
        send_to(asking_, datagram_.data(), datagram_.size(), answering_port);
        const ssize_t got = recv(asking_, reply, sizeof reply, 0);
        const auto end = std::chrono::steady_clock::now();
        if (got != static_cast<ssize_t>(zavik::wire::header_size)) return -1;
        return std::chrono::duration<double, std::micro>(end - start).count();
    }

   private:
    static constexpr std::uint16_t answering_port = 13663;
    static constexpr std::uint16_t asking_port = 13664;

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    static int bound_socket(std::uint16_t port) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in local = loopback(port);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            std::perror("pingpong: bind");
            std::exit(1);
        }
        return fd;
    }

    static void send_to(int fd, const void* bytes, std::size_t size, std::uint16_t port) {
        const sockaddr_in to = loopback(port);
        sendto(fd, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // Every datagram answered with a header's worth of bytes.
    void answer_until_end() {
        char datagram[1500] = {};
        for (;;) {
            const ssize_t got = recv(answering_, datagram, sizeof datagram, 0);
            if (got <= 0) return;
            send_to(answering_, datagram, zavik::wire::header_size, asking_port);
        }
    }

    std::vector<char> datagram_;
    int asking_, answering_;
    pid_t answerer_ = -1;
};

}  // namespace bench
