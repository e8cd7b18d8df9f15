// The protocol engine in one process, on the fake world: the processing of
// incoming PDUs as a table of cases, then the waiting loops counted in
// periods.  No port, no thread, no real second: what the engine sends is read
// at the seam, what it delivers from the application buffer, what it says
// from its trace.
#include "engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/zavik_core.h"
#include "core.h"
#include "support/capture.h"
#include "support/fake_world.h"
#include "support/header.h"

namespace {

using namespace zavik::engine;
using zavik::test::sent_pdu;
using zavik::test::stdout_capture;
using zavik::test::world;

// Plays the absent peer against a stop-and-wait protocol engine and compares everything observable
// afterwards. A test brings a socket to a starting state, through the public calls or by writing
// its table entry, then hands PDUs straight to the engine with arrive. Calls that wait are fed by
// script, whose steps run inside the blocked call. The engine's socket table, the application
// buffer and the fake world are shared by all helpers, so the Engine fixture clears them around
// each of its tests. PDUs and counters are compared as text, which makes a failed expectation
// readable field by field.
char host[] = "localhost";
// The passive socket is bound on passive_port.  The active one never binds,
// so its port stays 0, and it connects to passive_port.
constexpr std::uint16_t passive_port = 1234;
constexpr std::uint16_t active_port = 0;
// A NoSeqDist of -1 goes out on the wire as this value: the active side, which has -1 after its
// handshake, acknowledges with ack_num equal to none.
constexpr std::uint32_t none = no_number;

// Names the end that the engine under test plays. The opposite end has no socket here; its PDUs
// are built by hand.
enum side_of_socket { passive_side, active_side };

// Together with peer_port this gives both directions of a connection: a PDU going to a side has
// peer_port as source and own_port as destination, and one coming from it has them swapped.
std::uint16_t own_port(side_of_socket side) { return side == passive_side ? passive_port : active_port; }
std::uint16_t peer_port(side_of_socket side) { return side == passive_side ? active_port : passive_port; }

// ---- The PDUs of the cases ---------------------------------------------------

using zavik::test::header;

// A data PDU is recognised by having neither syn nor ack set, so both flags are left at their
// defaults and ack_num carries no number.
header data_to(side_of_socket side, std::uint32_t seq_num) {
    return {.source_port = peer_port(side), .dest_port = own_port(side), .seq_num = seq_num, .ack_num = none};
}
// Used for what the engine is expected to send. ack_num is the number wanted next, so data
// numbered 0 is answered by ack_from(side, 1).
header ack_from(side_of_socket side, std::uint32_t ack_num) {
    return {.source_port = own_port(side), .dest_port = peer_port(side), .seq_num = none, .ack_num = ack_num, .ack = 1};
}
// The mirror of ack_from, with the ports swapped, for an ACK that the peer sends to the engine.
header ack_to(side_of_socket side, std::uint32_t ack_num) {
    return {.source_port = peer_port(side), .dest_port = own_port(side), .seq_num = none, .ack_num = ack_num, .ack = 1};
}

// The SYN carries seq_num 0, yet that number is not used up: the client's first message is
// numbered 0 as well.
constexpr header syn_to_passive{
    .source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none, .syn = 1};
// Its seq_num is none, and the active side copies that into NoSeqDist as -1. This is why the
// active side then expects 1 as the first number from its peer.
constexpr header syn_ack_from_passive{
    .source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 0, .syn = 1, .ack = 1};
// The same PDU serves both directions of testing: as the reply expected from a passive socket, and
// as the input given to an active one.
constexpr header syn_ack_to_active = syn_ack_from_passive;
// Both numbers are none, which sets it apart from the ACK of a message, whose ack_num is 0 or 1. A
// sender waiting for 0 or 1 therefore cannot take a late copy of it for its answer.
constexpr header connection_ack_to_passive{
    .source_port = active_port, .dest_port = passive_port, .seq_num = none, .ack_num = none, .ack = 1};

// ---- Reading what the engine did ---------------------------------------------

std::string escaped(const std::string& bytes) {
    // Payloads may end in a newline and a NUL. Spelling them out keeps a description on one line
    // and makes "pong" differ visibly from "pong" followed by its terminator.
    std::string out;
    for (const char c : bytes) {
        if (c == '\0') {
            out += "\\0";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// One line a PDU with every header field named, so that a failure shows which.
std::string describe(const header& h, const std::string& payload = "") {
    // Unary plus promotes the flags to int, so that a flag of 2 is printed as the digit and can be
    // told from a flag of 1.
    std::ostringstream out;
    out << h.source_port << "->" << h.dest_port << " seq_num=" << h.seq_num << " ack_num=" << h.ack_num
        << " syn=" << +h.syn << " ack=" << +h.ack << " fin=" << +h.fin << " payload=\"" << escaped(payload) << '"';
    return out.str();
}

// Gives expected headers the same form as sent_so_far. Payloads are described as empty, so this
// suits handshake PDUs and ACKs; expected data PDUs are described one by one with their text.
std::vector<std::string> describe_all(const std::vector<header>& headers) {
    std::vector<std::string> lines;
    lines.reserve(headers.size());
    for (const header& h : headers) lines.push_back(describe(h));
    return lines;
}

// Everything the engine has sent through the seam, oldest first.
std::vector<std::string> sent_so_far() {
    // Reads the list without emptying it. A test that wants only the PDUs of its next step clears
    // world().sent or calls fresh_world first.
    std::vector<std::string> lines;
    for (const sent_pdu& pdu : world().sent) lines.push_back(describe(header::of(pdu.header), pdu.payload));
    return lines;
}

// A snapshot of the three values that decide how an entry treats a PDU. The table uses it both to
// set a socket up and to state what it must become.
struct socket_counters {
    protocol_state state;
    // Outside a send, the number the next message will carry. During one it holds the ack_num
    // awaited: the active side sends 0 with this at 1. The signed type matters, since the counters
    // can be -1.
    signed char NoSeqLoc;
    // The number expected next from the peer, taken modulo 2: -1 expects 1, just as 1 does. It is
    // also the ack_num sent back when a copy arrives.
    signed char NoSeqDist;
};

// The names are indexed by the numeric value of the state, so their order must follow
// protocol_state. A value outside 0 to 7 gives UNKNOWN instead of a read past the array.
std::string describe(const socket_counters& c) {
    static const char* const names[] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                        "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};
    std::ostringstream out;
    out << (c.state >= 0 && c.state < 8 ? names[c.state] : "UNKNOWN") << " NoSeqLoc=" << +c.NoSeqLoc
        << " NoSeqDist=" << +c.NoSeqDist;
    return out.str();
}

// The braces evaluate from left to right, so the state is loaded before the counters it publishes.
// The descriptor is used as an index without a check and must belong to the table.
std::string counters_of(int socket) {
    enhanced_socket& entry = tab_sockets[socket];
    return describe(socket_counters{load_state(entry), entry.NoSeqLoc, entry.NoSeqDist});
}

// Goes through load_state, as the engine's state is shared with the tasks that run beside it, and
// returns the value of this moment only.
protocol_state state_of(int socket) { return load_state(tab_sockets[socket]); }

// The messages delivered so far, taken with zavik_recv (which would block on
// an empty buffer, so it is called only for what is there).
std::vector<std::string> receive_all(int socket) {
    // Taking messages empties the buffer, so a second call returns just what came in between. That
    // lets a test check a first delivery and then a later one on its own.
    std::vector<std::string> messages;
    while (zavik::core::app_buffer_count() > 0) {
        // Larger than 1485 bytes, the longest message zavik_send accepts in these tests, so that
        // no message is cut by the reader.
        std::string buffer(2000, '\0');
        const int n = zavik_recv(socket, buffer.data(), static_cast<int>(buffer.size()));
        // An error becomes an entry of the list, where it shows up in the comparison. The length
        // comes from n, not from a terminator, so embedded NULs and empty messages are kept.
        messages.push_back(n < 0 ? "<error>" : buffer.substr(0, static_cast<std::size_t>(n)));
    }
    return messages;
}

// What the engine printed after the block of the PDU received, with which
// every incoming PDU's trace begins.
std::string after_received_block(const std::string& trace) {
    // Both lines are matched byte for byte, including the accented letter, so the encoding of this
    // source must agree with that of the engine's output.
    const std::string heading = "------------------------------------------\npdu reçu\n";
    const std::string rule = "----------------------------------\n";
    // Faults in the block are returned as text and not asserted here: the caller compares the
    // result with the expected trace, fails, and shows the marker.
    if (!trace.starts_with(heading)) return "<no block of the PDU received first>" + trace;
    // The search starts behind the heading because the heading's longer line of dashes ends in the
    // same characters as the rule and would match first.
    const auto end = trace.find(rule, heading.size());
    return end == std::string::npos ? "<unterminated block>" : trace.substr(end + rule.size());
}

// ---- Driving the engine ------------------------------------------------------

// A PDU from the peer at source_port, as the reception thread hands it over.
void arrive(const header& fields, std::string payload = "") {
    // payload is a parameter by value, so the PDU points into a writable copy of this call's own.
    // That copy ends with the call, after process_received_PDU has returned. The sender's address
    // takes its port from the header, so the two agree.
    zavik_pdu pdu{fields.record(), {payload.data(), static_cast<std::int32_t>(payload.size())}};
    process_received_PDU(pdu, zavik_sock_addr{host, 10, fields.source_port});
}

// Thrown from a period in which no loop should be waiting any more: the loop
// ends and the test fails with the period's number.
struct still_waiting : std::runtime_error {
    // The period number in the message tells how far the loop went beyond its script.
    explicit still_waiting(int period)
        : std::runtime_error("a waiting loop is still waiting in period " + std::to_string(period)) {}
};

// What happens in which period, counted from 1.  Periods without an entry pass
// quietly; a loop that waits beyond the last one is a fault.
void script(std::map<int, std::function<void()>> periods) {
    // The lambda owns the map, since the waiting happens after script has returned. A step runs on
    // the thread of the waiting call, between two looks at the state, so it can observe the state
    // during the wait and change it.
    world().on_period = [periods = std::move(periods)](int period) {
        // The map is ordered, so its last key is the final period allowed. With steps for periods
        // 1 and 2, a third period throws; with no steps at all, the first one does.
        const int last = periods.empty() ? 0 : periods.rbegin()->first;
        if (period > last) throw still_waiting(period);
        if (const auto step = periods.find(period); step != periods.end()) step->second();
    };
}

// Forgets the PDUs sent, the tasks waiting beside and the count of periods, but leaves the socket
// table and its counters as they are. A test can thus go on with an established socket and count
// from period 1 again.
void fresh_world() {
    world().reset();
    world().period_limit = 100;  // only a fault would come near it: the scripts end sooner
}

// Its static helpers form a ladder: bound, half open, established. Each step checks its own
// outcome with EXPECT, because the ASSERT macros return without a value and cannot be used in a
// function that returns the descriptor.
class Engine : public ::testing::Test {
   protected:
    // Cleaning before as well as after a test means that it does not depend on what ran earlier in
    // the process, even outside this fixture.
    void SetUp() override { reset_engine(); }
    void TearDown() override { reset_engine(); }

    static void reset_engine() {
        default_engine().forget_everything();
        fresh_world();
        // The application buffer is emptied separately, one message at a time. The length of 0
        // asks for no bytes: the message is removed and its content dropped.
        while (zavik::core::app_buffer_count() > 0) {
            char discarded[1];
            app_buffer_get({discarded, 0});
        }
    }

    // The server's socket, bound on passive_port.
    static int bound_passive() {
        // After the bind the socket is WAITING, and it ignores a SYN until zavik_accept moves it
        // to ACCEPTING.
        const int socket = zavik_socket(SERVER);
        EXPECT_EQ(zavik_bind(socket, zavik_sock_addr{host, 10, passive_port}), 0);
        return socket;
    }
    // Accepted, its SYN taken: SYN_RECEIVED, the SYN-ACK sent and its cycle
    // waiting to run beside.
    static int half_open() {
        // zavik_accept returns before any peer has shown up; the handshake is carried on by the
        // PDUs that arrive. The order therefore has to be accept first, SYN second.
        const int socket = bound_passive();
        EXPECT_EQ(zavik_accept(socket, nullptr), 0);
        arrive(syn_to_passive);
        EXPECT_EQ(sent_so_far(), describe_all({syn_ack_from_passive}));
        EXPECT_EQ(state_of(socket), SYN_RECEIVED);
        return socket;
    }
    // A world forgotten after each: the SYN-ACK cycle's ends are tested apart.
    static int established_passive() {
        // Leaves the counters at NoSeqLoc 1 and NoSeqDist 0: the peer's first message must carry
        // 0, and this side's first carries 1. The final fresh_world drops the cycle still queued,
        // so its PDUs do not appear in later counts.
        const int socket = half_open();
        arrive(connection_ack_to_passive);
        EXPECT_EQ(state_of(socket), ESTABLISHED);
        fresh_world();
        return socket;
    }
    // The SYN-ACK has to be scripted before zavik_connect, which waits for it and does not return
    // earlier. The counters end at NoSeqLoc 0 and NoSeqDist -1, so this side sends 0 first and
    // expects 1 first.
    static int established_active() {
        const int socket = zavik_socket(CLIENT);
        script({{1, [] { arrive(syn_ack_to_active); }}});
        EXPECT_EQ(zavik_connect(socket, zavik_sock_addr{host, 10, passive_port}), 0);
        fresh_world();
        return socket;
    }
    // The two sides differ in their counters, not just in their ports; a test that uses this must
    // take its sequence numbers from the side too.
    static int established(side_of_socket side) {
        return side == passive_side ? established_passive() : established_active();
    }
};

// ---- The processing of one incoming PDU, case by case ------------------------

// A socket of either side in any state, with any counters, and one PDU that
// arrives; what the engine sends back, delivers, becomes and says.  A case
// that leaves the socket ESTABLISHED is followed by the message the counters
// say comes next, which must be taken: a refusal leaves nothing behind.
struct pdu_case {
    // Becomes part of the test's name, so it must be unique in the table and consist of letters,
    // digits and underscores.
    const char* name;
    // Fields left out of a row keep the defaults given here, so a row that names no side describes
    // a passive socket.
    side_of_socket side = passive_side;
    // Matters for WAITING, which covers both a bound socket and one in the middle of a send. With
    // a peer, a copy is acknowledged again; without one, neither data nor ACK has any effect.
    bool has_peer = true;  // a socket only bound, or accepting, has none yet
    // Written directly into the table entry, so a row can start from a combination that would take
    // several calls to reach.
    socket_counters before;
    header incoming;
    std::string payload = "";
    // Compared in full, order included. An empty list demands that the engine stays silent.
    std::vector<header> replies = {};
    // Also compared in full. A list holding one empty string means that an empty message was
    // delivered, which is different from an empty list.
    std::vector<std::string> delivered = {};
    // Has no default, so that rows which change nothing spell it out: refusing a PDU must leave
    // the state and both counters as they were.
    socket_counters after;
    // Left empty, it demands that nothing more was printed, since a refused PDU is passed over
    // without a word.
    std::string trace = "";  // printed after the block of the PDU received
    // Set where a SYN is taken: the first SYN-ACK is sent at once, and one task is queued to
    // repeat it.
    bool starts_syn_ack_cycle = false;
};

// GoogleTest finds this by the type of its argument and prints the name of the row instead of its
// raw bytes. It has to stand in the namespace of the type; the other case tables follow the same
// pattern.
void PrintTo(const pdu_case& c, std::ostream* os) { *os << c.name; }

// These texts are compared exactly, down to the space before a line end. They must be defined
// above the table, since objects of one source file are initialised from top to bottom and the
// rows copy them. The port shown is active_port.
const std::string syn_taken = "PDU SYN recu\nà l'adresse:\nIP Address: localhost\nPort: 0\nPDU SYN ACK envoyé\n";
const std::string connection_ack_taken = "PDU ACK de connexion recu, connexion etablie\n";
const std::string message_taken = "PDU dat recu \ndata in the buffer\n";
const std::string copy_acknowledged = "PDU dat recu \ncopie deja recue, acquittee a nouveau sans livraison\n";

// Rows that the engine's planned changes move: a SYN whose seq_num is not 0
// (taken today, ignored without reply then), and a data PDU meeting a full
// application buffer (no row yet: the buffer has no bound today).
const pdu_case pdu_cases[] = {
    // ---- The passive side's handshake
    {.name = "syn_on_accepting",
     .has_peer = false,
     .before = {ACCEPTING, 0, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none, .syn = 1},
     .replies =
         {{.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 0, .syn = 1, .ack = 1}},
     .after = {SYN_RECEIVED, 1, 0},
     .trace = syn_taken,
     .starts_syn_ack_cycle = true},
    {.name = "syn_with_another_number_on_accepting",
     .has_peer = false,
     .before = {ACCEPTING, 0, 0},
     // Only a SYN numbered 0 opens: another would make the client's first
     // message pass for a copy.
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 5, .ack_num = none, .syn = 1},
     .after = {ACCEPTING, 0, 0}},
    {.name = "syn_flag_two_on_accepting",
     .has_peer = false,
     .before = {ACCEPTING, 0, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none, .syn = 2},
     .after = {ACCEPTING, 0, 0}},
    {.name = "syn_before_accept",
     .has_peer = false,
     .before = {WAITING, 0, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none, .syn = 1},
     .after = {WAITING, 0, 0}},
    {.name = "syn_again_on_syn_received",
     .before = {SYN_RECEIVED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none, .syn = 1},
     .after = {SYN_RECEIVED, 1, 0}},
    {.name = "connection_ack_on_syn_received",
     .before = {SYN_RECEIVED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = none, .ack_num = none, .ack = 1},
     .after = {ESTABLISHED, 1, 0},
     .trace = connection_ack_taken},
    {.name = "connection_ack_of_any_number_on_syn_received",
     .before = {SYN_RECEIVED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 3, .ack_num = 7, .ack = 1},
     .after = {ESTABLISHED, 1, 0},
     .trace = connection_ack_taken},
    {.name = "ack_flag_two_on_syn_received",
     .before = {SYN_RECEIVED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = none, .ack_num = none, .ack = 2},
     .after = {SYN_RECEIVED, 1, 0}},
    {.name = "data_on_syn_received_completes_the_handshake",
     .before = {SYN_RECEIVED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none},
     .payload = std::string("hello\n\0", 7),
     .replies = {{.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 1, .ack = 1}},
     .delivered = {std::string("hello\n\0", 7)},
     .after = {ESTABLISHED, 1, 1},
     .trace = connection_ack_taken + message_taken},
    {.name = "copy_on_syn_received_completes_the_handshake",
     .before = {SYN_RECEIVED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 1, .ack_num = none},
     .payload = "x",
     .replies = {{.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 0, .ack = 1}},
     .after = {ESTABLISHED, 1, 0},
     .trace = connection_ack_taken + copy_acknowledged},
    {.name = "other_number_on_syn_received_completes_the_handshake",
     .before = {SYN_RECEIVED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 7, .ack_num = none},
     .payload = "x",
     .after = {ESTABLISHED, 1, 0},
     .trace = connection_ack_taken},

    // ---- The active side's handshake
    {.name = "syn_ack_on_syn_sent",
     .side = active_side,
     .before = {SYN_SENT, 0, 0},
     .incoming =
         {.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 0, .syn = 1, .ack = 1},
     .replies = {{.source_port = active_port, .dest_port = passive_port, .seq_num = none, .ack_num = none, .ack = 1}},
     .after = {ESTABLISHED, 0, -1},
     .trace = "PDU SYN ACK recu\nPDU ACK de connexion envoyé\n"},
    {.name = "syn_ack_with_syn_flag_two_on_syn_sent",
     .side = active_side,
     .before = {SYN_SENT, 0, 0},
     .incoming =
         {.source_port = passive_port, .dest_port = active_port, .seq_num = 1, .ack_num = 0, .syn = 2, .ack = 1},
     .replies = {{.source_port = active_port, .dest_port = passive_port, .seq_num = none, .ack_num = 1, .ack = 1}},
     .after = {ESTABLISHED, 0, 1},
     .trace = "PDU SYN ACK recu\nPDU ACK de connexion envoyé\n"},
    {.name = "syn_without_ack_on_syn_sent",
     .side = active_side,
     .before = {SYN_SENT, 0, 0},
     .incoming = {.source_port = passive_port, .dest_port = active_port, .seq_num = 0, .ack_num = none, .syn = 1},
     .after = {SYN_SENT, 0, 0}},
    {.name = "plain_ack_on_syn_sent",
     .side = active_side,
     .before = {SYN_SENT, 0, 0},
     .incoming = {.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 0, .ack = 1},
     .after = {SYN_SENT, 0, 0}},
    {.name = "data_on_syn_sent",
     .side = active_side,
     .before = {SYN_SENT, 0, 0},
     .incoming = {.source_port = passive_port, .dest_port = active_port, .seq_num = 1, .ack_num = none},
     .payload = "early",
     .after = {SYN_SENT, 0, 0}},
    {.name = "repeated_syn_ack_on_established",
     .side = active_side,
     .before = {ESTABLISHED, 0, -1},
     .incoming =
         {.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 0, .syn = 1, .ack = 1},
     .replies = {{.source_port = active_port, .dest_port = passive_port, .seq_num = none, .ack_num = none, .ack = 1}},
     .after = {ESTABLISHED, 0, -1},
     .trace = "PDU SYN ACK recu a nouveau\n"},
    {.name = "repeated_syn_ack_after_a_message",
     .side = active_side,
     .before = {ESTABLISHED, 1, 0},
     .incoming =
         {.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 0, .syn = 1, .ack = 1},
     .replies = {{.source_port = active_port, .dest_port = passive_port, .seq_num = none, .ack_num = 0, .ack = 1}},
     .after = {ESTABLISHED, 1, 0},
     .trace = "PDU SYN ACK recu a nouveau\n"},
    {.name = "syn_ack_with_syn_flag_two_on_established",
     .side = active_side,
     .before = {ESTABLISHED, 0, -1},
     .incoming =
         {.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 0, .syn = 2, .ack = 1},
     .after = {ESTABLISHED, 0, -1}},

    // ---- Data on ESTABLISHED: the alternating bit
    {.name = "expected_number_is_taken",
     .before = {ESTABLISHED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none},
     .payload = "A",
     .replies = {{.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 1, .ack = 1}},
     .delivered = {"A"},
     .after = {ESTABLISHED, 1, 1},
     .trace = message_taken},
    {.name = "next_expected_number_is_taken",
     .before = {ESTABLISHED, 1, 1},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 1, .ack_num = none},
     .payload = "B",
     .replies = {{.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 0, .ack = 1}},
     .delivered = {"B"},
     .after = {ESTABLISHED, 1, 0},
     .trace = message_taken},
    {.name = "copy_is_acknowledged_again_not_delivered",
     .before = {ESTABLISHED, 1, 1},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none},
     .payload = "A",
     .replies = {{.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 1, .ack = 1}},
     .after = {ESTABLISHED, 1, 1},
     .trace = copy_acknowledged},
    {.name = "active_side_expects_one_first",
     .side = active_side,
     .before = {ESTABLISHED, 0, -1},
     .incoming = {.source_port = passive_port, .dest_port = active_port, .seq_num = 1, .ack_num = none},
     .payload = "s1",
     .replies = {{.source_port = active_port, .dest_port = passive_port, .seq_num = none, .ack_num = 0, .ack = 1}},
     .delivered = {"s1"},
     .after = {ESTABLISHED, 0, 0},
     .trace = message_taken},
    {.name = "active_side_takes_zero_first_as_a_copy",
     .side = active_side,
     .before = {ESTABLISHED, 0, -1},
     .incoming = {.source_port = passive_port, .dest_port = active_port, .seq_num = 0, .ack_num = none},
     .payload = "s0",
     .replies = {{.source_port = active_port, .dest_port = passive_port, .seq_num = none, .ack_num = none, .ack = 1}},
     .after = {ESTABLISHED, 0, -1},
     .trace = copy_acknowledged},
    {.name = "sequence_out_of_range",
     .before = {ESTABLISHED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 7, .ack_num = none},
     .payload = "x",
     .after = {ESTABLISHED, 1, 0}},
    {.name = "sequence_minus_one",
     .before = {ESTABLISHED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = none, .ack_num = none},
     .payload = "x",
     .after = {ESTABLISHED, 1, 0}},
    {.name = "sequence_with_the_expected_low_byte",
     .before = {ESTABLISHED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0x100, .ack_num = none},
     .payload = "x",
     .after = {ESTABLISHED, 1, 0}},
    {.name = "empty_message_is_taken",
     .before = {ESTABLISHED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none},
     .replies = {{.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 1, .ack = 1}},
     .delivered = {""},
     .after = {ESTABLISHED, 1, 1},
     .trace = message_taken},
    {.name = "fin_flag_changes_nothing",
     .before = {ESTABLISHED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none, .fin = 1},
     .payload = "fin",
     .replies = {{.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 1, .ack = 1}},
     .delivered = {"fin"},
     .after = {ESTABLISHED, 1, 1},
     .trace = message_taken},
    {.name = "late_connection_ack",
     .before = {ESTABLISHED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = none, .ack_num = none, .ack = 1},
     .after = {ESTABLISHED, 1, 0}},
    {.name = "ack_flag_two",
     .before = {ESTABLISHED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = 0, .ack = 2},
     .payload = "x",
     .after = {ESTABLISHED, 1, 0}},
    {.name = "syn_flag_two",
     .before = {ESTABLISHED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none, .syn = 2},
     .payload = "x",
     .after = {ESTABLISHED, 1, 0}},
    {.name = "resent_syn_is_never_delivered",
     .before = {ESTABLISHED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none, .syn = 1},
     .after = {ESTABLISHED, 1, 0}},
    {.name = "syn_with_the_copys_number_is_never_acknowledged",
     .before = {ESTABLISHED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 1, .ack_num = none, .syn = 1},
     .after = {ESTABLISHED, 1, 0}},
    {.name = "unknown_port",
     .before = {ESTABLISHED, 1, 0},
     .incoming = {.source_port = active_port, .dest_port = 4321, .seq_num = 0, .ack_num = none},
     .payload = "x",
     .after = {ESTABLISHED, 1, 0},
     .trace = "socket non trouvé\n"},

    // ---- WAITING: the ACK of the message in flight, and copies while answering
    {.name = "ack_of_the_message_ends_the_wait",
     .side = active_side,
     .before = {WAITING, 1, -1},
     .incoming = {.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 1, .ack = 1},
     .after = {ESTABLISHED, 1, -1}},
    {.name = "ack_of_the_other_number_keeps_waiting",
     .side = active_side,
     .before = {WAITING, 1, -1},
     .incoming = {.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 0, .ack = 1},
     .after = {WAITING, 1, -1}},
    {.name = "ack_with_the_expected_low_byte_keeps_waiting",
     .side = active_side,
     .before = {WAITING, 1, -1},
     .incoming = {.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 0x101, .ack = 1},
     .after = {WAITING, 1, -1}},
    // A socket only bound is WAITING too: an ACK there (a late one of an
    // earlier run) must not make it ESTABLISHED, which accept would refuse.
    {.name = "ack_on_a_socket_only_bound",
     .has_peer = false,
     .before = {WAITING, 0, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = none, .ack_num = 0, .ack = 1},
     .after = {WAITING, 0, 0}},
    {.name = "late_connection_ack_keeps_waiting",
     .side = active_side,
     .before = {WAITING, 1, -1},
     .incoming = {.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = none, .ack = 1},
     .after = {WAITING, 1, -1}},
    {.name = "resent_syn_ack_while_waiting",
     .side = active_side,
     .before = {WAITING, 1, -1},
     .incoming =
         {.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 1, .syn = 1, .ack = 1},
     .after = {WAITING, 1, -1}},
    {.name = "copy_while_answering_is_acknowledged_again",
     .before = {WAITING, 0, 1},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none},
     .payload = "ping",
     .replies = {{.source_port = passive_port, .dest_port = active_port, .seq_num = none, .ack_num = 1, .ack = 1}},
     .after = {WAITING, 0, 1},
     .trace = copy_acknowledged},
    {.name = "new_data_while_answering_is_refused",
     .before = {WAITING, 0, 1},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 1, .ack_num = none},
     .payload = "new",
     .after = {WAITING, 0, 1}},
    {.name = "other_number_while_answering_is_refused",
     .before = {WAITING, 0, 1},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 7, .ack_num = none},
     .payload = "x",
     .after = {WAITING, 0, 1}},
    {.name = "bound_socket_answers_no_data",
     .has_peer = false,
     .before = {WAITING, 0, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 1, .ack_num = none},
     .payload = "x",
     .after = {WAITING, 0, 0}},
    {.name = "bound_socket_answers_no_data_of_the_other_number",
     .has_peer = false,
     .before = {WAITING, 0, 0},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none},
     .payload = "x",
     .after = {WAITING, 0, 0}},
    {.name = "unknown_port_of_a_bound_socket",
     .has_peer = false,
     .before = {WAITING, 0, 0},
     .incoming = {.source_port = active_port, .dest_port = 999, .seq_num = 0, .ack_num = none},
     .payload = "x",
     .after = {WAITING, 0, 0},
     .trace = "socket non trouvé\n"},

    // ---- States that take nothing
    {.name = "data_on_idle",
     .side = active_side,
     .has_peer = false,
     .before = {IDLE, 0, 0},
     .incoming = {.source_port = passive_port, .dest_port = active_port, .seq_num = 0, .ack_num = none},
     .payload = "x",
     .after = {IDLE, 0, 0}},
    {.name = "syn_on_closed",
     .before = {CLOSED, 1, 1},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none, .syn = 1},
     .after = {CLOSED, 1, 1}},
    {.name = "data_on_closing",
     .before = {CLOSING, 1, 1},
     .incoming = {.source_port = active_port, .dest_port = passive_port, .seq_num = 1, .ack_num = none},
     .payload = "x",
     .after = {CLOSING, 1, 1}},
};

