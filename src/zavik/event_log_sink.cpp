// The event log as the observer's sink: it records what the engine tells,
// with the time; and the process's observer, the trace then the event log.
#include "observer.h"

namespace zavik::engine {

namespace {

// A log's sink: the process's, on while it is open (event_log.h), or one of
// one's own, always on.
class log_recorder final : public observer {
   public:
    log_recorder(event_log::log& log, bool (*on)()) : log_(log), on_(on) {}
    bool records() const override { return on_ == nullptr || on_(); }
    void state_changed(int fd, protocol_state from, protocol_state to) override { log_.state_changed(fd, from, to); }
    // One step of the log: its line comes before any the reader writes.
    bool message_delivered(int fd, std::int32_t size, const std::function<bool()>& put) override {
        const event_log::log::step putting(log_);
        const bool queued = put();
        log_.message_queued(fd, size, !queued);
        return queued;
    }
    void message_refused(int fd, std::int32_t size) override { log_.message_queued(fd, size, true); }
    void message_taken(int fd, int size) override { log_.message_taken(fd, size); }
    void call_entered(const char* name, int fd) override { log_.call_entered(name, fd); }
    void call_returned(const char* name, int fd, int result) override { log_.call_returned(name, fd, result); }

   private:
    event_log::log& log_;
    bool (*on_)();
};

// Tells each sink in turn: the narration to the first, the records to the
// second.
class both_sinks : public observer {
   public:
    both_sinks(observer& narrator, observer& recorder) : narrator_(narrator), recorder_(recorder) {}

    void call_made(const char* name) override { narrator_.call_made(name); }
    void step_taken(step what) override { narrator_.step_taken(what); }
    void pdu_arrived(const zavik_pdu& pdu) override { narrator_.pdu_arrived(pdu); }
    void socket_created(enhanced_socket& entry) override { narrator_.socket_created(entry); }
    void socket_bound(enhanced_socket& entry) override { narrator_.socket_bound(entry); }
    void connect_started(enhanced_socket& entry, const zavik_pdu& syn, const zavik_sock_addr& to) override {
        narrator_.connect_started(entry, syn, to);
    }
    void syn_taken(const zavik_sock_addr& peer) override { narrator_.syn_taken(peer); }
    void session_syn_taken(const zavik_sock_addr& peer, std::uint32_t isn) override {
        narrator_.session_syn_taken(peer, isn);
    }
    void gave_up(const char* awaited, int resends) override { narrator_.gave_up(awaited, resends); }
    void gave_up_handshake(int resends) override { narrator_.gave_up_handshake(resends); }
    void message_lost(int fd, std::uint64_t order, std::uint32_t number) override {
        narrator_.message_lost(fd, order, number);
    }

    bool records() const override { return recorder_.records(); }
    void state_changed(int fd, protocol_state from, protocol_state to) override {
        recorder_.state_changed(fd, from, to);
    }
    bool message_delivered(int fd, std::int32_t size, const std::function<bool()>& put) override {
        return recorder_.message_delivered(fd, size, put);
    }
    void message_refused(int fd, std::int32_t size) override { recorder_.message_refused(fd, size); }
    void message_taken(int fd, int size) override { recorder_.message_taken(fd, size); }
    void call_entered(const char* name, int fd) override { recorder_.call_entered(name, fd); }
    void call_returned(const char* name, int fd, int result) override { recorder_.call_returned(name, fd, result); }

   private:
    observer& narrator_;
    observer& recorder_;
};

// Both sinks, owned: made before the references to them.
struct owned_pair {
    std::unique_ptr<observer> narrator;
    std::unique_ptr<observer> recorder;
};
class owned_sinks final : private owned_pair, public both_sinks {
   public:
    owned_sinks(std::unique_ptr<observer> narrator, std::unique_ptr<observer> recorder)
        : owned_pair{narrator ? std::move(narrator) : std::make_unique<observer>(),
                     recorder ? std::move(recorder) : std::make_unique<observer>()},
          both_sinks(*owned_pair::narrator, *owned_pair::recorder) {}
};

}  // namespace

// Never destroyed, as the engine that tells them.
observer& event_log_sink() {
    static observer& sink = *new log_recorder(event_log::process(), event_log::enabled);
    return sink;
}

observer& process_observer() {
    static observer& sinks = *new both_sinks(trace_sink(), event_log_sink());
    return sinks;
}

std::unique_ptr<observer> records_into(event_log::log& log) { return std::make_unique<log_recorder>(log, nullptr); }

std::unique_ptr<observer> both(std::unique_ptr<observer> narrator, std::unique_ptr<observer> recorder) {
    return std::make_unique<owned_sinks>(std::move(narrator), std::move(recorder));
}

}  // namespace zavik::engine
