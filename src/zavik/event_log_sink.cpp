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

// Both sinks, owned: made before the references to them.
struct owned_pair {
    std::unique_ptr<observer> narrator;
    std::unique_ptr<observer> recorder;
};
class owned_sinks final : private owned_pair, public relay {
   public:
    owned_sinks(std::unique_ptr<observer> narrator, std::unique_ptr<observer> recorder)
        : owned_pair{narrator ? std::move(narrator) : std::make_unique<observer>(),
                     recorder ? std::move(recorder) : std::make_unique<observer>()},
          relay(*owned_pair::narrator, *owned_pair::recorder) {}
};

}  // namespace

// ---- The relay: the narration to the first, the records to the second

void relay::call_made(const char* name) { narrator_->call_made(name); }
void relay::step_taken(step what) { narrator_->step_taken(what); }
void relay::pdu_arrived(const zavik_pdu& pdu) { narrator_->pdu_arrived(pdu); }
void relay::socket_created(enhanced_socket& entry) { narrator_->socket_created(entry); }
void relay::socket_bound(enhanced_socket& entry) { narrator_->socket_bound(entry); }
void relay::connect_started(enhanced_socket& entry, const zavik_pdu& syn, const zavik_sock_addr& to) {
    narrator_->connect_started(entry, syn, to);
}
void relay::syn_taken(const zavik_sock_addr& peer) { narrator_->syn_taken(peer); }
void relay::session_syn_taken(const zavik_sock_addr& peer, std::uint32_t isn) {
    narrator_->session_syn_taken(peer, isn);
}
void relay::gave_up(const char* awaited, int resends) { narrator_->gave_up(awaited, resends); }
void relay::gave_up_handshake(int resends) { narrator_->gave_up_handshake(resends); }
void relay::message_lost(int fd, std::uint64_t order, std::uint32_t number) {
    narrator_->message_lost(fd, order, number);
}

bool relay::records() const { return recorder_->records(); }
void relay::state_changed(int fd, protocol_state from, protocol_state to) { recorder_->state_changed(fd, from, to); }
bool relay::message_delivered(int fd, std::int32_t size, const std::function<bool()>& put) {
    return recorder_->message_delivered(fd, size, put);
}
void relay::message_refused(int fd, std::int32_t size) { recorder_->message_refused(fd, size); }
void relay::message_taken(int fd, int size) { recorder_->message_taken(fd, size); }
void relay::call_entered(const char* name, int fd) { recorder_->call_entered(name, fd); }
void relay::call_returned(const char* name, int fd, int result) { recorder_->call_returned(name, fd, result); }

// Never destroyed, as the engine that tells them.
observer& event_log_sink() {
    static observer& sink = *new log_recorder(event_log::process(), event_log::enabled);
    return sink;
}

observer& process_observer() {
    static observer& sinks = *new relay(trace_sink(), event_log_sink());
    return sinks;
}

std::unique_ptr<observer> records_into(event_log::log& log) { return std::make_unique<log_recorder>(log, nullptr); }

std::unique_ptr<observer> both(std::unique_ptr<observer> narrator, std::unique_ptr<observer> recorder) {
    return std::make_unique<owned_sinks>(std::move(narrator), std::move(recorder));
}

}  // namespace zavik::engine