// Inherits the resets of Engine, so each row finds an empty table and can claim descriptor 0.
class IncomingPdu : public Engine, public ::testing::WithParamInterface<pdu_case> {
   protected:
    // The table's socket, set up by hand: descriptor 0, the passive one bound
    // on passive_port, either one's peer at the other side's port.
    static void place(const pdu_case& c) {
        // The active side's own address is not written: after the reset its port is 0, which is
        // already active_port. The state is stored after the counters, as it publishes them, and
        // socket_desc comes last, at 1, since slot 0 is taken.
        enhanced_socket& entry = tab_sockets[0];
        entry.socket.fd = 0;
        if (c.side == passive_side) entry.socket.addr = {host, 10, passive_port};
        if (c.has_peer) entry.dist_addr = {host, 10, peer_port(c.side)};
        entry.NoSeqLoc = c.before.NoSeqLoc;
        entry.NoSeqDist = c.before.NoSeqDist;
        store_state(entry, c.before.state);
        socket_desc.store(1);
    }
};

TEST_P(IncomingPdu, RepliesDeliveriesStateCountersAndTrace) {
    const pdu_case& c = GetParam();
    // From here on the row's socket looks as if real calls had made it. No PDU has been sent to
    // get there, so world().sent holds nothing but the answer to the row's PDU.
    place(c);
    std::string trace;
    {
        // The braces limit the capture to this single call, while trace outlives them for the
        // comparison below.
        stdout_capture output;
        arrive(c.incoming, c.payload);
        trace = output.text();
    }
    EXPECT_EQ(sent_so_far(), describe_all(c.replies));
    EXPECT_EQ(counters_of(0), describe(c.after));
    EXPECT_EQ(after_received_block(trace), c.trace);
    // The task is counted but not run; what it sends is tested apart, in SynAckCycle.
    EXPECT_EQ(world().beside.size(), c.starts_syn_ack_cycle ? 1u : 0u);
    EXPECT_EQ(world().periods, 0) << "processing never waits";
    // This also empties the buffer, which the follow-up below relies on: it must find its own
    // message and no other.
    EXPECT_EQ(receive_all(0), c.delivered);

    // Data is delivered on an ESTABLISHED socket, so the follow-up message makes sense for those
    // rows alone.
    if (c.after.state != ESTABLISHED) return;
    world().sent.clear();
    // The low bit turns the counter into the next number: -1 gives 1, 0 gives 0, 1 gives 1. With
    // NoSeqDist -1 the message is numbered 1 and its ACK must carry 1 ^ 1 = 0.
    const signed char expected = static_cast<signed char>(tab_sockets[0].NoSeqDist & 1);
    arrive(data_to(c.side, widen(expected)), "after");
    EXPECT_EQ(sent_so_far(), describe_all({ack_from(c.side, widen(static_cast<signed char>(expected ^ 1)))}))
        << "the message after the case";
    EXPECT_EQ(receive_all(0), std::vector<std::string>{"after"});
}

