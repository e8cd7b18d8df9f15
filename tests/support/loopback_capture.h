// Captures the UDP datagrams of a session on the loopback interface with a
// packet socket (needs root), for checks of what goes on the wire.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace zavik::test {

struct captured_datagram {
    std::uint16_t source_port;
    std::uint16_t dest_port;
    std::vector<std::uint8_t> payload;
};

class loopback_capture {
   public:
    loopback_capture() {
        fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
        if (fd_ < 0) return;
        int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_ll lo{};
        lo.sll_family = AF_PACKET;
        lo.sll_protocol = htons(ETH_P_IP);
        lo.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (bind(fd_, reinterpret_cast<sockaddr*>(&lo), sizeof lo) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~loopback_capture() {
        if (fd_ >= 0) close(fd_);
    }
    loopback_capture(const loopback_capture&) = delete;
    loopback_capture& operator=(const loopback_capture&) = delete;

    bool open() const { return fd_ >= 0; }

    // Every UDP datagram to or from one of the given ports captured so far,
    // in order, each once (the outgoing copy that loopback also shows is skipped).
    std::vector<captured_datagram> take(std::uint16_t port_a, std::uint16_t port_b) {
        std::vector<captured_datagram> out;
        std::vector<std::uint8_t> packet(70000);
        for (;;) {
            sockaddr_ll from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                recvfrom(fd_, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
            if (got < 0) break;
            if (from.sll_pkttype == PACKET_OUTGOING) continue;
            if (static_cast<std::size_t>(got) < sizeof(iphdr)) continue;
            const auto* ip = reinterpret_cast<const iphdr*>(packet.data());
            const std::size_t ip_length = static_cast<std::size_t>(ip->ihl) * 4;
            if (ip->protocol != IPPROTO_UDP || static_cast<std::size_t>(got) < ip_length + sizeof(udphdr)) continue;
            udphdr udp{};
            std::memcpy(&udp, packet.data() + ip_length, sizeof udp);
            captured_datagram d{ntohs(udp.source), ntohs(udp.dest), {}};
            if (d.dest_port != port_a && d.dest_port != port_b) continue;
            d.payload.assign(packet.begin() + static_cast<std::ptrdiff_t>(ip_length + sizeof udp),
                             packet.begin() + got);
            out.push_back(std::move(d));
        }
        return out;
    }

   private:
    int fd_ = -1;
};

}  // namespace zavik::test
