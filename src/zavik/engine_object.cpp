// The engine as a C object (include/zavik/engine.h): an engine on a host that
// is the caller's callbacks, its clock the times the caller gives, its
// application buffer a queue of its own.  What the engine keeps a pointer to
// (a peer's host text, a message it may resend) is copied here first, so
// that the caller's buffers may go as soon as a call returns.  The callbacks
// that tell the caller of a delivery or a finished call run once the
// engine's step is over, so that they may call the engine again.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "core.h"
#include "engine.h"
#include "options.h"
#include "wire.h"
#include "zavik/engine.h"

namespace {

using namespace zavik::engine;

// The upper bound that refusal holds table_size to; a larger table is turned down before any
// engine is made.
constexpr int most_sockets = 65536;
// The longest host text an address may carry here: a name in the DNS.
constexpr std::int32_t longest_host = 255;

// The role comes from a C caller, whose field may hold any integer. Its bytes are copied into the
// enum's underlying integer and compared there, so a value outside the enumerators is refused
// without being read as a start_mode.
bool known_role(const start_mode& role) {
    std::underlying_type_t<start_mode> value{};
    std::memcpy(&value, &role, sizeof value);
    return value == static_cast<decltype(value)>(CLIENT) || value == static_cast<decltype(value)>(SERVER);
}

// Copies as much of the reason as fits and always ends it with a zero byte: with an error_size of
// 10, the 22 characters of "role: CLIENT or SERVER" become the first 9 and the terminator. A null
// or empty buffer means the caller does not want the reason.
void say(char* error, std::size_t error_size, const std::string& reason) {
    if (error == nullptr || error_size == 0) return;
    const std::size_t count = std::min(reason.size(), error_size - 1);
    std::memcpy(error, reason.data(), count);
    error[count] = '\0';
}

// The reason a configuration is refused; empty when it is sound.
std::string refusal(const zavik_engine_config& c) {
    // The first failing check gives the reason, so a configuration with several mistakes reports
    // them one attempt at a time. send_datagram is the one callback that send_pdu calls without
    // testing it for null.
    if (c.callbacks.send_datagram == nullptr) return "callbacks.send_datagram: required";
    if (!known_role(c.role)) return "role: CLIENT or SERVER";
    if (c.table_size < 1 || c.table_size > most_sockets) return "table_size: 1 to 65536 sockets";
    // buffer_full and buffer_room cast this to an unsigned size, where a negative capacity would
    // turn into a huge one.
    if (c.receive_capacity < 1) return "receive_capacity: at least 1 message";
    // send_pdu narrows the rate to 16 unsigned bits, so a negative value must be stopped here: -1
    // would become 65535.
    if (c.loss_percent < 0 || c.loss_percent > 100) return "loss_percent: 0 to 100";
    return {};
}

}  // namespace

// Both the handle a C caller holds and the host its engine_ calls back into. A call from outside
// enters through at, runs a step of engine_, and during that step the overrides below send, queue
// deliveries and note finished calls; the notices go out when the outermost step has ended.
struct zavik_engine final : public host {
    // Members are built in the order of their declarations at the foot of the struct, not by this
    // list. That order matters: log_ writes through log_output_, watcher_ is made from trace_ and
    // log_, and engine_ takes the watcher.
    zavik_engine(const zavik_engine_config& config, const zavik::options::settings& settings)
        : config_(config),
          random_state_(config.seed),
          loss_(config.loss_seed),
          log_output_(config.callbacks.event_line, config.user),
          log_(
              log_output_, config.role, [this] { return now_; }, 0),
          trace_(trace_stream(config_)),  // the copy, which lives as long as the stream
          watcher_(sinks(config_, trace_, log_)),
          engine_(*this, settings, watcher_ ? *watcher_ : quiet_, config.table_size) {
        if (config.callbacks.event_line != nullptr) log_.start();
    }
    ~zavik_engine() override {
        // Closing flushes what the stream still buffers, so trace_text may be called once more
        // from here. The cookie, config_, still exists then, because members are destroyed after
        // this body.
        if (trace_ != nullptr) std::fclose(trace_);
    }
    // A copy would leave the trace's cookie, the log's clock and engine_'s host pointing at the
    // object copied from.
    zavik_engine(const zavik_engine&) = delete;
    zavik_engine& operator=(const zavik_engine&) = delete;