// Each row becomes a test of its own with the row's name as suffix, so a single row can be picked
// with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, IncomingPdu, ::testing::ValuesIn(pdu_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The passive side through its calls --------------------------------------

using PassiveSide = Engine;

// The early SYN is not remembered. Exactly one SYN-ACK exists at the end, and it belongs to the
// SYN that came after zavik_accept.
TEST_F(PassiveSide, SynBeforeAcceptIsIgnoredAndTheNextOneTaken) {
    const int socket = bound_passive();
    arrive(syn_to_passive);
    EXPECT_TRUE(world().sent.empty());
    EXPECT_EQ(state_of(socket), WAITING);
    ASSERT_EQ(zavik_accept(socket, nullptr), 0);
    arrive(syn_to_passive);
    EXPECT_EQ(sent_so_far(), describe_all({syn_ack_from_passive}));
    EXPECT_EQ(state_of(socket), SYN_RECEIVED);
}

TEST_F(PassiveSide, DataAfterALostConnectionAckCompletesTheHandshakeAndEndsTheCycle) {
    const int socket = half_open();
    // Drops the SYN-ACK sent by half_open, so that the list below starts with the cycle's first
    // resend.
    world().sent.clear();
    // Data can stand in for the connection ACK: a peer that sends data must have seen the SYN-ACK.
    // The task looks in period 1, finds SYN_RECEIVED and resends; in period 2 it finds ESTABLISHED
    // and ends.
    script({{2, [] { arrive(data_to(passive_side, 0), std::string("hello\n\0", 7)); }}});
    EXPECT_EQ(world().run_tasks_beside(), 1);
    // The SYN-ACK again in period 1, then the data's ACK, then nothing: the
    // cycle stopped once established.
    EXPECT_EQ(sent_so_far(), describe_all({syn_ack_from_passive, ack_from(passive_side, 1)}));
    // A third period would have thrown still_waiting, so reaching this point already shows that
    // the loop ended.
    EXPECT_EQ(world().periods, 2);
    EXPECT_EQ(state_of(socket), ESTABLISHED);
    EXPECT_EQ(receive_all(socket), std::vector<std::string>{std::string("hello\n\0", 7)});
}

