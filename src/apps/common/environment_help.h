// The environment variables that both programs read, for their --help.
#pragma once

// Holds the help on environment variables as one string, its adjacent literals joined without
// separators, so each line carries its own newline. answer_arguments prints it last, after the
// program's description, which is what "described above" in the closing line leans on. It goes
// through fputs, not as a format, so a percent sign would need no doubling. Ranges and values are
// plain text here: a change to an option must be repeated by hand.
inline constexpr char environment_help[] =
    "Environment variables read:\n"
    "  ZAVIK_OPTIONS  comma-separated key=value options, read when the endpoint\n"
    "                 starts (a bad list ends the program with its creation error):\n"
    "                   period_ms=N  period of every wait and resend, 1-60000 (1000)\n"
    "                   prompt=1     connect and send return as soon as answered\n"
    "                   spin_us=N    each wait polls N us (0-1000) before it blocks,\n"
    "                                burning that much CPU after each message (0)\n"
    "                   retries=N    a wait gives up after N resends (no limit)\n"
    "                   peer=HOST    the peer's host, name or IPv4 (localhost)\n"
    "                   session=1    connections that late datagrams and restarts\n"
    "                                cannot fool; both sides must set it\n"
    "  ZAVIK_EVENTS   FILE: the event log, one JSON object a line (docs/events.md)\n"
    "  ZAVIK_TRACE    off: no trace of the engine and the core; FILE: the trace\n"
    "                 there instead; the [HOVRA] lines stay on standard output\n"
    "  ZAVIK_LOSS     percent (0-100) of outgoing datagrams the core drops (another\n"
    "                 value ends the program with its creation error, as ZAVIK_OPTIONS)\n"
    "Without them the program behaves exactly as described above.\n";
