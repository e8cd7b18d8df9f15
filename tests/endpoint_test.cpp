// The UDP endpoint against a peer socket of the test's own on the other
// role's port: start-up, where datagrams go, and what IP_recv makes of them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>

#include "api/zavik_core.h"
#include "core.h"
#include "platform.h"
#include "support/peer.h"

namespace {

using namespace zavik::test;

// The count includes "." and "..", and for /proc/self/fd the descriptor that opendir itself holds.
// These are the same at each call, so two counts can be compared, though neither is the exact
// number. A directory that cannot be opened counts as 0.
int count_entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// This holds only in a process where no endpoint has been opened yet. The short time-out keeps the
// receive from waiting long if it should get as far as the socket.
TEST(EndpointStartUp, NothingIsSentOrReceivedBeforeStartUp) {
    zavik_pdu pdu{};
    EXPECT_EQ(IP_send(pdu, zavik_sock_addr{}), -1);
    EXPECT_EQ(IP_recv(&pdu, nullptr, 10), -1);
}

// A first and a repeated start-up both return 1, even when the repeated one asks for the other
// role, so the result cannot tell them apart. The numbers of open descriptors and of threads,
// taken after the first, do.
TEST(EndpointStartUp, SecondStartUpReturnsOneAndOpensNothing) {
    ASSERT_EQ(initialize_components(SERVER), 1);
    const int fds = count_entries("/proc/self/fd");
    const int threads = count_entries("/proc/self/task");
    EXPECT_EQ(initialize_components(CLIENT), 1);
    EXPECT_EQ(initialize_components(SERVER), 1);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

class EndpointRoleTaken : public ::testing::TestWithParam<start_mode> {};

// The holder binds the very port that the role needs for itself, not its peer's. The inner scope
// ends the holder's life before the second attempt, which needs that port free.
TEST_P(EndpointRoleTaken, StartUpFailsWhileAnotherSocketHoldsTheRolesPort) {
    const start_mode role = GetParam();
    {
        udp_peer holder(role == SERVER ? server_port : client_port);
        ASSERT_TRUE(holder.bound());
        EXPECT_EQ(initialize_components(role), -1);
        EXPECT_EQ(zavik::core::initialized, -1);
    }
    // Nothing stuck from the failed attempt: the next one starts afresh.
    EXPECT_EQ(zavik::core::open_endpoint(role), 1);
}

INSTANTIATE_TEST_SUITE_P(Roles, EndpointRoleTaken, ::testing::Values(CLIENT, SERVER),
                         [](const auto& info) { return std::string(info.param == CLIENT ? "client" : "server"); });

// The local port is the one the endpoint under test binds; peer is where the test's own socket
// sits, and so where the endpoint's datagrams must arrive.
struct role_ports {
    start_mode role;
    uint16_t local;
    uint16_t peer;
};
void PrintTo(const role_ports& p, std::ostream* os) { *os << (p.role == CLIENT ? "client" : "server"); }

// The peer socket is a member, bound as the fixture is constructed and so before the endpoint
// opens. GetParam can already be read in its initializer, since the framework sets the parameter
// before it builds the fixture.
class Endpoint : public ::testing::TestWithParam<role_ports> {
   protected:
    void SetUp() override {
        ASSERT_TRUE(peer.bound());
        ASSERT_EQ(zavik::core::open_endpoint(GetParam().role), 1);
    }
    // Receives one datagram through IP_recv with the given capacity.
    int receive(zavik_pdu& pdu, std::vector<char>& storage, int capacity, zavik_sock_addr* addr = nullptr) {
        // The payload's size is the capacity on the way in and the number of bytes taken on the
        // way out. The storage keeps at least one byte so that its pointer is valid, and the
        // time-out of 3000 ms bounds the wait for a datagram that never comes.
        storage.assign(capacity > 0 ? capacity : 1, '.');
        pdu.payload = {storage.data(), capacity};
        return IP_recv(&pdu, addr, 3000);
    }
    udp_peer peer{GetParam().peer};
};

// The address names another host and port 9, yet the datagram must reach the peer socket. The
// result counts payload bytes alone: 20, although the header travels with them.
TEST_P(Endpoint, SendGoesToThePeerPortWhateverTheZavikAddress) {
    char payload[20];
    for (int i = 0; i < 20; ++i) payload[i] = static_cast<char>('a' + i);
    zavik_pdu pdu{};
    pdu.header = {1234, 77, 5, 6, 0, 1, 0};
    pdu.payload = {payload, 20};
    char host[] = "10.9.8.7";
    EXPECT_EQ(IP_send(pdu, zavik_sock_addr{host, 9, 1234}), 20);
    const auto got = peer.receive();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->source_port, 1234);
    EXPECT_EQ(got->dest_port, 77);
    EXPECT_EQ(got->seq_num, 5u);
    EXPECT_EQ(got->ack, 1);
    EXPECT_EQ(got->payload, std::string(payload, 20));

    // An empty payload still sends a datagram, and the result 0 is a success. Its 15 bytes are the
    // bare header: two ports of 2 bytes, two numbers of 4 and three flags of 1.
    zavik_pdu empty{};
    EXPECT_EQ(IP_send(empty, zavik_sock_addr{}), 0);
    const auto bare = peer.receive_bytes();
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->size(), 15u);
}