TEST_F(PassiveSide, WithoutATaskBesideTheSynIsAnsweredOnceAndDataStillCompletes) {
    const int socket = bound_passive();
    // Must be changed after the socket exists and before the SYN arrives, since taking the SYN is
    // what tries to queue the cycle.
    world().can_run_beside = false;  // the timer service ran at start-up, and cannot take the cycle
    ASSERT_EQ(zavik_accept(socket, nullptr), 0);
    arrive(syn_to_passive);
    EXPECT_TRUE(world().beside.empty());
    arrive(syn_to_passive);  // the peer's resend: ignored
    EXPECT_EQ(sent_so_far(), describe_all({syn_ack_from_passive}));
    EXPECT_EQ(state_of(socket), SYN_RECEIVED);
    // Message 0 completes the handshake and is delivered in the same step, so the connection does
    // not depend on the missing cycle.
    arrive(data_to(passive_side, 0), "hi");
    EXPECT_EQ(sent_so_far(), describe_all({syn_ack_from_passive, ack_from(passive_side, 1)}));
    EXPECT_EQ(state_of(socket), ESTABLISHED);
    EXPECT_EQ(receive_all(socket), std::vector<std::string>{"hi"});
}

// Binding two sockets to one port succeeds, and the lookup then stops at the lower descriptor. The
// higher one stays ACCEPTING and gets nothing.
TEST_F(PassiveSide, LowerDescriptorTakesEveryPduOfASharedPort) {
    const int first = bound_passive();
    const int second = bound_passive();
    // The higher descriptor accepts first, which rules out that the order of the accept calls
    // decides who receives the SYN.
    ASSERT_EQ(zavik_accept(second, nullptr), 0);
    ASSERT_EQ(zavik_accept(first, nullptr), 0);
    arrive(syn_to_passive);
    EXPECT_EQ(sent_so_far(), describe_all({syn_ack_from_passive}));
    EXPECT_EQ(state_of(first), SYN_RECEIVED);
    EXPECT_EQ(state_of(second), ACCEPTING);
}

