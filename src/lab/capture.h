// A capture of every datagram as it is sent, in virtual time: a pcap file of
// raw IPv4 and UDP on the loopback, as tshark would have written on a real
// run, so that Wireshark's dissector and tools/zavik-chart read it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "output_file.h"

namespace zavik::lab {

class capture {
   public:
    // Nothing is written when path is empty or cannot be written (finish()
    // says why).
    explicit capture(const std::string& path);
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    bool open() const { return stream_ != nullptr; }
    // Writes everything out and puts the file in place, whole, or leaves
    // the file as it was: why it could not be written, or "" (none asked
    // for, or written).
    std::string finish();
    void record(std::uint64_t at_usec, std::uint16_t from_port, std::uint16_t to_port,
                const std::vector<std::uint8_t>& payload);

   private:
    void put(const std::vector<std::uint8_t>& bytes);

    bool wanted_ = false;
    output_file file_;
    std::FILE* stream_ = nullptr;
    int error_ = 0;
    std::string refusal_;  // why it could not be opened
    std::vector<std::uint8_t> frame_;
};

}  // namespace zavik::lab