    // The trace as a stream whose text goes to the caller's callback.
    static std::FILE* trace_stream(const zavik_engine_config& config) {
        // Null means no trace: sinks then leaves the trace out, and the destructor has nothing to
        // close. The same holds if the stream cannot be made.
        if (config.callbacks.trace_text == nullptr) return nullptr;
        cookie_io_functions_t to_caller{};
        to_caller.write = [](void* cookie, const char* text, std::size_t size) -> ssize_t {
            const auto& c = *static_cast<const zavik_engine_config*>(cookie);
            c.callbacks.trace_text(c.user, text, size);
            // Reporting the full size tells the stream that all was taken; a smaller count would
            // count as a write error.
            return static_cast<ssize_t>(size);
        };
        std::FILE* stream = fopencookie(const_cast<zavik_engine_config*>(&config), "w", to_caller);
        // Line buffering hands the caller the text at each newline instead of when a buffer fills,
        // so the trace keeps pace with the steps.
        if (stream != nullptr) std::setvbuf(stream, nullptr, _IOLBF, 0);
        return stream;
    }
    static std::unique_ptr<observer> sinks(const zavik_engine_config& config, std::FILE* trace,
                                           zavik::event_log::log& log) {
        const bool logged = config.callbacks.event_line != nullptr;
        // With neither sink wanted there is no observer at all, and the constructor gives the
        // engine quiet_ instead.
        if (trace == nullptr && !logged) return nullptr;
        return both(trace != nullptr ? trace_onto(trace) : nullptr, logged ? records_into(log) : nullptr);
    }
    bool logged() const { return config_.callbacks.event_line != nullptr; }
    bool told_of_calls() const { return watcher_ && watcher_->records(); }

    // A socket call between its two lines of the log; one that waits has
    // its second line when it finishes.
    int returned(const char* name, int socket, int result) {
        if (told_of_calls() && result != ZAVIK_PENDING) watcher_->call_returned(name, socket, result);
        return result;
    }
    void entered(const char* name, int socket) {
        if (told_of_calls()) watcher_->call_entered(name, socket);
    }

    // ---- Entries: each at the caller's time, its notices told once it is over
    template <class Step>
    auto at(std::uint64_t now, Step step) {
        // The host's clock may not go back, so an earlier time is raised to the latest one seen:
        // an entry at 500 followed by one at 300 runs at 500.
        now_ = std::max(now_, now);
        // A callback fired within a step, such as send_datagram, may enter the engine again. The
        // depth tells that inner entry, at 2, from the outermost one, at 1.
        ++depth_;
        auto result = step();
        engine_.finish_answered_calls();  // with prompt returns: what the step answered ends now
        --depth_;
        // An inner entry leaves its notices queued, so the caller's delivery and finish callbacks
        // do not run in the middle of the outer step. The calls ended just above have queued
        // theirs by now, and are told in this same entry.
        if (depth_ == 0) tell_notices();
        return result;
    }

    // Returns 0 once the datagram has been handed to the engine, which says nothing of whether a
    // socket took it, and -1 when it is too short, too long or null.
    int input(const std::uint8_t* datagram, std::size_t size, const zavik_sock_addr& from) {
        // The size is checked before the subtraction below, which is unsigned and would wrap round
        // for a datagram shorter than a header.
        if (datagram == nullptr || size < zavik::wire::header_size) return -1;
        const std::size_t payload_size = size - zavik::wire::header_size;
        if (payload_size > static_cast<std::size_t>(max_message_size)) return -1;
        zavik_pdu pdu{};
        pdu.header = zavik::wire::read_header(
            std::span<const std::uint8_t, zavik::wire::header_size>(datagram, zavik::wire::header_size));
        // The engine reads the payload during this step only.
        pdu.payload = {const_cast<char*>(reinterpret_cast<const char*>(datagram + zavik::wire::header_size)),
                       static_cast<std::int32_t>(payload_size)};
        // The sender's socket is the datagram's own source port, as the
        // core's reception names it.
        zavik_sock_addr sender = kept(from);
        sender.port = pdu.header.source_port;
        // Logged before the engine acts, so that the line of the arrival precedes those of the
        // answers it provokes.
        if (logged()) log_.datagram_received(pdu.header, pdu.payload.size);
        engine_.receive(pdu, sender);
        return 0;
    }

