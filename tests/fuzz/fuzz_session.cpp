// Fuzz target: the protocol engine in session mode on the fake world, driven
// by the input, as fuzz_process drives the default mode.  PDUs of any header
// and payload reach the socket in any state, on either role, their numbers
// raw or near the socket's own; periods pass when the input says so; the
// input may run the SYN-ACK cycle, call zavik_connect, zavik_send or
// zavik_close, whose waiting loop then takes the operations that follow as
// what happens in its periods.  Once the input is used up, each loop still
// waiting gets the peer's right answer, so that only a loop that misses its
// answer runs into the period limit (an abort).
//
// Every PDU the engine sends is seen at the seam, and these rules checked:
//   - no state outside the eight arises;
//   - every PDU goes from the socket's port to its peer's;
//   - only data is delivered, at most one message a PDU, the next number
//     expected on the connection, which then moves on by one;
//   - each look of a waiting loop resends its PDU, the same bytes, only in
//     the state it resends in, and the loop ends at the first look that finds
//     its answer (or, with retries=N, once N resends are out), sending nothing
//     more then;
//   - a send acknowledged on its own connection returns the message's size,
//     any send its size or -1; a close leaves the socket CLOSED with its
//     descriptor freed; while it waits the socket is CLOSING or CLOSED, and a
//     socket the application closed stays CLOSED whatever arrives.
//
// Input: 2 bytes of scenario (bit 0 passive role, bit 1 no task can start
// beside, bit 2 retries=2; the second byte seeds the initial numbers), then
// operations of one byte, by its value modulo 8:
//   0-1  a PDU follows: a 15-byte header, one length byte (payload bytes, up
//        to 64), the payload;
//   2-3  the same, its numbers read as offsets (-128 to 127) from the
//        socket's next expected number and its own next number;
//   4    a period passes (nothing when no loop is waiting);
//   5    the SYN-ACK cycle started beside runs, if one waits and none runs;
//   6    zavik_send of a short message, on an ESTABLISHED socket, no loop waiting;
//   7    zavik_connect on an active socket, or zavik_close on an open one, no loop waiting.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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

constexpr int retries = 2;

bool passive_role = false;
bool bounded = false;  // retries=2

std::uint32_t own_next() { return load_number(entry.next_to_send); }
std::uint32_t connection() { return load_number(entry.connection); }
bool closed_by_application() { return entry.socket.fd == -1; }

// ---- Waiting loops ----------------------------------------------------------

enum class loop_kind { sending, connecting, closing, cycling };

struct waiting_loop {
    loop_kind kind;
    std::size_t first_sent;        // index in world().sent of the PDU each look resends
    std::size_t sent_before_wait;  // PDUs sent before the loop's first wait
    std::uint32_t connection;      // the connection the loop belongs to
    bool waited = false;
    int resent = 0;
    std::size_t sent_at_look = 0;  // world().sent's size when the last period ended
    protocol_state state_at_look{};
    std::uint32_t connection_at_look = 0;
};

protocol_state resends_while(loop_kind kind) {
    switch (kind) {
        case loop_kind::sending:
            return WAITING;
        case loop_kind::connecting:
            return SYN_SENT;
        case loop_kind::closing:
            return CLOSING;
        case loop_kind::cycling:
            break;
    }
    return SYN_RECEIVED;
}

// A loop's answer: its state left, or its connection replaced.
bool answered(const waiting_loop& loop) {
    return loop.state_at_look != resends_while(loop.kind) || loop.connection_at_look != loop.connection;
}

input in;
std::vector<waiting_loop> loops;  // innermost last: the one that waits now
// For each cycle waiting to run, its SYN-ACK in world().sent and its connection.
struct started_cycle {
    std::size_t syn_ack;
    std::uint32_t connection;
};
std::deque<started_cycle> cycles;

bool loop_running(loop_kind kind) {
    for (const waiting_loop& loop : loops) {
        if (loop.kind == kind) return true;
    }
    return false;
}

// What the engine sent between the last period's end and this one: the look's
// resend, if its state called for one.
void check_look(waiting_loop& loop) {
    const auto& sent = world().sent;
    if (!loop.waited) {
        check(sent.size() == loop.first_sent + loop.sent_before_wait, "a loop sends its PDU before the first wait");
        return;
    }
    check(!answered(loop), "a loop ends at the first look that finds its answer");
    check(!bounded || loop.resent < retries, "a loop ends once its resends are out");
    const std::size_t resent = sent.size() - loop.sent_at_look;
    if (loop.state_at_look != resends_while(loop.kind)) {
        check(resent == 0, "a look resends only in the loop's resend state");
        return;
    }
    check(resent == 1, "a look in the resend state resends once");
    check(same_pdu(sent.back(), sent[loop.first_sent]), "a resend is the same PDU");
    ++loop.resent;
}

// ---- Incoming PDUs ------------------------------------------------------------