TEST_F(PassiveSide, ClosedEntryStillMatchesButNothingHappens) {
    const int socket = established_passive();
    // Closing leaves the entry and its port in the table. Message 0, which the open socket would
    // have taken, now finds an entry whose state takes nothing.
    ASSERT_EQ(zavik_close(socket), 0);
    arrive(data_to(passive_side, 0), "too late");
    EXPECT_TRUE(world().sent.empty());
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
    EXPECT_EQ(state_of(socket), CLOSED);
}

// ---- The SYN-ACK cycle, run beside ---------------------------------------------

// The cycle ends at its first look after the handshake is over, whatever the
// socket has become by then: a cycle that looked only for ESTABLISHED could
// miss it and run for ever.
struct cycle_end_case {
    const char* name;
    // The state the socket must still have after the cycle has ended: the task may read it but
    // must not overwrite it.
    protocol_state ends_on;
    // A plain function pointer, which a lambda without captures converts to. The descriptor is
    // therefore passed as an argument.
    void (*moves_on)(int socket);  // in the period the connection ACK arrives
};

void PrintTo(const cycle_end_case& c, std::ostream* os) { *os << c.name; }

// Period 3 leaves room for two resends, in periods 1 and 2, before the answer comes. That shows
// the SYN-ACK being repeated and not just sent a second time.
constexpr int connection_ack_period = 3;

