#include "session.h"

#include <arpa/inet.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "capture.h"
#include "side_host.h"

namespace zavik::lab {

namespace {

constexpr std::uint16_t server_zavik_port = 1234;
constexpr int receive_capacity = 1500;  // more than the largest message

template <class function>
bool find(void* handle, const char* name, function& out) {
    out = reinterpret_cast<function>(dlsym(handle, name));
    return out != nullptr;
}

bool load_one(const std::string& path, loaded_side& side, std::string& error) {
    side.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (side.handle == nullptr) {
        const char* why = dlerror();
        error = why != nullptr ? why : path;
        return false;
    }
    const bool complete =
        find(side.handle, ZAVIK_LAB_ATTACH, side.attach) && find(side.handle, "zavik_socket", side.socket) &&
        find(side.handle, "zavik_bind", side.bind) && find(side.handle, "zavik_accept", side.accept) &&
        find(side.handle, "zavik_connect", side.connect) && find(side.handle, "zavik_send", side.send) &&
        find(side.handle, "zavik_recv", side.recv) && find(side.handle, "zavik_close", side.close) &&
        find(side.handle, "zavik_lab_period_seconds", side.period_seconds) &&
        find(side.handle, "set_loss_rate", side.set_loss_rate);
    if (!complete) {
        error = path + ": not a laboratory side module";
        return false;
    }
    find(side.handle, "zavik_set_options", side.set_options);
    find(side.handle, "zavik_set_event_log", side.set_event_log);
    find(side.handle, "set_loss_seed", side.set_loss_seed);
    return true;
}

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

class session {
   public:
    session(const loaded_side sides[side_count], const session_settings& settings);
    session_result run();

   private:
    struct side_record {
        session* owner;
        int index;
        zavik_lab_host table;
        std::uint16_t udp_port = 0;
        bool open = false;
        random_stream draws;  // the side's initial numbers, from the seed
    };

    static side_record& record(void* side) { return *static_cast<side_record*>(side); }
    static int open_udp(void* side, std::uint16_t port);
    static long send_datagram(void* side, const void* data, std::size_t size);
    static long receive_datagram(void* side, void* buffer, std::size_t capacity, std::uint64_t timeout_ms,
                                 sockaddr_in* from);
    static bool start_thread(void* side, void* (*routine)(void*), void* arg, const char* role, pthread_t* thread);
    static void sleep_usec(void* side, std::uint64_t usec);
    static std::uint64_t now_usec(void* side);
    static void wait_on(void* side, const void* key);
    static void wake_all(void* side, const void* key);
    static bool wait_on_for(void* side, const void* key, std::uint64_t usec);
    static std::uint32_t random_u32(void* side);
    static void at_shared_state(void* side);

    void send(side_record& from, std::vector<std::uint8_t> bytes);
    void narrate_send(int from, const std::vector<std::uint8_t>& bytes, pdu_kind kind, const fate& f);
    void client_main();
    void server_main();
    void check(const char* what, int number, const char* data, int size);
    void fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void finish(session_result& result);

