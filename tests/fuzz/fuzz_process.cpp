// Fuzz target: the protocol engine on the fake world, driven by the input.
// PDUs of any header and payload reach a socket in any state, on either role;
// periods pass when the input says so, and the input may run the SYN-ACK
// cycle, call zavik_send or call zavik_connect, whose waiting loop then takes
// the operations that follow as what happens in its periods.  Once the input
// is used up, each loop still waiting gets the peer's right answer, so that
// only a loop that misses its answer runs into the period limit (an abort).
//
// Every PDU the engine sends is seen at the seam and checked against the
// rules of the branch the incoming PDU falls in:
//   - a PDU that matches no branch gets no reply and changes nothing;
//   - an ACK carries the acknowledging side's NoSeqDist after the rule's update;
//   - only the expected number is delivered, once, flipping NoSeqDist; a copy
//     of the last message is acknowledged again and never delivered; nothing
//     with SYN set is delivered;
//   - each look of a waiting loop resends its PDU, the same bytes, only in
//     the state it resends in, and the loop ends at the first look that finds
//     its answer; zavik_send returns the message's size once acknowledged;
//   - no state outside the eight arises.
//
// Input: 4 bytes of scenario (bit 0 passive role, bit 1 a peer, bit 2 no task
// can start beside; state; NoSeqLoc; NoSeqDist), then operations of one byte,
// by its value modulo 8:
//   0-3  a PDU follows: a 15-byte header, one length byte (payload bytes, up
//        to 64), the payload;
//   4    a period passes (nothing when no loop is waiting);
//   5    the SYN-ACK cycle started beside runs, if one waits and none runs;
//   6    zavik_send of a short message, on an ESTABLISHED socket not sending;
//   7    zavik_connect, when no loop is waiting and no cycle waits to run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/zavik_core.h"
#include "core.h"
#include "engine.h"
#include "engine_harness.h"
#include "support/fake_world.h"
#include "wire.h"

using namespace zavik::engine;
using namespace zavik::fuzz;
using zavik::test::sent_pdu;
using zavik::test::world;

