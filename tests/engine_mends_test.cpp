// Faults of the engine that a hostile or unlucky peer could cause, on the
// fake world: a send acknowledged although its copies failed to leave, a SYN
// that would poison the handshake, and a peer that floods a reader that
// never reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/zavik_core.h"
#include "core.h"
#include "engine.h"
#include "support/capture.h"
#include "support/fake_world.h"
#include "support/header.h"
#include "support/role_number.h"

namespace {

using namespace zavik::test;
using zavik::engine::tab_sockets;

char host[] = "127.0.0.1";
constexpr std::uint16_t zavik_port = 1234;

// From the unbound client (port 0) to the server's port 1234.
header data_header(std::uint32_t seq) { return {.dest_port = zavik_port, .seq_num = seq, .ack_num = no_number}; }
constexpr header opening_syn{.dest_port = zavik_port, .seq_num = 0, .ack_num = no_number, .syn = 1};
constexpr header connection_ack{.dest_port = zavik_port, .seq_num = no_number, .ack_num = no_number, .ack = 1};

class EngineOnFakeWorld : public ::testing::Test {
   protected:
    void SetUp() override {
        world().reset();
        zavik::engine::default_engine().forget_everything();
        while (zavik::core::app_buffer_count() > 0) take();
    }

    // The client's socket, connected to the server's port 1234.
    int connected_client() {
        const int s = zavik_socket(CLIENT);
        tab_sockets[s].dist_addr = zavik_sock_addr{host, 10, zavik_port};
        zavik::engine::store_state(tab_sockets[s], ESTABLISHED);
        return s;
    }
    // The server's socket on port 1234, accepting.
    int accepting_server() {
        const int s = zavik_socket(SERVER);
        EXPECT_EQ(zavik_bind(s, zavik_sock_addr{host, 10, zavik_port}), 0);
        EXPECT_EQ(zavik_accept(s, nullptr), 0);
        return s;
    }
    int established_server() {
        const int s = accepting_server();
        arrive(opening_syn);
        arrive(connection_ack);
        EXPECT_EQ(zavik::engine::load_state(tab_sockets[s]), ESTABLISHED);
        world().sent.clear();
        return s;
    }

    // The payload is handed over in place, as the reception thread hands its
    // buffer: a flood then allocates nothing but what the engine keeps.
    static void arrive(const zavik_header& header, const std::string& payload = "") {
        zavik_payload bytes{const_cast<char*>(payload.data()), static_cast<std::int32_t>(payload.size())};
        process_received_PDU(zavik_pdu{header, bytes}, zavik_sock_addr{host, 10, header.source_port});
    }
    stdout_capture output;  // the trace, shown only when a case fails

