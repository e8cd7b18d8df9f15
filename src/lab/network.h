// The simulated network: one link a direction, each losing, duplicating,
// delaying and holding back datagrams by its own settings and its own
// stream of draws from the seed.
#pragma once

#include <cstdint>
#include <vector>

#include "random.h"
#include "zavik.h"

namespace zavik::lab {

struct link_settings {
    double loss = 0;  // shares, 0 to 1
    double dup = 0;
    double late = 0;
    std::uint64_t delay_min_usec = 100;  // about a loopback's
    std::uint64_t delay_max_usec = 100;
    std::uint64_t late_min_usec = 0;
    std::uint64_t late_max_usec = 0;
    bool partitioned = false;  // drops every datagram sent in [from, to)
    std::uint64_t partition_from_usec = 0;
    std::uint64_t partition_to_usec = 0;
    std::vector<std::uint64_t> drops;  // numbers (from 1) of datagrams always lost
};

// The codec's kinds (wire::kind_of) in the order the report counts them;
// FIN, FIN-ACK and the reset are session mode's.
enum pdu_kind {
    kind_syn,
    kind_syn_ack,
    kind_ack,
    kind_data,
    kind_other,
    kind_fin,
    kind_fin_ack,
    kind_reset,
    kind_count
};
// Its name, the codec's in capitals: "SYN-ACK", "OTHER".
const char* kind_name(int kind);
// From the header's flag bytes, by the codec: a datagram's, or a header's
// before it is encoded.
pdu_kind kind_of(const std::vector<std::uint8_t>& bytes);
pdu_kind kind_of(const zavik_header& header);

struct link_counts {
    std::uint64_t sent[kind_count] = {};
    std::uint64_t lost = 0;         // by the loss share or the drop list
    std::uint64_t partitioned = 0;  // sent during the partition
    std::uint64_t duplicated = 0;
    std::uint64_t late = 0;
    std::uint64_t total_sent() const;
};

// What becomes of one datagram: no arrival, one, or two for a copy.
struct fate {
    std::uint64_t number = 0;
    int arrivals = 0;
    std::uint64_t arrival_usec[2] = {};
    bool lost = false;
    bool partitioned = false;
    bool late = false;
};

class link {
   public:
    link(const link_settings& settings, std::uint64_t seed, int direction);
    fate carry(std::uint64_t now_usec, pdu_kind kind);
    const link_counts& counts() const { return counts_; }

   private:
    std::uint64_t in_order_arrival(std::uint64_t now_usec, std::uint64_t delay_usec);
    bool on_drop_list(std::uint64_t number) const;

    link_settings settings_;
    random_stream draws_;
    link_counts counts_;
    std::uint64_t offered_ = 0;
    std::uint64_t last_in_order_usec_ = 0;
};

}  // namespace zavik::lab