    // Turns the way a call started into what the C caller gets: a result, -1 when not connected,
    // or ZAVIK_PENDING with the call's number.
    int started(const char* name, const call_start& start, std::uint64_t* call) {
        switch (start.how) {
            case call_start::done:
                return start.result;
            case call_start::not_connected:
                return -1;
            case call_start::waiting:
                break;
        }
        // With prompt returns, answered as it started (its PDU's answer came
        // back within the send): its result at once.
        engine_.finish_answered(start.call);
        // Taking the result here keeps the caller from hearing it twice: a notice queued for this
        // call finds no result left in tell, and is dropped.
        if (const std::optional<int> result = engine_.call_result(start.call)) {
            forget_finished(start.call);
            return *result;
        }
        // Without a place for the number the call still waits, and call_finished carries the
        // number when it ends.
        if (call != nullptr) *call = start.call;
        // Kept only when calls are recorded. The map holds the pointer, not the text, which is
        // enough because the names passed in are string literals.
        if (told_of_calls()) call_names_[start.call] = name;
        return ZAVIK_PENDING;
    }

    // The copies live in a list, whose elements stay put while others come and go, so the address
    // given to the engine holds until forget_finished removes that element.
    int send(int socket, const char* mesg, int mesg_size, std::uint64_t* call) {
        // The copy the engine resends from, kept until the call ends.
        auto& copy = held_.emplace_back(0, std::string());
        // Only a positive size is copied, but the engine is given the caller's own size and a null
        // stays null, so that it judges the arguments as they were passed.
        if (mesg != nullptr && mesg_size > 0) copy.second.assign(mesg, static_cast<std::size_t>(mesg_size));
        char* bytes = mesg == nullptr ? nullptr : copy.second.data();
        const call_start start = engine_.send(socket, bytes, mesg_size);
        if (start.how != call_start::waiting) held_.pop_back();
        // The number must be set before started runs: a call answered at once is forgotten there,
        // by this number.
        if (start.how == call_start::waiting) copy.first = start.call;
        return started("zavik_send", start, call);
    }

    // Does not wait: ZAVIK_PENDING means the socket has no message queued now, and the caller may
    // ask again after message_delivered.
    int recv(int socket, char* mesg, int max_mesg_size) {
        if (!engine_.recv_starts(socket, mesg, max_mesg_size)) return -1;
        // The queue is shared by the sockets, so the first match is this socket's oldest message,
        // whatever others wait before it.
        const auto found =
            std::find_if(delivered_.begin(), delivered_.end(), [socket](const auto& m) { return m.first == socket; });
        if (found == delivered_.end()) return ZAVIK_PENDING;
        // A message longer than the caller's buffer is cut and its rest is lost, since the whole
        // entry is erased: 100 bytes read with room for 40 give 40.
        const int count = std::min(static_cast<int>(found->second.size()), max_mesg_size);
        if (count > 0) std::memcpy(mesg, found->second.data(), static_cast<std::size_t>(count));
        // Erased before recv_ends, so that buffer_room already counts the freed place if the
        // engine asks for it.
        delivered_.erase(found);
        return engine_.recv_ends(socket, count);
    }

    // The peer's host text, kept as long as the engine: sockets hold it.
    zavik_sock_addr kept(const zavik_sock_addr& addr) {
        // Gives the address with its host text pointing into hosts_ instead of the caller's
        // memory. Equal texts share one element, so repeated datagrams from one host add nothing.
        zavik_sock_addr copy = addr;
        // A missing or empty host text becomes null with size 0, one form for both cases.
        if (addr.ip_addr == nullptr || addr.ip_addr_size <= 0) {
            copy.ip_addr = nullptr;
            copy.ip_addr_size = 0;
            return copy;
        }
        // Longer texts are cut: of 300 bytes, the first 255 are kept and the size says 255.
        const std::int32_t size = std::min(addr.ip_addr_size, longest_host);
        const std::string& text = *hosts_.emplace(addr.ip_addr, static_cast<std::size_t>(size)).first;
        copy.ip_addr = text.data();
        copy.ip_addr_size = size;
        return copy;
    }

