// The process's options, from ZAVIK_OPTIONS or zavik_set_options: a
// comma-separated list of key=value, read once when the endpoint starts.
// With none, every setting is the one the design fixes.  Internal.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace zavik::options {

struct settings {
    int period_ms = 0;     // 0: the engine's own period, whole seconds
    bool prompt = false;   // waits end as soon as their answer is taken
    int spin_us = 0;       // a wait polls this long before it blocks; 0: it blocks at once
    int retries = -1;      // resends before a wait gives up; -1: never
    std::string peer;      // the peer's host; empty: the loopback host
    bool session = false;  // connections that late datagrams and restarts cannot fool
    // Session mode only: up to window messages in flight, resent by one rule
    // (go-back-N, or selective repeat), numbered modulo 2^seq_bits.  With
    // window 1 and 32 bits, session mode's stop-and-wait.
    int window = 1;
    bool selective = false;
    int seq_bits = 32;

    // Whether the connection keeps a window (window.h): more than one message
    // in flight, or numbers of fewer bits.
    bool windowed() const { return session && (window > 1 || seq_bits < 32); }
    // The numbers' mask: 2^seq_bits - 1.
    std::uint32_t number_mask() const { return seq_bits >= 32 ? 0xFFFFFFFFu : (1u << seq_bits) - 1u; }
};

// The largest window whose numbers stay unambiguous under that repeat rule
// with seq_bits bits: 2^K - 1 for go-back-N, 2^(K-1) for selective repeat.
long window_bound(bool selective, int seq_bits);

// Parses text into out; on an unknown key or a bad value returns false and
// says why in reason, naming the key.  A window past the bound of its
// numbers is refused too, unless past_bound allows it (the laboratory's
// --unsafe, which shows why it is refused).
bool parse(const char* text, settings& out, std::string& reason, bool past_bound = false);

// Takes the settings for the endpoint about to start: those given to
// zavik_set_options, else ZAVIK_OPTIONS.  False (with the reason printed on
// standard error) for a bad ZAVIK_OPTIONS.
bool take_for_start_up();

// Whether address is one host's: not 0.0.0.0/8, broadcast, multicast or the
// reserved 240.0.0.0/4, none of which a connection can have as its peer.
bool unicast(const in_addr& address);

// The settings in force; read-only once the endpoint has started.
const settings& current();

}  // namespace zavik::options
