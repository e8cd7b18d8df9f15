// Where the narrated trace of the engine and the core goes, chosen once, at
// the first line, from ZAVIK_TRACE: unset or empty, standard output, as it
// always was; "off", nowhere; any other value names a file, appended to and
// line-buffered like the programs' standard output.  The programs' own lines
// never go through here.
#pragma once

#include <cstdio>

namespace zavik::trace_output {

// The trace's stream, or null when the trace is off: a printer that gets null
// returns before formatting anything.
std::FILE* stream();

// One line of the trace, as puts writes it: the text, then a newline; onto
// the trace's stream, or onto out (null: nowhere).
void line(const char* text);
void line(std::FILE* out, const char* text);

}  // namespace zavik::trace_output