namespace {

bool has_peer() { return entry.dist_addr.ip_addr != nullptr; }
signed char flipped(signed char counter) { return static_cast<signed char>((counter + 1) % 2); }

// ---- The branch an incoming PDU falls in, from the rules --------------------

enum class branch { none, syn, syn_ack, repeated_syn_ack, connection_ack, data, ack_of_message, copy_while_answering };

branch branch_for(const zavik_header& h, protocol_state s) {
    if (h.dest_port != own_port()) return branch::none;
    const bool data = h.ack == 0 && h.syn == 0;
    const bool plain_ack = h.ack == 1 && h.syn == 0;
    if (h.syn == 1 && s == ACCEPTING && h.seq_num == 0) return branch::syn;  // only a SYN numbered 0 opens
    if (h.ack == 1 && h.syn != 0 && s == SYN_SENT) return branch::syn_ack;
    if (h.ack == 1 && h.syn == 1 && s == ESTABLISHED) return branch::repeated_syn_ack;
    if (plain_ack && s == SYN_RECEIVED) return branch::connection_ack;
    if (data && (s == SYN_RECEIVED || s == ESTABLISHED)) return branch::data;
    if (plain_ack && s == WAITING && has_peer() && h.ack_num == widen(entry.NoSeqLoc)) return branch::ack_of_message;
    if (data && s == WAITING && has_peer()) return branch::copy_while_answering;
    return branch::none;
}

// ---- Waiting loops ----------------------------------------------------------

enum class loop_kind { sending, connecting, cycling };

struct waiting_loop {
    loop_kind kind;
    std::size_t first_sent;        // index in world().sent of the PDU each look resends
    std::size_t sent_before_wait;  // PDUs sent before the loop's first wait
    bool waited = false;
    std::size_t sent_at_look = 0;  // world().sent's size when the last period ended
    protocol_state state_at_look{};
};

bool answered(loop_kind kind, protocol_state s) {
    if (kind == loop_kind::cycling) return s == ESTABLISHED || s == WAITING || s == CLOSED;
    return s == ESTABLISHED;
}

protocol_state resends_while(loop_kind kind) {
    if (kind == loop_kind::sending) return WAITING;
    if (kind == loop_kind::connecting) return SYN_SENT;
    return SYN_RECEIVED;
}

input in;
std::vector<waiting_loop> loops;              // innermost last: the one that waits now
std::deque<std::size_t> cycle_syn_acks;       // for each cycle waiting to run, its SYN-ACK in world().sent
std::optional<std::uint32_t> last_delivered;  // on the connection now open

bool loop_running(loop_kind kind) {
    for (const waiting_loop& loop : loops) {
        if (loop.kind == kind) return true;
    }
    return false;
}

// What the engine sent between the last period's end and this one: the look's
// resend, if its state called for one.
void check_look(const waiting_loop& loop) {
    const auto& sent = world().sent;
    if (!loop.waited) {
        check(sent.size() == loop.first_sent + loop.sent_before_wait, "a loop sends its PDU before the first wait");
        return;
    }
    check(!answered(loop.kind, loop.state_at_look), "a loop ends at the first look that finds its answer");
    const std::size_t resent = sent.size() - loop.sent_at_look;
    if (loop.state_at_look != resends_while(loop.kind)) {
        check(resent == 0, "a look resends only in the loop's resend state");
        return;
    }
    check(resent == 1, "a look in the resend state resends once");
    check(same_pdu(sent.back(), sent[loop.first_sent]), "a resend is the same PDU");
}

// ---- Incoming PDUs, each checked against its branch's rule --------------------

void arrive(const zavik_header& header, const std::string& payload) {
    const protocol_state state_before = state();
    const signed char loc_before = entry.NoSeqLoc;
    const signed char dist_before = entry.NoSeqDist;
    const branch expected_branch = branch_for(header, state_before);
    const std::size_t sent_before = world().sent.size();
    const std::size_t queued_before = zavik::core::app_buffer_count();
    const std::size_t beside_before = world().beside.size();

    std::string received = payload;  // in a buffer of its own size, so that reading past it is caught
    zavik_pdu pdu{header, {received.data(), static_cast<std::int32_t>(received.size())}};
    process_received_PDU(pdu, zavik_sock_addr{host_name, 10, header.source_port});

    check(raw_state() < 8, "the state stays within the eight");
    const std::size_t replies = world().sent.size() - sent_before;
    const std::size_t queued_after = zavik::core::app_buffer_count();
    check(queued_after == queued_before || queued_after == queued_before + 1, "at most one message delivered");
    const bool delivered = queued_after == queued_before + 1;
    for (std::size_t i = sent_before; i < world().sent.size(); ++i) {
        const zavik_header& reply = world().sent[i].header;
        check(reply.source_port == own_port() && reply.dest_port == entry.dist_addr.port, "a reply goes to the peer");
        check(reply.seq_num == no_number && reply.fin == 0 && world().sent[i].payload.empty(), "a reply is bare");
        check(reply.ack == 1, "every reply acknowledges");
        if (reply.syn == 0) check(reply.ack_num == widen(entry.NoSeqDist), "an ACK carries NoSeqDist after the rule");
    }
    if (delivered) {
        const std::uint32_t expected = widen(static_cast<signed char>(dist_before & 1));
        check(header.syn == 0 && header.ack == 0, "only data is delivered");
        check(header.seq_num == expected, "only the expected number is delivered");
        check(!last_delivered || *last_delivered != header.seq_num, "never the last message again");
        last_delivered = header.seq_num;
        check(take_message() == payload.substr(0, 128), "the message delivered is the payload");
    }
    const bool counters_kept = entry.NoSeqLoc == loc_before && entry.NoSeqDist == dist_before;
    const bool one_ack = replies == 1 && world().sent.back().header.syn == 0;
    if (expected_branch != branch::syn) check(world().beside.size() == beside_before, "only a SYN starts a cycle");

    switch (expected_branch) {
        case branch::none:
            check(replies == 0, "a PDU that matches no branch gets no reply");
            check(!delivered && state() == state_before && counters_kept,
                  "a PDU that matches no branch changes nothing");
            return;
        case branch::syn: {
            check(replies == 1 && world().sent.back().header.syn == 1, "a SYN is answered by a SYN-ACK");
            check(world().sent.back().header.ack_num == widen(dist_before), "the SYN-ACK carries the old NoSeqDist");
            check(state() == SYN_RECEIVED && !delivered, "a SYN leaves SYN_RECEIVED");
            check(entry.NoSeqLoc == flipped(loc_before) && entry.NoSeqDist == narrow(header.seq_num),
                  "a SYN flips NoSeqLoc and takes the peer's number");
            const bool cycle_started = world().beside.size() == beside_before + 1;
            check(cycle_started == world().can_run_beside, "a SYN starts the SYN-ACK cycle when it can");
            last_delivered.reset();  // a new connection: its numbers start again
            if (cycle_started) cycle_syn_acks.push_back(world().sent.size() - 1);
            return;
        }
        case branch::syn_ack:
            check(one_ack && state() == ESTABLISHED && !delivered, "a SYN-ACK is acknowledged and establishes");
            check(entry.NoSeqLoc == loc_before && entry.NoSeqDist == narrow(header.seq_num),
                  "a SYN-ACK sets NoSeqDist from its number");
            last_delivered.reset();
            return;
        case branch::repeated_syn_ack:
            check(one_ack && state() == ESTABLISHED && !delivered && counters_kept,
                  "a repeated SYN-ACK is acknowledged again");
            return;
        case branch::connection_ack:
        case branch::ack_of_message:
            check(replies == 0 && state() == ESTABLISHED && !delivered && counters_kept, "an ACK ends a wait");
            return;
        case branch::data:
        case branch::copy_while_answering: {
            const signed char expected = static_cast<signed char>(dist_before & 1);
            const signed char copy_of_last = static_cast<signed char>(expected ^ 1);
            const bool answering = expected_branch == branch::copy_while_answering;
            check(state() == (answering ? WAITING : ESTABLISHED), "data leaves the socket ESTABLISHED, or answering");
            check(entry.NoSeqLoc == loc_before, "data leaves NoSeqLoc alone");
            if (header.seq_num == widen(expected) && !answering) {
                check(delivered && one_ack && entry.NoSeqDist == copy_of_last, "the expected number is taken");
            } else if (header.seq_num == widen(copy_of_last)) {
                check(!delivered, "a copy is never delivered");
                check(one_ack && entry.NoSeqDist == dist_before, "a copy is acknowledged again");
            } else {
                check(replies == 0 && !delivered && entry.NoSeqDist == dist_before, "other numbers are ignored");
            }
            return;
        }
    }
}

void arrive_from_input() {
    zavik_header header{};
    std::string payload;
    if (next_pdu(in, header, payload)) arrive(header, payload);
}

// ---- Operations -------------------------------------------------------------

bool play();

// Runs a call that waits in a loop, then checks that the loop ended at a look
// that found its answer and sent nothing more.
template <class Call>
void in_loop(loop_kind kind, std::size_t first_sent, std::size_t sent_before_wait, Call call) {
    loops.push_back({.kind = kind, .first_sent = first_sent, .sent_before_wait = sent_before_wait});
    call();
    const waiting_loop loop = loops.back();
    loops.pop_back();
    check(loop.waited, "a loop waits at least one period");
    check(answered(loop.kind, loop.state_at_look), "a loop ends only on its answer");
    check(world().sent.size() == loop.sent_at_look, "a loop that ends sends nothing more");
}

void run_cycle() {
    if (world().beside.empty() || loop_running(loop_kind::cycling)) return;
    auto task = std::move(world().beside.front());
    world().beside.erase(world().beside.begin());
    const std::size_t syn_ack = cycle_syn_acks.front();
    cycle_syn_acks.pop_front();
    in_loop(loop_kind::cycling, syn_ack, world().sent.size() - syn_ack, task);
}

void send_message() {
    // A connected socket always has its peer; only the input can make one without.
    if (state() != ESTABLISHED || !has_peer() || loop_running(loop_kind::sending)) return;
    const signed char loc_before = entry.NoSeqLoc;
    const std::size_t first = world().sent.size();
    int result = 0;
    in_loop(loop_kind::sending, first, 2, [&] { result = zavik_send(0, message, message_size); });
    check(result == message_size, "zavik_send returns the message's size once acknowledged");
    check(state() == ESTABLISHED && entry.NoSeqLoc == flipped(loc_before), "a message acknowledged flips NoSeqLoc");
    const sent_pdu& data = world().sent[first];
    check(data.header.seq_num == widen(loc_before) && data.header.syn == 0 && data.header.ack == 0 &&
              data.payload == message && data.header.dest_port == entry.dist_addr.port,
          "a data PDU carries NoSeqLoc and the message, to the peer");
    check(same_pdu(world().sent[first + 1], data), "a message goes twice at once");
}

void connect() {
    if (!loops.empty() || !world().beside.empty()) return;
    const std::size_t first = world().sent.size();
    int result = -1;
    in_loop(loop_kind::connecting, first, 1, [&] {
        result = zavik_connect(0, zavik_sock_addr{host_name, 10, passive_port});
    });
    check(result == 0 && state() == ESTABLISHED, "zavik_connect establishes");
    const zavik_header& syn = world().sent[first].header;
    check(syn.syn == 1 && syn.ack == 0 && syn.seq_num == 0 && syn.dest_port == passive_port, "a SYN carries 0");
}

// The peer's right answer to the loop that waits, once the input is used up.
void answer(loop_kind kind) {
    const std::uint16_t peer = entry.dist_addr.port;
    switch (kind) {
        case loop_kind::sending:
            arrive({.source_port = peer,
                    .dest_port = own_port(),
                    .seq_num = no_number,
                    .ack_num = widen(entry.NoSeqLoc),
                    .syn = 0,
                    .ack = 1,
                    .fin = 0},
                   "");
            return;
        case loop_kind::connecting:
            arrive({.source_port = peer,
                    .dest_port = own_port(),
                    .seq_num = no_number,
                    .ack_num = 0,
                    .syn = 1,
                    .ack = 1,
                    .fin = 0},
                   "");
            return;
        case loop_kind::cycling:
            if (state() != SYN_RECEIVED) return;
            arrive({.source_port = peer,
                    .dest_port = own_port(),
                    .seq_num = no_number,
                    .ack_num = no_number,
                    .syn = 0,
                    .ack = 1,
                    .fin = 0},
                   "");
            return;
    }
}

// One period of the innermost loop: the look before it, then the operations
// until one says the period is over.
void on_period(int /*period*/) {
    const std::size_t mine = loops.size() - 1;
    check_look(loops[mine]);
    loops[mine].waited = true;
    if (!play()) answer(loops[mine].kind);
    loops[mine].sent_at_look = world().sent.size();
    loops[mine].state_at_look = state();
}

// Plays operations until one says that a period passes (true) or the input
// is used up (false).
bool play() {
    while (in.at < in.size) {
        switch (in.data[in.at++] % 8) {
            case 4:
                if (!loops.empty()) return true;
                break;
            case 5:
                run_cycle();
                break;
            case 6:
                send_message();
                break;
            case 7:
                connect();
                break;
            default:
                arrive_from_input();
                break;
        }
        check(raw_state() < 8, "the state stays within the eight");
    }
    return false;
}

void reset(const std::uint8_t* data, std::size_t size) {
    while (zavik::core::app_buffer_count() > 0) take_message();
    default_engine().forget_everything();
    world().reset();
    world().on_period = on_period;
    // Each period is a byte of the input or a loop's answer: a loop that
    // outlives them all has missed its answer.
    world().period_limit = static_cast<int>(size) + 8;
    loops.clear();
    cycle_syn_acks.clear();
    last_delivered.reset();
    in = {data, size, 4};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    reset(data, size);
    const bool passive = (data[0] & 1) != 0;
    entry.socket.fd = 0;
    entry.socket.addr = {passive ? host_name : nullptr, passive ? 10 : 0,
                         static_cast<std::uint16_t>(passive ? passive_port : 0)};
    if ((data[0] & 2) != 0) entry.dist_addr = {host_name, 10, static_cast<std::uint16_t>(passive ? 0 : passive_port)};
    world().can_run_beside = (data[0] & 4) == 0;
    entry.NoSeqLoc = static_cast<signed char>(data[2]);
    entry.NoSeqDist = static_cast<signed char>(data[3]);
    store_state(entry, static_cast<protocol_state>(data[1] % 8));
    socket_desc.store(1);

    play();
    while (!world().beside.empty()) run_cycle();  // every cycle started runs to its end
    return 0;
}
