#include "session.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "capture.h"
#include "core.h"
#include "event_log.h"
#include "events.h"
#include "machine.h"
#include "observer.h"
#include "output_file.h"
#include "platform.h"
#include "window.h"
#include "wire.h"

namespace zavik::lab {

const char* side_name(int side) { return side == 0 ? "client" : "server"; }

namespace {

constexpr std::uint16_t server_zavik_port = 1234;
constexpr int receive_capacity = 1500;  // more than the largest message
constexpr std::uint64_t grace_periods = 10;
// The engine's own period: the grace and the bound count in it, whatever
// period_ms says.
constexpr std::uint64_t whole_period_usec = static_cast<std::uint64_t>(engine::period_seconds) * 1000000u;
char server_host[] = "127.0.0.1";

// Printable text of a message for the report: escapes instead of control bytes.
std::string shown(const char* data, int size) {
    std::string text;
    for (int i = 0; i < size && text.size() < 60; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\n') {
            text += "\\n";
        } else if (c == 0) {
            text += "\\0";
        } else if (c < 32 || c > 126) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

double seconds(std::uint64_t usec) { return static_cast<double>(usec) / 1e6; }

// What a client run's sends came to, a message at a time.
enum class send_outcome : std::uint8_t { pending, sent, failed };

struct connection_record {
    int first_number = 1;    // of the run's messages, the first sent on it
    int crashes_before = 0;  // crashes of the session when it opened
    int sends = 0;           // messages whose send started on it, first_number on
    // A send that fails ends the connection: every send but its last
    // returned its size, and the last may have failed or never returned.
    send_outcome last_send = send_outcome::pending;
    int last_delivered = 0;
    // Its messages acknowledged, then thrown away by the server's crash
    // (those its buffer held), and those a delivery passed over (none owed):
    // a few each, by their place on the connection.
    std::vector<int> lost_with_server;
    std::vector<int> passed_over;
    // With a window a send returns before its message is acknowledged: once
    // the connection is over (closed, lost, or its client crashed), the
    // messages before the oldest the peer had not acknowledged.
    std::optional<std::size_t> acknowledged;

    send_outcome outcome(std::size_t at) const {
        return at + 1 < static_cast<std::size_t>(sends) ? send_outcome::sent : last_send;
    }
    // Delivered once already: up to the last delivered, but for those passed over.
    bool delivered(std::size_t at) const {
        const auto number = static_cast<int>(at) + first_number;
        return number <= last_delivered &&
               std::find(passed_over.begin(), passed_over.end(), static_cast<int>(at)) == passed_over.end();
    }
};

// Whether a message, by its place on its connection, must reach the server:
// its send returned its size, and no crash of the server took it away
// after its acknowledgment.
bool owed(const connection_record& record, std::size_t at) {
    const bool lost = std::find(record.lost_with_server.begin(), record.lost_with_server.end(), static_cast<int>(at)) !=
                      record.lost_with_server.end();
    const bool unacknowledged = record.acknowledged && at >= *record.acknowledged;
    return record.outcome(at) == send_outcome::sent && !lost && !unacknowledged;
}

// A side's observer as the laboratory sees it: it tells the side's trace
// and log all it is told (if the session has them), and counts what can end
// a call with -1 without a fault: a wait that ran out of its resends, a reset
// from the peer, a window's message lost.
class watcher final : public engine::relay {
   public:
    watcher() : relay(silent(), silent()) {}
    void tell(engine::observer* inner) {
        engine::observer& to = inner != nullptr ? *inner : silent();
        retarget(to, to);
    }
    // Give-ups, resets and lost messages so far, of every machine of the side.
    std::uint64_t excuses() const { return excuses_; }
    // FIN-ACKs the side's engines sent, of every machine of the side.
    std::uint64_t fin_acks() const { return fin_acks_; }

    void step_taken(engine::step what) override {
        if (what == engine::step::reset_received) ++excuses_;
        if (what == engine::step::fin_ack_sent) ++fin_acks_;
        relay::step_taken(what);
    }
    void gave_up(const char* awaited, int resends) override {
        ++excuses_;
        relay::gave_up(awaited, resends);
    }
    void gave_up_handshake(int resends) override {
        ++excuses_;
        relay::gave_up_handshake(resends);
    }
    void message_lost(int fd, std::uint64_t order, std::uint32_t number) override {
        ++excuses_;
        relay::message_lost(fd, order, number);
    }

   private:
    // Tells nobody: a side whose session keeps no trace and no log.
    static engine::observer& silent() {
        static engine::observer nobody;
        return nobody;
    }

    std::uint64_t excuses_ = 0;
    std::uint64_t fin_acks_ = 0;
};

class session final : public machine_world {
   public:
    explicit session(const session_settings& settings);
    session_result run();

    // ---- machine_world
    std::uint64_t now() const override { return now_usec_; }
    void send_datagram(int from_side, const std::vector<std::uint8_t>& bytes, pdu_kind kind,
                       std::uint64_t number) override;
    void schedule(int side, event_kind what, std::uint64_t at, std::uint64_t generation) override;

   private:
    struct in_flight {
        std::vector<std::uint8_t> bytes;
        std::uint16_t from_port = 0;
        std::uint64_t number = 0;   // in its sender's event log
        std::uint64_t answers = 0;  // an ACK the server sent on taking a copy of this client send (its serial)
        pdu_kind kind = kind_other;
    };
    // A side's zavik_send calls, for the datagrams they allow.
    struct side_sends {
        std::uint64_t data_sent = 0;      // data PDUs that left the side
        std::uint64_t data_at_start = 0;  // of them, before the send under way
        std::uint64_t pending_since = 0;  // the start of the send under way
        bool pending = false;
        int number = 0;  // the message the send under way carries
    };

    void carry_to(int side, std::uint64_t at, std::uint16_t from_port, std::uint64_t number,
                  const std::vector<std::uint8_t>& bytes, pdu_kind kind, std::uint64_t answers);
    void send_started(int side, int number);
    void send_returned(int side, bool whole);
    void judge_send_time(int number, int connection, std::uint64_t start);
    void judge_datagrams(session_result& result);
    bool answers_current_send(const std::vector<std::uint8_t>& bytes, pdu_kind kind) const;
    bool stop_and_wait() const { return !settings_.engine.windowed(); }
    void start_machine(int side);
    void start_client_run();
    void note_acknowledged(machine& m, int fd);
    struct message_id {
        int connection = 0;
        int number = 0;
    };
    // A message's connection and number from its text, as parse_message
    // reads them: compared first with the send under way and with the
    // message after the last delivered, which it most often is.
    std::optional<message_id> identify(const char* data, int size);
    bool server_closes_after(const std::optional<message_id>& message);
    program client_program(machine& m);
    program server_program(machine& m);
    void dispatch(const event& e);
    void arrive(const event& e);
    void crash(int side);
    void forget_buffered(const machine& server);
    void after_client_step();
    void after_step_of(int side);
    bool over() const;
    void narrate_send(int from, const std::vector<std::uint8_t>& bytes, pdu_kind kind, const fate& f);
    void narrate_turn(int side, event_kind what);
    void note_delivery(const char* data, int size, const std::optional<message_id>& message);
    void check_answer(int number, int connection, const char* data, int size);
    // What went wrong first: the session cut short, or a delivery broken.
    void say_wrong(bool delivery, const char* format, va_list arguments);
    void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void fail_delivery(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void finish(session_result& result);
    void open_sinks();
    void write_lost() const;
    // --records: a message's line once its send has returned and it has
    // been delivered (or at the end); a datagram's as it leaves.
    struct message_line {
        std::uint64_t sent_at = 0;
        std::optional<std::uint64_t> acknowledged_at, returned_at, delivered_at;
        const char* result = "cut";  // its send never returned (its client crashed, or the session ended)
        std::uint64_t copies = 0;    // data PDUs of it the client sent
    };
    void record_copy(const std::vector<std::uint8_t>& bytes);
    void record_returned(int connection, int number, bool whole);
    void record_delivered(int connection, int number);
    bool settled(int connection, int number);
    void write_settled();
    void write_message(int connection, int number, const message_line& line) const;
    void write_datagram(int from, const std::vector<std::uint8_t>& bytes, pdu_kind kind, const fate& f) const;
    std::uint64_t crash_time(int side) const;

    const session_settings& settings_;
    bool traced_;
    std::FILE* trace_;  // the sides' trace and the laboratory's lines, when traced
    // The session's event log: one output, a log a side, on its virtual time.
    std::unique_ptr<event_log::output> log_output_;
    output_file log_file_;
    int log_fd_ = -1;
    int log_error_ = 0;        // the errno of the event log's first write that failed
    std::string log_refusal_;  // why its file could not be opened
    static void write_log_line(void* self, const char* text, std::size_t size);
    std::unique_ptr<event_log::log> logs_[side_count];
    std::unique_ptr<engine::observer> observers_[side_count];
    watcher watchers_[side_count];
    event_queue queue_;
    link links_[side_count];
    capture capture_;
    std::unique_ptr<machine> machines_[side_count];
    std::uint32_t incarnations_[side_count] = {};
    std::uint64_t captured_ = 0;  // datagrams sent so far, as numbered in the capture
    struct lost_datagram {
        std::uint64_t number;
        bool cut;  // by the partition
    };
    std::vector<lost_datagram> lost_;
    std::vector<in_flight> flying_;
    std::vector<std::uint8_t> landed_;  // the datagram arriving
    std::vector<std::uint32_t> free_slots_;
    std::uint64_t arrivals_due_ = 0;
    std::uint64_t now_usec_ = 0;
    std::uint64_t bound_usec_ = 0;
    std::uint64_t period_usec_;

    std::vector<connection_record> connections_;
    int runs_started_ = 0;
    int times_in_run_ = 0;
    int runs_wanted_;
    bool never_gives_up_;  // retries unset: a wait resends for ever
    bool client_running_ = false;
    bool clients_done_ = false;
    bool client_exited_ = false;
    std::uint64_t grace_end_usec_ = 0;
    std::uint64_t clients_end_usec_ = 0;
    int crashes_ = 0;
    // Each message's time, in microseconds of virtual time: how many took each.
    std::map<std::uint64_t, std::uint64_t> times_usec_;
    std::uint64_t send_calls_ = 0;
    int client_fd_ = -1;  // the client run's socket
    std::uint64_t events_run_ = 0;
    int delivered_ = 0;
    int answers_ = 0;
    int last_connection_delivered_ = 0;
    // The server's program closing its connections: the draws (with
    // --mixed), its closes, the connection whose close waits (0: none), and
    // the server's FINs that met a running client, whose FIN-ACKs the
    // client's watcher counts.
    random_stream close_draws_;
    int server_closes_ = 0;
    int server_closing_ = 0;
    std::uint64_t fins_to_client_ = 0;
    bool stuck_ = false;
    bool process_ended_ = false;
    bool reached_bound_ = false;
    int narrated_side_ = -1;
    const char* narrated_part_ = nullptr;
    std::string first_wrong_;
    bool delivery_broken_ = false;  // first_wrong_ tells of a delivery, not of a session cut short
    std::uint64_t resends_ = 0;     // SYNs, SYN-ACKs, data PDUs and FINs the engines sent again, as they name them
    int judged_side_ = 1;           // whose program's step a broken delivery is told in: the receiver's
    // The time and traffic the design allows.
    side_sends sends_[side_count];
    std::uint64_t send_serial_ = 0;  // the client's zavik_send calls so far: the last one's
    bool send_under_way_ = false;
    message_name sending_;  // the message of the send under way (or the last)
    // The message after the last delivered, and its text once asked for.
    message_id after_delivered_{1, 1};
    message_name after_delivered_name_;
    std::uint64_t answering_ = 0;                  // while the server takes a copy of the send under way: its serial
    std::optional<std::uint64_t> first_ack_usec_;  // of the send under way, as it reached the client
    double worst_lateness_ = 0;
    double worst_datagram_ratio_ = 0;
    std::string beyond_bounds_;
    std::vector<std::uint8_t> last_client_data_;  // --fake-failure one-copy: the copy just sent
    std::uint64_t last_client_data_usec_ = 0;
    bool faking_copy_ = false;
    // The client waits in zavik_recv for an answer: what could excuse its loss.
    bool awaiting_answer_ = false;
    std::uint64_t excuses_at_send_ = 0;
    int awaited_number_ = 0;
    // The messages whose line is not written yet: the send under way, those
    // sent but not delivered (a few, after a loss or a crash), and with a
    // window those its client may still send again (a window's worth).
    std::map<std::pair<int, int>, message_line> unwritten_messages_;
};

std::uint64_t bound_of(const session_settings& settings, std::uint64_t period_usec, int runs) {
    if (settings.bound_usec != 0) return settings.bound_usec;
    const std::uint64_t periods = 3600 + 100ull * static_cast<std::uint64_t>(settings.messages) *
                                             (settings.echo ? 2 : 1) * static_cast<std::uint64_t>(runs);
    return periods * std::max(period_usec, whole_period_usec);
}

session::session(const session_settings& settings)
    : settings_(settings),
      traced_(!settings.trace_path.empty()),
      trace_(traced_ ? (settings.trace_stream != nullptr ? settings.trace_stream : stdout) : nullptr),
      queue_(settings.seed, settings.preempt.on),
      links_{link(settings.links[0], settings.seed, 0), link(settings.links[1], settings.seed, 1)},
      capture_(settings.capture_path),
      period_usec_(engine::period_usec_of(settings.engine)),
      runs_wanted_(std::max(1, settings.clients)),
      never_gives_up_(settings.engine.retries < 0),
      close_draws_(settings.seed, 500) {
    bound_usec_ = bound_of(settings, period_usec_, runs_wanted_ + (settings.crashes[0].on ? 1 : 0));
}

// A fresh machine on the side's port: the first, or one started again
// after a crash, with draws of its own.
void session::start_machine(int side) {
    const std::uint32_t incarnation = incarnations_[side]++;
    machine_settings ms;
    ms.side = side;
    ms.engine = settings_.engine;
    ms.seed = settings_.seed;
    ms.draws_stream = 100 + static_cast<std::uint64_t>(side) + 1000ull * incarnation;
    ms.core_loss_percent = static_cast<std::uint16_t>(settings_.core_loss_percent);
    ms.core_loss_seed = static_cast<unsigned>(
        random_stream(settings_.seed, 200 + static_cast<std::uint64_t>(side) + 1000ull * incarnation).next());
    ms.trace = trace_;
    ms.log = logs_[side].get();
    ms.resends = &resends_;
    watchers_[side].tell(observers_[side].get());
    machines_[side] = std::make_unique<machine>(*this, ms, watchers_[side]);
}

void session::start_client_run() {
    ++runs_started_;
    start_machine(0);
    client_running_ = true;
    machine& m = *machines_[0];
    if (traced_) narrate_turn(0, event_kind::call_look);
    m.run(client_program(m));
    after_client_step();
}

// ---- The programs: a client run and the server, as the lab's own programs

// A run sends its messages in order; a send that fails (the connection is
// lost: the peer reset it, or gave no answer within the resends) ends that
// connection, and the run goes on with its next message on a new one.
program session::client_program(machine& m) {
    std::vector<char> answer(receive_capacity);
    int number = 1;
    times_in_run_ = 0;
    while (number <= settings_.messages) {
        connections_.emplace_back();
        connections_.back().first_number = number;
        connections_.back().crashes_before = crashes_;
        const int connection = static_cast<int>(connections_.size());
        const int fd = m.socket(CLIENT);
        client_fd_ = fd;
        if (fd == -1) {
            fail("the client's zavik_socket failed");
            co_return;
        }
        // A connect that runs out of resends (retries=N) ends the run: its
        // messages left are never sent, which breaks no promise.  One that
        // fails otherwise, or never gives up (retries unset), is a fault.
        const std::uint64_t excused_before = watchers_[0].excuses();
        int connected = co_await m.connect(fd, zavik_sock_addr{server_host, sizeof server_host, server_zavik_port});
        if (settings_.fake == faked_failure::connect) connected = -1;
        if (connected == -1) {
            if (never_gives_up_) {
                fail("zavik_connect of connection %d failed, which never gives up without retries", connection);
            } else if (watchers_[0].excuses() == excused_before) {
                fail("zavik_connect of connection %d failed before its resends ran out", connection);
            }
            co_return;
        }
        bool lost = false;
        for (; number <= settings_.messages && !lost; ++number) {
            sending_ = message_name(connection, number);
            char text[sizeof sending_.text];
            std::memcpy(text, sending_.text, sending_.size);
            const std::uint64_t start = now_usec_;
            ++send_calls_;
            ++connections_.back().sends;
            connections_.back().last_send = send_outcome::pending;
            const int size = static_cast<int>(sending_.size);
            first_ack_usec_.reset();
            ++send_serial_;
            excuses_at_send_ = watchers_[0].excuses() + watchers_[1].excuses();
            send_started(0, number);
            if (settings_.records != nullptr) unwritten_messages_[{connection, number}].sent_at = start;
            send_under_way_ = true;
            int result = co_await m.send(fd, text, size);
            send_under_way_ = false;
            judged_side_ = 0;  // a failed send, or the echo's answer, is the client's
            send_returned(0, result == size);
            if (result == size) judge_send_time(number, connection, start);
            if (settings_.fake == faked_failure::send) result = -1;
            if (settings_.records != nullptr) record_returned(connection, number, result == size);
            connections_[static_cast<std::size_t>(connection - 1)].last_send =
                result == size ? send_outcome::sent : send_outcome::failed;
            lost = result != size;
            // A send that never gives up (retries unset) fails only when the
            // peer resets the connection, which only a crash justifies; with
            // retries, when its resends (or a window's) ran out, or a reset
            // came, on this connection.
            const bool crashed = crashes_ != connections_.back().crashes_before;
            if (lost && never_gives_up_ && !crashed)
                fail_delivery("zavik_send of message %d failed on connection %d, which no crash ended", number,
                              connection);
            if (lost && !never_gives_up_ && !crashed && watchers_[0].excuses() == excused_before)
                fail_delivery(
                    "zavik_send of message %d failed on connection %d before its resends ran out, with no reset or "
                    "crash",
                    number, connection);
            if (settings_.echo && !lost) {
                awaiting_answer_ = true;
                awaited_number_ = number;
                const int answered = co_await m.recv(fd, answer.data(), receive_capacity);
                awaiting_answer_ = false;
                check_answer(number, connection, answer.data(), answered);
            }
            ++times_usec_[now_usec_ - start];
            ++times_in_run_;
        }
        co_await m.close(fd);
        note_acknowledged(m, fd);
    }
}

// A window's connection is over: what its sends' sizes promised.
void session::note_acknowledged(machine& m, int fd) {
    if (!settings_.engine.windowed() || connections_.empty()) return;
    connections_.back().acknowledged = static_cast<std::size_t>(engine::window::acknowledged_messages(m.engine(), fd));
}

// Whether the server closes once it has taken this message: its client
// run's last, and with --mixed as its draw says; the message's connection.
bool session::server_closes_after(const std::optional<message_id>& message) {
    if (settings_.server_closes == server_close::never || !message || message->number != settings_.messages)
        return false;
    return settings_.server_closes == server_close::always || close_draws_.between(0, 1) == 1;
}

// The server takes every message; with --server-closes it closes a
// connection after its run's last message, and serves the next client on a
// new socket, or on the same one, which its client's close, come first, has
// made accept the next client again.
program session::server_program(machine& m) {
    std::vector<char> message(receive_capacity);
    for (;;) {
        const int fd = m.socket(SERVER);
        if (fd == -1) {
            fail("the server's zavik_socket failed");
            co_return;
        }
        if (m.bind(fd, zavik_sock_addr{server_host, sizeof server_host, server_zavik_port}) == -1) {
            fail("the server's zavik_bind failed");
            co_return;
        }
        if (m.accept(fd) == -1) {
            fail("the server's zavik_accept failed");
            co_return;
        }
        for (;;) {
            const int size = co_await m.recv(fd, message.data(), receive_capacity);
            const std::optional<message_id> taken = identify(message.data(), size);
            judged_side_ = 1;
            note_delivery(message.data(), size, taken);
            if (settings_.echo && size >= 0) {
                ++send_calls_;
                send_started(1, taken ? taken->number : 0);
                const int echoed = co_await m.send(fd, message.data(), size);
                send_returned(1, echoed == size);
            }
            if (size < 0 || !server_closes_after(taken)) continue;
            ++server_closes_;
            server_closing_ = taken->connection;
            co_await m.close(fd);
            server_closing_ = 0;
            if (!m.socket_open(fd)) break;
        }
    }
}

// ---- The time and traffic the design allows

void session::send_started(int side, int number) {
    side_sends& sends = sends_[side];
    sends.pending = true;
    sends.pending_since = now_usec_;
    sends.data_at_start = sends.data_sent;
    sends.number = number;
}

// A stop-and-wait send sends its message twice at once, then once at each
// look a period apart that finds it unanswered: a send that lasted T sent
// at most 2 + T / P copies, and one that returned its size at least two.
void session::send_returned(int side, bool whole) {
    side_sends& sends = sends_[side];
    if (!sends.pending) return;
    sends.pending = false;
    if (!stop_and_wait() || settings_.core_loss_percent > 0) return;  // the core drops some before they leave
    const std::uint64_t copies = sends.data_sent - sends.data_at_start;
    const std::uint64_t allowed = 2 + (now_usec_ - sends.pending_since) / period_usec_;
    worst_datagram_ratio_ = std::max(worst_datagram_ratio_, static_cast<double>(copies) / static_cast<double>(allowed));
    if (!beyond_bounds_.empty() || (copies <= allowed && (copies >= 2 || !whole))) return;
    char text[sizeof session_result::beyond_bounds];
    const auto u = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
    const double lasted = seconds(now_usec_ - sends.pending_since);
    if (copies > allowed) {
        std::snprintf(text, sizeof text,
                      "too many datagrams: the %s's zavik_send of message %d sent %llu data PDUs in %.3f s, where two "
                      "at once and one a look allow %llu",
                      side_name(side), sends.number, u(copies), lasted, u(allowed));
    } else {
        std::snprintf(text, sizeof text,
                      "too few datagrams: the %s's zavik_send of message %d returned its size after %llu data PDU in "
                      "%.3f s, where it sends two at once",
                      side_name(side), sends.number, u(copies), lasted);
    }
    beyond_bounds_ = text;
}

// A stop-and-wait send returns at the first look after its ACK reached the
// client (looks a period apart from its start; one at the ACK's very moment
// may come before it), or with prompt returns at once.
void session::judge_send_time(int number, int connection, std::uint64_t start) {
    if (!stop_and_wait() || !first_ack_usec_) return;
    const std::uint64_t acked = *first_ack_usec_;
    std::uint64_t allowed = acked;
    if (!settings_.engine.prompt) {
        const std::uint64_t looks = std::max<std::uint64_t>(1, (acked - start) / period_usec_ + 1);
        allowed = start + looks * period_usec_;
    }
    if (now_usec_ <= allowed) return;
    const double late = static_cast<double>(now_usec_ - allowed) / static_cast<double>(period_usec_);
    worst_lateness_ = std::max(worst_lateness_, late);
    if (!beyond_bounds_.empty()) return;
    char text[sizeof session_result::beyond_bounds];
    const std::string of = connection == 1 ? std::string() : " of connection " + std::to_string(connection);
    std::snprintf(text, sizeof text,
                  "too slow: zavik_send of message %d%s, from %.3f s, returned at %.3f s; its ACK reached the "
                  "client at %.3f s, which allows its return by %.3f s (%.2f periods late)",
                  number, of.c_str(), seconds(start), seconds(now_usec_), seconds(acked), seconds(allowed), late);
    beyond_bounds_ = text;
}

// The sends still under way at the end, each against what its time allows;
// with a window, at least one data PDU for each message acknowledged.
void session::judge_datagrams(session_result& result) {
    for (int side = 0; side < side_count; ++side) send_returned(side, false);
    if (stop_and_wait() || settings_.core_loss_percent > 0 || !beyond_bounds_.empty()) return;
    const std::uint64_t data = sends_[0].data_sent;
    if (data >= static_cast<std::uint64_t>(result.acknowledged)) return;
    char text[sizeof session_result::beyond_bounds];
    std::snprintf(text, sizeof text, "too few datagrams: the client sent %llu data PDUs for %d messages acknowledged",
                  static_cast<unsigned long long>(data), result.acknowledged);
    beyond_bounds_ = text;
}

// ---- The network and the queue

void session::send_datagram(int from_side, const std::vector<std::uint8_t>& bytes, pdu_kind kind,
                            std::uint64_t number) {
    if (from_side == 0 && kind == kind_data && settings_.fake == faked_failure::one_copy) {
        // The second of two copies sent at once does not leave.
        const bool second = bytes == last_client_data_ && now_usec_ == last_client_data_usec_;
        last_client_data_ = bytes;
        last_client_data_usec_ = now_usec_;
        if (second) {
            last_client_data_.clear();
            return;
        }
    }
    if (kind == kind_data) ++sends_[from_side].data_sent;
    if (settings_.records != nullptr && from_side == 0 && kind == kind_data) record_copy(bytes);
    const fate f = links_[from_side].carry(now_usec_, kind);
    if (logs_[from_side] && number != 0) {
        const char* what = f.partitioned ? "cut" : f.lost ? "lost" : "arrives";
        logs_[from_side]->datagram_fate(number, {what, f.arrivals, {f.arrival_usec[0], f.arrival_usec[1]}, f.late});
    }
    const std::uint16_t from_port = from_side == 0 ? core::client_udp_port : core::server_udp_port;
    const std::uint16_t to_port = from_side == 0 ? core::server_udp_port : core::client_udp_port;
    capture_.record(now_usec_, from_port, to_port, bytes);
    ++captured_;
    if (settings_.records != nullptr && settings_.records_datagrams) write_datagram(from_side, bytes, kind, f);
    if (!settings_.lost_path.empty() && (f.lost || f.partitioned)) lost_.push_back({captured_, f.partitioned});
    if (traced_) narrate_send(from_side, bytes, kind, f);
    const std::uint64_t answers = from_side == 1 && kind == kind_ack ? answering_ : 0;
    for (int copy = 0; copy < f.arrivals; ++copy)
        carry_to(1 - from_side, f.arrival_usec[copy], from_port, number, bytes, kind, answers);
    if (from_side == 0 && kind == kind_data && settings_.fake == faked_failure::chatty && !faking_copy_) {
        faking_copy_ = true;
        send_datagram(from_side, bytes, kind, 0);
        faking_copy_ = false;
    }
}

// Into a slot of its own, whose room is kept from one datagram to the next.
void session::carry_to(int side, std::uint64_t at, std::uint16_t from_port, std::uint64_t number,
                       const std::vector<std::uint8_t>& bytes, pdu_kind kind, std::uint64_t answers) {
    std::uint32_t slot = 0;
    if (free_slots_.empty()) {
        slot = static_cast<std::uint32_t>(flying_.size());
        flying_.emplace_back();
    } else {
        slot = free_slots_.back();
        free_slots_.pop_back();
    }
    flying_[slot].bytes.assign(bytes.begin(), bytes.end());
    flying_[slot].from_port = from_port;
    flying_[slot].number = number;
    flying_[slot].answers = answers;
    flying_[slot].kind = kind;
    ++arrivals_due_;
    queue_.schedule(
        {.at = at, .generation = slot, .side = static_cast<std::uint8_t>(side), .what = event_kind::arrival});
}

void session::schedule(int side, event_kind what, std::uint64_t at, std::uint64_t generation) {
    const bool handed_over = what == event_kind::answer_check || what == event_kind::message_ready;
    queue_.schedule({.at = std::max(at, now_usec_),
                     .generation = generation,
                     .incarnation = incarnations_[side] - 1,
                     .side = static_cast<std::uint8_t>(side),
                     .what = what,
                     .handed_over = handed_over});
}

void session::narrate_send(int from, const std::vector<std::uint8_t>& bytes, pdu_kind kind, const fate& f) {
    std::fprintf(trace_, "[LAB] %.6f %s -> %s #%llu %s", seconds(now_usec_), side_name(from), side_name(1 - from),
                 static_cast<unsigned long long>(f.number), kind_name(kind));
    if (bytes.size() >= 12) std::fprintf(trace_, " seq %u ack %u", u32_at(bytes, 4), u32_at(bytes, 8));
    std::fprintf(trace_, ", %zu bytes: ", bytes.size());
    if (f.partitioned) {
        std::fputs("cut by the partition\n", trace_);
        return;
    }
    if (f.lost) {
        std::fputs("lost\n", trace_);
        return;
    }
    std::fprintf(trace_, "arrives %.6f%s", seconds(f.arrival_usec[0]), f.late ? " (late)" : "");
    if (f.arrivals == 2) std::fprintf(trace_, ", copy arrives %.6f", seconds(f.arrival_usec[1]));
    std::fputc('\n', trace_);
}

// Which of a side's parts acts: its application, its reception or its timer
// service (a thread each in a real process), said when it changes.
void session::narrate_turn(int side, event_kind what) {
    const char* part = what == event_kind::arrival     ? "reception"
                       : what == event_kind::cycle_due ? "beside"
                       : what == event_kind::crash     ? "crash"
                                                       : "application";
    if (side == narrated_side_ && part == narrated_part_) return;
    narrated_side_ = side;
    narrated_part_ = part;
    std::fprintf(trace_, "[LAB] %.6f %s %s\n", seconds(now_usec_), side_name(side), part);
}

void session::dispatch(const event& e) {
    if (e.what == event_kind::arrival) return arrive(e);
    if (e.what == event_kind::crash) {
        if (traced_) narrate_turn(e.side, e.what);
        return crash(e.side);
    }
    if (e.what == event_kind::next_client) return start_client_run();
    machine* m = machines_[e.side].get();
    if (m == nullptr || e.incarnation + 1 != incarnations_[e.side]) return;
    if (traced_) narrate_turn(e.side, e.what);
    m->on_event(e.what, e.generation);
    after_step_of(e.side);
}

void session::arrive(const event& e) {
    --arrivals_due_;
    // Taken out of its slot, which gets this room for its next datagram.
    in_flight& slot = flying_[e.generation];
    landed_.swap(slot.bytes);
    const std::uint64_t number = slot.number;
    const std::uint64_t answers = slot.answers;
    const pdu_kind kind = slot.kind;
    free_slots_.push_back(static_cast<std::uint32_t>(e.generation));
    machine* m = machines_[e.side].get();
    // Nobody on the port: the datagram is dropped, as the kernel drops it.
    if (m == nullptr || (e.side == 0 && !client_running_)) return;
    if (e.side == 0 && answers != 0 && answers == send_serial_ && send_under_way_ && stop_and_wait()) {
        const bool first = !first_ack_usec_;
        if (first) first_ack_usec_ = now_usec_;
        if (first && settings_.fake == faked_failure::slow) return;  // not handed to the engine
    }
    if (e.side == 0 && kind == kind_fin) {
        ++fins_to_client_;
        if (settings_.fake == faked_failure::fin && !m->connected(client_fd_)) {
            if (traced_)
                std::fprintf(trace_, "[LAB] %.6f client drops the FIN (--fake-failure fin)\n", seconds(now_usec_));
            return;
        }
    }
    if (traced_) narrate_turn(e.side, e.what);
    answering_ = e.side == 1 && answers_current_send(landed_, kind) ? send_serial_ : 0;
    m->on_datagram(landed_, number);
    answering_ = 0;
    after_step_of(e.side);
}

// Whether a datagram the server takes is a copy of the message the client's
// send under way carries.
bool session::answers_current_send(const std::vector<std::uint8_t>& bytes, pdu_kind kind) const {
    if (!client_running_ || !send_under_way_ || bytes.size() <= wire::header_size || kind != kind_data) return false;
    const auto* payload = reinterpret_cast<const char*>(bytes.data() + wire::header_size);
    return sending_.is(payload, static_cast<int>(bytes.size() - wire::header_size));
}

// A process whose program called zavik_send on a socket never connected
// has ended (exit(1)): the session ends with it, as the whole run would.
void session::after_step_of(int side) {
    if (side == 0) return after_client_step();
    if (machines_[1] && machines_[1]->exited() && !process_ended_) {
        process_ended_ = true;
        fail("the server's process ended: zavik_send on a socket that is not connected");
    }
}

// A client run has ended (its program done, or its process exited): the
// next one starts as a new process, or the clients are done.
void session::after_client_step() {
    machine* m = machines_[0].get();
    if (!client_running_ || m == nullptr) return;
    if (m->exited()) {
        client_exited_ = true;
        process_ended_ = true;
        fail("the client's process ended: zavik_send on a socket that is not connected");
    } else if (!m->program_done()) {
        return;
    }
    client_running_ = false;
    if (runs_started_ < runs_wanted_ && !client_exited_) {
        schedule(0, event_kind::next_client, now_usec_, 0);
        return;
    }
    clients_done_ = true;
    clients_end_usec_ = now_usec_;
    grace_end_usec_ = now_usec_ + grace_periods * whole_period_usec;
}

// Everything the side's process held is gone: its engine, its buffer, its
// program.  The same program starts again at once in a new process, as a
// supervisor would restart it; the client's interrupted run counts as one
// of its connections and a new one begins.
void session::crash(int side) {
    if (side == 0 && !client_running_) return;  // no client process to kill
    ++crashes_;
    send_returned(side, false);  // a send cut short: the copies it sent until now
    if (side == 0) {
        send_under_way_ = false;
        awaiting_answer_ = false;
    }
    if (side == 1) forget_buffered(*machines_[1]);
    if (side == 1) server_closing_ = 0;  // the close goes with the process
    if (side == 0) note_acknowledged(*machines_[0], client_fd_);
    machines_[side].reset();
    if (side == 1) {
        start_machine(1);
        machine& m = *machines_[1];
        m.run(server_program(m));
        return;
    }
    ++runs_wanted_;
    client_running_ = false;
    start_client_run();
}

// The messages the server had acknowledged but its program had not taken
// yet go with its process: no engine can deliver them, so each is allowed
// at most once, as one whose send failed.
void session::forget_buffered(const machine& server) {
    const message_ring& buffered = server.buffered();
    for (std::size_t i = 0; i < buffered.size(); ++i) {
        const std::span<const char> message = buffered.at(i);
        int connection = 0, number = 0;
        if (!parse_message(message.data(), static_cast<int>(message.size()), connection, number) ||
            connection > static_cast<int>(connections_.size()))
            continue;
        connection_record& record = connections_[static_cast<std::size_t>(connection - 1)];
        const int at = number - record.first_number;
        if (at < 0 || at >= record.sends) continue;
        if (std::find(record.lost_with_server.begin(), record.lost_with_server.end(), at) ==
            record.lost_with_server.end())
            record.lost_with_server.push_back(at);
    }
}

std::uint64_t session::crash_time(int side) const {
    const crash_plan& plan = settings_.crashes[side];
    if (!plan.drawn) return plan.at_usec;
    // Somewhere in the time the client runs would take without loss.
    random_stream draws(settings_.seed, 400 + static_cast<std::uint64_t>(side));
    const std::uint64_t span =
        static_cast<std::uint64_t>(settings_.messages + 1) * static_cast<std::uint64_t>(runs_wanted_) * period_usec_;
    return draws.between(1, std::max<std::uint64_t>(span, 1));
}

// Once the clients are done, the session runs on until nothing is in
// flight and no wait or cycle is left, so that a late copy still meets the
// server and a last wait comes to its end; a loop that goes on resending
// beyond the grace (a server answering a client that has closed) is cut.
bool session::over() const {
    if (!clients_done_ || arrivals_due_ > 0) return false;
    for (const auto& m : machines_) {
        if (m && (m->call_waiting() || m->cycle_running())) return false;
    }
    return true;
}

// A line of the event log to its file, whole; a write that fails is
// remembered, its reason said at the end, and the rest of the log dropped.
// A reader that has gone raises no SIGPIPE.
void session::write_log_line(void* self, const char* text, std::size_t size) {
    auto& s = *static_cast<session*>(self);
    if (s.log_error_ == 0 && s.log_fd_ >= 0) s.log_error_ = platform::write_whole(s.log_fd_, text, size);
}

// Each side tells its own sinks: the session's trace, and its log in the
// session's event log, both sides' lines in one file in time order.
void session::open_sinks() {
    if (!settings_.events_path.empty()) {
        if (log_file_.open(settings_.events_path)) {
            log_fd_ = log_file_.fd();
            log_output_ = std::make_unique<event_log::output>(&session::write_log_line, this);
        } else {
            log_refusal_ = log_file_.reason();
        }
    }
    for (int side = 0; side < side_count; ++side) {
        if (log_output_) {
            logs_[side] = std::make_unique<event_log::log>(
                *log_output_, side == 0 ? CLIENT : SERVER, [this] { return now_usec_; }, now_usec_);
            logs_[side]->start();
        }
        if (!traced_ && !log_output_) continue;
        observers_[side] = engine::both(traced_ ? engine::trace_onto(trace_) : nullptr,
                                        log_output_ ? engine::records_into(*logs_[side]) : nullptr);
    }
}

session_result session::run() {
    open_sinks();
    start_machine(1);
    if (traced_) narrate_turn(1, event_kind::call_look);
    machines_[1]->run(server_program(*machines_[1]));
    for (int side = 0; side < side_count; ++side) {
        if (settings_.crashes[side].on)
            queue_.schedule(
                {.at = crash_time(side), .side = static_cast<std::uint8_t>(side), .what = event_kind::crash});
    }
    start_client_run();
    while (!over() && !process_ended_) {
        if (queue_.empty()) {
            stuck_ = !clients_done_;
            break;
        }
        const event& next = queue_.next();
        const bool timer = next.what != event_kind::arrival;
        if (clients_done_ && timer && next.at > grace_end_usec_) {
            queue_.take();  // cut: the clients are gone
            continue;
        }
        if (next.at > bound_usec_) {
            reached_bound_ = true;
            break;
        }
        const event e = queue_.take();
        now_usec_ = std::max(now_usec_, e.at);
        ++events_run_;
        dispatch(e);
        if (settings_.records != nullptr && !stop_and_wait() && !unwritten_messages_.empty()) write_settled();
    }
    session_result result;
    finish(result);
    return result;
}

// ---- The verdict

void session::say_wrong(bool delivery, const char* format, va_list arguments) {
    if (!first_wrong_.empty()) return;
    char text[sizeof session_result::first_wrong];
    std::vsnprintf(text, sizeof text, format, arguments);
    first_wrong_ = text;
    delivery_broken_ = delivery;
    // A traced session says where its verdict broke, at that place in time.
    if (delivery && trace_ != nullptr)
        std::fprintf(trace_, "[LAB] %.6f %s: the verdict breaks here\n", seconds(now_usec_), text);
    // So does its event log, in the log of the side whose program judged.
    if (delivery && logs_[judged_side_]) logs_[judged_side_]->verdict_broken(text);
}

void session::fail(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    say_wrong(false, format, arguments);
    va_end(arguments);
}

void session::fail_delivery(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    say_wrong(true, format, arguments);
    va_end(arguments);
}

// Every message whose send returned its size arrives once, in order, on its
// own connection; one whose send failed or never returned, at most once;
// anything else is named, once.
void session::note_delivery(const char* data, int size, const std::optional<message_id>& message) {
    const int delivery = ++delivered_;
    if (size < 0) return fail_delivery("delivery %d: zavik_recv returned -1", delivery);
    const int connection = message ? message->connection : 0;
    const int number = message ? message->number : 0;
    const bool known = message && connection <= static_cast<int>(connections_.size()) &&
                       number >= connections_[static_cast<std::size_t>(connection - 1)].first_number &&
                       number < connections_[static_cast<std::size_t>(connection - 1)].first_number +
                                    connections_[static_cast<std::size_t>(connection - 1)].sends;
    if (!known) {
        const std::string got = shown(data, size);
        int c = 0, n = 0;
        if (parse_message(data, size, c, n) && c == 1 && n > settings_.messages)
            return fail_delivery("delivery %d is one more than the %d sent: \"%s\"", delivery, settings_.messages,
                                 got.c_str());
        return fail_delivery("delivery %d is \"%s\" (%d bytes), not a message sent", delivery, got.c_str(), size);
    }
    const auto of = [connection](const char* what) {
        return connection == 1 ? std::string(what) : std::string(what) + " of connection " + std::to_string(connection);
    };
    if (connection < last_connection_delivered_) {
        return fail_delivery(
            "delivery %d is message %d of connection %d, after connection %d's: it reached another connection",
            delivery, number, connection, last_connection_delivered_);
    }
    last_connection_delivered_ = connection;
    connection_record& record = connections_[static_cast<std::size_t>(connection - 1)];
    const auto at = [&record](int n) { return static_cast<std::size_t>(n - record.first_number); };
    if (record.delivered(at(number)))
        return fail_delivery("delivery %d is a second copy of %s %d", delivery, of("message").c_str(), number);
    if (number < record.last_delivered) {
        return fail_delivery("delivery %d is %s %d, after message %d", delivery, of("message").c_str(), number,
                             record.last_delivered);
    }
    for (int skipped = std::max(record.last_delivered + 1, record.first_number); skipped < number; ++skipped) {
        if (owed(record, at(skipped)))
            return fail_delivery("delivery %d is %s %d: message %d was skipped", delivery, of("message").c_str(),
                                 number, skipped);
        record.passed_over.push_back(static_cast<int>(at(skipped)));
    }
    record.last_delivered = number;
    after_delivered_ = {connection, number + 1};
    if (settings_.records != nullptr) record_delivered(connection, number);
}

std::optional<session::message_id> session::identify(const char* data, int size) {
    if (sending_.is(data, size)) return message_id{sending_.connection, sending_.number};
    if (after_delivered_name_.connection != after_delivered_.connection ||
        after_delivered_name_.number != after_delivered_.number)
        after_delivered_name_ = message_name(after_delivered_.connection, after_delivered_.number);
    if (after_delivered_name_.is(data, size)) return after_delivered_;
    message_id read;
    if (!parse_message(data, size, read.connection, read.number)) return std::nullopt;
    return read;
}

void session::check_answer(int number, int connection, const char* data, int size) {
    ++answers_;
    if (size < 0) return fail_delivery("answer %d: zavik_recv returned -1", answers_);
    const bool sent = sending_.connection == connection && sending_.number == number;
    if ((sent ? sending_ : message_name(connection, number)).is(data, size)) return;
    fail_delivery("answer %d is \"%s\" (%d bytes), not message %d", answers_, shown(data, size).c_str(), size, number);
}

// From how many messages took each time: the k-th smallest (from 0).
double time_at(const std::map<std::uint64_t, std::uint64_t>& times, std::uint64_t k) {
    std::uint64_t below = 0;
    for (const auto& [usec, count] : times) {
        below += count;
        if (k < below) return seconds(usec);
    }
    return times.empty() ? 0 : seconds(times.rbegin()->first);
}

void describe_times(const std::map<std::uint64_t, std::uint64_t>& times, session_result& result) {
    std::uint64_t count = 0;
    for (const auto& entry : times) count += entry.second;
    result.timed = static_cast<int>(count);
    if (count == 0) return;
    const double n = static_cast<double>(count);
    double sum = 0;
    for (const auto& [usec, taken] : times) sum += seconds(usec) * static_cast<double>(taken);
    result.mean = sum / n;
    double squares = 0;
    for (const auto& [usec, taken] : times) {
        const double off = seconds(usec) - result.mean;
        squares += off * off * static_cast<double>(taken);
    }
    result.stderr_of_mean = count > 1 ? std::sqrt(squares / (n - 1)) / std::sqrt(n) : 0;
    const std::uint64_t middle = count / 2;
    result.median = count % 2 == 1 ? time_at(times, middle) : (time_at(times, middle - 1) + time_at(times, middle)) / 2;
    const auto rank = static_cast<std::uint64_t>(std::ceil(0.95 * n));
    result.p95 = time_at(times, std::max<std::uint64_t>(rank, 1) - 1);
    result.max = seconds(times.rbegin()->first);
}

void session::finish(session_result& result) {
    // A window's connection still open: what its peer had acknowledged so far.
    if (client_running_ && machines_[0] && !connections_.empty() && !connections_.back().acknowledged)
        note_acknowledged(*machines_[0], client_fd_);
    result.messages = settings_.messages;
    for (const connection_record& record : connections_) {
        result.kept += 1 + record.lost_with_server.size() + record.passed_over.size();
        if (record.sends == 0) continue;
        const int sent = record.sends - (record.last_send == send_outcome::sent ? 0 : 1);
        result.sent += sent;
        result.at_most_once += record.sends - sent;
        result.acknowledged += record.acknowledged
                                   ? static_cast<int>(std::min(*record.acknowledged, static_cast<std::size_t>(sent)))
                                   : sent;
    }
    result.kept += times_usec_.size();
    result.connections = static_cast<int>(connections_.size());
    result.crashes = crashes_;
    result.delivered = delivered_;
    result.answers = answers_;
    result.server_closes = server_closes_;
    result.stuck = stuck_;
    result.reached_bound = reached_bound_;
    result.finished = clients_done_ && !client_exited_ && !reached_bound_;
    for (std::size_t c = 0; c < connections_.size() && first_wrong_.empty(); ++c) {
        const connection_record& record = connections_[c];
        const auto beyond = static_cast<std::size_t>(std::max(0, record.last_delivered - record.first_number + 1));
        const std::size_t until =
            std::min(static_cast<std::size_t>(record.sends), record.acknowledged.value_or(SIZE_MAX));
        for (std::size_t n = beyond; n < until; ++n) {
            if (!owed(record, n) || record.delivered(n)) continue;
            const auto number = static_cast<std::size_t>(record.first_number) + n;
            if (c == 0) {
                fail_delivery("message %zu was never delivered", number);
            } else {
                fail_delivery("message %zu of connection %zu was never delivered", number, c + 1);
            }
            break;
        }
    }
    // Its answer given up (its resends ran out) or its connection reset
    // since the message left: the client waits for ever, as the design lets it.
    const bool excused_wait = stuck_ && awaiting_answer_ && !never_gives_up_ &&
                              watchers_[0].excuses() + watchers_[1].excuses() > excuses_at_send_;
    if (first_wrong_.empty() && !clients_done_ && excused_wait) {
        std::snprintf(result.answer_given_up, sizeof result.answer_given_up,
                      "the client waits in zavik_recv for the answer to message %d of connection %zu, given up after "
                      "its resends ran out or its connection was reset, at %.3f s",
                      awaited_number_, connections_.size(), seconds(now_usec_));
    } else if (first_wrong_.empty() && !clients_done_) {
        const int sent = times_in_run_ + 1;
        fail("the client did not finish: %s at %.3f s, message %d of %d%s",
             stuck_ ? "every program waits and nothing is in flight" : "the bound was reached",
             seconds(reached_bound_ ? bound_usec_ : now_usec_), sent, settings_.messages,
             runs_wanted_ > 1
                 ? (", client run " + std::to_string(runs_started_) + " of " + std::to_string(runs_wanted_)).c_str()
                 : "");
    }
    // The server's close may wait for ever only where nothing could answer
    // it: its FINs lost, or met no client (the client's process had ended),
    // or their FIN-ACKs lost.  A FIN that met the client unanswered held it.
    if (first_wrong_.empty() && server_closing_ != 0 && machines_[1] && machines_[1]->call_waiting() &&
        watchers_[0].fin_acks() < fins_to_client_) {
        fail(
            "the server's zavik_close of connection %d never ended: %llu of its FINs reached the client, which "
            "answered %llu",
            server_closing_, static_cast<unsigned long long>(fins_to_client_),
            static_cast<unsigned long long>(watchers_[0].fin_acks()));
        result.finished = false;
    }
    if (first_wrong_.empty() && !result.finished && !excused_wait)
        fail("the bound was reached at %.3f s with datagrams still in flight after the client's end",
             seconds(reached_bound_ ? bound_usec_ : now_usec_));
    std::string left;
    for (int side = 0; side < side_count; ++side) {
        if (machines_[side] && machines_[side]->call_waiting())
            left += (left.empty() ? "" : ", ") + std::string(side_name(side)) + " application";
    }
    std::snprintf(result.left_resending, sizeof result.left_resending, "%s", left.c_str());
    std::snprintf(result.first_wrong, sizeof result.first_wrong, "%s", first_wrong_.c_str());
    result.delivery_broken = delivery_broken_;
    result.exactly_once_in_order = first_wrong_.empty();
    result.virtual_seconds = seconds(clients_done_ ? clients_end_usec_ : now_usec_);
    result.period_seconds = engine::period_seconds;
    describe_times(times_usec_, result);
    for (int i = 0; i < side_count; ++i) result.links[i] = links_[i].counts();
    result.resends = resends_;
    result.switches = events_run_;
    judge_datagrams(result);
    if (stop_and_wait()) result.worst_lateness = worst_lateness_;
    if (stop_and_wait()) result.worst_datagram_ratio = worst_datagram_ratio_;
    std::snprintf(result.beyond_bounds, sizeof result.beyond_bounds, "%s", beyond_bounds_.c_str());
    // The session's files put in place, each whole, or left as they were.
    const std::string capture_unwritten = capture_.finish();
    std::string unwritten;
    if (!capture_unwritten.empty()) unwritten = "--pcap " + settings_.capture_path + ": " + capture_unwritten;
    if (log_fd_ >= 0 && log_file_.finish(log_error_) != 0) log_refusal_ = log_file_.reason();
    log_fd_ = -1;
    if (!log_refusal_.empty() && unwritten.empty())
        unwritten = "--events " + settings_.events_path + ": " + log_refusal_;
    std::snprintf(result.unwritten, sizeof result.unwritten, "%s", unwritten.c_str());
    write_lost();
    for (const auto& [key, line] : unwritten_messages_) write_message(key.first, key.second, line);
    unwritten_messages_.clear();
}

// ---- The records

void session::record_copy(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() <= wire::header_size) return;
    const auto* payload = reinterpret_cast<const char*>(bytes.data() + wire::header_size);
    const std::optional<message_id> copied = identify(payload, static_cast<int>(bytes.size() - wire::header_size));
    if (!copied) return;
    const auto found = unwritten_messages_.find({copied->connection, copied->number});
    if (found != unwritten_messages_.end()) ++found->second.copies;
}

void session::record_returned(int connection, int number, bool whole) {
    const auto found = unwritten_messages_.find({connection, number});
    if (found == unwritten_messages_.end()) return;
    message_line& line = found->second;
    line.returned_at = now_usec_;
    line.result = whole ? "sent" : "failed";
    if (stop_and_wait() && first_ack_usec_) line.acknowledged_at = *first_ack_usec_;
    if (!line.delivered_at || !settled(connection, number)) return;
    write_message(connection, number, line);
    unwritten_messages_.erase(found);
}

void session::record_delivered(int connection, int number) {
    const auto found = unwritten_messages_.find({connection, number});
    if (found == unwritten_messages_.end()) return;
    message_line& line = found->second;
    line.delivered_at = now_usec_;
    if (!line.returned_at || !settled(connection, number)) return;
    write_message(connection, number, line);
    unwritten_messages_.erase(found);
}

// Whether the client can send no more copies of a message: a stop-and-wait
// send sends none once it has returned; a window's, once the message is
// acknowledged, or its connection over (closed, or its client gone).
bool session::settled(int connection, int number) {
    if (stop_and_wait() || !client_running_ || !machines_[0] || connection != static_cast<int>(connections_.size()) ||
        connections_.back().acknowledged)
        return true;
    const auto at = static_cast<std::uint64_t>(number - connections_.back().first_number);
    return at < engine::window::acknowledged_messages(machines_[0]->engine(), client_fd_);
}

// With a window: the lines of the messages delivered, returned and settled since.
void session::write_settled() {
    for (auto next = unwritten_messages_.begin(); next != unwritten_messages_.end();) {
        const auto& [key, line] = *next;
        if (!line.returned_at || !line.delivered_at || !settled(key.first, key.second)) {
            ++next;
            continue;
        }
        write_message(key.first, key.second, line);
        next = unwritten_messages_.erase(next);
    }
}

namespace {

// A time in seconds, or null.
std::string time_or_null(const std::optional<std::uint64_t>& usec) {
    if (!usec) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds(*usec));
    return text;
}

}  // namespace

void session::write_message(int connection, int number, const message_line& line) const {
    const std::uint64_t at_once = stop_and_wait() ? 2 : 1;
    std::fprintf(settings_.records,
                 "{%s\"record\":\"message\",\"connection\":%d,\"number\":%d,\"sent_at\":%.6f,\"result\":\"%s\","
                 "\"returned_at\":%s,\"acknowledged_at\":%s,\"copies\":%llu,\"resends\":%llu,\"delivered_at\":%s}\n",
                 settings_.records_label.c_str(), connection, number, seconds(line.sent_at), line.result,
                 time_or_null(line.returned_at).c_str(), time_or_null(line.acknowledged_at).c_str(),
                 static_cast<unsigned long long>(line.copies),
                 static_cast<unsigned long long>(line.copies > at_once ? line.copies - at_once : 0),
                 time_or_null(line.delivered_at).c_str());
}

void session::write_datagram(int from, const std::vector<std::uint8_t>& bytes, pdu_kind kind, const fate& f) const {
    const char* what = f.partitioned ? "cut" : f.lost ? "lost" : f.arrivals == 2 ? "duplicated" : "delivered";
    std::fprintf(settings_.records, "{%s\"record\":\"datagram\",\"number\":%llu,\"sent_at\":%.6f,\"side\":\"%s\",",
                 settings_.records_label.c_str(), static_cast<unsigned long long>(captured_), seconds(now_usec_),
                 side_name(from));
    std::fprintf(settings_.records, "\"kind\":\"%s\",", kind_name(kind));
    if (bytes.size() >= 12) {
        std::fprintf(settings_.records, "\"seq\":%u,\"ack\":%u,", u32_at(bytes, 4), u32_at(bytes, 8));
    } else {
        std::fputs("\"seq\":null,\"ack\":null,", settings_.records);
    }
    std::fprintf(settings_.records, "\"bytes\":%zu,\"fate\":\"%s\",\"late\":%s,\"arrived_at\":[", bytes.size(), what,
                 f.late ? "true" : "false");
    for (int copy = 0; copy < f.arrivals; ++copy)
        std::fprintf(settings_.records, "%s%.6f", copy == 0 ? "" : ",", seconds(f.arrival_usec[copy]));
    std::fputs("]}\n", settings_.records);
}

void session::write_lost() const {
    if (settings_.lost_path.empty()) return;
    // One that cannot be written is left out: the chart then shows every
    // arrow whole.
    output_file lost;
    std::FILE* file = lost.open(settings_.lost_path) ? lost.stream() : nullptr;
    if (file == nullptr) return;
    for (const lost_datagram& d : lost_) {
        std::fprintf(file, "%llu%s\n", static_cast<unsigned long long>(d.number), d.cut ? " cut" : "");
    }
    lost.finish();
}

}  // namespace

namespace {

// The text of a message, in buf; its size.  The NUL travels with the
// message, as the client program sends it.
std::size_t write_message_text(char (&buf)[64], int connection, int number) {
    char* at = buf;
    char* const end = buf + sizeof buf;
    // Bounded by the room left, which the longest text (two numbers of ten
    // digits and a sign) never reaches: so the compiler sees it too.
    const auto put = [&](std::string_view part) {
        const std::size_t size = std::min(part.size(), static_cast<std::size_t>(end - at));
        std::memcpy(at, part.data(), size);
        at += size;
    };
    const auto put_number = [&](int value) {
        const std::to_chars_result written = std::to_chars(at, end, value);
        if (written.ec == std::errc{}) at = written.ptr;
    };
    if (connection != 1) {
        put("connection ");
        put_number(connection);
        put(" ");
    }
    put("message ");
    put_number(number);
    put(std::string_view("\n\0", 2));
    return static_cast<std::size_t>(at - buf);
}

// The number after a prefix at the front of rest, which it then leaves.
bool number_after(std::string_view prefix, std::string_view& rest, int& number) {
    if (rest.substr(0, prefix.size()) != prefix) return false;
    rest.remove_prefix(prefix.size());
    const auto [end, fault] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    if (fault != std::errc{}) return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return true;
}

}  // namespace

// The text written once every member is made (text is made after size).
message_name::message_name(int of_connection, int of_number) : connection(of_connection), number(of_number) {
    size = write_message_text(text, of_connection, of_number);
}

std::string message_text(int connection, int number) {
    char buf[64];
    return {buf, write_message_text(buf, connection, number)};
}

bool is_message_text(std::string_view text, int connection, int number) {
    char buf[64];
    return text == std::string_view(buf, write_message_text(buf, connection, number));
}

bool parse_message(const char* data, int size, int& connection, int& number) {
    if (size <= 0) return false;
    const std::string_view text(data, static_cast<std::size_t>(size));
    int c = 1, n = 0;
    std::string_view rest = text;
    if (!number_after("message ", rest, n)) {
        rest = text;
        if (!number_after("connection ", rest, c) || !number_after(" message ", rest, n)) return false;
    }
    if (c < 1 || n < 1 || !is_message_text(text, c, n)) return false;
    connection = c;
    number = n;
    return true;
}

session_result run_session(const session_settings& settings) {
    session running(settings);
    return running.run();
}

}  // namespace zavik::lab
