// The one sink of the trace; see trace_output.h.
#include "trace_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "platform.h"

namespace zavik::trace_output {

namespace {

enum class sink_kind { standard_output, file, off };

struct sink {
    sink_kind kind;
    std::FILE* file;
};

// The trace file's writes: a reader that has gone (a FIFO no longer read)
// ends the trace, with one line on standard error, never the process.
struct trace_file {
    int fd;
    platform::file_kind kind = platform::file_kind::other;
    bool reader_gone = false;
};

ssize_t write_trace(void* cookie, const char* text, std::size_t size) {
    auto& file = *static_cast<trace_file*>(cookie);
    if (file.reader_gone) return static_cast<ssize_t>(size);
    if (!platform::append_whole(file.fd, text, size, file.kind)) {
        file.reader_gone = true;
        failure::say("the trace's reader has gone: no more trace");
    }
    return static_cast<ssize_t>(size);
}

// The one trace file of the process: its stream is never closed.
std::FILE* appending_stream(int fd) {
    static trace_file file{-1};
    file.fd = fd;
    file.kind = platform::kind_of_file(fd);
    return fopencookie(&file, "a", cookie_io_functions_t{nullptr, write_trace, nullptr, nullptr});
}

sink opened_file(const char* path) {
    // Through the platform, so that a FIFO without a reader is refused, not waited for.
    const int fd = platform::open_append(path);
    std::FILE* file = fd < 0 ? nullptr : appending_stream(fd);
    if (file == nullptr) {
        const int reason = errno;
        if (fd >= 0) platform::close_file(fd);
        failure::say("cannot open the trace file %s (%s): the trace stays on standard output", path,
                     std::strerror(reason));
        return {sink_kind::standard_output, nullptr};
    }
    // Line by line, so that a process ended by a signal leaves whole lines.
    std::setvbuf(file, nullptr, _IOLBF, 0);
    return {sink_kind::file, file};
}

sink chosen_from_environment() {
    const char* setting = std::getenv("ZAVIK_TRACE");
    if (setting == nullptr || *setting == '\0') return {sink_kind::standard_output, nullptr};
    if (std::strcmp(setting, "off") == 0) return {sink_kind::off, nullptr};
    return opened_file(setting);
}

}  // namespace

std::FILE* stream() {
    // Never closed: the reception thread may still print while the process
    // exits, and the stream is line-buffered, so nothing waits in it.
    static const sink chosen = chosen_from_environment();
    switch (chosen.kind) {
        case sink_kind::standard_output:
            return stdout;  // read at each call: a test may have reopened it
        case sink_kind::file:
            return chosen.file;
        case sink_kind::off:
            break;
    }
    return nullptr;
}

void line(const char* text) { line(stream(), text); }

void line(std::FILE* out, const char* text) {
    if (out == nullptr) return;
    std::fprintf(out, "%s\n", text);  // one call, so another thread's line never comes between
}

}  // namespace zavik::trace_output
