/*
 * Writes datagrams out as a pcap stream. The constructor opens the output and puts the file
 * header, record() wraps each payload in IPv4 and UDP headers made up here, and finish() closes
 * the output with the first write error seen. A null stream_ stands for no path given, an open
 * that failed or a capture already finished, and record() then does nothing.
 */
#include "capture.h"

#include <cerrno>
#include <cstring>

namespace zavik::lab {

namespace {

constexpr std::uint32_t linktype_raw_ipv4 = 101;
constexpr std::size_t ip_header = 20, udp_header = 8;
constexpr std::uint8_t loopback[4] = {127, 0, 0, 1};

// Lowest byte first on every host: 0xA1B2C3D4 goes out as D4 C3 B2 A1. The pcap fields use this
// order, the IP and UDP fields big16().
void little32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void little16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void big16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The IPv4 header's checksum: the ones' complement of the ones' complement
// sum of its 16-bit words.
std::uint16_t ip_checksum(const std::uint8_t* header) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < ip_header; i += 2) sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

capture::capture(const std::string& path) : wanted_(!path.empty()) {
    if (!wanted_) return;
    if (!file_.open(path) || (stream_ = file_.stream()) == nullptr) {
        refusal_ = file_.reason().empty() ? std::strerror(errno) : file_.reason();
        file_.discard();
        return;
    }
    std::vector<std::uint8_t> header;
    little32(header, 0xA1B2C3D4u);  // microsecond timestamps
    little16(header, 2);
    little16(header, 4);
    little32(header, 0);
    little32(header, 0);
    little32(header, 65535);
    little32(header, linktype_raw_ipv4);
    put(header);
}

// Keeps the first error only. EIO stands in when errno is 0, so that finish() still learns of a
// short write.
void capture::put(const std::vector<std::uint8_t>& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream_) != bytes.size() && error_ == 0)
        error_ = errno ? errno : EIO;
}

std::string capture::finish() {
    if (!wanted_) return "";
    if (stream_ == nullptr) return refusal_;
    // Cleared before the file is closed, so open() turns false and a later record() is ignored.
    stream_ = nullptr;
    if (file_.finish(error_) != 0) return file_.reason();
    return "";
}

void capture::record(std::uint64_t at_usec, std::uint16_t from_port, std::uint16_t to_port,
                     const std::vector<std::uint8_t>& payload) {
    if (stream_ == nullptr) return;
    const auto length = static_cast<std::uint16_t>(ip_header + udp_header + payload.size());
    // The frame's room is kept from one datagram to the next.
    std::vector<std::uint8_t>& frame = frame_;
    frame.clear();
    // Seconds, then the microseconds left: 2500000 becomes 2 and 500000.
    little32(frame, static_cast<std::uint32_t>(at_usec / 1000000u));
    little32(frame, static_cast<std::uint32_t>(at_usec % 1000000u));
    // Captured length, then length on the wire: equal, as nothing is cut.
    little32(frame, length);
    little32(frame, length);
    // An index, not a pointer: the inserts below may move the vector's storage.
    const std::size_t ip_at = frame.size();
    frame.insert(frame.end(), {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0});  // v4, DF, TTL 64, UDP
    frame[ip_at + 2] = static_cast<std::uint8_t>(length >> 8);
    frame[ip_at + 3] = static_cast<std::uint8_t>(length);
    frame.insert(frame.end(), loopback, loopback + 4);
    frame.insert(frame.end(), loopback, loopback + 4);
    // Summed only once the length and both addresses are in, while the checksum's own two bytes
    // are still zero.
    const std::uint16_t checksum = ip_checksum(frame.data() + ip_at);
    frame[ip_at + 10] = static_cast<std::uint8_t>(checksum >> 8);
    frame[ip_at + 11] = static_cast<std::uint8_t>(checksum);
    big16(frame, from_port);
    big16(frame, to_port);
    big16(frame, static_cast<std::uint16_t>(udp_header + payload.size()));
    big16(frame, 0);  // no UDP checksum, as IPv4 allows
    frame.insert(frame.end(), payload.begin(), payload.end());
    put(frame);
}

}  // namespace zavik::lab
