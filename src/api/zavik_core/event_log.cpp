// The event log's writer: each line stamped, formatted whole in a buffer of
// its own and handed to the file in one write (or kept, with the others of
// its datagram, for one write), all under one lock, so that lines of two
// threads never mix, the file runs forward in time, and a process killed at
// any moment leaves only whole lines.
#include "event_log.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "failure.h"
#include "platform.h"
#include "wire.h"

namespace zavik::event_log {

namespace {

// Refused datagrams come from outside, at whatever rate a sender likes: the
// first few of each sender (and reason) are logged in full, then at most one
// line a second with the count since its last line, so that the log grows
// with time, not with the sender's rate.  Senders beyond the table's room,
// while every sender in it was heard within the second, share one record.
constexpr int refusals_in_full = 5;
constexpr std::uint64_t refusal_summary_usec = 1000000;
constexpr std::size_t refusal_senders = 64;

constexpr const char* state_names[8] = {"IDLE",        "CLOSED",  "SYN_SENT",  "SYN_RECEIVED",
                                        "ESTABLISHED", "CLOSING", "ACCEPTING", "WAITING"};

const char* role_name_of(start_mode role) { return role == SERVER ? "server" : "client"; }

}  // namespace

struct log::refusal_record {
    bool used = false;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    const char* reason = nullptr;
    int in_full = 0;              // lines written in full
    std::int64_t unlogged = 0;    // refusals since the last line
    std::uint64_t line_usec = 0;  // when the last line was written
    std::uint64_t seen_usec = 0;
};

std::uint8_t output::platform_kind_of(int fd) { return static_cast<std::uint8_t>(platform::kind_of_file(fd)); }

namespace {

// The output this thread gathers its lines for, if any.
thread_local output* gathering_into = nullptr;

}  // namespace

output::gathering::gathering(output& into) : into_(into), before_(gathering_into) { gathering_into = &into; }

output::gathering::~gathering() {
    {
        const std::lock_guard<std::recursive_mutex> guard(into_.lock);
        into_.write_kept();
    }
    gathering_into = before_;
}

void output::write(const char* text, std::size_t size) {
    if (gathering_into == this) {
        if (kept_size_ + size > kept_capacity) write_kept();
        if (size <= kept_capacity) {
            std::memcpy(kept_ + kept_size_, text, size);
            kept_size_ += size;
            return;
        }
    } else if (kept_size_ > 0 && kept_size_ + size <= kept_capacity) {
        // Another thread's lines, kept, are older: they leave first, with it.
        std::memcpy(kept_ + kept_size_, text, size);
        kept_size_ += size;
        write_kept();
        return;
    }
    write_kept();
    hand_over(text, size);
}

void output::write_kept() {
    if (kept_size_ == 0) return;
    hand_over(kept_, kept_size_);
    kept_size_ = 0;
}

// A log whose reader has gone is closed, with one line on standard error;
// the protocol goes on.
void output::hand_over(const char* text, std::size_t size) {
    if (fd_ >= 0) {
        if (platform::append_whole(fd_, text, size, static_cast<platform::file_kind>(kind_))) return;
        failure::say("the event log's reader has gone: no more event log");
        platform::close_file(fd_);
        fd_ = -1;
        return;
    }
    if (to_ != nullptr) to_(user_, text, size);
}

// One line under construction, written with to_chars and copies rather than
// printf, which cost as much as the write itself.  No line comes near the
// buffer's size; one that did would be cut, never written past the buffer.
class line {
   public:
    // Stamped now, the output's lock held (the first line passes the origin
    // itself).
    explicit line(log& to, const char* event, const std::uint64_t* at = nullptr) : to_(to), guard_(to.out_->lock) {
        const std::uint64_t now_usec = at != nullptr ? *at : to.stamp();
        const std::uint64_t since_start = now_usec > to.origin_usec_ ? now_usec - to.origin_usec_ : 0;
        number("{\"t_us\":", since_start);
        text(",\"role\":", to.role_name_);
        text(",\"event\":", event);
    }
    // ,"name":value -- the name comes with its quotes, comma and colon, as a
    // literal whose size is known here.
    template <std::size_t N, class Integer>
    void number(const char (&name_part)[N], Integer value) {
        raw(name_part, N - 1);
        const auto [end, fault] = std::to_chars(text_ + used_, text_ + limit, value);
        if (fault == std::errc{}) used_ = static_cast<std::size_t>(end - text_);
    }
    template <std::size_t N>
    void text(const char (&name_part)[N], const char* value) {
        raw(name_part, N - 1);
        raw("\"", 1);
        raw(value, std::strlen(value));
        raw("\"", 1);
    }
    // A text from outside the log's own words, as a JSON string: quotes,
    // backslashes and bytes outside printable ASCII escaped, cut at a whole
    // character so that the line stays well-formed within its buffer.
    template <std::size_t N>
    void quoted(const char (&name_part)[N], const char* value, std::size_t room) {
        raw(name_part, N - 1);
        raw("\"", 1);
        const std::size_t end = std::min(limit - 1, used_ + room);  // 1 for the closing quote
        for (; *value != '\0'; ++value) {
            const auto c = static_cast<unsigned char>(*value);
            char escaped[7];
            std::size_t size = 1;
            if (c == '"' || c == '\\') {
                escaped[0] = '\\';
                escaped[1] = static_cast<char>(c);
                size = 2;
            } else if (c < 0x20 || c >= 0x7f) {
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                size = 6;
            } else {
                escaped[0] = static_cast<char>(c);
            }
            if (used_ + size > end) break;
            raw(escaped, size);
        }
        raw("\"", 1);
    }
    template <std::size_t N>
    void truth(const char (&name_part)[N], bool value) {
        raw(name_part, N - 1);
        if (value) {
            raw("true", 4);
        } else {
            raw("false", 5);
        }
    }
    void raw(const char* part, std::size_t size) {
        size = std::min(size, limit - used_);
        std::memcpy(text_ + used_, part, size);
        used_ += size;
    }
    void write() {
        text_[used_++] = '}';
        text_[used_++] = '\n';
        to_.out_->write(text_, used_);
    }