    static std::string take() {
        char buffer[2000];
        const int n = app_buffer_get({buffer, sizeof buffer});
        return std::string(buffer, n > 0 ? n : 0);
    }
};

TEST_F(EngineOnFakeWorld, AcknowledgedSendReturnsItsSizeAlthoughItsCopiesFailedToLeave) {
    const int s = connected_client();
    world().send_result = -1;  // every sendto refused, as by a firewall on the output path
    world().on_period = [](int period) {
        if (period == 2) arrive(header{.source_port = zavik_port, .seq_num = no_number, .ack_num = 1, .ack = 1});
    };
    char message[] = "hello\n";
    EXPECT_EQ(zavik_send(s, message, sizeof message), static_cast<int>(sizeof message));
    EXPECT_EQ(world().sent.size(), 3u) << "two copies at once, one resend at the first look";
}

TEST_F(EngineOnFakeWorld, AnAckOfTheFirstCopyThatComesBackAtOnceEndsTheWait) {
    const int s = connected_client();
    world().on_send = [](const sent_pdu& pdu) {
        static bool answered = false;
        if (answered || pdu.header.ack == 1) return;
        answered = true;  // only the first copy's ACK comes back
        arrive(header{.source_port = zavik_port, .seq_num = no_number, .ack_num = 1, .ack = 1});
    };
    char message[] = "quick";
    EXPECT_EQ(zavik_send(s, message, sizeof message), static_cast<int>(sizeof message));
    EXPECT_EQ(world().sent.size(), 2u) << "no resend: the first copy's ACK was taken";
    EXPECT_EQ(world().periods, 1);
}

TEST_F(EngineOnFakeWorld, OnlyASynNumberedZeroOpensAConnection) {
    const int s = accepting_server();
    // A local process that held the client's port first: its SYN with number 1
    // would make the real client's first message pass for a copy.
    arrive(header{.dest_port = zavik_port, .seq_num = 1, .ack_num = no_number, .syn = 1});
    EXPECT_TRUE(world().sent.empty()) << "no reply to a SYN that no client sends";
    EXPECT_EQ(zavik::engine::load_state(tab_sockets[s]), ACCEPTING);
    EXPECT_TRUE(world().beside.empty());

    arrive(opening_syn);
    ASSERT_EQ(world().sent.size(), 1u);
    EXPECT_EQ(world().sent[0].header.syn, 1);
    EXPECT_EQ(world().sent[0].header.ack, 1);
    arrive(connection_ack);
    arrive(data_header(0), "first\n");
    EXPECT_EQ(world().sent.back().header.ack_num, 1u);
    ASSERT_EQ(zavik::core::app_buffer_count(), 1u) << "the real client's first message is delivered";
    EXPECT_EQ(take(), "first\n");
}

long resident_kib() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST_F(EngineOnFakeWorld, AFloodOfNewMessagesLeavesMemoryFlat) {
    established_server();
    const std::string message(1485, 'x');
    const long before = resident_kib();
    // A peer that sends new numbers without waiting for any ACK.
    for (int i = 0; i < 50000; ++i) arrive(data_header(static_cast<std::uint32_t>(i % 2)), message);
    EXPECT_EQ(zavik::core::app_buffer_count(), static_cast<std::size_t>(app_buffer_capacity));
    // Queued, the flood would take 74 MB; bounded, 3 MB of payload, which a
    // sanitizer's shadow memory makes up to about 25 MB.  Half the flood is
    // a bound that only an unbounded queue crosses.
    EXPECT_LT(resident_kib() - before, 50000L * 1485 / 1024 / 2) << "the flood was queued";
}

TEST_F(EngineOnFakeWorld, AFullBufferHoldsTheSenderBackAndLosesNothing) {
    const int s = established_server();
    constexpr int messages = app_buffer_capacity + 500;
    int next = 0;  // a stop-and-wait sender: the next message only once the last is acknowledged
    int refused = 0;
    auto send_next = [&] {
        const std::size_t replies = world().sent.size();
        const signed char expected_before = tab_sockets[s].NoSeqDist;
        arrive(data_header(static_cast<std::uint32_t>(next % 2)), "m" + std::to_string(next));
        if (world().sent.size() == replies) {
            ++refused;
            EXPECT_EQ(tab_sockets[s].NoSeqDist, expected_before) << "a refused message must not move the number";
            return;
        }
        EXPECT_EQ(world().sent.back().header.ack_num, static_cast<std::uint32_t>((next + 1) % 2));
        ++next;
    };
    while (next < app_buffer_capacity) send_next();
    send_next();  // the buffer is full: neither taken nor acknowledged
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(next, app_buffer_capacity);
    // The reader wakes up; the sender resends and goes on, interleaved.
    for (int taken = 0; taken < messages; ++taken) {
        if (next < messages) send_next();
        ASSERT_EQ(take(), "m" + std::to_string(taken));
    }
    EXPECT_EQ(next, messages);
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
}

// Only the two roles make a socket: any other number is refused before a
// table entry or the endpoint is used (read as the enum, it would be
// undefined behaviour).
TEST_F(EngineOnFakeWorld, SocketRefusesARoleThatIsNeitherClientNorServer) {
    for (const int role : {2, 7, -1, 0x7fffffff}) EXPECT_EQ(socket_of_role_number(role), -1) << role;
    EXPECT_EQ(zavik::engine::socket_desc.load(), 0);
    EXPECT_EQ(socket_of_role_number(SERVER), 0);
    EXPECT_EQ(socket_of_role_number(CLIENT), 1);
}

// A SYN-ACK cycle whose thread cannot start is said on standard error; the
// SYN is still answered once.
TEST_F(EngineOnFakeWorld, ASynAckCycleThatCannotStartIsSaidOnStandardError) {
    accepting_server();
    world().can_run_beside = false;  // the timer service ran at start-up, and cannot take the cycle
    ::testing::internal::CaptureStderr();
    arrive(opening_syn);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "zavik: cannot start the SYN-ACK cycle: a lost SYN-ACK is not resent\n");
    ASSERT_EQ(world().sent.size(), 1u);
    EXPECT_EQ(world().sent[0].header.syn, 1);
    EXPECT_EQ(world().sent[0].header.ack, 1);
}

// zavik_recv on one thread and zavik_close on another: the socket's entry,
// which the close writes, is read under the same lock (the thread sanitizer
// sees a race otherwise).
TEST_F(EngineOnFakeWorld, RecvAndCloseOnOneSocketFromTwoThreadsShareTheLock) {
    const int s = established_server();
    int received = -2;
    std::thread reader([&received, s] {
        char buffer[16];
        received = zavik_recv(s, buffer, sizeof buffer);
    });
    EXPECT_EQ(zavik_close(s), 0);
    char one[] = "x";
    app_buffer_put(zavik_payload{one, 1});  // in case the reader waits for a message
    reader.join();
    EXPECT_TRUE(received == 1 || received == -1) << received;
}