    // ---- host
    int send_pdu(const zavik_pdu& pdu, const zavik_sock_addr& addr, const zavik::event_log::send_note& note) override {
        const std::int64_t size = zavik::wire::datagram_size(pdu);
        if (size < 0) return -1;
        // One buffer serves every send, so the bytes given to send_datagram hold only until the
        // next PDU is encoded, which may happen inside the callback if it enters the engine again.
        outgoing_.resize(static_cast<std::size_t>(size));
        if (!zavik::wire::encode(pdu, outgoing_)) return -1;
        // One draw a datagram whatever the rate, as the core draws.
        const bool dropped =
            zavik::core::dropped_by_emulation(loss_.next(), static_cast<std::uint16_t>(config_.loss_percent));
        // A drop is reported to the engine as a success, as a real network would not tell the
        // sender either; its timers then find that no answer came.
        if (dropped) {
            zavik::core::narrate_emulated_loss(trace_);
            if (logged()) log_.datagram_dropped(pdu.header, pdu.payload.size, note);
            return pdu.payload.size;
        }
        const int sent = config_.callbacks.send_datagram(config_.user, outgoing_.data(), outgoing_.size(), &addr);
        // The callback returns 0 for success. The log is given the size of the whole datagram, the
        // engine that of the payload, so a PDU without payload succeeds with 0 and -1 alone means
        // failure.
        if (logged()) log_.datagram_sent(pdu.header, pdu.payload.size, note, sent == 0 ? static_cast<int>(size) : -1);
        return sent == 0 ? pdu.payload.size : -1;
    }
    // Time moves only in at, so waits started by one step are measured from the same instant
    // unless a callback enters with a later time.
    std::uint64_t now_usec() override { return now_; }
    // Without a callback the numbers depend on the configured seed alone, so a run with the same
    // seed and the same inputs draws the same ones.
    std::uint32_t random_u32() override {
        if (config_.callbacks.random_u32 != nullptr) return config_.callbacks.random_u32(config_.user);
        // splitmix64
        std::uint64_t z = (random_state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }
    // Nothing sleeps on a state here; at ends the answered calls after each step instead.
    void state_changed() override {}
    // No timer service is needed: the cycles' looks are part of next_deadline, and the caller
    // fires them through zavik_engine_on_deadline.
    bool cycle_started(int /*descriptor*/, std::uint64_t /*cycle*/) override { return true; }
    void call_finished(int descriptor, std::uint64_t call, int result) override {
        notices_.push_back({notice::finished, descriptor, call, result});
    }
    // The capacity counts messages over all sockets together, so one that is not read can fill the
    // buffer for the others.
    bool buffer_full() override { return delivered_.size() >= static_cast<std::size_t>(config_.receive_capacity); }
    std::size_t buffer_room() override {
        const auto capacity = static_cast<std::size_t>(config_.receive_capacity);
        // The comparison comes first because the sizes are unsigned. With a capacity of 8 and 5
        // messages queued, 3 more fit.
        return delivered_.size() >= capacity ? 0 : capacity - delivered_.size();
    }
    // The bytes are copied because a payload from input points into the caller's datagram. An
    // empty message is accepted and takes a place like any other.
    bool buffer_put(int descriptor, const zavik_payload& message) override {
        if (message.size < 0 || (message.size > 0 && message.data == nullptr) || buffer_full()) return false;
        delivered_.emplace_back(descriptor, std::string(message.data, static_cast<std::size_t>(message.size)));
        notices_.push_back({notice::delivered, descriptor, 0, message.size});
        return true;
    }

    engine& inner() { return engine_; }
    const engine& inner() const { return engine_; }

   private:
    // What a step has to tell the caller, held until the step is over; call is 0 for a delivery.
    struct notice {
        enum kind : std::uint8_t { delivered, finished } what;
        int socket;
        std::uint64_t call;
        int value;  // a delivered message's size, a call's result
    };

    void tell_notices() {
        while (!notices_.empty()) {
            // The batch is moved out first, since a callback may enter the engine and add notices,
            // which would upset a loop over notices_ itself. Such an entry tells its own notices
            // before it returns, so they come ahead of the rest of this batch.
            std::vector<notice> told;
            told.swap(notices_);
            for (const notice& n : told) tell(n);
        }
    }
    void tell(const notice& n) {
        const zavik_engine_callbacks& c = config_.callbacks;
        if (n.what == notice::delivered) {
            if (c.message_delivered != nullptr)
                c.message_delivered(config_.user, n.socket, static_cast<std::size_t>(n.value));
            return;
        }
        // Taken here: the caller hears of the result once, by this callback.
        if (!engine_.call_result(n.call)) return;
        forget_finished(n.call);
        const auto named = call_names_.find(n.call);
        // Found when the call was recorded as it began to wait; its closing line is written before
        // the callback, so that it precedes any lines the callback causes.
        if (named != call_names_.end()) {
            returned(named->second, n.socket, n.value);
            call_names_.erase(named);
        }
        if (c.call_finished != nullptr) c.call_finished(config_.user, n.socket, n.call, n.value);
    }
    // Frees a send's copy once the engine can no longer resend from it. A connect or close holds
    // none, and nothing is removed.
    void forget_finished(std::uint64_t call) {
        held_.remove_if([call](const auto& h) { return h.first == call; });
    }

    // Declared first and so destroyed last: the trace stream's cookie points at it.
    zavik_engine_config config_;
    std::uint64_t now_ = 0;
    std::uint64_t random_state_;
    zavik::core::loss_draws loss_;
    observer quiet_;  // nothing narrated nor recorded
    zavik::event_log::output log_output_;
    zavik::event_log::log log_;
    std::FILE* trace_;
    std::unique_ptr<observer> watcher_;
    std::map<std::uint64_t, const char*> call_names_;  // a waiting call's name, for its last line in the log
    // A set's elements do not move when others are added, which the pointers given out by kept
    // depend on.
    std::set<std::string> hosts_;
    std::list<std::pair<std::uint64_t, std::string>> held_;  // a waiting send's message, by call
    std::deque<std::pair<int, std::string>> delivered_;      // by socket, oldest first
    std::vector<std::uint8_t> outgoing_;
    std::vector<notice> notices_;
    int depth_ = 0;
    // Last, so that it is built after everything the host overrides use and destroyed before it.
    engine engine_;
};

extern "C" {

void zavik_engine_config_init(zavik_engine_config* config) {
    if (config == nullptr) return;
    *config = zavik_engine_config{};
    // The callbacks are left null, so the caller must at least set send_datagram before
    // zavik_engine_new accepts the configuration.
    config->role = CLIENT;
    config->table_size = 16;
    config->receive_capacity = app_buffer_capacity;
    // The emulated losses and the engine's own random numbers have a seed each, so changing one
    // leaves the other's sequence as it was.
    config->loss_seed = 1;
    config->seed = 1;
}

zavik_engine* zavik_engine_new(const zavik_engine_config* config, char* error, std::size_t error_size) {
    // Emptied first, so that after a success the caller does not read an old reason.
    say(error, error_size, "");
    if (config == nullptr) {
        say(error, error_size, "no configuration");
        return nullptr;
    }
    if (const std::string reason = refusal(*config); !reason.empty()) {
        say(error, error_size, reason);
        return nullptr;
    }
    // Settings of this engine's own: null options leave them at their defaults, whatever the
    // process's options are.
    zavik::options::settings settings;
    std::string reason;
    if (config->options != nullptr && !zavik::options::parse(config->options, settings, reason)) {
        say(error, error_size, "options: " + reason);
        return nullptr;
    }
    // An exception must not cross into a C caller, so a lack of memory becomes a null return with
    // its reason.
    try {
        return new zavik_engine(*config, settings);
    } catch (const std::bad_alloc&) {
        say(error, error_size, "out of memory");
        return nullptr;
    }
}

// Null is allowed, as delete ignores it. Not to be called from one of the engine's callbacks,
// whose caller goes on using the object afterwards.
void zavik_engine_free(zavik_engine* engine) { delete engine; }

int zavik_engine_input(zavik_engine* engine, const std::uint8_t* datagram, std::size_t size,
                       const zavik_sock_addr* from, std::uint64_t now) {
    if (engine == nullptr) return -1;
    // A null sender gives an address without host text; its port still comes from the datagram's
    // header.
    const zavik_sock_addr nobody{};
    return engine->at(now, [&] { return engine->input(datagram, size, from != nullptr ? *from : nobody); });
}

// Any entry may start or end a timer, so the caller should ask again after each one instead of
// keeping an earlier answer.
std::uint64_t zavik_engine_next_deadline(const zavik_engine* engine) {
    if (engine == nullptr) return ZAVIK_NO_DEADLINE;
    return engine->inner().next_deadline().value_or(ZAVIK_NO_DEADLINE);
}

void zavik_engine_on_deadline(zavik_engine* engine, std::uint64_t now) {
    if (engine == nullptr) return;
    // The step returns a 0 nobody reads because at stores its step's result, which a void one
    // would not allow.
    engine->at(now, [&] {
        engine->inner().on_deadline(now);
        return 0;
    });
}

int zavik_engine_socket(zavik_engine* engine, std::uint64_t now) {
    if (engine == nullptr) return -1;
    return engine->at(now, [&] {
        // There is no descriptor before the call and the log's socket field says so on both lines;
        // the new one appears as the result.
        engine->entered("zavik_socket", zavik::event_log::no_descriptor);
        return engine->returned("zavik_socket", zavik::event_log::no_descriptor, engine->inner().open_socket());
    });
}

int zavik_engine_bind(zavik_engine* engine, int socket, zavik_sock_addr addr, std::uint64_t now) {
    if (engine == nullptr) return -1;
    return engine->at(now, [&] {
        engine->entered("zavik_bind", socket);
        return engine->returned("zavik_bind", socket, engine->inner().bind(socket, engine->kept(addr)));
    });
}

int zavik_engine_accept(zavik_engine* engine, int socket, std::uint64_t now) {
    if (engine == nullptr) return -1;
    return engine->at(now, [&] {
        engine->entered("zavik_accept", socket);
        return engine->returned("zavik_accept", socket, engine->inner().accept(socket));
    });
}

int zavik_engine_connect(zavik_engine* engine, int socket, zavik_sock_addr addr, std::uint64_t now,
                         std::uint64_t* call) {
    if (engine == nullptr) return -1;
    return engine->at(now, [&] {
        engine->entered("zavik_connect", socket);
        const call_start start = engine->inner().connect(socket, engine->kept(addr));
        // started runs first: if it gives ZAVIK_PENDING, returned writes no line and tell writes
        // it later; any other result is logged here.
        return engine->returned("zavik_connect", socket, engine->started("zavik_connect", start, call));
    });
}

int zavik_engine_send(zavik_engine* engine, int socket, const char* mesg, int mesg_size, std::uint64_t now,
                      std::uint64_t* call) {
    if (engine == nullptr) return -1;
    return engine->at(now, [&] {
        engine->entered("zavik_send", socket);
        return engine->returned("zavik_send", socket, engine->send(socket, mesg, mesg_size, call));
    });
}

int zavik_engine_close(zavik_engine* engine, int socket, std::uint64_t now, std::uint64_t* call) {
    if (engine == nullptr) return -1;
    return engine->at(now, [&] {
        engine->entered("zavik_close", socket);
        const call_start start = engine->inner().close(socket);
        return engine->returned("zavik_close", socket, engine->started("zavik_close", start, call));
    });
}

int zavik_engine_recv(zavik_engine* engine, int socket, char* mesg, int max_mesg_size, std::uint64_t now) {
    if (engine == nullptr) return -1;
    return engine->at(now, [&] { return engine->recv(socket, mesg, max_mesg_size); });
}

// Any descriptor handed out so far has a state, closed ones included. This does not go through at:
// no time passes and no notice is told.
int zavik_engine_state(const zavik_engine* engine, int socket) {
    if (engine == nullptr || !engine->inner().handed_out(socket)) return -1;
    // The engine's own read, which writes nothing.
    auto& entry = const_cast<enhanced_socket&>(engine->inner().sockets[static_cast<std::size_t>(socket)]);
    return static_cast<int>(load_state(entry));
}

// Needs no engine, and reads the header alone: the payload is not looked at, and on failure the
// caller's header is left as it was.
int zavik_datagram_header(const std::uint8_t* datagram, std::size_t size, zavik_header* header) {
    if (datagram == nullptr || header == nullptr || size < zavik::wire::header_size) return -1;
    *header = zavik::wire::read_header(
        std::span<const std::uint8_t, zavik::wire::header_size>(datagram, zavik::wire::header_size));
    return 0;
}

}  // extern "C"
