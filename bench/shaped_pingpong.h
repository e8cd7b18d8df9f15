// The floor of ZAVIK's own shape: the ping-pong of pingpong.h with two
// threads a side, as a ZAVIK connection has.  On each side a reception
// thread receives every datagram and hands it to the thread waiting for it,
// through a slot under a mutex and a condition variable: copied into the slot
// by the one and out of it by the other, two copies.  The asking side's
// caller sends and waits for its reply so; the answering side's reception
// thread answers each datagram with a header's worth of bytes, as ZAVIK's
// sends the ACK, then hands the datagram to the answering process's other
// thread, as ZAVIK delivers the message.  Given a spin, the receptions try a
// receive that does not block for that long, and the waiting threads look
// at the slot for that long before they wait on the condition variable, as
// spin_us makes ZAVIK's waits do.  A new design's hand-off would be measured
// against this: it is what two threads a side cost with nothing else.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pingpong.h"
#include "placement.h"
#include "wire.h"

namespace bench {

// One datagram handed from a reception thread to the thread that waits for
// it; an empty one says the end.
class handoff {
   public:
    void put(const char* bytes, std::size_t size) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            std::memcpy(slot_, bytes, size);
            size_ = size;
            full_.store(true, std::memory_order_release);
        }
        changed_.notify_one();
    }

    // The datagram's size, copied out into BUFFER.
    std::size_t take(char* buffer, std::chrono::microseconds spin) {
        if (spin.count() > 0) {
            const auto until = std::chrono::steady_clock::now() + spin;
            while (!full_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return full_.load(std::memory_order_relaxed); });
        std::memcpy(buffer, slot_, size_);
        full_.store(false, std::memory_order_relaxed);
        return size_;
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> full_{false};
    char slot_[1500] = {};
    std::size_t size_ = 0;
};

class shaped_pingpong : public answered_ports {
   public:
    // Forks the answering process, which pins itself to ANSWER_CPU (none when
    // negative) and starts its threads; call it before any thread starts.
    // This side's reception thread starts with the first round trip, so that
    // other floors can fork after this one.
    explicit shaped_pingpong(std::size_t payload_size, std::chrono::microseconds spin = {}, int answer_cpu = -1)
        : answered_ports(payload_size, spin, spin.count() > 0 ? spinning_answering_port : answering_port) {
        fork_answerer(answer_cpu, [this] { answer_until_end(); });
    }

    ~shaped_pingpong() {
        end_answerer();  // its echo of the end ends this side's reception
        if (reception_.joinable()) reception_.join();
    }

    shaped_pingpong(const shaped_pingpong&) = delete;
    shaped_pingpong& operator=(const shaped_pingpong&) = delete;

    // One datagram there and its reply back through this side's reception
    // thread, in microseconds; -1 for a bad reply.
    double round_trip() {
        if (!reception_.joinable()) reception_ = std::thread([this] { receive_until_end(asking_, nullptr); });
        char reply[1500];
        const auto start = std::chrono::steady_clock::now();
        send_to(asking_, datagram_.data(), datagram_.size(), answering_port_);
        const std::size_t got = replies_.take(reply, spin_);
        const auto end = std::chrono::steady_clock::now();
        if (got != zavik::wire::header_size) return -1;
        return std::chrono::duration<double, std::micro>(end - start).count();
    }

   private:
    static constexpr std::uint16_t answering_port = 13669;
    static constexpr std::uint16_t spinning_answering_port = 13671;

    // A reception thread: each datagram received, answered when ANSWER_PORT
    // is given (the answering side), then handed on; the empty one that says
    // the end is handed on too (and echoed by the answering side).
    void receive_until_end(int fd, const std::uint16_t* answer_port) {
        handoff& to = answer_port != nullptr ? delivered_ : replies_;
        char datagram[1500];
        for (;;) {
            const ssize_t got = receive(fd, datagram, sizeof datagram, spin_);
            const std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
            if (answer_port != nullptr) send_to(fd, datagram, size == 0 ? 0 : zavik::wire::header_size, *answer_port);
            to.put(datagram, size);
            if (size == 0) return;
        }
    }

    // The answering process: its reception thread, and a thread that takes
    // each datagram it hands on.
    void answer_until_end() {
        const std::uint16_t reply_port = asking_port_;
        std::thread reception([this, reply_port] { receive_until_end(answering_, &reply_port); });
        char message[1500];
        while (delivered_.take(message, spin_) > 0) {
        }
        reception.join();
    }

    handoff replies_, delivered_;
    std::thread reception_;
};

}  // namespace bench