void arrive(const zavik_header& header, const std::string& payload) {
    const std::size_t sent_before = world().sent.size();
    const std::size_t queued_before = zavik::core::app_buffer_count();
    const std::uint32_t expected_before = entry.next_expected;
    const std::uint32_t connection_before = connection();
    const bool closed_before = closed_by_application();
    const std::size_t beside_before = world().beside.size();

    std::string received = payload;  // in a buffer of its own size, so that reading past it is caught
    zavik_pdu pdu{header, {received.data(), static_cast<std::int32_t>(received.size())}};
    process_received_PDU(pdu, zavik_sock_addr{host_name, 10, header.source_port});

    check(raw_state() < 8, "the state stays within the eight");
    for (std::size_t i = sent_before; i < world().sent.size(); ++i) {
        const zavik_header& reply = world().sent[i].header;
        check(reply.source_port == own_port() && reply.dest_port == entry.dist_addr.port, "a reply goes to the peer");
        check(world().sent[i].payload.empty(), "a reply carries no payload");
    }
    const std::size_t queued_after = zavik::core::app_buffer_count();
    check(queued_after == queued_before || queued_after == queued_before + 1, "at most one message delivered");
    if (queued_after == queued_before + 1) {
        check(header.syn == 0 && header.ack == 0 && header.fin == 0, "only data is delivered");
        check(connection() == connection_before, "data opens no connection");
        check(header.seq_num == expected_before, "only the next number expected is delivered");
        check(entry.next_expected == ((expected_before + 1) & 0xFFFFFFFFu), "a delivery moves the number on by one");
        check(take_message() == payload.substr(0, 128), "the message delivered is the payload");
    }
    if (closed_before) check(state() == CLOSED, "a socket the application closed stays CLOSED");
    if (loop_running(loop_kind::closing))
        check(state() == CLOSING || state() == CLOSED, "a closing socket only closes");
    if (world().beside.size() == beside_before) return;
    check(world().beside.size() == beside_before + 1, "a PDU starts one cycle at most");
    check(state() == SYN_RECEIVED && connection() == connection_before + 1, "a cycle starts with a new connection");
    const zavik_header& syn_ack = world().sent[sent_before].header;
    check(syn_ack.syn == 1 && syn_ack.ack == 1 && syn_ack.seq_num == entry.own_isn &&
              syn_ack.ack_num == header.seq_num + 1,
          "a SYN is answered first by the SYN-ACK that the cycle resends");
    cycles.push_back({sent_before, connection()});
}

void arrive_from_input(bool near_own_numbers) {
    zavik_header header{};
    std::string payload;
    if (!next_pdu(in, header, payload)) return;
    if (near_own_numbers) {
        header.seq_num = entry.next_expected + static_cast<std::uint32_t>(static_cast<std::int8_t>(header.seq_num));
        header.ack_num = own_next() + static_cast<std::uint32_t>(static_cast<std::int8_t>(header.ack_num));
        header.dest_port = own_port();
        header.source_port = entry.dist_addr.port;
    }
    arrive(header, payload);
}

// ---- Operations -------------------------------------------------------------

bool play();

// Runs a call that waits in a loop, then checks that the loop ended at a look
// that found its answer (or ran out of resends) and sent nothing more.
template <class Call>
waiting_loop in_loop(loop_kind kind, std::size_t first_sent, std::size_t sent_before_wait, std::uint32_t of_connection,
                     Call call) {
    loops.push_back(
        {.kind = kind, .first_sent = first_sent, .sent_before_wait = sent_before_wait, .connection = of_connection});
    call();
    const waiting_loop loop = loops.back();
    loops.pop_back();
    check(loop.waited, "a loop waits at least one period");
    check(answered(loop) || (bounded && loop.resent == retries), "a loop ends only on its answer or out of resends");
    check(world().sent.size() == loop.sent_at_look, "a loop that ends sends nothing more");
    return loop;
}

void run_cycle() {
    if (world().beside.empty() || loop_running(loop_kind::cycling)) return;
    auto task = std::move(world().beside.front());
    world().beside.erase(world().beside.begin());
    const started_cycle cycle = cycles.front();
    cycles.pop_front();
    in_loop(loop_kind::cycling, cycle.syn_ack, world().sent.size() - cycle.syn_ack, cycle.connection, task);
}

void send_message() {
    if (state() != ESTABLISHED || !loops.empty()) return;
    const std::size_t first = world().sent.size();
    const std::uint32_t number = own_next();
    int result = 0;
    const waiting_loop loop =
        in_loop(loop_kind::sending, first, 2, connection(), [&] { result = zavik_send(0, message, message_size); });
    check(result == message_size || result == -1, "zavik_send returns the message's size or -1");
    const bool acknowledged_on_its_connection = loop.state_at_look == ESTABLISHED && connection() == loop.connection;
    if (acknowledged_on_its_connection) check(result == message_size, "a send acknowledged returns its size");
    const sent_pdu& data = world().sent[first];
    check(data.header.seq_num == number && data.header.syn == 0 && data.header.ack == 0 && data.header.fin == 0 &&
              data.payload == message,
          "a data PDU carries the next number and the message");
    check(same_pdu(world().sent[first + 1], data), "a message goes twice at once");
}

