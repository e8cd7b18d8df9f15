// The engine as a C object (zavik/engine.h), driven as its users drive it:
// two engines in memory, a link the test owns, one clock the test moves to
// each engine's next deadline.  No port, no thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "zavik/engine.h"

namespace {

// Twelve characters, handed out under two lengths on purpose: bind and connect pass 4, which makes
// the host "peer", while carry_one passes 12 for the whole text. The address is a pointer and a
// size, so code that read up to the terminator instead would show up in to_hosts.
char host_text[] = "peer.example";

// Counts matches that do not overlap, as each search starts after the end of the last match. An
// empty what must not be passed: the search would stay at the same place and the loop would not
// end.
int count_of(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
}
constexpr std::uint16_t server_port = 1234;

// A copy of one send_datagram call. It owns its bytes and host text because it waits in outgoing
// after that call has returned.
struct datagram {
    std::vector<std::uint8_t> bytes;
    std::string to_host;
    std::uint16_t to_port;
};

// One side: what its engine sends, what it was told.
struct side {
    zavik_engine* engine = nullptr;
    std::deque<datagram> outgoing;
    std::set<int> dropped;  // numbers (from 1) of this side's datagrams the link loses
    // Every datagram handed to side::send, the ones the link then loses included. What an engine's
    // own loss_percent takes does not reach the callback and is not counted.
    int sent = 0;
    std::vector<std::pair<std::uint64_t, int>> finished;  // call, result
    std::vector<std::size_t> deliveries;                  // sizes told
    // When set, the side takes every message as soon as it is told of it.
    bool recv_when_told = false;
    // Not read by the code here: delivered reads from the socket number the engine gives it.
    int socket_to_read = -1;
    std::vector<std::string> taken;
    std::set<std::string> to_hosts;    // the host text of every datagram's destination
    struct told_text* told = nullptr;  // its log and trace, when the test asks for them

    // The count goes up before the look into dropped, so the numbers start at 1 and a lost
    // datagram uses one up. With dropped = {1}, the first call is lost and the second, the resend,
    // goes through.
    static int send(void* user, const std::uint8_t* bytes, std::size_t size, const zavik_sock_addr* to) {
        auto& s = *static_cast<side*>(user);
        ++s.sent;
        s.to_hosts.emplace(to->ip_addr, static_cast<std::size_t>(to->ip_addr_size));
        // A loss still returns 0: the engine is told that the send worked, and can learn of the
        // loss only from the reply that does not come.
        if (s.dropped.count(s.sent) != 0) return 0;
        s.outgoing.push_back({std::vector<std::uint8_t>(bytes, bytes + size),
                              std::string(to->ip_addr, static_cast<std::size_t>(to->ip_addr_size)), to->port});
        return 0;
    }
    // Runs inside the engine's input call. The size is noted on every call, so a message told
    // twice would show as an extra entry in deliveries.
    static void delivered(void* user, int socket, std::size_t size) {
        auto& s = *static_cast<side*>(user);
        s.deliveries.push_back(size);
        if (!s.recv_when_told) return;
        char buffer[2000];
        // The time 0 lies behind the test's clock, which starts at 1000. The callback has no clock
        // of its own and relies on the engine not going back to an earlier time.
        const int n = zavik_engine_recv(s.engine, socket, buffer, sizeof buffer, 0);
        if (n >= 0) s.taken.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    // Results are kept with their call numbers, not just the last one, because several calls can
    // be open at once and until_finished may ask for one that ended while it was waiting for
    // another.
    static void call_done(void* user, int /*socket*/, std::uint64_t call, int result) {
        static_cast<side*>(user)->finished.emplace_back(call, result);
    }
};

// The engine gets the address of s as its user pointer, and each callback casts it back to a side.
// The side must therefore stay where it is while the engine lives; the cases that start again
// assign side{} in place after freeing the engines.
zavik_engine_config config_for(side& s, const char* options) {
    zavik_engine_config c;
    zavik_engine_config_init(&c);
    c.options = options;
    c.user = &s;
    c.callbacks.send_datagram = side::send;
    c.callbacks.message_delivered = side::delivered;
    c.callbacks.call_finished = side::call_done;
    return c;
}

// Holds both engines, the link between them and the clock. Nothing moves by itself: datagrams
// travel only when a carry function runs, and time passes only when a case or until_finished
// changes now. That is what lets a case stop between two steps of the protocol.
class EngineObject : public ::testing::Test {
   protected:
    // Each side's configuration as the case changes it.
    using change = void (*)(zavik_engine_config&);
    // Builds the client, then a server that already accepts on server_port, then the client's
    // socket; the connection itself is left to the case. The change functions run after the
    // defaults are filled in, so they have the last word. They are plain function pointers, so a
    // lambda given here cannot capture.
    void make(const char* options, change client_change = nullptr, change server_change = nullptr) {
        zavik_engine_config c = config_for(client, options);
        // Fixed seeds, different for the two sides, keep a run repeatable.
        c.seed = 7;
        if (client_change != nullptr) client_change(c);
        char error[200];
        client.engine = zavik_engine_new(&c, error, sizeof error);
        ASSERT_NE(client.engine, nullptr) << error;
        zavik_engine_config s = config_for(server, options);
        s.role = SERVER;
        s.seed = 9;
        if (server_change != nullptr) server_change(s);
        server.engine = zavik_engine_new(&s, error, sizeof error);
        ASSERT_NE(server.engine, nullptr) << error;
        listening = zavik_engine_socket(server.engine, now);
        ASSERT_EQ(zavik_engine_bind(server.engine, listening, zavik_sock_addr{host_text, 4, server_port}, now), 0);
        ASSERT_EQ(zavik_engine_accept(server.engine, listening, now), 0);
        sock = zavik_engine_socket(client.engine, now);
        ASSERT_EQ(sock, 0);
    }
    // Also called by the cases that loop over several options, before they reset both sides and
    // call make again. On their first turn, and after a case has freed its client itself, the
    // engine pointers are null, so zavik_engine_free has to accept null.
    void TearDown() override {
        zavik_engine_free(client.engine);
        zavik_engine_free(server.engine);
    }