// The address is filled from two sources: the host is a fixed "localhost", whose size of 10 counts
// the terminator, and the port is the source port in the header, 4321, not the UDP port that the
// datagram came from.
TEST_P(Endpoint, HeaderOnlyDatagramGivesAnEmptyPayloadAndTheLoopbackSender) {
    ASSERT_TRUE(peer.send(GetParam().local, test_pdu{4321, 1234, 1, 0xFFFFFFFF, 0, 1, 0, ""}));
    zavik_pdu pdu{};
    std::vector<char> storage;
    zavik_sock_addr addr{};
    EXPECT_EQ(receive(pdu, storage, 100, &addr), 0);
    EXPECT_EQ(pdu.payload.size, 0);
    EXPECT_EQ(pdu.header.source_port, 4321);
    EXPECT_EQ(pdu.header.dest_port, 1234);
    EXPECT_EQ(pdu.header.seq_num, 1u);
    EXPECT_EQ(pdu.header.ack_num, 0xFFFFFFFFu);
    EXPECT_EQ(pdu.header.ack, 1);
    ASSERT_NE(addr.ip_addr, nullptr);
    EXPECT_STREQ(addr.ip_addr, "localhost");
    EXPECT_EQ(addr.ip_addr_size, 10);
    EXPECT_EQ(addr.port, 4321);
}

// The payload is 44 bytes long. Both the result and the payload size give the 40 that were kept,
// so neither tells the caller that "tail" was lost.
TEST_P(Endpoint, LongDatagramIsCutToTheCapacity) {
    ASSERT_TRUE(peer.send(GetParam().local, test_pdu{1, 2, 0, 0, 0, 0, 0, std::string(40, 'z') + "tail"}));
    zavik_pdu pdu{};
    std::vector<char> storage;
    EXPECT_EQ(receive(pdu, storage, 40), 40);
    EXPECT_EQ(pdu.payload.size, 40);
    EXPECT_EQ(std::string(storage.data(), 40), std::string(40, 'z'));
}

TEST_P(Endpoint, NullAddressFillsOnlyThePdu) {
    ASSERT_TRUE(peer.send(GetParam().local, test_pdu{9, 9, 0, 0, 0, 0, 0, "abc"}));
    zavik_pdu pdu{};
    std::vector<char> storage;
    EXPECT_EQ(receive(pdu, storage, 10, nullptr), 3);
    EXPECT_EQ(std::string(storage.data(), 3), "abc");
}

// The header field by field: its padding byte is nobody's to compare.
auto fields(const zavik_header& h) {
    return std::tuple{h.source_port, h.dest_port, h.seq_num, h.ack_num, h.syn, h.ack, h.fin};
}

// A refused datagram leaves the caller's records exactly as they were.
class EndpointRefusal : public Endpoint {
   protected:
    // Each field starts with a mark of its own, so a single overwritten one shows. The payload
    // size must stay at 50, the capacity handed in, and the address must keep its null pointer and
    // both numbers.
    void expect_refused() {
        zavik_pdu pdu{};
        pdu.header = {11, 22, 33, 44, 5, 6, 7};
        std::vector<char> storage;
        zavik_sock_addr addr{nullptr, 77, 88};
        const zavik_header before = pdu.header;
        EXPECT_EQ(receive(pdu, storage, 50, &addr), -1);
        EXPECT_EQ(fields(pdu.header), fields(before));
        EXPECT_EQ(pdu.payload.size, 50);
        EXPECT_EQ(addr.ip_addr, nullptr);
        EXPECT_EQ(addr.ip_addr_size, 77);
        EXPECT_EQ(addr.port, 88);
    }
};

