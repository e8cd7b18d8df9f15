// Text from the network on the console, made harmless on a terminal.
#include <cstdio>
#include <cstring>

#include "api/zavik_core.h"
#include "platform.h"

namespace {

bool shown_escaped(unsigned char byte) { return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F; }

void print_escaped(unsigned char byte) {
    if (byte == '\r') {
        std::fputs("\\r", stdout);
    } else {
        std::printf("\\x%02x", byte);
    }
}

}  // namespace

namespace {

void print_text(const char* text, int32_t size) {
    if (text == nullptr || size <= 0) return;
    const void* nul = std::memchr(text, '\0', static_cast<std::size_t>(size));
    const std::size_t length = nul == nullptr ? static_cast<std::size_t>(size) : static_cast<const char*>(nul) - text;
    if (!zavik::platform::output_is_terminal()) {
        std::fwrite(text, 1, length, stdout);
        return;
    }
    for (std::size_t at = 0; at < length; ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (shown_escaped(byte)) {
            print_escaped(byte);
        } else {
            std::putchar(byte);
        }
    }
}

}  // namespace

extern "C" void print_received_text(const char* label, const char* text, int32_t size, const char* end) {
    flockfile(stdout);  // stdio's lock is recursive: the calls below take it again
    std::fputs(label, stdout);
    print_text(text, size);
    std::fputs(end, stdout);
    funlockfile(stdout);
}