    // Moves at most one datagram, in one direction, and does nothing when there is none. Cases use
    // it directly to stop a handshake halfway, with the reply still waiting in the other side's
    // queue.
    static void carry_one(side& from, side& to, std::uint64_t at) {
        if (from.outgoing.empty()) return;
        datagram d = std::move(from.outgoing.front());
        from.outgoing.pop_front();
        zavik_sock_addr sender{host_text, 12, 0};
        ASSERT_EQ(zavik_engine_input(to.engine, d.bytes.data(), d.bytes.size(), &sender, at), 0);
    }
    // Runs until both queues are empty, so the replies that an input causes travel in the same
    // call. The clock stands still meanwhile: whatever completes here does so without any deadline
    // having passed.
    void carry_all() {
        while (!client.outgoing.empty() || !server.outgoing.empty()) {
            carry_one(client, server, now);
            carry_one(server, client, now);
        }
    }
    // The user's loop: deliver what is in flight, then move the clock to the
    // earliest deadline of the two engines and let both act, until the
    // client's call has finished.  Its result.
    int until_finished(int started, std::uint64_t call) {
        // Carried even when the call has already returned its result, so that what it sent still
        // reaches the other side.
        carry_all();
        // Anything but ZAVIK_PENDING is the final result, an error included. No call_finished is
        // waited for in that case.
        if (started != ZAVIK_PENDING) return started;
        // The finished calls are searched before the clock moves, so a call that ended during
        // carry_all, or earlier during another wait, is found without time passing. The 100 turns
        // bound a call that would go on resending for ever.
        for (int turns = 0; turns < 100; ++turns) {
            for (const auto& [number, result] : client.finished) {
                if (number == call) return result;
            }
            // The earlier of the two, because either side's resend may be the one that gets the
            // call going again. The result is ZAVIK_NO_DEADLINE only if neither engine waits for
            // anything, and then no later turn could finish the call.
            const std::uint64_t due =
                std::min(zavik_engine_next_deadline(client.engine), zavik_engine_next_deadline(server.engine));
            if (due == ZAVIK_NO_DEADLINE) break;
            // A deadline may already be behind the clock, when a case moved now by itself; the
            // clock then stays where it is.
            now = std::max(now, due);
            zavik_engine_on_deadline(client.engine, now);
            zavik_engine_on_deadline(server.engine, now);
            carry_all();
        }
        ADD_FAILURE() << "call " << call << " never finished";
        // A value that no case expects as a result, so the caller's own check fails as well.
        return -99;
    }
    int connect() {
        std::uint64_t call = 0;
        const int started =
            zavik_engine_connect(client.engine, sock, zavik_sock_addr{host_text, 4, server_port}, now, &call);
        return until_finished(started, call);
    }
    // Takes its text by value so that it can overwrite it as soon as the engine's call returns. If
    // the engine kept the pointer instead of a copy, its resends would carry '#' and the cases
    // that compare the received messages would fail.
    int send(std::string text) {
        std::uint64_t call = 0;
        const int started =
            zavik_engine_send(client.engine, sock, text.data(), static_cast<int>(text.size()), now, &call);
        text.assign(text.size(), '#');  // the caller's buffer may change once the call has returned
        return until_finished(started, call);
    }
    // Reads until the queue is empty, which recv reports as ZAVIK_PENDING and not as 0. An error
    // is recorded as a failure and ends the loop, which would otherwise spin on it.
    std::vector<std::string> take_all(side& s, int socket) {
        std::vector<std::string> got;
        char buffer[2000];
        for (;;) {
            const int n = zavik_engine_recv(s.engine, socket, buffer, sizeof buffer, now);
            if (n == ZAVIK_PENDING) return got;
            EXPECT_GE(n, 0);
            if (n < 0) return got;
            got.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }

    // In microseconds: period_ms=100 gives deadlines 100000 apart. It starts at 1000, not 0, so
    // that a case can pass a time in the past.
    std::uint64_t now = 1000;
    side client, server;
    int listening = -1, sock = -1;
};

// ---- A connection through a link that loses what each case says

struct link_case {
    // Becomes the end of the test's name in GoogleTest, which takes only letters, digits and
    // underscores there.
    const char* name;
    const char* options;
    // Numbers as in side::dropped: they count a side's datagrams in the order sent, resends
    // included. {1, 3, 4} loses the first SYN, lets the second datagram through and loses the next
    // two.
    std::set<int> client_drops, server_drops;
};
// Found by GoogleTest through the argument's type; without it, a failing case would be printed as
// raw bytes.
void PrintTo(const link_case& c, std::ostream* os) {
    *os << c.name << " (" << (c.options == nullptr ? "" : c.options) << ")";
}

class EngineObjectLink : public EngineObject, public ::testing::WithParamInterface<link_case> {};

TEST_P(EngineObjectLink, EveryMessageOnceInOrderAndEachCallFinishesOnce) {
    const link_case& c = GetParam();
    make(c.options);
    client.dropped = c.client_drops;
    server.dropped = c.server_drops;
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(zavik_engine_state(client.engine, sock), ESTABLISHED);
    // The second message is four bytes with a zero at the end, so a length taken from the
    // terminator would give 3 instead of 4, both in send's result and in deliveries.
    const std::vector<std::string> messages{"one", std::string("two\0", 4), "three"};
    for (const std::string& m : messages) EXPECT_EQ(send(m), static_cast<int>(m.size())) << m;
    EXPECT_EQ(take_all(server, listening), messages) << "the copies as sent, whatever the caller did to its buffer";
    std::uint64_t call = 0;
    // The close may finish at once or stay pending, depending on the options. until_finished takes
    // both: it returns an immediate result as it is and otherwise waits for the call's number.
    const int closing = zavik_engine_close(client.engine, sock, now, &call);
    EXPECT_EQ(until_finished(closing, call), 0);
    EXPECT_EQ(zavik_engine_state(client.engine, sock), CLOSED);
    std::set<std::uint64_t> calls;
    // insert gives false for a number already in the set, which is how a call reported finished
    // twice is caught.
    for (const auto& [number, result] : client.finished) EXPECT_TRUE(calls.insert(number).second) << number;
    // The sizes of "one", "two" with its zero, and "three". Each message leaves in more than one
    // copy, and resends add to them, yet the program is told of it once.
    EXPECT_EQ(server.deliveries, (std::vector<std::size_t>{3, 4, 5}));
    EXPECT_EQ(client.to_hosts, std::set<std::string>{"peer"}) << "connect's address, copied";
    EXPECT_EQ(server.to_hosts, std::set<std::string>{"peer.example"}) << "the sender's, copied from input";
}

// The default mode, the session mode and the prompt option go through the same body, each with and
// without loss or with loss only, so the body may check only what holds in all of them.
INSTANTIATE_TEST_SUITE_P(Losses, EngineObjectLink,
                         ::testing::Values(link_case{"default_clean", "", {}, {}},
                                           link_case{"default_syn_and_copies_lost", "", {1, 3, 4}, {}},
                                           link_case{"default_syn_ack_and_acks_lost", "", {}, {1, 2, 3}},
                                           link_case{"session_clean", "session=1", {}, {}},
                                           link_case{"session_lossy", "session=1,period_ms=50", {1, 3, 4}, {1, 2}},
                                           link_case{"prompt", "prompt=1,period_ms=10", {3, 4}, {2}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Its own time: nothing happens before a deadline, and it says which

TEST_F(EngineObject, NothingIsResentBeforeTheDeadlineItGives) {
    make("period_ms=100");
    // Only the first SYN is lost; its resend is number 2 and stays in the queue until it is
    // carried below.
    client.dropped = {1};
    std::uint64_t call = 0;
    ASSERT_EQ(zavik_engine_connect(client.engine, sock, zavik_sock_addr{host_text, 4, server_port}, now, &call),
              ZAVIK_PENDING);
    EXPECT_NE(call, 0u);
    EXPECT_EQ(zavik_engine_next_deadline(client.engine), now + 100000);
    // One microsecond short of the deadline, then exactly on it: the look is due at the deadline
    // itself, not after it.
    zavik_engine_on_deadline(client.engine, now + 99999);
    EXPECT_EQ(client.sent, 1);
    zavik_engine_on_deadline(client.engine, now + 100000);
    EXPECT_EQ(client.sent, 2) << "the SYN resent at its deadline";
    // With now at 1000, the SYN leaves at 1000, its looks fall at 101000 and 201000. Here now
    // itself is not moved; the later times are passed as arguments.
    EXPECT_EQ(zavik_engine_next_deadline(client.engine), now + 200000);
    EXPECT_EQ(zavik_engine_next_deadline(server.engine), ZAVIK_NO_DEADLINE) << "a listening socket waits for nothing";
    // The resent SYN reaches the server: its SYN-ACK cycle's first look is a
    // period after the SYN-ACK, not at once.
    const std::uint64_t syn_time = now + 100000;
    // One direction only: the SYN-ACK stays in the server's queue, so the client cannot
    // acknowledge it and the server's cycle keeps waiting. Carried at 101000, the SYN puts that
    // cycle's first look at 201000.
    carry_one(client, server, syn_time);
    ASSERT_EQ(server.sent, 1) << "the SYN-ACK";
    EXPECT_EQ(zavik_engine_next_deadline(server.engine), syn_time + 100000);
    zavik_engine_on_deadline(server.engine, syn_time);
    zavik_engine_on_deadline(server.engine, syn_time + 99999);
    EXPECT_EQ(server.sent, 1) << "nothing resent before the cycle's look is due";
    zavik_engine_on_deadline(server.engine, syn_time + 100000);
    EXPECT_EQ(server.sent, 2) << "the cycle resent its SYN-ACK at its look";
}

// A look resends its PDU only in the state that calls for it.  A connect
// whose SYN-ACK came while it waited for its look, on a socket whose send now
// waits for its ACK (the default mode's connect ends only in ESTABLISHED),
// sends no SYN at that look nor later; the send's own looks resend its
// message.  A server's cycle resends no SYN-ACK once the handshake is over.
TEST_F(EngineObject, ALookResendsNothingOnceTheStateNoLongerCallsForIt) {
    for (const char* options : {"period_ms=100", "session=1,period_ms=100"}) {
        TearDown();
        // Assigned in place rather than replaced, which also clears the counters, the drops and
        // the finished calls of the previous options.
        client = side{};
        server = side{};
        make(options);
        std::uint64_t connecting = 0, sending = 0;
        // Called directly and not through connect(), which would move the clock until the call had
        // finished. Here the handshake has to complete while the connect still waits for its look.
        ASSERT_EQ(
            zavik_engine_connect(client.engine, sock, zavik_sock_addr{host_text, 4, server_port}, now, &connecting),
            ZAVIK_PENDING)
            << options;
        carry_all();
        ASSERT_EQ(zavik_engine_state(client.engine, sock), ESTABLISHED) << options;
        // Counted from what the server has already sent, so the three losses fall on its next
        // datagrams however many the handshake took.
        server.dropped = {server.sent + 1, server.sent + 2, server.sent + 3};  // the ACKs of both copies and a resend
        ASSERT_EQ(zavik_engine_send(client.engine, sock, "m", 1, now, &sending), ZAVIK_PENDING) << options;
        carry_all();
        int resent_messages = 0;
        // Ends once both calls have finished; six turns are a limit for a run that goes wrong.
        for (int turn = 0; turn < 6 && client.finished.size() < 2; ++turn) {
            const std::uint64_t due =
                std::min(zavik_engine_next_deadline(client.engine), zavik_engine_next_deadline(server.engine));
            ASSERT_NE(due, ZAVIK_NO_DEADLINE) << options;
            now = due;
            zavik_engine_on_deadline(client.engine, now);
            zavik_engine_on_deadline(server.engine, now);
            // The queues are inspected after the deadlines and before carry_all empties them, so
            // they hold just what this turn's looks sent.
            for (const datagram& d : client.outgoing) {
                zavik_header h{};
                ASSERT_EQ(zavik_datagram_header(d.bytes.data(), d.bytes.size(), &h), 0);
                EXPECT_EQ(h.syn, 0) << "a SYN at a look on an open connection: " << options << ", turn " << turn;
                // A header with none of the three flags is a message.
                if (h.syn == 0 && h.ack == 0 && h.fin == 0) ++resent_messages;
            }
            for (const datagram& d : server.outgoing) {
                zavik_header h{};
                ASSERT_EQ(zavik_datagram_header(d.bytes.data(), d.bytes.size(), &h), 0);
                EXPECT_FALSE(h.syn == 1 && h.ack == 1) << "a SYN-ACK once connected: " << options << ", turn " << turn;
            }
            carry_all();
        }
        // The ACKs of the two copies and of the first resend are lost. The second look therefore
        // resends too, and the ACK of that one, the fourth, gets through and ends the send.
        EXPECT_EQ(resent_messages, 2) << "the send's two looks resent the message: " << options;
        EXPECT_EQ(client.finished, (std::vector<std::pair<std::uint64_t, int>>{{connecting, 0}, {sending, 1}}))
            << options;
    }
}

TEST_F(EngineObject, ATimeThatGoesBackIsTakenAsTheLatest) {
    make("period_ms=100");
    std::uint64_t call = 0;
    ASSERT_EQ(zavik_engine_connect(client.engine, sock, zavik_sock_addr{host_text, 4, server_port}, now, &call),
              ZAVIK_PENDING);
    // 5 is before the 1000 at which the connect was made. Had the clock followed it, the deadline
    // would have moved with it.
    zavik_engine_on_deadline(client.engine, 5);
    EXPECT_EQ(zavik_engine_next_deadline(client.engine), now + 100000) << "the clock did not go back";
}

// ---- What the caller is told, and when

TEST_F(EngineObject, ACallbackMayCallTheEngineAgain) {
    make("");
    // The recv then runs inside the zavik_engine_input that delivers the message, so the engine is
    // entered again before its first entry has returned.
    server.recv_when_told = true;
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(send("hello"), 5);
    EXPECT_EQ(server.taken, std::vector<std::string>{"hello"}) << "recv from within message_delivered";
    EXPECT_EQ(take_all(server, listening), std::vector<std::string>{});
}

TEST_F(EngineObject, RecvTakesTheSocketsOwnMessagesCutToTheBuffer) {
    make("");
    ASSERT_EQ(connect(), 0);
    char small[3];
    EXPECT_EQ(zavik_engine_recv(server.engine, listening, small, sizeof small, now), ZAVIK_PENDING);
    ASSERT_EQ(send("abcdef"), 6);
    // An unknown socket gives -1 and not ZAVIK_PENDING: a caller told to wait would wait for a
    // message that cannot come.
    EXPECT_EQ(zavik_engine_recv(server.engine, 1, small, sizeof small, now), -1) << "never handed out";
    EXPECT_EQ(zavik_engine_recv(server.engine, listening, nullptr, 3, now), -1) << "no buffer";
    // The result is the number of bytes copied, 3, and not the message's size, 6. The call after
    // it finds the queue empty: "def" is not kept for a second read.
    EXPECT_EQ(zavik_engine_recv(server.engine, listening, small, sizeof small, now), 3);
    EXPECT_EQ(std::string(small, 3), "abc");
    EXPECT_EQ(zavik_engine_recv(server.engine, listening, small, sizeof small, now), ZAVIK_PENDING)
        << "the rest went with it";
}

TEST_F(EngineObject, AFullReceiveQueueTakesNothingMoreUntilRead) {
    // Room for a single message: "first", left unread, fills the queue and "second" finds no
    // place.
    make("period_ms=10", nullptr, [](zavik_engine_config& s) { s.receive_capacity = 1; });
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(send("first"), 5);
    std::uint64_t call = 0;
    ASSERT_EQ(zavik_engine_send(client.engine, sock, "second", 6, now, &call), ZAVIK_PENDING);
    // Five periods of 10 ms in which the client resends. A full queue shows itself to the sender
    // only as a missing ACK, so the send stays pending instead of failing.
    for (int period = 0; period < 5; ++period) {
        carry_all();
        now += 10000;
        zavik_engine_on_deadline(client.engine, now);
    }
    carry_all();
    EXPECT_TRUE(client.finished.empty() || client.finished.back().first != call) << "not acknowledged while full";
    EXPECT_EQ(take_all(server, listening), std::vector<std::string>{"first"});
    // Reading "first" frees the place, and the next resend of "second" is taken and acknowledged.
    // Nothing has to be sent again by the program.
    EXPECT_EQ(until_finished(ZAVIK_PENDING, call), 6) << "taken once there is room";
    EXPECT_EQ(take_all(server, listening), std::vector<std::string>{"second"});
}

// Two sends on one session socket, as two threads make them: the first's
// ACK comes, the second is sent before the first's look, and its ACK comes
// too.  The first was acknowledged: its result is its size, although the
// acknowledged number has moved past it.
TEST_F(EngineObject, ASendAcknowledgedAndOvertakenByTheNextIsStillReportedSent) {
    make("session=1,period_ms=100");
    ASSERT_EQ(connect(), 0);
    std::uint64_t first = 0, second = 0;
    // The ACK puts the socket back to ESTABLISHED at once, but the call is reported finished only
    // at its look. Between the two a second send is accepted, which is the moment this case needs.
    ASSERT_EQ(zavik_engine_send(client.engine, sock, "first", 5, now, &first), ZAVIK_PENDING);
    carry_all();
    EXPECT_EQ(zavik_engine_state(client.engine, sock), ESTABLISHED) << "acknowledged; its look is still to come";
    ASSERT_EQ(zavik_engine_send(client.engine, sock, "second", 6, now, &second), ZAVIK_PENDING);
    carry_all();
    EXPECT_EQ(until_finished(ZAVIK_PENDING, first), 5);
    // The second may already have ended while the first was waited for; until_finished finds it
    // among the finished calls.
    EXPECT_EQ(until_finished(ZAVIK_PENDING, second), 6);
    EXPECT_EQ(take_all(server, listening), (std::vector<std::string>{"first", "second"}));
}

// A closed descriptor is closed for every call: connect cannot open it
// again, so no send runs on it and no close sends a FIN for it.
TEST_F(EngineObject, EveryCallOnAClosedDescriptorIsAnError) {
    for (const char* options : {"", "session=1"}) {
        TearDown();
        client = side{};
        server = side{};
        make(options);
        ASSERT_EQ(connect(), 0) << options;
        std::uint64_t call = 0;
        const int closing = zavik_engine_close(client.engine, sock, now, &call);
        ASSERT_EQ(until_finished(closing, call), 0) << options;
        // Taken after the close has finished, so its own datagrams are already counted and any
        // later one stands out.
        const int sent_before = client.sent;
        EXPECT_EQ(zavik_engine_connect(client.engine, sock, zavik_sock_addr{host_text, 4, server_port}, now, &call), -1)
            << options;
        EXPECT_EQ(zavik_engine_send(client.engine, sock, "x", 1, now, &call), -1) << options;
        EXPECT_EQ(zavik_engine_close(client.engine, sock, now, &call), -1) << options;
        EXPECT_EQ(client.sent, sent_before) << "nothing leaves for a closed descriptor: " << options;
    }
}

// A close while the socket's send waits for its ACK ends that send with -1
// (its message may not have arrived), then closes: the send resends no more.
TEST_F(EngineObject, ACloseEndsTheSendThatWaitsWithMinusOne) {
    for (const char* options : {"period_ms=100", "session=1,period_ms=100"}) {
        TearDown();
        client = side{};
        server = side{};
        make(options);
        ASSERT_EQ(connect(), 0) << options;
        // The handshake has already used up the first numbers, so what is left of the eight covers
        // the ACKs that the copies of "lost" cause.
        server.dropped = {1, 2, 3, 4, 5, 6, 7, 8};  // the ACKs never come back
        std::uint64_t sending = 0, closing = 0;
        ASSERT_EQ(zavik_engine_send(client.engine, sock, "lost", 4, now, &sending), ZAVIK_PENDING) << options;
        carry_all();
        const int closed = zavik_engine_close(client.engine, sock, now, &closing);
        bool send_ended = false;
        // Searched before anything is carried or the clock moves: the waiting send has to be
        // reported from within zavik_engine_close itself.
        for (const auto& [number, result] : client.finished) {
            if (number == sending) {
                EXPECT_EQ(result, -1) << options;
                send_ended = true;
            }
        }
        EXPECT_TRUE(send_ended) << "the close ended the waiting send: " << options;
        // From here the link is whole again, so that the close can get the answers it needs.
        server.dropped.clear();
        EXPECT_EQ(until_finished(closed, closing), 0) << options;
        const int sent_after_close = client.sent;
        // Nothing is carried in these periods. A send left alive would raise client.sent at its
        // next look.
        for (int period = 0; period < 5; ++period) {
            now += 100000;
            zavik_engine_on_deadline(client.engine, now);
        }
        EXPECT_EQ(client.sent, sent_after_close) << "nothing resent once closed: " << options;
    }
}

// In session mode a client that reconnects on a new socket each time is
// never out of entries: one whose connection is over and that the program
// closed is used again (the default mode keeps its never-reused table).
TEST_F(EngineObject, ASessionClientReconnectsForEverOnATableOfOne) {
    make("session=1,period_ms=50", [](zavik_engine_config& c) { c.table_size = 1; });
    for (int round = 0; round < 5; ++round) {
        if (round > 0) {
            // Round 0 uses the socket that make created; every later one has to get descriptor 0
            // back, since the table has no other.
            sock = zavik_engine_socket(client.engine, now);
            ASSERT_EQ(sock, 0) << "round " << round << ": the closed entry is used again";
        }
        ASSERT_EQ(connect(), 0) << "round " << round;
        // 7 is the length of "round " and one digit, which holds for fewer than ten rounds.
        ASSERT_EQ(send("round " + std::to_string(round)), 7) << "round " << round;
        std::uint64_t call = 0;
        const int closing = zavik_engine_close(client.engine, sock, now, &call);
        ASSERT_EQ(until_finished(closing, call), 0) << "round " << round;
    }
    // Read once at the end: the server's one listening socket keeps the messages of all five
    // connections, in order.
    EXPECT_EQ(take_all(server, listening),
              (std::vector<std::string>{"round 0", "round 1", "round 2", "round 3", "round 4"}));
    EXPECT_EQ(zavik_engine_socket(client.engine, now), 0) << "once more";
    // The entry is given again only after a close. The socket made just above is still open, so
    // this one finds no entry.
    EXPECT_EQ(zavik_engine_socket(client.engine, now), -1) << "that one is open: the table is full";
}

TEST_F(EngineObject, DefaultModeNeverUsesAnEntryAgain) {
    make("", [](zavik_engine_config& c) { c.table_size = 1; });
    ASSERT_EQ(connect(), 0);
    std::uint64_t call = 0;
    const int closing = zavik_engine_close(client.engine, sock, now, &call);
    ASSERT_EQ(until_finished(closing, call), 0);
    EXPECT_EQ(zavik_engine_socket(client.engine, now), -1);
}

TEST_F(EngineObject, SendOnASocketNeverConnectedIsAnError) {
    make("");
    std::uint64_t call = 0;
    // Descriptor 0 exists but has no connection, while 9 was not handed out at all; both give -1
    // at once, with no call left pending.
    EXPECT_EQ(zavik_engine_send(client.engine, sock, "x", 1, now, &call), -1) << "the blocking call ends the process";
    EXPECT_EQ(zavik_engine_send(client.engine, 9, "x", 1, now, &call), -1);
}

TEST_F(EngineObject, InputThatIsNoDatagramIsDropped) {
    make("");
    // One byte short of a 15-byte header. The other limit is tried next, with 1486 bytes after a
    // header, then a null pointer with a plausible length and a null engine.
    const std::uint8_t short_one[14] = {};
    EXPECT_EQ(zavik_engine_input(server.engine, short_one, sizeof short_one, nullptr, now), -1);
    std::vector<std::uint8_t> too_long(15 + 1486, 0);
    EXPECT_EQ(zavik_engine_input(server.engine, too_long.data(), too_long.size(), nullptr, now), -1);
    EXPECT_EQ(zavik_engine_input(server.engine, nullptr, 20, nullptr, now), -1);
    EXPECT_EQ(zavik_engine_input(nullptr, short_one, sizeof short_one, nullptr, now), -1);
    // A refused input leaves no trace in the protocol: no reply is sent and the socket still
    // accepts.
    EXPECT_EQ(server.sent, 0);
    EXPECT_EQ(zavik_engine_state(server.engine, listening), ACCEPTING);
}

TEST_F(EngineObject, ItsOwnLossDropsDatagramsAndTheProtocolMakesThemGood) {
    make(
        "period_ms=10",
        [](zavik_engine_config& c) {
            c.loss_percent = 30;
            c.loss_seed = 3;
        },
        [](zavik_engine_config& s) {
            s.loss_percent = 30;
            s.loss_seed = 4;
        });
    ASSERT_EQ(connect(), 0);
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
        sent.push_back("message " + std::to_string(i));
        ASSERT_EQ(send(sent.back()), static_cast<int>(sent.back().size()));
    }
    EXPECT_EQ(take_all(server, listening), sent);
    // Counts only what got past the engines' own loss, as the rest does not reach side::send. The
    // bound of 600 stands for two copies and one ACK for each of the 200 messages.
    const int made = client.sent + server.sent;
    EXPECT_GT(made, 2 * 200 + 200) << "resends made good what was lost";
}

// ---- Its own log and trace, by callback

struct told_text {
    std::string lines;  // the event log
    std::string trace;
    // The text comes with its size and is appended as it is, so one string holds the whole log and
    // the cases can search across lines.
    static void line(void* user, const char* text, std::size_t size) {
        static_cast<side*>(user)->told->lines.append(text, size);
    }
    static void narration(void* user, const char* text, std::size_t size) {
        static_cast<side*>(user)->told->trace.append(text, size);
    }
};

TEST_F(EngineObject, TellsItsLogAndTraceToTheCallbacksGiven) {
    told_text client_told, server_told;
    client.told = &client_told;
    server.told = &server_told;
    make(
        "",
        [](zavik_engine_config& c) {
            c.callbacks.event_line = told_text::line;
            c.callbacks.trace_text = told_text::narration;
            c.loss_percent = 100;  // every datagram dropped by its own loss: a log line and a trace line each
        },
        [](zavik_engine_config& s) { s.callbacks.event_line = told_text::line; });
    std::uint64_t call = 0;
    ASSERT_EQ(zavik_engine_connect(client.engine, sock, zavik_sock_addr{host_text, 4, server_port}, now, &call),
              ZAVIK_PENDING);
    // Well after the first look, so the SYN is resent once: the first and the resend make the two
    // drops counted below. At 1000 + 1000000 it also gives the t_us of 1001000.
    zavik_engine_on_deadline(client.engine, now + 1000000);
    EXPECT_EQ(client.sent, 0) << "its own loss took both SYNs";
    zavik_engine_free(client.engine);  // the trace's last piece told before it goes
    // TearDown frees whatever is still set, so the pointer is cleared to avoid a second free.
    client.engine = nullptr;
    const std::string& log = client_told.lines;
    // rfind from position 0 can match only at the very start, so this line has to be the first of
    // the log. Its time is 0 because no call has given the engine a time yet.
    EXPECT_EQ(log.rfind("{\"t_us\":0,\"role\":\"client\",\"event\":\"log_started\",\"clock_us\":0}\n", 0), 0u) << log;
    EXPECT_NE(log.find("\"event\":\"call_returned\",\"call\":\"zavik_socket\",\"result\":0"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "\"event\":\"datagram_dropped\",\"kind\":\"syn\""), 2) << log;
    EXPECT_NE(log.find("\"copy\":\"resend\""), std::string::npos) << log;
    EXPECT_NE(log.find("{\"t_us\":1001000,"), std::string::npos) << "t_us on the caller's clock: " << log;
    EXPECT_NE(log.find("\"event\":\"call_entered\",\"call\":\"zavik_connect\",\"fd\":0"), std::string::npos) << log;
    EXPECT_EQ(log.find("\"event\":\"call_returned\",\"call\":\"zavik_connect\""), std::string::npos)
        << "a waiting call returns in the log when it finishes";
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(count_of(client_told.trace, "[ZAVIK-CORE] Perte du paquet\n"), 2) << client_told.trace;
    EXPECT_NE(client_told.trace.find("timeout\n"), std::string::npos) << client_told.trace;
    EXPECT_NE(server_told.lines.find("\"role\":\"server\""), std::string::npos);
    EXPECT_TRUE(server_told.trace.empty()) << "no trace without its callback";
}

// ---- Configurations refused, each with its reason

// A send while the socket's own send waits for its ACK: -1 with that reason,
// not "no connection"; the connection goes on.
TEST_F(EngineObject, ASendWhileAnotherWaitsSaysSo) {
    told_text client_told;
    client.told = &client_told;
    make("session=1,period_ms=100", [](zavik_engine_config& c) { c.callbacks.trace_text = told_text::narration; });
    ASSERT_EQ(connect(), 0);
    std::uint64_t first = 0, second = 0;
    ASSERT_EQ(zavik_engine_send(client.engine, sock, "first", 5, now, &first), ZAVIK_PENDING);
    // Nothing has been carried, so the first send's ACK cannot have come and the socket is still
    // WAITING. Had it come, the socket would be ESTABLISHED again and the second send would be
    // accepted.
    EXPECT_EQ(zavik_engine_send(client.engine, sock, "second", 6, now, &second), -1);
    EXPECT_EQ(count_of(client_told.trace, "un envoi attend deja son ACK sur ce socket"), 1) << client_told.trace;
    EXPECT_EQ(count_of(client_told.trace, "plus de connexion"), 0) << "not the reason";
    // The refusal leaves the first send as it was, and its call still finishes with its own
    // result.
    EXPECT_EQ(zavik_engine_state(client.engine, sock), WAITING);
    EXPECT_EQ(until_finished(ZAVIK_PENDING, first), 5);
    EXPECT_EQ(send("third"), 5) << "the connection goes on";
}

struct refusal_case {
    const char* name;
    void (*change)(zavik_engine_config&);
    // A piece of text that the error message must contain, such as the name of the refused field
    // or option.
    const char* reason;
};
void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

// Takes no part of EngineObject, whose make requires that both engines are created.
class EngineObjectRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(EngineObjectRefusal, IsRefusedWithItsReason) {
    side s;
    // A valid configuration in which each case changes one thing, so the refusal can have no other
    // cause.
    zavik_engine_config c = config_for(s, "");
    GetParam().change(c);
    // Filled beforehand, so that a refusal that writes no reason fails the search below and shows
    // this word.
    char error[200] = "unchanged";
    zavik_engine* e = zavik_engine_new(&c, error, sizeof error);
    EXPECT_EQ(e, nullptr);
    // Does nothing when the refusal went as expected, and frees the engine if one was made after
    // all.
    zavik_engine_free(e);
    EXPECT_NE(std::string(error).find(GetParam().reason), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, EngineObjectRefusal,
    ::testing::Values(
        refusal_case{"no_send", [](zavik_engine_config& c) { c.callbacks.send_datagram = nullptr; }, "send_datagram"},
        refusal_case{"no_socket", [](zavik_engine_config& c) { c.table_size = 0; }, "table_size"},
        refusal_case{"too_many_sockets", [](zavik_engine_config& c) { c.table_size = 65537; }, "table_size"},
        refusal_case{"no_room", [](zavik_engine_config& c) { c.receive_capacity = 0; }, "receive_capacity"},
        refusal_case{"loss_above_100", [](zavik_engine_config& c) { c.loss_percent = 101; }, "loss_percent"},
        refusal_case{"role", [](zavik_engine_config& c) { std::memset(&c.role, 0x7f, sizeof c.role); }, "role"},
        refusal_case{"period_too_long", [](zavik_engine_config& c) { c.options = "period_ms=100000"; }, "period_ms"},
        refusal_case{"unknown_option", [](zavik_engine_config& c) { c.options = "colour=blue"; }, "colour"}),
    [](const auto& info) { return std::string(info.param.name); });

// A buffer of one byte has room only for the terminator, so the reason is cut to an empty string.
// The queries on a null engine answer as for one with nothing to wait for and no such socket.
TEST(EngineObjectNew, NoConfigurationIsRefusedAndAnErrorBufferOfOneByteStaysATerminatedString) {
    char error[1] = {'x'};
    EXPECT_EQ(zavik_engine_new(nullptr, error, sizeof error), nullptr);
    EXPECT_EQ(error[0], '\0');
    EXPECT_EQ(zavik_engine_next_deadline(nullptr), ZAVIK_NO_DEADLINE);
    EXPECT_EQ(zavik_engine_state(nullptr, 0), -1);
}

}  // namespace