    const loaded_side* sides_;
    const session_settings& settings_;
    scheduler scheduler_;
    link links_[side_count];
    side_record records_[side_count];
    capture capture_;
    std::vector<double> times_;
    std::uint64_t datagram_numbers_ = 0;
    std::uint64_t send_calls_ = 0;
    std::uint64_t client_end_usec_ = 0;
    bool client_finished_ = false;
    int delivered_ = 0;
    int answers_ = 0;
    std::string first_wrong_;
};

std::uint64_t bound_of(const loaded_side& side, const session_settings& settings) {
    if (settings.bound_usec != 0) return settings.bound_usec;
    const std::uint64_t periods =
        3600 + 100ull * static_cast<std::uint64_t>(settings.messages) * (settings.echo ? 2 : 1);
    return periods * static_cast<std::uint64_t>(std::max(1, *side.period_seconds)) * 1000000u;
}

session::session(const loaded_side sides[side_count], const session_settings& settings)
    : sides_(sides),
      settings_(settings),
      scheduler_(settings.seed, settings.preempt, bound_of(sides[0], settings), !settings.trace_path.empty()),
      links_{link(settings.links[0], settings.seed, 0), link(settings.links[1], settings.seed, 1)},
      records_{{this, 0, {}, 0, false, random_stream(settings.seed, 100)},
               {this, 1, {}, 0, false, random_stream(settings.seed, 101)}},
      capture_(settings.capture_path) {
    for (side_record& side : records_) {
        side.table = zavik_lab_host{&side,    open_udp, send_datagram, receive_datagram, start_thread, sleep_usec,
                                    now_usec, wait_on,  wake_all,      wait_on_for,      random_u32,   at_shared_state};
    }
}

// The port is the process's own: a second side on it fails, as bind would.
int session::open_udp(void* side, std::uint16_t port) {
    side_record& self = record(side);
    for (const side_record& other : self.owner->records_) {
        if (other.open && other.udp_port == port) return -1;
    }
    self.udp_port = port;
    self.open = true;
    return 3 + self.index;
}

long session::send_datagram(void* side, const void* data, std::size_t size) {
    side_record& self = record(side);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    self.owner->send(self, std::vector<std::uint8_t>(bytes, bytes + size));
    return static_cast<long>(size);
}

long session::receive_datagram(void* side, void* buffer, std::size_t capacity, std::uint64_t timeout_ms,
                               sockaddr_in* from) {
    side_record& self = record(side);
    scheduler& s = self.owner->scheduler_;
    if (!s.wait_for_datagram(self.index, timeout_ms * 1000u)) {
        errno = EAGAIN;
        return -1;
    }
    datagram d = std::move(s.inbox(self.index).front());
    s.inbox(self.index).pop_front();
    const std::size_t size = std::min(capacity, d.bytes.size());  // cut, as recvfrom cuts
    std::memcpy(buffer, d.bytes.data(), size);
    *from = sockaddr_in{};
    from->sin_family = AF_INET;
    from->sin_port = htons(d.from_port);
    from->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return static_cast<long>(size);
}

bool session::start_thread(void* side, void* (*routine)(void*), void* arg, const char* role, pthread_t* thread) {
    side_record& self = record(side);
    *thread = pthread_t{};
    return self.owner->scheduler_.spawn(self.index, role, [routine, arg] { routine(arg); });
}

void session::sleep_usec(void* side, std::uint64_t usec) { record(side).owner->scheduler_.sleep_for(usec); }
std::uint64_t session::now_usec(void* side) { return record(side).owner->scheduler_.now(); }
void session::wait_on(void* side, const void* key) { record(side).owner->scheduler_.wait_on(key); }
void session::wake_all(void* side, const void* key) { record(side).owner->scheduler_.wake_all(key); }
bool session::wait_on_for(void* side, const void* key, std::uint64_t usec) {
    return record(side).owner->scheduler_.wait_on_for(key, usec);
}
std::uint32_t session::random_u32(void* side) { return static_cast<std::uint32_t>(record(side).draws.next() >> 32); }
void session::at_shared_state(void* side) { record(side).owner->scheduler_.preemption_point(); }

void session::send(side_record& from, std::vector<std::uint8_t> bytes) {
    const pdu_kind kind = kind_of(bytes);
    const std::uint64_t now = scheduler_.now();
    const fate f = links_[from.index].carry(now, kind);
    capture_.record(now, from.udp_port, records_[1 - from.index].udp_port, bytes);
    if (!settings_.trace_path.empty()) narrate_send(from.index, bytes, kind, f);
    // Each copy but the last gets bytes of its own; the last takes them.
    auto deliver = [&](int copy, std::vector<std::uint8_t> payload) {
        scheduler_.deliver_at(f.arrival_usec[copy], 1 - from.index,
                              datagram{std::move(payload), from.udp_port, ++datagram_numbers_});
    };
    for (int copy = 0; copy + 1 < f.arrivals; ++copy) deliver(copy, bytes);
    if (f.arrivals > 0) deliver(f.arrivals - 1, std::move(bytes));
}

void session::narrate_send(int from, const std::vector<std::uint8_t>& bytes, pdu_kind kind, const fate& f) {
    std::printf("[LAB] %.6f %s -> %s #%llu %s", seconds(scheduler_.now()), side_name(from), side_name(1 - from),
                static_cast<unsigned long long>(f.number), kind_name(kind));
    if (bytes.size() >= 12) {
        std::printf(" seq %u ack %u", u32_at(bytes, 4), u32_at(bytes, 8));
    }
    std::printf(", %zu bytes: ", bytes.size());
    if (f.partitioned) {
        std::puts("cut by the partition");
        return;
    }
    if (f.lost) {
        std::puts("lost");
        return;
    }
    std::printf("arrives %.6f%s", seconds(f.arrival_usec[0]), f.late ? " (late)" : "");
    if (f.arrivals == 2) std::printf(", copy arrives %.6f", seconds(f.arrival_usec[1]));
    std::putchar('\n');
}

void session::fail(const char* format, ...) {
    if (!first_wrong_.empty()) return;
    char text[sizeof session_result::first_wrong];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    first_wrong_ = text;
}

// Every delivery must be the next message: anything else is named, once.
void session::check(const char* what, int number, const char* data, int size) {
    if (size < 0) return fail("%s %d: zavik_recv returned -1", what, number);
    const std::string expected = message_text(number);
    if (static_cast<std::size_t>(size) == expected.size() && std::memcmp(data, expected.data(), expected.size()) == 0)
        return;
    const std::string got = shown(data, size);
    for (int other = std::max(1, number - 3); other <= std::min(settings_.messages, number + 3); ++other) {
        const std::string candidate = message_text(other);
        if (other == number || static_cast<std::size_t>(size) != candidate.size() ||
            std::memcmp(data, candidate.data(), candidate.size()) != 0)
            continue;
        if (other < number) return fail("%s %d is a second copy of message %d", what, number, other);
        return fail("%s %d is message %d: message %d was skipped", what, number, other, number);
    }
    if (number > settings_.messages)
        return fail("%s %d is one more than the %d sent: \"%s\"", what, number, settings_.messages, got.c_str());
    fail("%s %d is \"%s\" (%d bytes), not message %d", what, number, got.c_str(), size, number);
}

void session::client_main() {
    const loaded_side& side = sides_[0];
    static char server_host[] = "127.0.0.1";
    const int fd = side.socket(CLIENT);
    if (fd == -1) return fail("the client's zavik_socket failed");
    if (side.connect(fd, zavik_sock_addr{server_host, sizeof server_host, server_zavik_port}) == -1)
        return fail("the client's zavik_connect failed");
    std::vector<char> answer(receive_capacity);
    for (int number = 1; number <= settings_.messages; ++number) {
        std::string text = message_text(number);
        const std::uint64_t start = scheduler_.now();
        ++send_calls_;
        if (side.send(fd, text.data(), static_cast<int>(text.size())) < 0)
            fail("zavik_send of message %d failed", number);
        if (settings_.echo) {
            const int size = side.recv(fd, answer.data(), receive_capacity);
            check("answer", ++answers_, answer.data(), size);
        }
        times_.push_back(seconds(scheduler_.now() - start));
    }
    side.close(fd);
    client_end_usec_ = scheduler_.now();
    client_finished_ = true;
    constexpr std::uint64_t grace_periods = 10;
    scheduler_.client_done(grace_periods * static_cast<std::uint64_t>(*side.period_seconds) * 1000000u);
}

void session::server_main() {
    const loaded_side& side = sides_[1];
    static char server_host[] = "127.0.0.1";
    const int fd = side.socket(SERVER);
    if (fd == -1) return fail("the server's zavik_socket failed");
    if (side.bind(fd, zavik_sock_addr{server_host, sizeof server_host, server_zavik_port}) == -1)
        return fail("the server's zavik_bind failed");
    zavik_sock_addr remote{};
    if (side.accept(fd, &remote) == -1) return fail("the server's zavik_accept failed");
    std::vector<char> message(receive_capacity);
    for (;;) {
        const int size = side.recv(fd, message.data(), receive_capacity);
        check("delivery", ++delivered_, message.data(), size);
        if (settings_.echo && size >= 0) {
            ++send_calls_;
            side.send(fd, message.data(), size);
        }
    }
}

void describe_times(std::vector<double> times, session_result& result) {
    result.timed = static_cast<int>(times.size());
    if (times.empty()) return;
    const double n = static_cast<double>(times.size());
    double sum = 0;
    for (double t : times) sum += t;
    result.mean = sum / n;
    double squares = 0;
    for (double t : times) squares += (t - result.mean) * (t - result.mean);
    result.stderr_of_mean = times.size() > 1 ? std::sqrt(squares / (n - 1)) / std::sqrt(n) : 0;
    std::sort(times.begin(), times.end());
    const std::size_t middle = times.size() / 2;
    result.median = times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
    const auto rank = static_cast<std::size_t>(std::ceil(0.95 * n));
    result.p95 = times[std::max<std::size_t>(rank, 1) - 1];
    result.max = times.back();
}

// Resends: SYNs after the first, SYN-ACKs after the first, data PDUs beyond
// the two copies each zavik_send sends at once.
std::uint64_t resends_of(const link_counts links[side_count], std::uint64_t send_calls) {
    auto beyond = [](std::uint64_t count, std::uint64_t first) { return count > first ? count - first : 0; };
    const std::uint64_t data = links[0].sent[kind_data] + links[1].sent[kind_data];
    return beyond(links[0].sent[kind_syn], 1) + beyond(links[1].sent[kind_syn_ack], 1) + beyond(data, 2 * send_calls);
}

void session::finish(session_result& result) {
    result.messages = settings_.messages;
    result.delivered = delivered_;
    result.answers = answers_;
    result.stuck = scheduler_.stuck() && !client_finished_;
    result.reached_bound = scheduler_.reached_bound();
    result.finished = client_finished_ && !result.reached_bound;
    if (first_wrong_.empty() && client_finished_ && delivered_ < settings_.messages)
        fail("message %d was never delivered", delivered_ + 1);
    if (first_wrong_.empty() && !client_finished_) {
        fail("the client did not finish: %s at %.3f s, message %d of %d",
             result.stuck ? "every thread waits and nothing is in flight" : "the bound was reached",
             seconds(scheduler_.now()), static_cast<int>(times_.size()) + 1, settings_.messages);
    }
    if (first_wrong_.empty() && !result.finished)
        fail("the bound was reached at %.3f s with datagrams still in flight after the client's end",
             seconds(scheduler_.now()));
    std::snprintf(result.left_resending, sizeof result.left_resending, "%s", scheduler_.left_on_a_timer().c_str());
    std::snprintf(result.first_wrong, sizeof result.first_wrong, "%s", first_wrong_.c_str());
    result.exactly_once_in_order = first_wrong_.empty() && delivered_ == settings_.messages;
    result.virtual_seconds = seconds(client_finished_ ? client_end_usec_ : scheduler_.now());
    result.period_seconds = *sides_[0].period_seconds;
    describe_times(times_, result);
    for (int i = 0; i < side_count; ++i) result.links[i] = links_[i].counts();
    result.resends = resends_of(result.links, send_calls_);
    result.switches = scheduler_.switches();
    capture_.flush();
}

session_result session::run() {
    for (int i = 0; i < side_count; ++i) {
        sides_[i].attach(&records_[i].table);
        sides_[i].set_loss_rate(static_cast<std::uint16_t>(settings_.core_loss_percent));
        // Each side's core draws its drops from a generator of its own.
        if (sides_[i].set_loss_seed != nullptr)
            sides_[i].set_loss_seed(static_cast<unsigned>(random_stream(settings_.seed, 200 + i).next()));
    }
    scheduler_.spawn(1, "application", [this] { server_main(); });
    scheduler_.spawn(0, "application", [this] { client_main(); });
    scheduler_.run();
    session_result result;
    finish(result);
    return result;
}

}  // namespace

std::string message_text(int number) {
    std::string text = "message " + std::to_string(number) + "\n";
    text.push_back('\0');  // the NUL travels with the message, as the client program sends it
    return text;
}

bool load_sides(const std::string& dir, loaded_side sides[side_count], std::string& error) {
    return load_one(dir + "/zavik_lab_client.so", sides[0], error) &&
           load_one(dir + "/zavik_lab_server.so", sides[1], error);
}

session_result run_session_here(const loaded_side sides[side_count], const session_settings& settings) {
    static session* current = nullptr;  // kept: its threads stay blocked in it
    current = new session(sides, settings);
    return current->run();
}

}  // namespace zavik::lab
