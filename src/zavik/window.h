// Several messages in flight on a session connection (options window, arq,
// seq_bits): the sender's window and the receiver's, under the one state
// machine as the rows of a third numbering (session.cpp's window_numbering
// asks these).  Internal; the default mode and session mode's stop-and-wait
// never come here.
//
// Numbers run modulo 2^seq_bits from each side's initial number, as in
// session mode.  The sender keeps up to window messages unacknowledged and
// sends one copy of each; zavik_send returns once its message has its place
// (at once, or when an ACK frees one: it waits only while the window is
// full).  Resends, a period after each send: go-back-N has one timer, the
// oldest message's, and resends every message in flight when it expires;
// selective repeat has one a message and resends that message.  retries
// counts each message's resends; a message that runs out of them, or that a
// FIN or a reset leaves unacknowledged, ends the connection, and the next
// zavik_send or zavik_close returns -1 and names it.  zavik_close waits for
// every message in flight to be acknowledged, then sends its FIN.
//
// The receiver: go-back-N takes only the next number and acknowledges
// cumulatively (ack_num: the next number it expects); selective repeat holds
// the messages that come early, within its window, delivers in order, and
// acknowledges each by its own number (ack_num: the message's number + 1).
// A message is taken only while the application buffer has room for it and
// for every message before it: a full buffer takes and acknowledges nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine.h"

namespace zavik::engine::window {

// A message the sender has placed: its bytes are the window's own.
struct sent_message {
    std::uint64_t order = 0;  // its place in the connection's messages, from 0
    bool acknowledged = false;
    int resent = 0;  // its resends (go-back-N: also those of the windows resent before it)
    zavik_pdu pdu{};
};

// A message the peer never acknowledged, as the next call names it.
struct lost_message {
    std::uint64_t order = 0;
    std::uint32_t number = 0;
    bool told = false;
};

// One socket's windows, made at its first windowed connection and emptied
// at each new one.
struct socket_window {
    int capacity = 0;  // the option window
    std::uint32_t connection = 0;
    // ---- Sending
    std::unique_ptr<char[]> sent_bytes;  // capacity messages of max_message_size
    std::vector<sent_message> sent;      // the message of order o at o % capacity
    std::uint32_t first_number = 0;      // the number of order 0
    std::uint64_t oldest = 0;            // order of the oldest unacknowledged
    std::uint64_t placed = 0;            // messages placed so far
    std::vector<answer_wait> timers;     // selective repeat: one a place; go-back-N: the oldest's
    // The earliest of them, found again only once one has changed: every
    // event asks for it, where a timer changes once a message.
    std::optional<std::uint64_t> earliest_due;
    bool earliest_known = true;
    std::deque<std::vector<char>> queued;  // sends waiting for a place, in order
    std::uint64_t queued_first = 0;        // order of queued.front()
    bool closing = false;                  // a close waits for the window to drain
    std::optional<lost_message> lost;
    // ---- Receiving (selective repeat): messages held until those before come
    std::unique_ptr<char[]> held_bytes;
    std::vector<int> held_size;  // -1: none; the message at offset d at (delivered + d) % capacity
    std::uint64_t delivered = 0;
};

// A new connection on the socket (either side, once its numbers are set).
void open(enhanced_socket& entry);

// ---- Sending
call_start send(enhanced_socket& entry, char* mesg, int mesg_size);
int finish_send(enhanced_socket& entry, const answer_wait& wait, look_outcome outcome);
call_start close(enhanced_socket& entry);
int finish_close(enhanced_socket& entry, look_outcome outcome);
bool acknowledges(enhanced_socket& entry, const zavik_header& h);
void take_ack(enhanced_socket& entry, const zavik_header& h);
// A FIN's ack_num: cumulative, whatever the rule.
void take_cumulative(enhanced_socket& entry, const zavik_header& h);
// The connection is over (a FIN, a reset): what is still in flight is lost.
void connection_over(enhanced_socket& entry);
// Whether a message was lost on the socket's connection; -1, naming it
// (once) on the observer.
bool lost(enhanced_socket& entry);
// A close waits for the window to drain before its FIN.
bool closing(enhanced_socket& entry);
int report_lost(enhanced_socket& entry);

// ---- Receiving
// Whether the number is one of the window's from the next expected on.
bool within(enhanced_socket& entry, const zavik_header& h);
bool expected(enhanced_socket& entry, const zavik_header& h);
bool copy(enhanced_socket& entry, const zavik_header& h);
bool room_for(enhanced_socket& entry, const zavik_header& h);
void take(enhanced_socket& entry, const zavik_header& h);
void deliver(enhanced_socket& entry, const zavik_pdu& pdu);
pdu_fields ack(enhanced_socket& entry, const zavik_header* answering);

// The messages of the socket's latest connection the peer acknowledged
// before the oldest it had not: every one of them, once a close returned 0.
std::uint64_t acknowledged_messages(engine& e, int descriptor);

// ---- The resend timers, fired with the SYN-ACK cycles
std::span<answer_wait> timers(engine& e, int descriptor);
// The earliest look due of the socket's, if one runs; and after a look has
// moved or stopped one of them.
std::optional<std::uint64_t> next_due(engine& e, int descriptor);
void timers_moved(engine& e, int descriptor);

}  // namespace zavik::engine::window