// Two threads send at once, each on a socket of its own, while half the ACKs
// are lost: every waiting send's look, and the resend it makes, is an entry
// into the engine like any other, under the engine's lock, while the other
// thread's steps hold and release their own sends.  A look made with the
// lock let go of races on the engine's held sends and its calls' timers
// (the thread sanitizer's build sees it); here the sends still succeed.
TEST_F(EngineOnFakeWorld, TwoThreadsSendingThroughLossTakeTheLockAtEveryLook) {
    constexpr int senders = 2;
    constexpr int messages = 150;
    int sockets[senders];
    for (int i = 0; i < senders; ++i) {
        sockets[i] = connected_client();
        zavik::engine::store_port(tab_sockets[sockets[i]], static_cast<std::uint16_t>(5001 + i));  // its ACKs' port
    }
    world().lets_go_while_waiting = true;
    world().period_limit = 1000000;
    std::atomic<unsigned> draws{0};
    std::atomic<int> acks{0};
    world().on_send = [&draws, &acks](const sent_pdu& pdu) {
        if (pdu.header.ack == 1 || pdu.header.syn == 1) return;
        const unsigned draw = draws.fetch_add(1) * 2654435761u;
        if (((draw >> 16) & 1) != 0) return;  // this copy's ACK is lost
        ++acks;
        arrive(header{.source_port = zavik_port,
                      .dest_port = pdu.header.source_port,
                      .seq_num = no_number,
                      .ack_num = pdu.header.seq_num ^ 1u,
                      .ack = 1});
    };
    std::vector<int> sent_right(senders, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < senders; ++i) {
        threads.emplace_back([&sent_right, &sockets, i] {
            char message[] = "through the loss";
            for (int m = 0; m < messages; ++m) {
                if (zavik_send(sockets[i], message, sizeof message) == static_cast<int>(sizeof message))
                    ++sent_right[i];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    world().on_send = nullptr;
    for (int i = 0; i < senders; ++i) EXPECT_EQ(sent_right[i], messages) << "socket " << sockets[i];
    int copies = 0;
    for (const sent_pdu& pdu : world().sent) copies += pdu.header.ack == 0 ? 1 : 0;
    EXPECT_GT(copies, 2 * senders * messages) << "the loss made the looks resend";
    EXPECT_GE(acks.load(), senders * messages);
}

// Every entry into the engine touches the sockets' states under the engine's
// lock: the application's calls, and a datagram handed over by the reception
// thread (process_received_PDU), which the other threads' steps would race
// with otherwise.
TEST_F(EngineOnFakeWorld, EveryEntryTouchesTheStatesUnderTheEngineLock) {
    struct entry_case {
        const char* name;
        std::function<void()> prepare;
        std::function<void()> enter;
    };
    int s = -1;
    const entry_case cases[] = {
        {"a SYN from the reception thread", [&] { s = accepting_server(); }, [] { arrive(opening_syn); }},
        {"data from the reception thread", [&] { s = established_server(); }, [] { arrive(data_header(0), "m"); }},
        {"zavik_bind", [&] { s = zavik_socket(SERVER); },
         [&] {
             EXPECT_EQ(zavik_bind(s, zavik_sock_addr{host, 10, zavik_port}), 0);
         }},
        {"zavik_send",
         [&] {
             s = connected_client();
             world().on_period = [](int) {
                 arrive(header{.source_port = zavik_port, .seq_num = no_number, .ack_num = 1, .ack = 1});
             };
         },
         [&] {
             char message[] = "m";
             EXPECT_EQ(zavik_send(s, message, 1), 1);
         }},
        {"zavik_close", [&] { s = connected_client(); }, [&] { EXPECT_EQ(zavik_close(s), 0); }},
    };
    for (const entry_case& c : cases) {
        SetUp();
        c.prepare();
        int touched = 0;
        int unlocked = 0;
        world().on_shared_state = [&touched, &unlocked] {
            ++touched;
            if (!engine_locked_here()) ++unlocked;
        };
        c.enter();
        world().on_shared_state = nullptr;
        EXPECT_GT(touched, 0) << c.name;
        EXPECT_EQ(unlocked, 0) << c.name;
    }
}

// A server that cannot have the timer service's thread fails at start-up,
// with the reason: later, a lost SYN-ACK would never be resent.
TEST_F(EngineOnFakeWorld, AServerWithoutItsTimerServiceFailsAtStartUp) {
    world().can_run_beside = false;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zavik_socket(SERVER), -1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("zavik: cannot start the timer service ("), std::string::npos) << said;
    world().can_run_beside = true;
    EXPECT_GE(zavik_socket(SERVER), 0) << "once it can run";
    EXPECT_GE(zavik_socket(CLIENT), 0) << "a client needs none";
}

}  // namespace
