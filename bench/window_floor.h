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

class window_floor {
   public:
    // Forks the answering process; call it before any thread starts.
    window_floor(std::size_t payload_size, long window)
        : window_(window),
          datagram_(zavik::wire::header_size + payload_size, 'x'),
          sending_(bound_socket(sending_port)),
          answering_(bound_socket(answering_port)) {
        answerer_ = fork();
        if (answerer_ == 0) {
            close(sending_);
            answer_until_end();
            _exit(0);
        }
        close(answering_);
    }

    ~window_floor() {
        send_to(sending_, nullptr, 0, answering_port);  // an empty datagram says the end
        waitpid(answerer_, nullptr, 0);
        close(sending_);
    }

    window_floor(const window_floor&) = delete;
    window_floor& operator=(const window_floor&) = delete;

    // The answering process, whose CPU time is the other half of the floor's.
    pid_t answerer() const { return answerer_; }

    // COUNT datagrams through the window, until the last is answered, in
    // seconds; -1 for a bad answer.
    double turn(long count) {
        char answer[1500];
        long sent = 0, answered = 0;
        const auto start = std::chrono::steady_clock::now();
        while (answered < count) {
            if (sent < count && sent - answered < window_) {
                send_to(sending_, datagram_.data(), datagram_.size(), answering_port);
                ++sent;
                for (;;) {  // the answers already there
                    const ssize_t got = recv(sending_, answer, sizeof answer, MSG_DONTWAIT);
                    if (got < 0) break;
                    if (got != static_cast<ssize_t>(zavik::wire::header_size)) return -1;
                    ++answered;
                }
                continue;
            }
            if (recv(sending_, answer, sizeof answer, 0) != static_cast<ssize_t>(zavik::wire::header_size)) return -1;
            ++answered;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

   private:
    static constexpr std::uint16_t answering_port = 13667;
    static constexpr std::uint16_t sending_port = 13668;

    // Every datagram answered with a header's worth of bytes.
    void answer_until_end() {
        char datagram[1500] = {};
        for (;;) {
            const ssize_t got = recv(answering_, datagram, sizeof datagram, 0);
            if (got <= 0) return;
            send_to(answering_, datagram, zavik::wire::header_size, sending_port);
        }
    }

    long window_;
    std::vector<char> datagram_;
    int sending_, answering_;
    pid_t answerer_ = -1;
};

}  // namespace bench
