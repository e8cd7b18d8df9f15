// What an engine tells whoever watches it, as it decides: every call, every
// state change, every PDU that arrives, what each PDU it sends is (a first
// copy, a second, a resend), what it delivers or refuses, and the steps of
// its handshakes and transfers.  The trace narrates it, the event log records
// it (with the time), a simulator may do either: they are the observer's
// sinks.  Handlers decide and tell; they print nothing.  Internal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "event_log.h"
#include "zavik.h"

struct enhanced_socket;

namespace zavik::engine {

// The steps the trace names with one fixed line each.
enum class step : std::uint8_t {
    none,
    connect_look,  // a connecting socket's look, a period after the last
    socket_not_found,
    syn_ack_sent,
    syn_ack_cycle_not_started,  // said on standard error: a lost SYN-ACK is not resent
    syn_ack_received,
    connection_ack_sent,
    syn_ack_received_again,
    connection_ack_received,
    data_received,
    copy_acknowledged_again,
    data_delivered,
    data_refused_buffer_full,
    peer_without_session,
    challenge_sent,
    data_out_of_window,
    fin_sent,
    fin_received,
    fin_ack_sent,
    fin_ack_received,
    reset_sent,
    reset_received,
    send_failed_connection_lost,
    send_without_connection,
    not_connected,  // zavik_send on a socket never connected: the process ends next
    recv_takes,
    recv_took,
    send_while_sending,   // session mode: the socket's own send waits for its ACK
    send_ended_by_close,  // zavik_close while the send waited for its ACK
    // Several messages in flight (window.h)
    window_full,    // a send waits for a place
    window_resent,  // go-back-N: every message in flight resent
    data_held,      // selective repeat: an early message held until those before it come
};

class observer {
   public:
    virtual ~observer() = default;

    // ---- Narrated: the engine's own words
    virtual void call_made(const char* /*name*/) {}  // first thing of every socket call
    virtual void step_taken(step /*what*/) {}
    virtual void pdu_arrived(const zavik_pdu& /*pdu*/) {}
    virtual void socket_created(enhanced_socket& /*entry*/) {}
    virtual void socket_bound(enhanced_socket& /*entry*/) {}
    virtual void connect_started(enhanced_socket& /*entry*/, const zavik_pdu& /*syn*/, const zavik_sock_addr& /*to*/) {}
    virtual void syn_taken(const zavik_sock_addr& /*peer*/) {}
    virtual void session_syn_taken(const zavik_sock_addr& /*peer*/, std::uint32_t /*isn*/) {}
    virtual void gave_up(const char* /*awaited*/, int /*resends*/) {}
    virtual void gave_up_handshake(int /*resends*/) {}
    // A message of a window the peer never acknowledged (order: its place
    // among the connection's messages, from 0): said on standard error.
    virtual void message_lost(int /*fd*/, std::uint64_t /*order*/, std::uint32_t /*number*/) {}

    // ---- Recorded: only asked for while records() holds (the recorder
    // stamps each record with its own clock)
    virtual bool records() const { return false; }
    virtual void state_changed(int /*fd*/, protocol_state /*from*/, protocol_state /*to*/) {}
    // A message delivered: put() queues it and says whether it was taken in;
    // a recorder records it as of the moment the put began, since the reader
    // may take the message at once.  Whether it was queued.
    virtual bool message_delivered(int /*fd*/, std::int32_t /*size*/, const std::function<bool()>& put) {
        return put();
    }
    virtual void message_refused(int /*fd*/, std::int32_t /*size*/) {}
    virtual void message_taken(int /*fd*/, int /*size*/) {}
    virtual void call_entered(const char* /*name*/, int /*fd*/) {}
    virtual void call_returned(const char* /*name*/, int /*fd*/, int /*result*/) {}
};

// Tells every narrated hook to one observer and every recorded one to
// another (one and the same, for a plain relay): the one list of the hooks
// to pass on, so that a hook added above is passed on by every relay.  An
// observer that watches on its way overrides what it watches and calls the
// relay's own.
class relay : public observer {
   public:
    relay(observer& narrator, observer& recorder) : narrator_(&narrator), recorder_(&recorder) {}
    void retarget(observer& narrator, observer& recorder) {
        narrator_ = &narrator;
        recorder_ = &recorder;
    }

    void call_made(const char* name) override;
    void step_taken(step what) override;
    void pdu_arrived(const zavik_pdu& pdu) override;
    void socket_created(enhanced_socket& entry) override;
    void socket_bound(enhanced_socket& entry) override;
    void connect_started(enhanced_socket& entry, const zavik_pdu& syn, const zavik_sock_addr& to) override;
    void syn_taken(const zavik_sock_addr& peer) override;
    void session_syn_taken(const zavik_sock_addr& peer, std::uint32_t isn) override;
    void gave_up(const char* awaited, int resends) override;
    void gave_up_handshake(int resends) override;
    void message_lost(int fd, std::uint64_t order, std::uint32_t number) override;

    bool records() const override;
    void state_changed(int fd, protocol_state from, protocol_state to) override;
    bool message_delivered(int fd, std::int32_t size, const std::function<bool()>& put) override;
    void message_refused(int fd, std::int32_t size) override;
    void message_taken(int fd, int size) override;
    void call_entered(const char* name, int fd) override;
    void call_returned(const char* name, int fd, int result) override;

   private:
    observer* narrator_;
    observer* recorder_;
};

// The process's sinks: the trace (trace.cpp), the event log
// (event_log_sink.cpp), and both in that order, which the process's engine
// tells.
observer& trace_sink();
observer& event_log_sink();
observer& process_observer();

// Sinks of one's own, for an engine of one's own (each side of a
// simulation): the trace onto out (null: nowhere); the records into a log;
// and both, either of them absent.
std::unique_ptr<observer> trace_onto(std::FILE* out);
std::unique_ptr<observer> records_into(event_log::log& log);
std::unique_ptr<observer> both(std::unique_ptr<observer> narrator, std::unique_ptr<observer> recorder);

}  // namespace zavik::engine