// Fourteen bytes are one short of the 15-byte header, the longest datagram that must still be
// refused for its length.
TEST_P(EndpointRefusal, DatagramShorterThanAHeader) {
    ASSERT_TRUE(peer.send_bytes(GetParam().local, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    expect_refused();
}

// The stranger sends a complete and well-formed SYN, so the port it comes from is the only ground
// for refusing it.
TEST_P(EndpointRefusal, DatagramFromAForeignPort) {
    udp_peer stranger(40000);
    ASSERT_TRUE(stranger.bound());
    ASSERT_TRUE(stranger.send(GetParam().local, test_pdu{1, 1234, 0, 0, 1, 0, 0, ""}));
    expect_refused();
}

// A time-out of 1500 ms splits into 1 second and 500000 microseconds. With the seconds alone the
// wait would last about 1000 ms, with the microseconds alone about 500, and both fall below the
// bound of 1400.
TEST_P(EndpointRefusal, TimeOutExpires) {
    zavik_pdu pdu{};
    pdu.header = {11, 22, 33, 44, 5, 6, 7};
    char storage[8];
    pdu.payload = {storage, 8};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IP_recv(&pdu, nullptr, 1500), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1400));  // seconds and microseconds both set
    EXPECT_EQ(pdu.header.source_port, 11);
    EXPECT_EQ(pdu.payload.size, 8);
}

// spin_us: the receive that would block (no time-out, the reception
// thread's) is first tried without blocking, again and again for the spin's
// length, then blocks.  A datagram that comes during the spin ends it; one
// that comes long after is taken by the blocking receive, once.
double cpu_seconds() {
    // RUSAGE_SELF adds up all threads of the process, in user and in system time, so a caller
    // takes the difference of two readings. A sleeping sender thread adds next to nothing to it.
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

// The spin lasts 1000 microseconds, one millisecond, short against the pause that the late
// datagram is given.
class SpinningReceive : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(zavik_set_options("spin_us=1000"), 0);
        ASSERT_TRUE(peer.bound());
        ASSERT_EQ(zavik::core::open_endpoint(CLIENT), 1);
    }
    // The payload IP_recv takes, waiting without limit, or why it took none.
    std::string receive_without_limit() {
        // A time-out of 0 means no limit, so a datagram must be there already or be on its way
        // when this is called. The text "(failed)" keeps a failure apart from an empty payload,
        // which comes back as "".
        char storage[64];
        zavik_pdu pdu{};
        pdu.payload = {storage, sizeof storage};
        const int got = IP_recv(&pdu, nullptr, 0);
        return got < 0 ? "(failed)" : std::string(storage, static_cast<std::size_t>(got));
    }
    // The peer's datagram with this payload, after a pause.
    std::thread send_later(std::string payload, std::chrono::milliseconds pause) {
        // The payload is captured by value because the thread outlives this call. The fixture is
        // captured by pointer, so the caller must join the thread before the test ends.
        return std::thread([this, payload, pause] {
            std::this_thread::sleep_for(pause);
            EXPECT_TRUE(peer.send(client_port, test_pdu{1234, 0, 0, 0, 0, 0, 0, payload}));
        });
    }
    udp_peer peer{server_port};
};

// Both datagrams are queued in the socket before the first receive. Each call must take exactly
// one, in the order sent.
TEST_F(SpinningReceive, ADatagramAlreadyThereIsTakenAtOnce) {
    ASSERT_TRUE(peer.send(client_port, test_pdu{1234, 0, 0, 0, 0, 0, 0, "waiting"}));
    ASSERT_TRUE(peer.send(client_port, test_pdu{1234, 0, 0, 0, 0, 0, 0, "next"}));
    EXPECT_EQ(receive_without_limit(), "waiting");
    EXPECT_EQ(receive_without_limit(), "next");
}

// A receive that spun for the whole wait would burn about 0.3 s of processor time, twice the limit
// of half the wait. The second datagram shows that "late" was removed from the socket: had it been
// left there, it would come back ahead of "next".
TEST_F(SpinningReceive, ADatagramLongAfterTheSpinIsTakenOnceByTheBlockingReceive) {
    const auto began = std::chrono::steady_clock::now();
    const double cpu_before = cpu_seconds();
    std::thread late = send_later("late", std::chrono::milliseconds(300));  // three hundred spins
    EXPECT_EQ(receive_without_limit(), "late");
    late.join();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double burnt = cpu_seconds() - cpu_before;
    EXPECT_GE(waited, 0.3);
    EXPECT_LT(burnt, waited / 2) << "the receive spun on instead of blocking";
    ASSERT_TRUE(peer.send(client_port, test_pdu{1234, 0, 0, 0, 0, 0, 0, "next"}));
    EXPECT_EQ(receive_without_limit(), "next") << "the late datagram taken twice";
}

