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
};

// Parses text into out; on an unknown key or a bad value returns false and
// says why in reason, naming the key.
bool parse(const char* text, settings& out, std::string& reason);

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
