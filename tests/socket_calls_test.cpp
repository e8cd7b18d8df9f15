// The socket table and the calls that create, bind, accept and close, with
// their call-trace lines and socket blocks.
#include <set>
#include <vector>

#include "support/engine_peer.h"

namespace {

using namespace zavik::test;
using zavik::engine::tab_sockets;

// Opens and closes a socket block, so a search for a whole block also fails when either rule is
// missing.
const std::string short_rule = "----------------------------------\n";

// Builds the exact text expected for one socket. The prefix gets a line of its own even when
// empty, so "" leaves a blank line under the first rule; loc and dist fill the local and remote
// sequence numbers.
std::string socket_block(const std::string& prefix, int fd, const char* state, const std::string& local_ip,
                         int local_port, const std::string& remote_ip, int remote_port, int loc, int dist) {
    return short_rule + prefix + "\n" + "Socket File Descriptor: " + std::to_string(fd) + "\n" +
           "Socket Protocol State: " + state + "\n" + "Socket Address IP: " + local_ip + "\n" +
           "Socket Address Port: " + std::to_string(local_port) + "\n" + "Remote Address IP: " + remote_ip + "\n" +
           "Remote Address Port: " + std::to_string(remote_port) + "\n" +
           "Local Sequence Number: " + std::to_string(loc) + "\n" + "Remote Sequence Number: " + std::to_string(dist) +
           "\n" + short_rule;
}

class SocketCalls : public ::testing::Test {
   protected:
    // A new socket; the first one starts the reception thread, whose opening
    // lines would otherwise interleave with the blocks under test.
    int new_socket(start_mode role = SERVER) {
        const int s = zavik_socket(role);
        if (s == 0) {
            // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function
            // returning int can't do.
            EXPECT_TRUE(output.wait_for("je vais recv\n"));
        }
        return s;
    }
    // Built before each test body runs, so it also holds what the first zavik_socket call prints.
    stdout_capture output;
    zavik_sock_addr local{loopback_text, 10, zavik_port};
};

TEST_F(SocketCalls, DescriptorsAreHandedOutInOrderWithANewEntrysBlock) {
    EXPECT_EQ(new_socket(), 0);
    EXPECT_EQ(new_socket(), 1);
    EXPECT_EQ(new_socket(CLIENT), 2);  // the role is fixed by the first start-up
    const std::string trace = output.text();
    // Position 0 means the call line and the new entry's block come before anything else in the
    // output, the start-up lines included.
    EXPECT_EQ(trace.find("[ZAVIK] Appel de la fonction: zavik_socket\n" +
                         socket_block("état du socket", 0, "IDLE", "", 0, "", 0, 0, 0)),
              0u);
    EXPECT_NE(trace.find(socket_block("état du socket", 2, "IDLE", "", 0, "", 0, 0, 0)), std::string::npos);
}

TEST_F(SocketCalls, BindRecordsTheAddressOnceAndShowsAnEmptyHeading) {
    const int s = new_socket();
    EXPECT_EQ(zavik_bind(s, local), 0);
    EXPECT_EQ(state_of(s), WAITING);
    EXPECT_NE(output.text().find("[ZAVIK] Appel de la fonction: zavik_bind\n" +
                                 socket_block("", s, "WAITING", "127.0.0.1", 1234, "", 0, 0, 0)),
              std::string::npos);
    // Marks where the output stands, so that only the second bind's text is compared: a refused
    // bind still traces its call but prints no block.
    const std::size_t before = output.text().size();
    EXPECT_EQ(zavik_bind(s, local), -1);
    EXPECT_EQ(output.text().substr(before), "[ZAVIK] Appel de la fonction: zavik_bind\n");
}

TEST_F(SocketCalls, AcceptTakesOnlyABoundSocketAndWaitsForNoPeer) {
    const int s = new_socket();
    EXPECT_EQ(zavik_accept(s, nullptr), -1);  // IDLE
    ASSERT_EQ(zavik_bind(s, local), 0);
    // 42 is a marker: accept returns 0 with no peer, and a size still at 42 shows that it didn't
    // fill in the caller's address.
    zavik_sock_addr untouched{nullptr, 42, 43};
    EXPECT_EQ(zavik_accept(s, &untouched), 0);
    EXPECT_EQ(state_of(s), ACCEPTING);
    EXPECT_EQ(untouched.ip_addr_size, 42);
    // The first accept moved the socket from WAITING to ACCEPTING, and accept takes it only in
    // WAITING.
    EXPECT_EQ(zavik_accept(s, nullptr), -1);
    EXPECT_EQ(zavik_bind(s, local), -1);  // nor bound again
}

TEST_F(SocketCalls, CloseTakesOnlyAnEstablishedSocketAndThenRefusesIt) {
    const int s = new_socket();
    for (protocol_state state : {IDLE, WAITING, ACCEPTING, SYN_SENT, SYN_RECEIVED}) {
        // States are written straight into the table, so no exchange with a peer is needed to
        // reach them. Each refused close must leave the state as it was.
        zavik::engine::store_state(tab_sockets[s], state);
        EXPECT_EQ(zavik_close(s), -1) << "state " << state;
        EXPECT_EQ(state_of(s), state);
    }
    zavik::engine::store_state(tab_sockets[s], ESTABLISHED);
    const std::size_t before = output.text().size();
    EXPECT_EQ(zavik_close(s), 0);
    // This trace line has a space before the colon and two after it, unlike those of socket and
    // bind. The comparison is exact, so the spacing matters.
    EXPECT_EQ(output.text().substr(before), "[ZAVIK] Appel de la fonction :  zavik_close\n");
    EXPECT_EQ(state_of(s), CLOSED);
    EXPECT_EQ(tab_sockets[s].socket.fd, -1);
    EXPECT_EQ(valid_socket(s), 0);
    EXPECT_EQ(zavik_close(s), -1);
    EXPECT_EQ(zavik_bind(s, local), -1);
    EXPECT_EQ(zavik_accept(s, nullptr), -1);
    char buffer[4];
    EXPECT_EQ(zavik_recv(s, buffer, 4), -1);
    EXPECT_EQ(zavik_socket(SERVER), s + 1);  // entries are never reused
}

TEST_F(SocketCalls, DescriptorsNeverHandedOutAreRefusedEverywhere) {
    const int s = new_socket();
    char buffer[4];
    // With s at 0, these are a negative number, the next descriptor due, one further inside the
    // table, and one past its 1024 entries.
    for (int bad : {-1, s + 1, s + 100, 5000}) {
        EXPECT_EQ(valid_socket(bad), 0) << bad;
        EXPECT_EQ(zavik_bind(bad, local), -1) << bad;
        EXPECT_EQ(zavik_accept(bad, nullptr), -1) << bad;
        EXPECT_EQ(zavik_close(bad), -1) << bad;
        EXPECT_EQ(zavik_recv(bad, buffer, 4), -1) << bad;
    }
}

TEST_F(SocketCalls, RecvRefusesACapacityItCouldNotHonour) {
    const int s = new_socket();
    char buffer[4];
    // One bad argument at a time: a negative capacity with a real buffer, then a usable capacity
    // with no buffer.
    EXPECT_EQ(zavik_recv(s, buffer, -1), -1);
    EXPECT_EQ(zavik_recv(s, nullptr, 4), -1);
}

TEST_F(SocketCalls, TableHoldsExactly1024Sockets) {
    // Calls zavik_socket directly, as the trace isn't checked here. ASSERT stops at the first
    // number out of sequence, instead of reporting every later one too.
    for (int i = 0; i < zavik::engine::table_size; ++i) ASSERT_EQ(zavik_socket(SERVER), i);
    EXPECT_EQ(zavik_socket(SERVER), -1);
    EXPECT_EQ(zavik_socket(SERVER), -1);
    // Refused calls must not advance the counter: after 1024 successes and two failures it still
    // reads 1024.
    EXPECT_EQ(zavik::engine::socket_desc.load(), zavik::engine::table_size);
}

TEST_F(SocketCalls, FailedStartUpKeepsTheEntryTaken) {
    {
        // Holds the server port so that start-up fails. The inner scope frees it again before the
        // next zavik_socket call, which then succeeds.
        udp_peer holder(server_port);
        ASSERT_TRUE(holder.bound());
        EXPECT_EQ(zavik_socket(SERVER), -1);
        EXPECT_NE(output.text().find(socket_block("état du socket", 0, "IDLE", "", 0, "", 0, 0, 0)), std::string::npos);
    }
    // The failed call returned -1, yet entry 0 stays taken and valid, so the next socket gets 1.
    EXPECT_EQ(valid_socket(0), 1);
    EXPECT_EQ(zavik_socket(SERVER), 1);
}

TEST(BoundSocket, CountsEveryStateButIdleClosingAndClosed) {
    zavik::test::stdout_capture quiet;
    const int s = zavik_socket(CLIENT);
    ASSERT_GE(s, 0);
    const std::pair<protocol_state, int> cases[] = {{IDLE, 0},         {CLOSED, 0},      {CLOSING, 0},   {SYN_SENT, 1},
                                                    {SYN_RECEIVED, 1}, {ESTABLISHED, 1}, {ACCEPTING, 1}, {WAITING, 1}};
    for (const auto& [state, expected] : cases) {
        zavik::engine::store_state(tab_sockets[s], state);
        EXPECT_EQ(bound_socket(s), expected) << "state " << state;
    }
}

// One comparison of two addresses. The name also becomes the test's suffix, so it must be unique
// and made of letters, digits and underscores.
struct same_addr_case {
    const char* name;
    const char* text1;
    int size1;
    uint16_t port1;
    const char* text2;
    int size2;
    uint16_t port2;
    int expected;
};

// GoogleTest finds this overload by argument type and prints the name on failure, instead of the
// struct's raw bytes.
void PrintTo(const same_addr_case& c, std::ostream* os) { *os << c.name; }

class SameAddr : public ::testing::TestWithParam<same_addr_case> {};

TEST_P(SameAddr, ComparesPortSizeThenTheFirstSizeBytes) {
    const auto& c = GetParam();
    zavik_sock_addr a{const_cast<char*>(c.text1), c.size1, c.port1};
    zavik_sock_addr b{const_cast<char*>(c.text2), c.size2, c.port2};
    EXPECT_EQ(same_addr(&a, &b), c.expected);
}

// The size, not a NUL, ends the comparison: "a\0b" and "a\0c" differ at their third byte. With
// equal sizes of -4 no bytes count, so "abc" matches "xyz".
INSTANTIATE_TEST_SUITE_P(Addresses, SameAddr,
                         ::testing::Values(same_addr_case{"equal", "127.0.0.1", 10, 1, "127.0.0.1", 10, 1, 1},
                                           same_addr_case{"differ_beyond_size", "abcX", 3, 1, "abcY", 3, 1, 1},
                                           same_addr_case{"differ_within_size", "abc", 3, 1, "abd", 3, 1, 0},
                                           same_addr_case{"differ_port", "abc", 3, 1, "abc", 3, 2, 0},
                                           same_addr_case{"differ_size", "abc", 3, 1, "abc", 2, 1, 0},
                                           same_addr_case{"both_empty", nullptr, 0, 5, nullptr, 0, 5, 1},
                                           same_addr_case{"past_a_nul", "a\0b", 3, 1, "a\0c", 3, 1, 0},
                                           same_addr_case{"negative_size", "abc", -4, 1, "xyz", -4, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads that make their first sockets at the same time: every call gets a
// number of its own, and the endpoint starts once.
TEST(SocketsFromThreads, EveryDescriptorOnceAndOneStartUp) {
    constexpr int threads = 8;
    // 1024 / 8 gives 128 calls per thread, which fills the table exactly. The later check that it
    // is full relies on this division leaving no remainder.
    constexpr int calls = zavik::engine::table_size / threads;
    stdout_capture output;
    // Sized before the threads start. Each thread appends only to its own inner vector, so no lock
    // is needed.
    std::vector<std::vector<int>> handed(threads);
    std::vector<std::thread> runners;
    runners.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        // t is captured by value, because the loop changes it while earlier threads may still be
        // running.
        runners.emplace_back([&handed, t] {
            for (int i = 0; i < calls; ++i) handed[t].push_back(zavik_socket(SERVER));
        });
    }
    // All threads must have ended before their vectors are read below.
    for (std::thread& runner : runners) runner.join();
    std::set<int> seen;
    for (const auto& descriptors : handed) {
        for (const int d : descriptors) {
            EXPECT_GE(d, 0) << "a call failed";
            // insert returns false in second when the number is already in the set, which exposes
            // a duplicate.
            EXPECT_TRUE(seen.insert(d).second) << "descriptor " << d << " handed out twice";
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * calls));
    EXPECT_EQ(zavik_socket(SERVER), -1) << "the table is full";
    // Waits for the line to arrive before counting it, as the count could otherwise be taken too
    // early and give 0.
    ASSERT_TRUE(output.wait_for("[ZAVIK-CORE] Demarrage du thread de reception reseau...\n"));
    EXPECT_EQ(output.occurrences("[ZAVIK-CORE] Demarrage du thread de reception reseau...\n"), 1);
}

}  // namespace