   private:
    log& to_;
    // Taken before the stamp (members are made before the constructor's
    // body), released after the write.
    std::lock_guard<std::recursive_mutex> guard_;
    static constexpr std::size_t capacity = 512;
    static constexpr std::size_t limit = capacity - 2;  // room for "}\n"
    char text_[capacity];
    std::size_t used_ = 0;
};

namespace {

// The codec's kind of the header; an ACK is the connection ACK when the
// engine says so as it sends it.
const char* kind_of(const zavik_header& header, send_note note) {
    const wire::kind kind = wire::kind_of(header);
    if (kind == wire::kind::ack && note.kind == pdu_kind::conn_ack) return "conn-ack";
    return wire::kind_name(kind);
}

const char* copy_name(copy which) {
    switch (which) {
        case copy::first:
            return "first";
        case copy::second:
            return "second";
        case copy::resend:
            return "resend";
        case copy::none:
            break;
    }
    return nullptr;
}

void add_datagram(line& out, const zavik_header& header, std::int32_t payload_size, send_note note) {
    out.text(",\"kind\":", kind_of(header, note));
    if (const char* which = copy_name(note.which)) out.text(",\"copy\":", which);
    out.number(",\"source_port\":", header.source_port);
    out.number(",\"dest_port\":", header.dest_port);
    out.number(",\"seq_num\":", header.seq_num);
    out.number(",\"ack_num\":", header.ack_num);
    out.number(",\"syn\":", static_cast<unsigned>(header.syn));
    out.number(",\"ack\":", static_cast<unsigned>(header.ack));
    out.number(",\"fin\":", static_cast<unsigned>(header.fin));
    out.number(",\"payload_size\":", payload_size);
    if (note.window_place >= 0) {
        out.number(",\"window_place\":", note.window_place);
        out.number(",\"in_flight\":", note.in_flight);
    }
    if (note.acknowledges != ack_kind::none)
        out.text(",\"ack_kind\":", note.acknowledges == ack_kind::cumulative ? "cumulative" : "selective");
}

}  // namespace

// ---- A log

log::log(output& to, start_mode role, clock_function clock, std::uint64_t origin_usec)
    : out_(&to),
      role_name_(role_name_of(role)),
      clock_(std::move(clock)),
      origin_usec_(origin_usec),
      refusals_(new refusal_record[refusal_senders]),
      other_senders_(new refusal_record{true, 0, 0, "foreign", refusals_in_full, 0, 0, 0}) {}

log::~log() = default;

void log::begin(start_mode role, clock_function clock) {
    role_name_ = role_name_of(role);
    clock_ = std::move(clock);
    origin_usec_ = clock_();
}

std::uint64_t log::stamp() const { return out_->steps_held > 0 ? out_->step_usec : clock_(); }

void log::start(std::uint64_t at_usec) {
    line out(*this, "log_started", &at_usec);
    out.number(",\"clock_us\":", at_usec);
    out.write();
}

log::step::step(log& held) : out_(*held.out_) {
    out_.lock.lock();
    if (out_.steps_held++ == 0) out_.step_usec = held.clock_();
}

log::step::~step() {
    --out_.steps_held;
    out_.lock.unlock();
}

std::uint64_t log::datagram_sent(const zavik_header& header, std::int32_t payload_size, send_note note, int result) {
    line out(*this, "datagram_sent");
    add_datagram(out, header, payload_size, note);
    const std::uint64_t number = ++datagrams_out_;
    out.number(",\"number\":", number);
    out.number(",\"result\":", result);
    out.write();
    return number;
}

std::uint64_t log::datagram_dropped(const zavik_header& header, std::int32_t payload_size, send_note note) {
    line out(*this, "datagram_dropped");
    add_datagram(out, header, payload_size, note);
    const std::uint64_t number = ++datagrams_out_;
    out.number(",\"number\":", number);
    out.write();
    return number;
}

void log::datagram_received(const zavik_header& header, std::int32_t payload_size, std::uint64_t number) {
    line out(*this, "datagram_received");
    add_datagram(out, header, payload_size, send_note{});
    if (number != 0) out.number(",\"number\":", number);
    out.write();
}

void log::datagram_fate(std::uint64_t number, const fate& f) {
    const auto since_start = [this](std::uint64_t at) { return at > origin_usec_ ? at - origin_usec_ : 0; };
    line out(*this, "datagram_fate");
    out.number(",\"number\":", number);
    out.text(",\"fate\":", f.what);
    if (f.arrivals > 0) out.number(",\"arrival_us\":", since_start(f.arrival_usec[0]));
    if (f.arrivals > 1) out.number(",\"copy_arrival_us\":", since_start(f.arrival_usec[1]));
    if (f.late) out.truth(",\"late\":", true);
    out.write();
}

void log::verdict_broken(const char* reason) {
    line out(*this, "verdict_broken");
    out.quoted(",\"reason\":", reason, 400);
    out.write();
}

log::refusal_record& log::refusal_record_of(const sockaddr_in& from, const char* reason, std::uint64_t now) {
    refusal_record* oldest = nullptr;
    for (std::size_t i = 0; i < refusal_senders; ++i) {
        refusal_record& r = refusals_[i];
        if (!r.used) {
            r = refusal_record{true, from.sin_addr.s_addr, from.sin_port, reason, 0, 0, 0, now};
            return r;
        }
        if (r.address == from.sin_addr.s_addr && r.port == from.sin_port && r.reason == reason) return r;
        if (oldest == nullptr || r.seen_usec < oldest->seen_usec) oldest = &r;
    }
    if (oldest != nullptr && now - oldest->seen_usec >= refusal_summary_usec) {
        *oldest = refusal_record{true, from.sin_addr.s_addr, from.sin_port, reason, 0, 0, 0, now};
        return *oldest;
    }
    other_senders_->reason = reason;
    return *other_senders_;
}

void log::datagram_refused(const char* reason, const sockaddr_in& from, long size) {
    const std::lock_guard<std::recursive_mutex> guard(out_->lock);
    const std::uint64_t now = stamp();
    refusal_record& record = refusal_record_of(from, reason, now);
    record.seen_usec = now;
    ++record.unlogged;
    const bool in_full = record.in_full < refusals_in_full;
    if (!in_full && now - record.line_usec < refusal_summary_usec) return;
    char sender[INET_ADDRSTRLEN + 8] = "other senders";
    if (&record != other_senders_.get()) {
        char host[INET_ADDRSTRLEN] = "?";
        if (from.sin_family == AF_INET) inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        std::snprintf(sender, sizeof sender, "%s:%u", host, static_cast<unsigned>(ntohs(from.sin_port)));
    }
    line out(*this, "datagram_refused", &now);
    out.text(",\"reason\":", reason);
    out.text(",\"from\":", sender);
    out.number(",\"size\":", size);
    if (!in_full) out.number(",\"count\":", record.unlogged);  // this one and those since the last line
    out.write();
    if (in_full) ++record.in_full;
    record.unlogged = 0;
    record.line_usec = now;
}

void log::message_queued(int fd, std::int32_t size, bool refused) {
    line out(*this, "message_queued");
    out.number(",\"fd\":", fd);
    out.number(",\"size\":", size);
    out.truth(",\"refused\":", refused);
    out.write();
}

void log::message_taken(int fd, int size) {
    line out(*this, "message_taken");
    out.number(",\"fd\":", fd);
    out.number(",\"size\":", size);
    out.write();
}

void log::state_changed(int fd, protocol_state from, protocol_state to) {
    line out(*this, "state_changed");
    out.number(",\"fd\":", fd);
    out.text(",\"from\":", state_name(from));
    out.text(",\"to\":", state_name(to));
    out.write();
}

void log::call_entered(const char* name, int fd) {
    line out(*this, "call_entered");
    out.text(",\"call\":", name);
    if (fd != no_descriptor) out.number(",\"fd\":", fd);
    out.write();
}

void log::call_returned(const char* name, int fd, int result) {
    line out(*this, "call_returned");
    out.text(",\"call\":", name);
    if (fd != no_descriptor) out.number(",\"fd\":", fd);
    out.number(",\"result\":", result);
    out.write();
}

// ---- The process's log

std::atomic<bool> on{false};

namespace {

// Never destroyed: see app_buffer.cpp.  The output's descriptor, the log's
// role and clock are written under start_lock before `on` publishes them,
// read only after.
std::mutex& start_lock = *new std::mutex;
bool begun = false;

// Made at first use: an engine made during the program's static
// initialisation may reach for the process's log before this file's
// initialisers run.
output& process_output() {
    static output& out = *new output;
    return out;
}

int open_from_environment() {
    const char* path = std::getenv("ZAVIK_EVENTS");
    if (path == nullptr || *path == '\0') return -1;
    const int fd = platform::open_append(path);
    if (fd < 0) failure::say("cannot open the event log %s (%s): no event log", path, std::strerror(errno));
    return fd;
}

}  // namespace

void begin(start_mode role, std::uint64_t (*clock)()) {
    const std::lock_guard<std::mutex> guard(start_lock);
    if (begun) return;
    begun = true;
    if (process_output().fd() < 0) process_output().use_fd(open_from_environment());
    process().begin(role, clock);
    if (process_output().fd() < 0) return;
    on.store(true, std::memory_order_release);
    process().start(process().origin());
}

bool open_anytime(const char* path) {
    const std::lock_guard<std::mutex> guard(start_lock);
    if (path == nullptr || process_output().fd() >= 0) return false;
    process_output().use_fd(platform::open_append(path));
    if (process_output().fd() < 0) return false;
    if (begun) on.store(true, std::memory_order_release);
    return true;
}

void switch_for_benchmark(bool log_on) {
    const std::lock_guard<std::mutex> guard(start_lock);
    on.store(log_on && begun && process_output().fd() >= 0, std::memory_order_release);
}

step::step() {
    if (!enabled()) return;
    process_output().lock.lock();
    if (process_output().steps_held++ == 0) process_output().step_usec = process().now();
    held_ = true;
}

step::~step() {
    if (!held_) return;
    --process_output().steps_held;
    process_output().lock.unlock();
}

datagram_lines::datagram_lines() {
    if (enabled()) gathered_.emplace(process_output());
}

datagram_lines::~datagram_lines() = default;

log& process() {
    static log& the_log = *new log(process_output(), CLIENT, nullptr, 0);
    return the_log;
}

const char* state_name(const protocol_state& state) {
    // Read as a plain integer: a record from outside may hold any value there.
    std::uint32_t index = 0;
    std::memcpy(&index, &state, sizeof index);
    return index < 8 ? state_names[index] : "UNKNOWN";
}

}  // namespace zavik::event_log

extern "C" int zavik_set_event_log(const char* path) {
    using namespace zavik::event_log;
    const std::lock_guard<std::mutex> guard(start_lock);
    // A log chosen after the first socket would miss the start of the story.
    if (begun || path == nullptr) return -1;
    const int fd = zavik::platform::open_append(path);
    if (fd < 0) return -1;
    if (process_output().fd() >= 0) zavik::platform::close_file(process_output().fd());  // the later call wins
    process_output().use_fd(fd);
    return 0;
}
