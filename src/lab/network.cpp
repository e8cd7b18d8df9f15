#include "network.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "wire.h"

namespace zavik::lab {

namespace {

// The laboratory's kinds, in the order its report counts them, as the codec's.
constexpr wire::kind codec_kind[kind_count] = {wire::kind::syn,     wire::kind::syn_ack, wire::kind::ack,
                                               wire::kind::data,    wire::kind::other,   wire::kind::fin,
                                               wire::kind::fin_ack, wire::kind::rst};

}  // namespace

// The codec's names, in capitals.
const char* kind_name(int kind) {
    static const std::array<std::string, kind_count> names = [] {
        std::array<std::string, kind_count> upper;
        for (int k = 0; k < kind_count; ++k) {
            for (const char* c = wire::kind_name(codec_kind[k]); *c != '\0'; ++c)
                upper[k].push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
        }
        return upper;
    }();
    return names[kind >= 0 && kind < kind_count ? kind : kind_other].c_str();
}

// The codec's kind of the three flags, the header's last three bytes (where
// the codec reads them); a datagram too short for a header is other.
pdu_kind kind_of(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < wire::header_size) return kind_other;
    constexpr std::size_t flags = wire::header_size - 3;  // syn, ack, fin
    zavik_header flagged{};
    flagged.syn = bytes[flags];
    flagged.ack = bytes[flags + 1];
    flagged.fin = bytes[flags + 2];
    return kind_of(flagged);
}

pdu_kind kind_of(const zavik_header& header) {
    const wire::kind kind = wire::kind_of(header);
    for (int k = 0; k < kind_count; ++k) {
        if (codec_kind[k] == kind) return static_cast<pdu_kind>(k);
    }
    return kind_other;
}

std::uint64_t link_counts::total_sent() const {
    std::uint64_t total = 0;
    for (std::uint64_t n : sent) total += n;
    return total;
}

link::link(const link_settings& settings, std::uint64_t seed, int direction)
    : settings_(settings), draws_(seed, static_cast<std::uint64_t>(direction)) {}

bool link::on_drop_list(std::uint64_t number) const {
    return std::find(settings_.drops.begin(), settings_.drops.end(), number) != settings_.drops.end();
}

// The link keeps order: a datagram never overtakes one sent before it,
// however the delays were drawn.  Only late datagrams leave the queue.
std::uint64_t link::in_order_arrival(std::uint64_t now_usec, std::uint64_t delay_usec) {
    last_in_order_usec_ = std::max(last_in_order_usec_, now_usec + delay_usec);
    return last_in_order_usec_;
}

// Six draws for every datagram, whatever is used, so that one datagram's
// fate never shifts the draws of the next.
fate link::carry(std::uint64_t now_usec, pdu_kind kind) {
    const bool loss_draw = draws_.below(settings_.loss), dup_draw = draws_.below(settings_.dup),
               late_draw = draws_.below(settings_.late);
    const std::uint64_t delay = draws_.between(settings_.delay_min_usec, settings_.delay_max_usec);
    const std::uint64_t held = draws_.between(settings_.late_min_usec, settings_.late_max_usec);
    const std::uint64_t copy_delay = draws_.between(settings_.delay_min_usec, settings_.delay_max_usec);

    fate result;
    result.number = ++offered_;
    ++counts_.sent[kind];
    if (settings_.partitioned && now_usec >= settings_.partition_from_usec && now_usec < settings_.partition_to_usec) {
        result.partitioned = true;
        ++counts_.partitioned;
        return result;
    }
    if (on_drop_list(result.number) || loss_draw) {
        result.lost = true;
        ++counts_.lost;
        return result;
    }
    if (late_draw) {
        result.late = true;
        ++counts_.late;
        result.arrival_usec[result.arrivals++] = now_usec + delay + held;
    } else {
        result.arrival_usec[result.arrivals++] = in_order_arrival(now_usec, delay);
    }
    if (dup_draw) {
        ++counts_.duplicated;
        result.arrival_usec[result.arrivals++] = in_order_arrival(now_usec, copy_delay);
    }
    return result;
}

}  // namespace zavik::lab
