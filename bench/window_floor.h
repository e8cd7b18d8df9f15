// The floor of a window of messages on loopback: a bare pair of UDP
// processes, the sender keeping up to a window of datagrams of a data PDU's
// size (header and payload) unacknowledged, the other process answering each
// one with a datagram of an ACK's size (a header), and nothing else: no
// numbers, no resends, no threads.  The sender takes every answer already
// there after each send and blocks for one only when the whole window is
// unacknowledged.  On ports of its own, beside ZAVIK's and the ping-pongs',
// so that it runs in the same client and takes turns under the same load.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pingpong.h"
#include "wire.h"

namespace bench {

class window_floor : public answered_ports {
   public:
    // Forks the answering process; call it before any thread starts.
    window_floor(std::size_t payload_size, long window)
        : answered_ports(payload_size, {}, answering_port), window_(window) {
        fork_answerer(-1, [this] { answer_each_with_a_header(); });
    }
    ~window_floor() { end_answerer(); }
    window_floor(const window_floor&) = delete;
    window_floor& operator=(const window_floor&) = delete;

    // COUNT datagrams through the window, until the last is answered, in
    // seconds; -1 for a bad answer.
    double turn(long count) {
        char answer[1500];
        long sent = 0, answered = 0;
        const auto start = std::chrono::steady_clock::now();
        while (answered < count) {
            if (sent < count && sent - answered < window_) {
                send_to(asking_, datagram_.data(), datagram_.size(), answering_port_);
                ++sent;
                for (;;) {  // the answers already there
                    const ssize_t got = recv(asking_, answer, sizeof answer, MSG_DONTWAIT);
                    if (got < 0) break;
                    if (got != static_cast<ssize_t>(zavik::wire::header_size)) return -1;
                    ++answered;
                }
                continue;
            }
            if (recv(asking_, answer, sizeof answer, 0) != static_cast<ssize_t>(zavik::wire::header_size)) return -1;
            ++answered;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

   private:
    static constexpr std::uint16_t answering_port = 13667;  // sending from the next one

    long window_;
};

}  // namespace bench
