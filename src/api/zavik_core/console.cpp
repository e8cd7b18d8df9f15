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

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence of several bytes at text
// (RFC 3629: no overlong form, no surrogate, nothing past U+10FFFF), or 0
// when the byte there starts none, or the text ends inside it.
std::size_t utf8_sequence(const unsigned char* text, std::size_t left) {
    const unsigned char lead = text[0];
    std::size_t size = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < size || text[1] < low || text[1] > high) return 0;
    for (std::size_t at = 2; at < size; ++at)
        if (!continuation(text[at])) return 0;
    return size;
}

// U+0080 to U+009F, the C1 controls (CSI, OSC, ST...), which a terminal
// obeys as it does ESC.
bool c1_control(const unsigned char* sequence, std::size_t size) {
    return size == 2 && sequence[0] == 0xC2 && sequence[1] <= 0x9F;
}

bool plain_text(const char* text, std::size_t length) {
    for (std::size_t at = 0; at < length; ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80 || shown_escaped(byte)) return false;
    }
    return true;
}

void print_text(std::FILE* stream, const char* text, int32_t size) {
    if (text == nullptr || size <= 0) return;
    const void* nul = std::memchr(text, '\0', static_cast<std::size_t>(size));
    const std::size_t length = nul == nullptr ? static_cast<std::size_t>(size) : static_cast<const char*>(nul) - text;
    // Printable ASCII goes out the same on a terminal as anywhere else: only
    // other text needs to know, at the cost of a system call.
    if (plain_text(text, length) || !zavik::platform::is_terminal(stream)) {
        std::fwrite(text, 1, length, stream);
        return;
    }
    // Text stays as it is, accents too; a control, encoded or raw, and any
    // byte that is not part of well-formed UTF-8 are shown escaped, byte by byte.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t at = 0; at < length;) {
        const unsigned char byte = bytes[at];
        if (byte < 0x80) {
            if (shown_escaped(byte)) {
                print_escaped(stream, byte);
            } else {
                std::fputc(byte, stream);
            }
            ++at;
            continue;
        }
        const std::size_t sequence = utf8_sequence(bytes + at, length - at);
        if (sequence == 0) {
            print_escaped(stream, byte);
            ++at;
            continue;
        }
        const bool control = c1_control(bytes + at, sequence);
        for (std::size_t part = 0; part < sequence; ++part) {
            if (control) {
                print_escaped(stream, bytes[at + part]);
            } else {
                std::fputc(bytes[at + part], stream);
            }
        }
        at += sequence;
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
