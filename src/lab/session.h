// One laboratory session: client runs, one after another, that each connect
// and send N messages, a server that accepts and takes them (with echo,
// answers each), each side a machine with an engine object of its own, on
// one network and one queue of events in virtual time; a side may crash and
// start again.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "network.h"
#include "options.h"
#include "random.h"
#include "zavik.h"

namespace zavik::lab {

inline constexpr int side_count = 2;  // 0: the client, 1: the server
const char* side_name(int side);

// With preemption on, events due at the same moment (an application step,
// an arrival, a timer) run in an order the seed draws.
struct preemption {
    bool on = false;
};

// A side's crash: at a time given, or one the seed draws.
struct crash_plan {
    bool on = false;
    bool drawn = true;  // no time given: the seed draws one
    std::uint64_t at_usec = 0;
};

// A call's result the laboratory puts in place of the engine's, as a broken
// engine would return it, to see the laboratory call that engine broken:
// every client's zavik_connect, or every zavik_send of a client, returns -1
// whatever the engine did; fin, the client drops every FIN of the server's
// that does not close its connection (its socket closing, or with no
// connection), as an engine that answered those with no FIN-ACK did.  The
// others stand in for an engine that delivers well but late or wastefully:
// slow, the client's engine is not handed the first ACK of each message (it
// waits for the next as one that misread the first would); one-copy, each
// zavik_send of the client sends one copy at once, not two; chatty, every
// data PDU of the client leaves twice.
enum class faked_failure : std::uint8_t { none, connect, send, fin, slow, one_copy, chatty };

// Whether the server's program closes a connection itself once it has taken
// its client run's last message (session mode): never, each time, or each
// time the seed's draw says so.  It then serves the next client on a new
// socket, or on the same one if the client's close came first.
enum class server_close : std::uint8_t { never, always, drawn };

struct session_settings {
    std::uint64_t seed = 1;
    int messages = 20;
    int clients = 1;                               // client runs one after another, each a fresh engine
    std::array<crash_plan, side_count> crashes{};  // [0]: the client's, [1]: the server's
    bool echo = false;
    bool echo_drawn = false;                        // by --mixed, for the seed (its settings then say so)
    int core_loss_percent = 0;                      // the core's loss emulation on both sides
    std::array<link_settings, side_count> links{};  // [0]: to the server, [1]: to the client
    preemption preempt;
    std::uint64_t bound_usec = 0;  // 0: worked out from the messages
    faked_failure fake = faked_failure::none;
    server_close server_closes = server_close::never;
    // The engine's options both sides run with, as the engine read their
    // text (--options, and a sweep's period) before any session ran.
    zavik::options::settings engine;
    std::string events_path;
    std::string trace_path;             // empty: no trace; "-": standard output
    std::FILE* trace_stream = nullptr;  // with a trace: where it goes (null: standard output)
    std::string capture_path;           // empty: none
    // The numbers (from 1) in the capture of the datagrams the network lost,
    // a line each, "cut" after those of the partition; empty: none.
    std::string lost_path;
    // With --records: where the session writes its records as they happen,
    // a JSON line a message (and with records_datagrams, one a datagram),
    // each opened with records_label (a sweep's point: "\"loss\":30,").
    // Null: none.
    std::FILE* records = nullptr;
    bool records_datagrams = false;
    std::string records_label;
};

// What a session came to, the worst first: a delivery broken, the session
// not finished, a call slower or a side more talkative than the design
// allows, a client that waits in zavik_recv for an answer given up (which
// the design allows once retries run out), or all well.
enum class outcome : std::uint8_t { good, answer_given_up, beyond_bounds, unfinished, broken };

struct session_result {
    int messages = 0;      // each client run's to send
    int sent = 0;          // sends that returned their size, of every client run
    int acknowledged = 0;  // of those, acknowledged (with a window: once each connection was over)
    int at_most_once = 0;  // sends that failed or never returned: owed at most once
    int connections = 0;   // client runs, each on a connection of its own
    int crashes = 0;
    int delivered = 0;
    int answers = 0;
    int server_closes = 0;  // zavik_close calls of the server's program
    bool exactly_once_in_order = false;
    bool delivery_broken = false;  // a delivery went wrong, whether or not the session finished
    bool finished = false;
    bool stuck = false;
    bool reached_bound = false;
    char first_wrong[320] = {};
    char left_resending[160] = {};  // programs still in a resend loop at the end
    char unwritten[400] = {};       // a file of the session that could not be written: its option, name, reason
    // A send that returned later than the look after its ACK, or datagrams
    // a side sent beyond (or short of) what its sends allow: the first, with
    // its figures; empty: none.
    char beyond_bounds[320] = {};
    // The client waits in zavik_recv for the answer to a message whose
    // resends ran out (or whose connection was reset): the session ends
    // there, unfinished as the design allows.  Empty: it does not.
    char answer_given_up[240] = {};
    double virtual_seconds = 0;
    double period_seconds = 0;
    int timed = 0;  // messages with a time
    double mean = 0, stderr_of_mean = 0, median = 0, p95 = 0, max = 0;
    link_counts links[side_count];
    std::uint64_t resends = 0;
    std::uint64_t switches = 0;  // events run
    // How late the latest send returned past the look after its ACK, in
    // periods (0: none late), and the most data PDUs a side sent against
    // what its sends allow (1: all it may); negative: not judged.
    double worst_lateness = -1;
    double worst_datagram_ratio = -1;
    outcome verdict() const {
        if (delivery_broken || (finished && !exactly_once_in_order)) return outcome::broken;
        if (answer_given_up[0] != '\0' && exactly_once_in_order)
            return beyond_bounds[0] != '\0' ? outcome::beyond_bounds : outcome::answer_given_up;
        if (!finished || !exactly_once_in_order) return outcome::unfinished;
        return beyond_bounds[0] != '\0' ? outcome::beyond_bounds : outcome::good;
    }
    // What the session kept to judge its messages and time them: a record a
    // connection, the few messages of each it noted (lost in a server's
    // crash, passed over), a count a distinct time.  It grows with the
    // connections and the times seen, not with the messages.
    std::size_t kept = 0;
    std::uint64_t datagrams_sent() const { return links[0].total_sent() + links[1].total_sent(); }
    std::uint64_t datagrams_lost() const {
        return links[0].lost + links[0].partitioned + links[1].lost + links[1].partitioned;
    }
};

// Runs the session in this thread, to its end.  Sessions on other threads
// may run at the same time provided none has a trace or an event log, which
// go to the process's one standard output and log.
session_result run_session(const session_settings& settings);

// The text of message number (from 1) of a connection (from 1), as the
// client sends it.
std::string message_text(int connection, int number);
bool is_message_text(std::string_view text, int connection, int number);
// The connection and number of a message's text, or false: only the very
// text the client program sends for them.
bool parse_message(const char* data, int size, int& connection, int& number);

// A message's text formatted once, with its connection and number: what
// the session compares a delivery or a datagram with before it reads the
// text, since it most often is the message the session expects there.
struct message_name {
    int connection = 0;  // 0: no message
    int number = 0;
    std::size_t size = 0;
    char text[64] = {};
    message_name() = default;
    message_name(int of_connection, int of_number);
    // Whether data is this very text (a message's text names one message).
    bool is(const char* data, int data_size) const {
        return connection != 0 && data_size > 0 && static_cast<std::size_t>(data_size) == size &&
               std::memcmp(data, text, size) == 0;
    }
};

}  // namespace zavik::lab
