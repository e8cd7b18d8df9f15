// Several messages in flight: two engine objects in memory over a link the
// test owns, which loses, duplicates and delays (and so reorders) datagrams
// from a seeded generator, on one clock the test moves from event to event.
// No port, no thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zavik/engine.h"

namespace {

// Four characters, which is the 4 given as the size wherever an address is built from it.
char host_text[] = "peer";
constexpr std::uint16_t server_port = 4000;
// Also stands for an empty wire in step(). It has to compare greater than any real time, because
// step() takes the minimum of deadlines and compares arrivals with the result.
constexpr std::uint64_t no_time = ZAVIK_NO_DEADLINE;

// What the link does to each datagram, in percent, and how late it may come.
struct link_faults {
    int loss = 0;
    int duplicate = 0;
    std::uint64_t delay_us = 1000;  // every datagram's trip
    std::uint64_t jitter_us = 0;    // up to this much more, drawn for each copy: reordering
    unsigned seed = 1;
};

// One copy of a datagram on its way. A duplicated datagram makes two of these, each with its own
// arrival time and its own order number.
struct in_flight {
    std::uint64_t arrives;
    std::uint64_t order;  // ties in arrival time keep the order sent
    bool to_server;
    std::vector<std::uint8_t> bytes;
};

// One engine and what its callbacks recorded. The engine gets a pointer to this as its user value,
// and the link leads the static callbacks back to the pair that owns the wire and the clock.
struct side {
    zavik_engine* engine = nullptr;
    struct pair* link = nullptr;
    bool is_server = false;
    // The number of each finished call with its result, in the order they finished; result_of()
    // looks its call up here.
    std::vector<std::pair<std::uint64_t, int>> finished;
    // Noted before the link decides on a loss, so lost datagrams and resends are counted as well.
    std::vector<zavik_header> sent_headers;
    std::string narration;
    std::vector<std::string> log_lines;
};

// Two engines, the wire between them and the one clock. An engine sends through send(), which puts
// copies on the wire; step() moves the clock to the next event and hands it to an engine, whose
// callbacks may put more on the wire. Nothing moves unless step() is called, so a test decides
// exactly when datagrams arrive and timers run.
struct pair {
    side client, server;
    link_faults faults;
    std::mt19937 draw;
    std::vector<in_flight> wire;
    std::uint64_t now = 1000;
    std::uint64_t sent_order = 0;
    int listening = -1, sock = -1;
    bool reading = true;  // the server takes each message as soon as it is told
    std::vector<std::string> received;

    static int send(void* user, const std::uint8_t* bytes, std::size_t size, const zavik_sock_addr* /*to*/) {
        auto& s = *static_cast<side*>(user);
        pair& p = *s.link;
        zavik_header h{};
        if (zavik_datagram_header(bytes, size, &h) == 0) s.sent_headers.push_back(h);
        // Draws 0 to 99, so a loss of 0 never drops a datagram and a loss of 100 always does.
        const auto percent = [&p] { return static_cast<int>(p.draw() % 100); };
        // The engine gets the same 0 for a lost datagram as for a carried one, so it can learn of
        // the loss only from the missing ACK.
        if (percent() < p.faults.loss) return 0;
        const int copies = percent() < p.faults.duplicate ? 2 : 1;
        for (int copy = 0; copy < copies; ++copy) {
            // The remainder by jitter + 1 makes the full jitter reachable. With a delay of 1000
            // and a jitter of 4000, a copy arrives 1000 to 5000 microseconds after it was sent, so
            // a later datagram can overtake an earlier one.
            const std::uint64_t late = p.faults.jitter_us == 0 ? 0 : p.draw() % (p.faults.jitter_us + 1);
            p.wire.push_back({p.now + p.faults.delay_us + late, p.sent_order++, !s.is_server,
                              std::vector<std::uint8_t>(bytes, bytes + size)});
        }
        return 0;
    }
    static void delivered(void* user, int socket, std::size_t /*size*/) {
        auto& s = *static_cast<side*>(user);
        // With reading off, messages stay in the server engine and fill its receive buffer, which
        // is what the flow tests need.
        if (!s.is_server || !s.link->reading) return;
        s.link->read(socket);
    }
    static void call_done(void* user, int /*socket*/, std::uint64_t call, int result) {
        static_cast<side*>(user)->finished.emplace_back(call, result);
    }
    static void narrate(void* user, const char* text, std::size_t size) {
        static_cast<side*>(user)->narration.append(text, size);
    }
    static void log_line(void* user, const char* text, std::size_t size) {
        static_cast<side*>(user)->log_lines.emplace_back(text, size);
    }