// The tries themselves, with spins long enough to say when a datagram came.
class ReceiveWithin : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(peer.bound());
        ASSERT_EQ(zavik::core::open_endpoint(CLIENT), 1);
    }
    // What one call gave: whether a receive ended the spin, that receive's raw result with the
    // header counted, the payload behind the header, and how long the call took.
    struct tries {
        bool ended_by_a_receive;
        long received;
        std::string payload;
        double seconds;
    };
    // The spin is passed on in microseconds, so 30 ms becomes 30000. The length starts at 0 and
    // the result at -2, so that values left unset by the call would show.
    tries receive_within(std::chrono::milliseconds spin) {
        char buffer[64];
        sockaddr_in from{};
        socklen_t from_length = 0;
        long received = -2;
        const auto began = std::chrono::steady_clock::now();
        const bool ended = zavik::platform::receive_within(zavik::core::sys_socket, buffer, sizeof buffer,
                                                           static_cast<std::uint64_t>(spin.count()) * 1000, from,
                                                           from_length, received);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::string payload;
        // The buffer holds the raw datagram, so the payload begins at byte 15, after the header. A
        // shorter datagram leaves the payload empty instead of giving a negative length.
        if (ended && received >= 15) payload.assign(buffer + 15, static_cast<std::size_t>(received) - 15);
        if (ended && received >= 0) {
            EXPECT_EQ(from_length, sizeof from);
            EXPECT_EQ(ntohs(from.sin_port), server_port) << "the sender";
        }
        return {ended, received, payload, seconds};
    }
    udp_peer peer{server_port};
};

// The 19 bytes received are the 15 of the header and the 4 of "soon". The sender's pause may begin
// a little before the clock is first read, so the lower bound is 0.04 s rather than 0.05.
TEST_F(ReceiveWithin, ADatagramThatComesDuringTheSpinEndsIt) {
    std::thread sender([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(peer.send(client_port, test_pdu{1, 2, 0, 0, 0, 0, 0, "soon"}));
    });
    const tries got = receive_within(std::chrono::milliseconds(20000));
    sender.join();
    EXPECT_TRUE(got.ended_by_a_receive);
    EXPECT_EQ(got.received, 19);
    EXPECT_EQ(got.payload, "soon");
    EXPECT_GE(got.seconds, 0.04);
    EXPECT_LT(got.seconds, 10.0) << "the spin ran out rather than ending on the datagram";
}

// A spin that runs out returns false, and not before its full 30 ms. The second call shows that
// the socket still delivers a datagram that comes afterwards.
TEST_F(ReceiveWithin, ASpinWithNoDatagramRunsItsLengthAndTakesNothing) {
    const tries got = receive_within(std::chrono::milliseconds(30));
    EXPECT_FALSE(got.ended_by_a_receive);
    EXPECT_GE(got.seconds, 0.03);
    ASSERT_TRUE(peer.send(client_port, test_pdu{1, 2, 0, 0, 0, 0, 0, "after"}));
    const tries then = receive_within(std::chrono::milliseconds(20000));
    EXPECT_TRUE(then.ended_by_a_receive);
    EXPECT_EQ(then.payload, "after");
}

// Descriptor -1 makes the first receive fail. The result is still true, because a receive ended
// the spin, and received carries the failure as -1. The spin of 20000000 microseconds is 20 s, so
// returning within 10 s means that it was cut short.
TEST_F(ReceiveWithin, AReceiveThatFailsEndsTheSpinWithItsFailure) {
    char buffer[16];
    sockaddr_in from{};
    socklen_t from_length = 0;
    long received = 0;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(zavik::platform::receive_within(-1, buffer, sizeof buffer, 20000000, from, from_length, received));
    EXPECT_EQ(received, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << "it spun on a failing receive";
}

// The two rows mirror each other: the local port of one role is the peer port of the other. Every
// test of both fixtures therefore runs once from each side.
const auto both_roles =
    ::testing::Values(role_ports{CLIENT, client_port, server_port}, role_ports{SERVER, server_port, client_port});
const auto role_name = [](const auto& info) { return std::string(info.param.role == CLIENT ? "client" : "server"); };
INSTANTIATE_TEST_SUITE_P(Roles, Endpoint, both_roles, role_name);
INSTANTIATE_TEST_SUITE_P(Roles, EndpointRefusal, both_roles, role_name);

}  // namespace
