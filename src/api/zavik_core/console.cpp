// Text from the network on the console, made harmless on a terminal.
#include "console.h"

#include <cstring>

#include "api/zavik_core.h"
#include "platform.h"

namespace {

bool shown_escaped(unsigned char byte) { return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F; }

void print_escaped(std::FILE* stream, unsigned char byte) {
    if (byte == '\r') {
        std::fputs("\\r", stream);
    } else {
        std::fprintf(stream, "\\x%02x", byte);
    }
}

void print_text(std::FILE* stream, const char* text, int32_t size) {
    if (text == nullptr || size <= 0) return;
    const void* nul = std::memchr(text, '\0', static_cast<std::size_t>(size));
    const std::size_t length = nul == nullptr ? static_cast<std::size_t>(size) : static_cast<const char*>(nul) - text;
    if (!zavik::platform::is_terminal(stream)) {
        std::fwrite(text, 1, length, stream);
        return;
    }
    for (std::size_t at = 0; at < length; ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (shown_escaped(byte)) {
            print_escaped(stream, byte);
        } else {
            std::fputc(byte, stream);
        }
    }
}

}  // namespace

namespace zavik::console {

void print_received_text(std::FILE* stream, const char* label, const char* text, std::int32_t size, const char* end) {
    if (stream == nullptr) return;
    flockfile(stream);  // stdio's lock is recursive: the calls below take it again
    std::fputs(label, stream);
    print_text(stream, text, size);
    std::fputs(end, stream);
    funlockfile(stream);
}

}  // namespace zavik::console

extern "C" void print_received_text(const char* label, const char* text, int32_t size, const char* end) {
    zavik::console::print_received_text(stdout, label, text, size, end);
}