    // Takes messages until the engine has none to give, so one notice may drain several. Only a
    // negative result ends the loop: 0 is an empty message and is kept.
    void read(int socket) {
        char buffer[2000];
        for (;;) {
            const int n = zavik_engine_recv(server.engine, socket, buffer, sizeof buffer, now);
            if (n < 0) return;
            received.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }

    // Ties one side to a new engine. The side's link is set before the engine is made, so a
    // callback can already follow it. A failure is reported with EXPECT, because ASSERT cannot be
    // used in a function that returns a value; callers check for null.
    zavik_engine* make(side& s, const std::string& options, start_mode role, unsigned seed, int capacity) {
        zavik_engine_config c;
        zavik_engine_config_init(&c);
        c.options = options.c_str();
        c.role = role;
        c.seed = seed;
        c.user = &s;
        c.receive_capacity = capacity;
        c.callbacks.send_datagram = send;
        c.callbacks.message_delivered = delivered;
        c.callbacks.call_finished = call_done;
        c.callbacks.trace_text = narrate;
        c.callbacks.event_line = log_line;
        s.link = this;
        s.is_server = role == SERVER;
        char error[300];
        s.engine = zavik_engine_new(&c, error, sizeof error);
        EXPECT_NE(s.engine, nullptr) << error;
        return s.engine;
    }

    // The server listens and accepts before any test connects the client. If an engine cannot be
    // made, the constructor stops there and both sockets stay at -1.
    pair(const std::string& options, link_faults f, int server_capacity = 2048) : faults(f), draw(f.seed) {
        if (make(client, options, CLIENT, 7, 2048) == nullptr ||
            make(server, options, SERVER, 9, server_capacity) == nullptr)
            return;
        listening = zavik_engine_socket(server.engine, now);
        zavik_engine_bind(server.engine, listening, zavik_sock_addr{host_text, 4, server_port}, now);
        zavik_engine_accept(server.engine, listening, now);
        sock = zavik_engine_socket(client.engine, now);
    }
    ~pair() {
        zavik_engine_free(client.engine);
        zavik_engine_free(server.engine);
    }
    // The engines hold pointers to the sides and the sides to this object: a copy would leave them
    // pointing at the original, and both destructors would free the same engines.
    pair(const pair&) = delete;
    pair& operator=(const pair&) = delete;

    // One event: the earliest datagram's arrival or engine deadline.  False
    // when nothing is left to happen.
    bool step() {
        const auto first = std::min_element(wire.begin(), wire.end(), [](const in_flight& a, const in_flight& b) {
            return a.arrives != b.arrives ? a.arrives < b.arrives : a.order < b.order;
        });
        const std::uint64_t arrival = first == wire.end() ? no_time : first->arrives;
        // Whichever engine has to act first sets the time of the next timer event.
        const std::uint64_t due =
            std::min(zavik_engine_next_deadline(client.engine), zavik_engine_next_deadline(server.engine));
        if (arrival == no_time && due == no_time) return false;
        // On a tie the datagram goes first, so an ACK that arrives at the very moment a resend is
        // due is seen before the timer runs.
        if (arrival <= due) {
            // The clock never goes back, even when the event was due earlier than the present
            // time.
            now = std::max(now, arrival);
            // Copied out and erased before the engine sees it: the engine may answer at once, and
            // the push onto the wire could move the elements and leave the reference dangling.
            const in_flight d = *first;
            wire.erase(first);
            zavik_sock_addr from{host_text, 4, 0};
            zavik_engine_input(d.to_server ? server.engine : client.engine, d.bytes.data(), d.bytes.size(), &from, now);
        } else {
            now = std::max(now, due);
            // Both engines are told the time, whichever of them was due.
            zavik_engine_on_deadline(client.engine, now);
            zavik_engine_on_deadline(server.engine, now);
        }
        return true;
    }
    // The client's call's result, once finished; events run meanwhile.
    int result_of(int started, std::uint64_t call) {
        // Anything but ZAVIK_PENDING is already the final result, and no event runs for it. This
        // is why several sends in a row leave the clock where it was while the window has room.
        if (started != ZAVIK_PENDING) return started;
        // The bound turns a call that never finishes into a failed test instead of a hang.
        for (int events = 0; events < 2000000; ++events) {
            for (const auto& [number, result] : client.finished) {
                if (number == call) return result;
            }
            if (!step()) break;
        }
        ADD_FAILURE() << "call " << call << " never finished";
        // A value that no test expects from a call, so the caller's own check fails too.
        return -99;
    }
    int connect() {
        std::uint64_t call = 0;
        const int started =
            zavik_engine_connect(client.engine, sock, zavik_sock_addr{host_text, 4, server_port}, now, &call);
        return result_of(started, call);
    }
    // Returns the size sent or the engine's error. When the window is full this runs events until
    // the call finishes, and waited tells the test that it had to.
    int send(const std::string& text, bool* waited = nullptr) {
        std::uint64_t call = 0;
        const int started =
            zavik_engine_send(client.engine, sock, text.data(), static_cast<int>(text.size()), now, &call);
        if (waited != nullptr) *waited = started == ZAVIK_PENDING;
        return result_of(started, call);
    }
    int close() {
        std::uint64_t call = 0;
        const int started = zavik_engine_close(client.engine, sock, now, &call);
        return result_of(started, call);
    }
    // Runs the link until no datagram is on its way and no deadline is left, or until the bound on
    // events is reached.
    void settle() {
        for (int events = 0; events < 2000000 && step(); ++events) {
        }
    }
};

std::vector<std::string> lines(int count) {
    std::vector<std::string> made;
    for (int i = 0; i < count; ++i) made.push_back("message " + std::to_string(i));
    return made;
}

// ---- Every message once and in order, whatever the link does

struct transfer_case {
    const char* name;
    const char* options;
    link_faults faults;
    int messages;
};
void PrintTo(const transfer_case& c, std::ostream* os) {
    *os << c.name << " (" << (c.options == nullptr ? "" : c.options) << ")";
}

class WindowTransfer : public ::testing::TestWithParam<transfer_case> {};

TEST_P(WindowTransfer, DeliversEveryMessageOnceInOrderAndClosesOnceAllAreAcknowledged) {
    const transfer_case& c = GetParam();
    // Each seed gives another pattern of losses, duplicates and delays, and repeats it exactly, so
    // the seed in a failure message is enough to replay the case.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        link_faults faults = c.faults;
        faults.seed = seed;
        // The case's own options follow the common ones, and a new pair for each seed keeps any
        // state from passing between runs.
        pair p(std::string("session=1,period_ms=20,") + c.options, faults);
        ASSERT_EQ(p.connect(), 0) << "seed " << seed;
        const std::vector<std::string> messages = lines(c.messages);
        // With 50 messages and a window of 8, most sends find the window full and carry the link
        // forward until an ACK frees a place.
        for (const std::string& m : messages)
            ASSERT_EQ(p.send(m), static_cast<int>(m.size())) << "seed " << seed << ": " << m;
        EXPECT_EQ(p.close(), 0) << "seed " << seed;
        p.settle();
        // Comparing the whole lists catches a lost, a repeated and a misplaced message alike.
        EXPECT_EQ(p.received, messages) << "seed " << seed;
        EXPECT_EQ(zavik_engine_state(p.client.engine, p.sock), CLOSED) << "seed " << seed;
    }
}

// Delays of up to 15 ms against a period of 20: copies overtake one another
// without outliving a period, which no sequence space could survive.
INSTANTIATE_TEST_SUITE_P(
    Rules, WindowTransfer,
    ::testing::Values(
        transfer_case{"go_back_n_clean", "window=8", {}, 50},
        transfer_case{"go_back_n_lossy", "window=8", {.loss = 20, .duplicate = 10, .jitter_us = 4000}, 50},
        transfer_case{"selective_clean", "window=8,arq=selective-repeat", {}, 50},
        transfer_case{
            "selective_lossy", "window=8,arq=selective-repeat", {.loss = 20, .duplicate = 10, .jitter_us = 4000}, 50},
        transfer_case{"go_back_n_three_bits_at_bound", "window=7,seq_bits=3", {.loss = 15, .duplicate = 10}, 40},
        transfer_case{"selective_three_bits_at_bound",
                      "window=4,seq_bits=3,arq=selective-repeat",
                      {.loss = 15, .duplicate = 10},
                      40},
        transfer_case{"one_in_flight_in_three_bits", "window=1,seq_bits=3", {.loss = 20}, 20},
        transfer_case{"prompt_go_back_n", "window=16,prompt=1", {.loss = 10, .jitter_us = 2000}, 60},
        transfer_case{
            "prompt_selective", "window=16,prompt=1,arq=selective-repeat", {.loss = 10, .jitter_us = 2000}, 60}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The sender: places, one copy each, and the resends of each rule

TEST(WindowSender, ASendReturnsAtOnceWhileTheWindowHasRoomThenWaitsForAPlace) {
    pair p("session=1,window=4,period_ms=50", {});
    ASSERT_EQ(p.connect(), 0);
    // Nothing is carried meanwhile: the four places fill without an ACK.
    for (const std::string& m : lines(4)) {
        std::uint64_t call = 0;
        // Calls the engine directly and never step(), so no ACK can arrive: each of the four sends
        // has to return its size on the spot.
        EXPECT_EQ(zavik_engine_send(p.client.engine, p.sock, m.data(), static_cast<int>(m.size()), p.now, &call),
                  static_cast<int>(m.size()));
    }
    bool waited = false;
    // 9 is the length of "the fifth". The helper runs events here, which lets the first ACKs in
    // and gives the message its place.
    EXPECT_EQ(p.send("the fifth", &waited), 9);
    EXPECT_TRUE(waited) << "a full window holds the fifth send";
    EXPECT_NE(p.client.narration.find("fenetre pleine"), std::string::npos);
    EXPECT_EQ(p.close(), 0);
    p.settle();
    std::vector<std::string> expected = lines(4);
    expected.emplace_back("the fifth");
    EXPECT_EQ(p.received, expected);
}

bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// The log says where each message stands in the window, and what each ACK
// acknowledges.
TEST(WindowSender, TheLogGivesEachSendsPlaceAndEachAcksKind) {
    for (const char* rule : {"go-back-n", "selective-repeat"}) {
        pair p(std::string("session=1,window=3,period_ms=50,arq=") + rule, {});
        ASSERT_EQ(p.connect(), 0);
        // Three sends into a window of three return at once, so no ACK comes between them and the
        // logged count climbs 1, 2, 3.
        for (const std::string& m : lines(3)) EXPECT_EQ(p.send(m), static_cast<int>(m.size()));
        EXPECT_EQ(p.close(), 0);
        p.settle();
        std::vector<std::string> places;
        for (const std::string& line : p.client.log_lines) {
            if (has(line, "\"datagram_sent\"") && has(line, "\"kind\":\"data\"")) {
                const std::size_t at = line.find("\"window_place\"");
                ASSERT_NE(at, std::string::npos) << line;
                // Cuts the line from the place up to the number field, leaving out the sequence
                // number and keeping just the two values compared below.
                places.push_back(line.substr(at, line.find(",\"number\"") - at));
            }
        }
        EXPECT_EQ(places,
                  (std::vector<std::string>{"\"window_place\":0,\"in_flight\":1", "\"window_place\":1,\"in_flight\":2",
                                            "\"window_place\":2,\"in_flight\":3"}))
            << rule;
        const std::string kind =
            std::string("\"ack_kind\":\"") + (std::string(rule) == "go-back-n" ? "cumulative" : "selective") + "\"";
        int acks = 0;
        for (const std::string& line : p.server.log_lines) {
            if (!has(line, "\"datagram_sent\"") || !has(line, "\"kind\":\"ack\"")) continue;
            EXPECT_TRUE(has(line, kind)) << line;
            ++acks;
        }
        // Nothing is lost and a round trip of 2 ms is far below the 50 ms period, so no message is
        // resent and three messages bring exactly three ACKs.
        EXPECT_EQ(acks, 3) << rule;
    }
}

// A header with no flag set is a data PDU. First copies, resends and copies the link dropped all
// count.
int data_sent(const side& s) {
    return static_cast<int>(std::count_if(s.sent_headers.begin(), s.sent_headers.end(), [](const zavik_header& h) {
        return h.syn == 0 && h.ack == 0 && h.fin == 0;
    }));
}

struct resend_case {
    const char* name;
    const char* options;
    int data_expected;  // data PDUs sent when the first message's one copy is lost
};
void PrintTo(const resend_case& c, std::ostream* os) {
    *os << c.name << " (" << (c.options == nullptr ? "" : c.options) << ")";
}

class WindowResend : public ::testing::TestWithParam<resend_case> {};

// Four messages, the first copy of the first lost, all the others carried:
// go-back-N resends the four, selective repeat only the first.
TEST_P(WindowResend, ResendsWhatItsRuleResends) {
    const resend_case& c = GetParam();
    pair p(std::string("session=1,window=4,period_ms=50,") + c.options, {});
    ASSERT_EQ(p.connect(), 0);
    // Lets the last of the handshake through first, so the total loss set next can hit only the
    // data.
    p.settle();
    const std::size_t before = p.client.sent_headers.size();
    // The loss is total just for the duration of one send, which hands its datagram to the link
    // before it returns. It is back to 0 before the other three are sent and before any resend.
    p.faults.loss = 100;
    std::uint64_t call = 0;
    zavik_engine_send(p.client.engine, p.sock, "lost", 4, p.now, &call);
    p.faults.loss = 0;
    for (const std::string& m : lines(3)) {
        zavik_engine_send(p.client.engine, p.sock, m.data(), static_cast<int>(m.size()), p.now, &call);
    }
    p.settle();
    ASSERT_EQ(p.client.sent_headers.size() - before >= 4, true);
    // Four first copies go out under both rules. Go-back-N then sends all four again, 4 + 4 = 8,
    // while selective repeat sends only the missing one, 4 + 1 = 5.
    EXPECT_EQ(data_sent(p.client), c.data_expected);
    std::vector<std::string> expected{"lost"};
    for (const std::string& m : lines(3)) expected.push_back(m);
    // The three later messages reached the server before the resent first one, yet they may only
    // be handed over after it.
    EXPECT_EQ(p.received, expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, WindowResend,
                         ::testing::Values(resend_case{"go_back_n", "arq=go-back-n", 8},
                                           resend_case{"selective_repeat", "arq=selective-repeat", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A message never acknowledged

struct lost_case {
    // Names a rule to run under; the flow tests below use the same type.
    const char* name;
    const char* options;
};
void PrintTo(const lost_case& c, std::ostream* os) {
    *os << c.name << " (" << (c.options == nullptr ? "" : c.options) << ")";
}

class WindowLoss : public ::testing::TestWithParam<lost_case> {};

// The server goes quiet after the handshake: retries run out on the first
// message, the connection is over, and the next send and the close say so.
TEST_P(WindowLoss, AMessageNeverAcknowledgedFailsTheNextSendAndTheCloseAndIsNamed) {
    pair p(std::string("session=1,window=4,period_ms=20,retries=2,") + GetParam().options, {});
    ASSERT_EQ(p.connect(), 0);
    p.settle();
    // From here on nothing gets through in either direction, as both sides share these faults.
    p.faults.loss = 100;
    // Three messages fit the window of four, so each send still reports success although none will
    // arrive.
    for (const std::string& m : lines(3)) EXPECT_EQ(p.send(m), static_cast<int>(m.size()));
    // Runs the retries to their end; only after that can the next send report the failure.
    p.settle();
    EXPECT_EQ(p.send("after"), -1);
    EXPECT_NE(p.client.narration.find("message 1 (number "), std::string::npos) << p.client.narration;
    EXPECT_EQ(p.close(), -1);
    EXPECT_TRUE(p.received.empty());
    const auto resends_of_first =
        std::count_if(p.client.sent_headers.begin(), p.client.sent_headers.end(),
                      [&](const zavik_header& h) { return h.seq_num == p.client.sent_headers.back().seq_num; });
    EXPECT_GE(resends_of_first, 1);
}

INSTANTIATE_TEST_SUITE_P(Rules, WindowLoss,
                         ::testing::Values(lost_case{"go_back_n", "arq=go-back-n"},
                                           lost_case{"selective_repeat", "arq=selective-repeat"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The receiver: the application buffer bounds what it takes

class WindowFlow : public ::testing::TestWithParam<lost_case> {};

TEST_P(WindowFlow, AFullBufferTakesAndAcknowledgesNothingBeyondItUntilRead) {
    // The last argument gives the server room for three messages against a window of eight, so the
    // sender may have more under way than the receiver can take.
    pair p(std::string("session=1,window=8,period_ms=20,") + GetParam().options, {}, 3);
    p.reading = false;
    ASSERT_EQ(p.connect(), 0);
    const std::vector<std::string> messages = lines(8);
    for (const std::string& m : messages) EXPECT_EQ(p.send(m), static_cast<int>(m.size()));
    // Some periods of resends: only three are ever taken.
    for (int events = 0; events < 300 && p.step(); ++events) {
    }
    const auto acks = std::count_if(p.server.sent_headers.begin(), p.server.sent_headers.end(),
                                    [](const zavik_header& h) { return h.ack == 1 && h.syn == 0 && h.fin == 0; });
    EXPECT_GE(acks, 3);
    // Keyed by acknowledgment number, so an ACK repeated for a resent message adds no entry and
    // the size is the count of distinct numbers.
    std::map<std::uint32_t, int> acknowledged;
    for (const zavik_header& h : p.server.sent_headers) {
        if (h.ack == 1 && h.syn == 0 && h.fin == 0) ++acknowledged[h.ack_num];
    }
    EXPECT_LE(acknowledged.size(), 4u) << "the connection ACK and at most the three messages the buffer holds";
    // The server reads on the socket it listened with. No event has run since the checks, so this
    // yields exactly the three messages held.
    p.read(p.listening);
    EXPECT_EQ(p.received, (std::vector<std::string>{messages[0], messages[1], messages[2]}));
    // Messages are taken as they arrive again, so the buffer no longer fills and the remaining
    // five can get through while close() runs events.
    p.reading = true;
    EXPECT_EQ(p.close(), 0);
    p.settle();
    EXPECT_EQ(p.received, messages);
}

INSTANTIATE_TEST_SUITE_P(Rules, WindowFlow,
                         ::testing::Values(lost_case{"go_back_n", "arq=go-back-n"},
                                           lost_case{"selective_repeat", "arq=selective-repeat"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
