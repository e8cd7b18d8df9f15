// Test-only PDU builder and a scripted peer: a UDP socket of the test's own,
// bound on the other role's port, that sends crafted datagrams and reads the
// replies.  The builder writes the bytes by hand, apart from the codec under
// test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zavik::test {

inline constexpr std::uint16_t server_port = 13563;
inline constexpr std::uint16_t client_port = 13564;

// On the wire this is a 15-byte header, two ports of 2 bytes, two numbers of 4 and three flags of
// 1, with the payload filling the rest of the datagram. No length is sent, so the datagram's own
// size tells where the payload ends.
struct test_pdu {
    std::uint16_t source_port = 0;
    std::uint16_t dest_port = 0;
    std::uint32_t seq_num = 0;
    std::uint32_t ack_num = 0;
    std::uint8_t syn = 0;
    std::uint8_t ack = 0;
    std::uint8_t fin = 0;
    std::string payload{};

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out;
        // Appends the n low bytes of v, lowest first: port 13563 is 0x34FB and goes out as FB 34.
        auto le = [&](std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        le(source_port, 2);
        le(dest_port, 2);
        le(seq_num, 4);
        le(ack_num, 4);
        // The flags go out as given, not reduced to 0 or 1, so a test can send values such as 2 or
        // 255.
        out.push_back(syn);
        out.push_back(ack);
        out.push_back(fin);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

    static std::optional<test_pdu> parse(const std::vector<std::uint8_t>& in) {
        // A datagram of exactly 15 bytes is a valid PDU with an empty payload; a shorter one has
        // no full header to read.
        if (in.size() < 15) return std::nullopt;
        auto le = [&](std::size_t at, int n) {
            std::uint64_t v = 0;
            // Runs from the highest byte down, undoing the order used in bytes(): FB 34 gives
            // 0x34, then 0x34FB.
            for (int i = n - 1; i >= 0; --i) v = (v << 8) | in[at + i];
            return v;
        };
        test_pdu p;
        p.source_port = static_cast<std::uint16_t>(le(0, 2));
        p.dest_port = static_cast<std::uint16_t>(le(2, 2));
        p.seq_num = static_cast<std::uint32_t>(le(4, 4));
        p.ack_num = static_cast<std::uint32_t>(le(8, 4));
        p.syn = in[12];
        p.ack = in[13];
        p.fin = in[14];
        p.payload.assign(in.begin() + 15, in.end());
        return p;
    }
};

// A UDP socket on 127.0.0.1 playing the other role.
class udp_peer {
   public:
    // A failed bind, for example on a port still in use, is only remembered: check bound() before
    // relying on the peer.
    explicit udp_peer(std::uint16_t local_port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(local_port);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    ~udp_peer() { close(fd_); }
    // A copy would close the same descriptor a second time.
    udp_peer(const udp_peer&) = delete;
    udp_peer& operator=(const udp_peer&) = delete;

    bool bound() const { return bound_; }
    // The UDP port it is bound to (one the system chose for port 0).
    std::uint16_t port() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
        return ntohs(local.sin_port);
    }

    bool send_bytes(std::uint16_t to_port, const std::vector<std::uint8_t>& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(to_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // True means the system took the whole datagram, not that the other side received it.
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool send(std::uint16_t to_port, const test_pdu& pdu) const { return send_bytes(to_port, pdu.bytes()); }

    std::optional<std::vector<std::uint8_t>> receive_bytes(
        std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        pollfd ready{fd_, POLLIN, 0};
        // Nothing arriving within the limit and a failed poll both give no value; a limit of 0
        // only looks at what is already waiting.
        if (poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        // Larger than any UDP payload over IPv4, so recv cannot cut a datagram short.
        std::vector<std::uint8_t> buffer(65536);
        const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
        if (got < 0) return std::nullopt;
        // An empty datagram gives an empty vector, which differs from no value.
        buffer.resize(static_cast<std::size_t>(got));
        return buffer;
    }
    std::optional<test_pdu> receive(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        auto bytes = receive_bytes(limit);
        if (!bytes) return std::nullopt;
        // No value can also mean that a datagram shorter than a header came; it has been consumed
        // by then.
        return test_pdu::parse(*bytes);
    }

   private:
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace zavik::test
