// Text from the network on a stream of the caller's choice: the trace prints
// payloads on its own sink, the server its messages on standard output.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zavik::console {

// As print_received_text (zavik_core.h), on stream (nothing when it is
// null); escaped when stream is a terminal.
void print_received_text(std::FILE* stream, const char* label, const char* text, std::int32_t size, const char* end);

}  // namespace zavik::console