// Three ways on from the same connection ACK. In the last two the socket has already left
// ESTABLISHED when the task looks again, and the task has to end all the same.
const cycle_end_case cycle_end_cases[] = {
    {"established", ESTABLISHED, [](int) { arrive(connection_ack_to_passive); }},
    // The application's zavik_send stores WAITING before its first wait, on
    // its own thread: the cycle's next look finds the socket answering.
    {"waiting", WAITING,
     [](int socket) {
         arrive(connection_ack_to_passive);
         store_state(tab_sockets[socket], WAITING);
     }},
    {"closed", CLOSED,
     [](int socket) {
         arrive(connection_ack_to_passive);
         EXPECT_EQ(zavik_close(socket), 0);
     }},
};

// Each test starts from half_open, which leaves exactly one task queued for run_tasks_beside.
class SynAckCycle : public Engine, public ::testing::WithParamInterface<cycle_end_case> {};

TEST_P(SynAckCycle, ResendsEachPeriodAndEndsAtTheFirstLookOnceTheHandshakeIsOver) {
    const int socket = half_open();
    // The capture starts after half_open has sent and reported its SYN-ACK. So three are sent in
    // all, but two are seen here, hence connection_ack_period - 1 below.
    stdout_capture output;
    // The pointer is copied into the step, which runs later, inside run_tasks_beside. Period 3 is
    // the last one scripted, so a cycle that went on would throw in period 4.
    script({{connection_ack_period, [socket, moves_on = GetParam().moves_on] { moves_on(socket); }}});
    EXPECT_EQ(world().run_tasks_beside(), 1);
    EXPECT_EQ(world().periods, connection_ack_period);
    // The first SYN-ACK and one resend a period before the answer, the same bytes.
    EXPECT_EQ(sent_so_far(), std::vector<std::string>(connection_ack_period, describe(syn_ack_from_passive)));
    EXPECT_EQ(output.occurrences("PDU SYN ACK envoyé\n"), connection_ack_period - 1);
    EXPECT_EQ(state_of(socket), GetParam().ends_on);
    // Read only now: the state, set after them, publishes the counters.
    EXPECT_EQ(tab_sockets[socket].NoSeqLoc, 1);
    EXPECT_EQ(tab_sockets[socket].NoSeqDist, 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, SynAckCycle, ::testing::ValuesIn(cycle_end_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Streams of data: each acknowledged, each message delivered once ---------

struct stream_step {
    // The number alternates between 0 and 1 with each new message. A step that repeats the number
    // of the step before it is a copy.
    std::uint32_t seq_num;
    const char* text;
    // The other number: 0 is answered by 1, and 1 by 0. A copy draws the same answer as the
    // original did, which is how a peer whose ACK was lost gets on.
    std::uint32_t ack_num;
};

// One direction of a connection as the receiver sees it: steps are the PDUs in order of arrival,
// delivered what must reach the application.
struct stream_case {
    const char* name;
    side_of_socket side;
    std::vector<stream_step> steps;
    std::vector<std::string> delivered;
};

void PrintTo(const stream_case& c, std::ostream* os) { *os << c.name; }

// The first number depends on the side: a passive socket starts at NoSeqDist 0 and takes 0, an
// active one starts at -1 and takes 1. In the first stream eight PDUs give four messages, in the
// second five give three.
const stream_case stream_cases[] = {
    // Each message twice at once, then a resend after a lost ACK.
    {"passive_side_takes_copies_and_resends_once",
     passive_side,
     {{0, "A", 1}, {0, "A", 1}, {0, "A", 1}, {1, "B", 0}, {1, "B", 0}, {0, "C", 1}, {0, "C", 1}, {1, "D", 0}},
     {"A", "B", "C", "D"}},
    {"active_side_takes_the_passive_sides_messages_once",
     active_side,
     {{1, "s1", 0}, {1, "s1", 0}, {0, "s2", 1}, {0, "s2", 1}, {1, "s3", 0}},
     {"s1", "s2", "s3"}},
};

class DataStream : public Engine, public ::testing::WithParamInterface<stream_case> {};

TEST_P(DataStream, EveryPduAcknowledgedEveryMessageDeliveredOnceInOrder) {
    const stream_case& c = GetParam();
    const int socket = established(c.side);
    for (const stream_step& step : c.steps) {
        // Cleared at each step so that every PDU is matched with its own ACK; a missing answer
        // could otherwise be hidden by a doubled one.
        world().sent.clear();
        arrive(data_to(c.side, step.seq_num), step.text);
        EXPECT_EQ(sent_so_far(), describe_all({ack_from(c.side, step.ack_num)})) << "seq_num " << step.seq_num;
    }
    // Read once at the end, not step by step: the engine goes on acknowledging while the messages
    // pile up unread, and the buffer keeps their order.
    EXPECT_EQ(receive_all(socket), c.delivered);
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Streams, DataStream, ::testing::ValuesIn(stream_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- zavik_connect: the SYN once a period until the SYN-ACK ------------------

class ConnectSchedule : public Engine, public ::testing::WithParamInterface<int> {};

TEST_P(ConnectSchedule, SynResentEachPeriodUntilTheSynAckThenTheConnectionAck) {
    const int syn_ack_period = GetParam();
    const int socket = zavik_socket(CLIENT);
    stdout_capture output;
    // The step runs inside zavik_connect, which is still blocked, and so it can see SYN_SENT. The
    // SYN-ACK is processed before the loop looks again.
    script({{syn_ack_period, [socket] {
                 EXPECT_EQ(state_of(socket), SYN_SENT);
                 arrive(syn_ack_to_active);
             }}});
    EXPECT_EQ(zavik_connect(socket, zavik_sock_addr{host, 10, passive_port}), 0);

    const header syn{.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none, .syn = 1};
    const header connection_ack{
        .source_port = active_port, .dest_port = passive_port, .seq_num = none, .ack_num = none, .ack = 1};
    // One SYN goes out before the first wait and another after each look that finds no answer. An
    // answer in period 5 thus follows five SYNs, and the connection ACK makes six PDUs.
    std::vector<std::string> expected(syn_ack_period, describe(syn));
    expected.push_back(describe(connection_ack));
    EXPECT_EQ(sent_so_far(), expected);
    EXPECT_EQ(world().periods, syn_ack_period);
    // NoSeqDist is -1 because the SYN-ACK's seq_num was none. NoSeqLoc stays 0, so the first
    // message will be numbered 0.
    EXPECT_EQ(counters_of(socket), describe(socket_counters{ESTABLISHED, 0, -1}));
    // "timeout" at each look, the last one after the SYN-ACK's lines.
    EXPECT_EQ(output.occurrences("timeout\n"), syn_ack_period);
    EXPECT_TRUE(output.text().ends_with("PDU SYN ACK recu\nPDU ACK de connexion envoyé\ntimeout\n"));

    // A resent SYN-ACK draws the same connection ACK again, and only that.
    world().sent.clear();
    // The peer repeats its SYN-ACK when the connection ACK was lost. Without a second answer it
    // would have to wait for data to complete its handshake.
    arrive(syn_ack_to_active);
    EXPECT_EQ(sent_so_far(), describe_all({connection_ack}));
    EXPECT_TRUE(output.text().ends_with("PDU SYN ACK recu a nouveau\n"));
    // The repeated ACK is reported by another line, so this one, belonging to the first answer,
    // still occurs once.
    EXPECT_EQ(output.occurrences("PDU ACK de connexion envoyé\n"), 1);
    EXPECT_EQ(state_of(socket), ESTABLISHED);
}

// An answer in period 1 allows no resend, one in period 2 allows one, and one in period 5 allows
// four.
INSTANTIATE_TEST_SUITE_P(SynAckInPeriod, ConnectSchedule, ::testing::Values(1, 2, 5));

using Connect = Engine;

TEST_F(Connect, RefusesADescriptorNeverHandedOut) {
    const int socket = zavik_socket(CLIENT);
    // Checks both ends of the range: below the first descriptor and one above the newest. The
    // refusal comes before anything is sent or waited for.
    EXPECT_EQ(zavik_connect(-1, zavik_sock_addr{}), -1);
    EXPECT_EQ(zavik_connect(socket + 1, zavik_sock_addr{}), -1);
    EXPECT_TRUE(world().sent.empty());
    EXPECT_EQ(world().periods, 0);
}

// ---- zavik_send: twice at once, then once a period until the ACK ---------------

struct send_schedule_case {
    const char* name;
    // The period in which the peer's ACK arrives. It fixes the number of copies: ack_period + 1.
    int ack_period;
    // Empty leaves the fake world's own result in place. A value of -1 makes each copy look as if
    // sending it had failed.
    std::optional<int> send_result;  // what every send through the seam returns
    // What zavik_send must return in the end, which depends on the ACK and not on the results of
    // the single copies.
    int returned;
};

void PrintTo(const send_schedule_case& c, std::ostream* os) { *os << c.name; }

// The message has three bytes in every row, hence the 3 in the last column.
const send_schedule_case send_schedule_cases[] = {
    {"ack_in_period_1", 1, std::nullopt, 3},
    {"ack_in_period_2", 2, std::nullopt, 3},
    {"ack_in_period_5", 5, std::nullopt, 3},
    // Acknowledged: the message's size, whatever each copy's send said.
    {"sends_failing", 2, -1, 3},
};

class SendSchedule : public Engine, public ::testing::WithParamInterface<send_schedule_case> {};

TEST_P(SendSchedule, DataSentTwiceThenOncePerPeriodUntilItsAck) {
    const send_schedule_case& c = GetParam();
    const int socket = established_active();
    // Set after established_active, which ends by resetting the world; the handshake's own PDUs
    // are sent before the failures begin.
    world().send_result = c.send_result;
    script({{c.ack_period, [socket] {
                 // The state is already WAITING in the first period. It must be set before the
                 // first wait, since an ACK is matched against a waiting socket.
                 EXPECT_EQ(state_of(socket), WAITING);
                 // Message 0 is in flight, so the ACK that ends the wait carries 1.
                 arrive(ack_to(active_side, 1));
             }}});
    char text[] = "abc";
    EXPECT_EQ(zavik_send(socket, text, 3), c.returned);
    const header data{.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none};
    // Two copies leave at once and one follows each look without an ACK: period 1 gives 2, period
    // 2 gives 3, period 5 gives 6.
    EXPECT_EQ(sent_so_far(), std::vector<std::string>(c.ack_period + 1, describe(data, "abc")));
    EXPECT_EQ(world().periods, c.ack_period);
    // NoSeqLoc has moved from 0 to 1, the number of the next message. Sending leaves NoSeqDist
    // alone, as the two directions are numbered independently.
    EXPECT_EQ(counters_of(socket), describe(socket_counters{ESTABLISHED, 1, -1}));
}

INSTANTIATE_TEST_SUITE_P(Schedules, SendSchedule, ::testing::ValuesIn(send_schedule_cases),
                         [](const auto& info) { return std::string(info.param.name); });

using Send = Engine;

TEST_F(Send, OnlyTheAckOfTheCurrentMessageEndsTheWait) {
    const int socket = established_active();
    // Period 1 brings three PDUs that look like the answer. The SYN-ACK even carries the awaited
    // number 1, but its syn flag disqualifies it.
    script({{1,
             [socket] {
                 EXPECT_EQ(state_of(socket), WAITING);
                 arrive(ack_to(active_side, none));  // a late connection ACK
                 arrive({.source_port = passive_port,
                         .dest_port = active_port,
                         .seq_num = none,
                         .ack_num = 1,
                         .syn = 1,
                         .ack = 1});              // a resent SYN-ACK
                 arrive(ack_to(active_side, 0));  // not the expected number
                 EXPECT_EQ(state_of(socket), WAITING);
                 // The two are the copies of the message itself, sent before the first period.
                 EXPECT_EQ(world().sent.size(), 2u) << "none of them is answered";
             }},
            {2, [] { arrive(ack_to(active_side, 1)); }}});
    char first[] = "abc";
    EXPECT_EQ(zavik_send(socket, first, 3), 3);
    const header first_data{.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none};
    // Two copies, then one more after the look of period 1: still waiting.
    EXPECT_EQ(sent_so_far(), std::vector<std::string>(3, describe(first_data, "abc")));
    EXPECT_EQ(world().periods, 2);

    // Restarts the period count and empties the list, while the socket keeps its counters. The
    // second message therefore carries 1 and waits for 0.
    fresh_world();
    // With two alternating numbers, the ACK of the previous message is the one most easily
    // confused with the current one. It says 1 while 0 is awaited, so the wait goes on into period
    // 2.
    script({{1, [] { arrive(ack_to(active_side, 1)); }},  // the previous message's ACK, late
            {2, [] { arrive(ack_to(active_side, 0)); }}});
    char second[] = "de";
    EXPECT_EQ(zavik_send(socket, second, 2), 2);
    const header second_data{.source_port = active_port, .dest_port = passive_port, .seq_num = 1, .ack_num = none};
    EXPECT_EQ(sent_so_far(), std::vector<std::string>(3, describe(second_data, "de")));
    EXPECT_EQ(world().periods, 2);
}

// Sending works the same from the accepting end, with the numbers turned round: NoSeqLoc starts at
// 1, so the message carries 1 and is ended by ACK 0.
TEST_F(Send, AnswersOnTheAcceptedSocketStopAndWait) {
    const int socket = established_passive();
    script({{1, [] { arrive(ack_to(passive_side, 0)); }}});
    char text[] = "pong";
    // The size of 5 includes the terminator, which travels like any other byte. The explicit
    // length in the expected string keeps it from stopping at that NUL.
    EXPECT_EQ(zavik_send(socket, text, 5), 5);
    // The passive side's first number is 1.
    const header data{.source_port = passive_port, .dest_port = active_port, .seq_num = 1, .ack_num = none};
    EXPECT_EQ(sent_so_far(), std::vector<std::string>(2, describe(data, std::string("pong\0", 5))));
}

TEST_F(Send, AnsweringSocketStillAcknowledgesACopyOfTheLastMessage) {
    const int socket = established_passive();
    // Taking message 0 moves NoSeqDist to 1. The same PDU arriving again is from now on a copy.
    arrive(data_to(passive_side, 0), "ping");
    EXPECT_EQ(sent_so_far(), describe_all({ack_from(passive_side, 1)}));  // taken as lost by the peer
    EXPECT_EQ(receive_all(socket), std::vector<std::string>{"ping"});

    fresh_world();
    // Both sides are busy here: the peer repeats its question while this side waits for the ACK of
    // its answer. If the copy went unanswered, the peer would keep resending while this side
    // waited for it.
    script({{1,
             [socket] {
                 EXPECT_EQ(state_of(socket), WAITING);
                 arrive(data_to(passive_side, 0), "ping");  // the peer's resend reaches the answering socket
                 // Message 1 is the number expected next, but a waiting socket does not take new
                 // data. It is not acknowledged either, so the peer does not count it as received.
                 arrive(data_to(passive_side, 1), "new");   // new data while waiting: refused, not delivered
             }},
            {2, [] { arrive(ack_to(passive_side, 0)); }}});
    char text[] = "pong";
    EXPECT_EQ(zavik_send(socket, text, 4), 4);
    const std::string answer =
        describe(header{.source_port = passive_port, .dest_port = active_port, .seq_num = 1, .ack_num = none}, "pong");
    // The ACK stands between the copies because the step runs during the first wait, before the
    // third copy. The extra parentheses keep the macro from splitting its argument at the commas
    // inside the braces.
    EXPECT_EQ(sent_so_far(), (std::vector<std::string>{answer, answer, describe(ack_from(passive_side, 1)), answer}));
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
}

struct message_case {
    const char* name;
    // Passes a null pointer in place of the storage, whatever the size.
    bool null_data;
    // The size handed to zavik_send, which may be one that no buffer can have.
    int size;
    int returned;  // -1: refused, nothing sent
};

void PrintTo(const message_case& c, std::ostream* os) { *os << c.name; }

// The limit is tested on both sides: 1485 bytes go through, 1486 are refused. A null pointer is
// refused with a size of 5 but accepted with 0, where there is nothing to read.
const message_case message_cases[] = {
    {"negative", false, -1, -1}, {"too_long", false, 1486, -1},  {"null_data", true, 5, -1},
    {"empty", false, 0, 0},      {"null_and_empty", true, 0, 0}, {"largest", false, 1485, 1485},
};

class MessageSize : public Engine, public ::testing::WithParamInterface<message_case> {};

// A refusal must come before the state changes: the socket is still ESTABLISHED afterwards and
// could send a proper message.
TEST_P(MessageSize, OnlyAMessageTheReceiverTakesWholeIsSent) {
    const message_case& c = GetParam();
    const int socket = established_active();
    // Scripted for every row, although the refused ones never reach a period and leave it unused.
    script({{1, [] { arrive(ack_to(active_side, 1)); }}});
    std::string storage(2000, 'q');
    char* data = c.null_data ? nullptr : storage.data();
    EXPECT_EQ(zavik_send(socket, data, c.size), c.returned);
    EXPECT_EQ(state_of(socket), ESTABLISHED);
    // A result of 0 is not a refusal: an empty message is sent twice and acknowledged like any
    // other, and its size is what comes back.
    if (c.returned < 0) {
        EXPECT_TRUE(world().sent.empty());
        EXPECT_EQ(world().periods, 0);
        return;
    }
    const header header{.source_port = active_port, .dest_port = passive_port, .seq_num = 0, .ack_num = none};
    // For a size of 0 the expected payload is the empty string, which also fits the row with the
    // null pointer.
    EXPECT_EQ(sent_so_far(), std::vector<std::string>(2, describe(header, storage.substr(0, c.size))));
}

INSTANTIATE_TEST_SUITE_P(Messages, MessageSize, ::testing::ValuesIn(message_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The misuse ends the process.  Each case runs in a child of its own; the
// child sends its standard output to stderr, where the death test reads.
int send_on_fresh_socket(bool established_then_closed) {
    // The engine writes its message to standard output, but a death test matches what arrives on
    // standard error. The redirection stays within the child process.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    const int s = zavik_socket(CLIENT);
    if (established_then_closed) {
        // The state is written by hand, as a real handshake would need the fake world and a
        // script. It is enough to give zavik_close an open socket to close.
        store_state(tab_sockets[s], ESTABLISHED);
        // Returning at all makes the death test fail, since it expects the process to end inside
        // the statement. This way a failed close is not mistaken for the exit under test.
        if (zavik_close(s) != 0) return 99;
    }
    static char text[] = "x";
    return zavik_send(s, text, 2);
}

TEST(SendDeathTest, SocketNotEstablishedEndsTheProcessWithStatusOne) {
    // In this style the child runs the test program anew up to the statement in question and does
    // not continue from a fork of the parent, which matters when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A regular expression searched for in the child's output; the .* leaves open what stands
    // between the two letters.
    const char* message = "non non non, t.*es pas connect";
    // The exit status and the message must both match. The sockets are created in the children, so
    // none of them is carried over to the next line.
    EXPECT_EXIT(send_on_fresh_socket(false), ::testing::ExitedWithCode(1), message);
    EXPECT_EXIT(send_on_fresh_socket(true), ::testing::ExitedWithCode(1), message);
    static char text[] = "x";
    // No socket has been created in this child, so 3 and -1 are both descriptors that were not
    // handed out. The comma expression makes the redirection part of the statement run in the
    // child, and its parentheses make it a single macro argument.
    EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), zavik_send(3, text, 2)), ::testing::ExitedWithCode(1), message);
    EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), zavik_send(-1, text, 2)), ::testing::ExitedWithCode(1), message);
}

}  // namespace
