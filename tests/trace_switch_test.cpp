// ZAVIK_TRACE: where the trace of the engine and the core goes, chosen at its
// first line.  Each case runs as a process of its own, so each makes its own
// first choice.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "api/zavik_core.h"
#include "engine.h"
#include "support/capture.h"
#include "support/event_lines.h"
#include "trace_output.h"

namespace {

using namespace zavik::test;

// A PDU block with a payload, a fixed line of the core, and a line of the
// program's own, as the server prints them.
void print_a_little_of_everything() {
    // The text is five characters and its terminator makes six bytes, so the size 6 used below
    // counts the NUL too.
    static char payload[] = "abcd\n";
    zavik_pdu data{};
    // The fields go in the order of the printed block: source, destination, sequence,
    // acknowledgment, then the SYN, ACK and FIN flags. 0xFFFFFFFF therefore shows as 4294967295 on
    // the acknowledgment line.
    data.header = {0, 1234, 0, 0xFFFFFFFFu, 0, 0, 0};
    data.payload = {payload, 6};
    display_zavik_pdu(data, "pdu reçu");
    zavik::trace_output::line("[ZAVIK-CORE] Perte du paquet");
    print_received_text("[HOVRA] Message Recu : ", payload, 6, "");
    std::fflush(stdout);
}

// The blank line after "abcd" comes from two newlines: the payload's own, then the one the block
// adds after the payload.
const std::string trace_text =
    "------------------------------------------\npdu reçu\nSource Port: 0\nDestination Port: 1234\n"
    "Sequence Number: 0\nAcknowledgment Number: 4294967295\nSYN Flag: 0\nACK Flag: 0\nFIN Flag: 0\n"
    "Payload Size: 6\nPayload Data: abcd\n\n----------------------------------\n[ZAVIK-CORE] Perte du paquet\n";
// Kept apart from the trace because it must reach standard output under every setting, "off"
// included.
const std::string own_text = "[HOVRA] Message Recu : abcd\n";

enum class setting { unset, empty, off, file, unopenable };
// At most one of the two trace flags is true in a case: "off" has neither, and a file that cannot
// be opened sends the trace back to standard output.
struct switch_case {
    const char* name;
    setting value;
    bool trace_on_stdout;
    bool trace_in_file;
    const char* complaint;  // on standard error, or null
};
// GoogleTest finds this by argument-dependent lookup and names the case with it in its messages,
// instead of dumping the bytes of the struct.
void PrintTo(const switch_case& c, std::ostream* os) { *os << c.name; }

class TraceSwitch : public ::testing::TestWithParam<switch_case> {};

TEST_P(TraceSwitch, SendsTheTraceWhereItSaysAndLeavesTheProgramsLinesOnStandardOutput) {
    const switch_case& c = GetParam();
    // Made in every case, though only the file setting passes it on: the others check that nothing
    // was written there.
    temp_path file{"zavik-trace"};
    // The variable has to be set before anything is traced, since the first line fixes the
    // destination for the rest of the process.
    switch (c.value) {
        case setting::unset:
            unsetenv("ZAVIK_TRACE");
            break;
        case setting::empty:
            setenv("ZAVIK_TRACE", "", 1);
            break;
        case setting::off:
            setenv("ZAVIK_TRACE", "off", 1);
            break;
        case setting::file:
            setenv("ZAVIK_TRACE", file.c_str(), 1);
            break;
        case setting::unopenable:
            setenv("ZAVIK_TRACE", "/nonexistent-directory/trace", 1);
            break;
    }
    std::string out;
    // Starts before the first trace line, because that line is what opens the file and so what
    // brings out a complaint.
    testing::internal::CaptureStderr();
    {
        stdout_capture capture;
        print_a_little_of_everything();
        out = capture.text();
    }
    const std::string complaint = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, (c.trace_on_stdout ? trace_text : "") + own_text);
    // Under "off" the stream is null, and fflush(nullptr) flushes every open output stream, so the
    // call is valid in all cases.
    std::fflush(zavik::trace_output::stream());
    EXPECT_EQ(read_all(file.str()), c.trace_in_file ? trace_text : "");
    EXPECT_EQ(zavik::trace_output::stream() == nullptr, c.value == setting::off);
    if (c.complaint != nullptr) {
        // A search rather than a comparison, so the message may carry more text around the
        // expected part.
        EXPECT_NE(complaint.find(c.complaint), std::string::npos) << complaint;
    } else {
        EXPECT_EQ(complaint, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, TraceSwitch,
                         ::testing::Values(switch_case{"unset", setting::unset, true, false, nullptr},
                                           switch_case{"empty", setting::empty, true, false, nullptr},
                                           switch_case{"off", setting::off, false, false, nullptr},
                                           switch_case{"file", setting::file, false, true, nullptr},
                                           switch_case{"unopenable_file", setting::unopenable, true, false,
                                                       "cannot open the trace file /nonexistent-directory/trace"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TraceSwitchFile, IsAppendedToLineByLine) {
    temp_path file{"zavik-trace-append"};
    {
        // The file already holds a line and is closed before the trace opens it: an open that
        // truncated would lose "earlier" and fail the comparison below.
        std::FILE* earlier = std::fopen(file.c_str(), "w");
        ASSERT_NE(earlier, nullptr);
        std::fputs("earlier\n", earlier);
        std::fclose(earlier);
    }
    setenv("ZAVIK_TRACE", file.c_str(), 1);
    zavik::trace_output::line("timeout");
    // No flush: a line-buffered stream has written the whole line already.
    EXPECT_EQ(read_all(file.str()), "earlier\ntimeout\n");
}

}  // namespace
