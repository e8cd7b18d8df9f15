// A capture of every datagram as it is sent, in virtual time: a pcap file of
// raw IPv4 and UDP on the loopback, as tshark would have written on a real
// run, so that Wireshark's dissector and tools/zavik-chart read it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zavik::lab {

class capture {
   public:
    // Nothing is written when path is empty or cannot be opened (open() says).
    explicit capture(const std::string& path);
    ~capture();
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    bool open() const { return file_ != nullptr; }
    // Writes everything out: the errno of the first write that failed, or 0.
    int flush();
    void record(std::uint64_t at_usec, std::uint16_t from_port, std::uint16_t to_port,
                const std::vector<std::uint8_t>& payload);

   private:
    void put(const std::vector<std::uint8_t>& bytes);

    std::FILE* file_ = nullptr;
    int error_ = 0;
};

}  // namespace zavik::lab
