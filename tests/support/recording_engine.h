// Stands in for the protocol engine in the core's tests: records every PDU
// that the reception thread hands on.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zavik::test {

struct recorded_pdu {
    unsigned dest_port;
    int payload_size;
    std::string payload;
    bool data_is_null;
    std::string addr_text;
    int addr_size;
    unsigned addr_port;
};

// Waits, with a generous bound, for at least count records; returns a copy.
std::vector<recorded_pdu> wait_for_records(std::size_t count,
                                           std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace zavik::test