void connect() {
    if (passive_role || !loops.empty() || closed_by_application()) return;
    const std::size_t first = world().sent.size();
    int result = -1;
    in_loop(loop_kind::connecting, first, 1, connection() + 1, [&] {
        result = zavik_connect(0, zavik_sock_addr{host_name, 10, passive_port});
    });
    check(result == 0 || (bounded && result == -1 && state() == IDLE), "zavik_connect connects, or gives up");
    const zavik_header& syn = world().sent[first].header;
    check(syn.syn == 1 && syn.ack == 0 && syn.fin == 0 && syn.seq_num != 0 && syn.ack_num == 0 &&
              syn.dest_port == passive_port,
          "a session SYN carries its initial number and 0");
    check(syn.seq_num == entry.own_isn, "the SYN's number is the socket's own");
}

void close_socket() {
    if (!loops.empty() || closed_by_application()) return;
    const protocol_state before = state();
    const std::size_t first = world().sent.size();
    int result = 0;
    if (before == ESTABLISHED) {
        in_loop(loop_kind::closing, first, 1, connection(), [&] { result = zavik_close(0); });
        check(result == 0 || (bounded && result == -1), "a close ends on its answer, or gives up");
        check(world().sent[first].header.fin == 1 && world().sent[first].header.seq_num == own_next(),
              "a close sends its FIN with the next number");
    } else {
        result = zavik_close(0);
        check(world().sent.size() == first, "a close without a connection sends nothing");
        check(result == (before == CLOSED ? 0 : -1), "a close of a reset socket is 0, of another -1");
        if (result == -1) {
            check(state() == before && !closed_by_application(), "a refused close changes nothing");
            return;
        }
    }
    check(state() == CLOSED && closed_by_application(), "a close leaves the socket CLOSED, its descriptor freed");
}

// The peer's right answer to the loop that waits, once the input is used up.
void answer(loop_kind kind) {
    const std::uint16_t peer = entry.dist_addr.port;
    zavik_header h{.source_port = peer, .dest_port = own_port(), .seq_num = entry.next_expected};
    switch (kind) {
        case loop_kind::sending:
            h.ack_num = own_next();
            h.ack = 1;
            break;
        case loop_kind::connecting:
            h.seq_num = 0x7777;
            h.ack_num = own_next();
            h.syn = 1;
            h.ack = 1;
            break;
        case loop_kind::closing:
            h.seq_num = no_number;
            h.ack_num = own_next() + 1;
            h.ack = 1;
            h.fin = 1;
            break;
        case loop_kind::cycling:
            if (state() != SYN_RECEIVED) return;
            h.ack_num = entry.own_isn + 1;
            h.ack = 1;
            break;
    }
    arrive(h, "");
}

// One period of the innermost loop: the look before it, then the operations
// until one says the period is over.
void on_period(int /*period*/) {
    const std::size_t mine = loops.size() - 1;  // by place: a loop run within this period moves the others
    check_look(loops[mine]);
    loops[mine].waited = true;
    if (!play()) answer(loops[mine].kind);
    waiting_loop& now = loops[mine];
    now.sent_at_look = world().sent.size();
    now.state_at_look = state();
    now.connection_at_look = connection();
}

// Plays operations until one says that a period passes (true) or the input
// is used up (false).
bool play() {
    while (in.at < in.size) {
        switch (in.data[in.at++] % 8) {
            case 0:
            case 1:
                arrive_from_input(false);
                break;
            case 2:
            case 3:
                arrive_from_input(true);
                break;
            case 4:
                if (!loops.empty()) return true;
                break;
            case 5:
                run_cycle();
                break;
            case 6:
                send_message();
                break;
            default:
                if (state() == ESTABLISHED || state() == CLOSED) {
                    close_socket();
                } else {
                    connect();
                }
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
    world().next_random = 0x1000u + (static_cast<std::uint32_t>(data[1]) << 12);
    // Each period is a byte of the input or a loop's answer: a loop that
    // outlives them all has missed its answer.
    world().period_limit = static_cast<int>(size) + 8;
    loops.clear();
    cycles.clear();
    in = {data, size, 2};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    passive_role = (data[0] & 1) != 0;
    bounded = (data[0] & 4) != 0;
    if (zavik_set_options(bounded ? "session=1,retries=2" : "session=1") != 0) return 0;
    reset(data, size);
    const int s = zavik_socket(passive_role ? SERVER : CLIENT);
    check(s == 0, "the first socket is descriptor 0");
    if (passive_role) {
        check(zavik_bind(s, zavik_sock_addr{host_name, 10, passive_port}) == 0, "a new socket binds");
        check(zavik_accept(s, nullptr) == 0, "a bound socket accepts");
    }
    // The timer service started with the server: a SYN-ACK cycle that cannot
    // start then is the one case left to see.
    world().can_run_beside = (data[0] & 2) == 0;
    play();
    while (!world().beside.empty()) run_cycle();  // every cycle started runs to its end
    return 0;
}
