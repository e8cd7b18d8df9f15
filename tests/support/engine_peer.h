// Fixtures that run the engine in one role against a scripted peer on the
// other role's UDP port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api/zavik_core.h"
#include "core.h"
#include "engine.h"
#include "support/capture.h"
#include "support/peer.h"

namespace zavik::test {

using namespace std::chrono_literals;

// Runs a blocking call on a detached thread, so that a call that never
// returns fails the test instead of hanging it.
template <class F>
auto run_detached(F call) {
    using result = decltype(call());
    // The detached thread's lambda shares ownership of the task, so the task outlives this
    // function and the call can run on after the test has given up on it. Dropping the returned
    // future does not wait for the call, as one from std::async would.
    auto task = std::make_shared<std::packaged_task<result()>>(std::move(call));
    std::shared_future<result> done = task->get_future().share();
    std::thread([task] { (*task)(); }).detach();
    return done;
}

template <class R>
bool finishes(const std::shared_future<R>& f, std::chrono::milliseconds limit = 10s) {
    // Only looks: the result stays in the future, and after false a get() would block until the
    // call returns.
    return f.wait_for(limit) == std::future_status::ready;
}

inline std::optional<std::string> receive_message(int socket, int capacity = 2000) {
    // The buffer belongs to the lambda, so a receive that outlasts the limit still writes into
    // live memory after this function has returned.
    auto got = run_detached([socket, capacity] {
        std::string buffer(static_cast<std::size_t>(capacity), '\0');
        const int n = zavik_recv(socket, buffer.data(), capacity);
        // An empty string is a receive of zero bytes, "<error>" a negative result, and nullopt a
        // call that did not return in time.
        return n < 0 ? std::string("<error>") : buffer.substr(0, static_cast<std::size_t>(n));
    });
    if (!finishes(got)) return std::nullopt;
    return got.get();
}

inline protocol_state state_of(int socket) { return engine::load_state(engine::tab_sockets[socket]); }

inline bool wait_state(int socket, protocol_state wanted, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (state_of(socket) == wanted) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look, for a state reached during the final sleep.
    return state_of(socket) == wanted;
}

inline test_pdu data_pdu(std::uint16_t source, std::uint16_t dest, std::uint32_t seq, std::string text) {
    return test_pdu{
        .source_port = source, .dest_port = dest, .seq_num = seq, .ack_num = 0xFFFFFFFFu, .payload = std::move(text)};
}
inline test_pdu ack_pdu(std::uint16_t source, std::uint16_t dest, std::uint32_t ack_num) {
    return test_pdu{.source_port = source, .dest_port = dest, .seq_num = 0xFFFFFFFFu, .ack_num = ack_num, .ack = 1};
}

// The array is ten bytes, nine characters and the closing zero, which matches the 10 passed beside
// it in the fixtures' addresses.
inline char loopback_text[] = "127.0.0.1";
inline constexpr std::uint16_t zavik_port = 1234;

// The engine on the passive side; the peer plays an unbound client (port 0).
class PassiveEngine : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(peer.bound());
        sock = zavik_socket(SERVER);
        ASSERT_GE(sock, 0);
        ASSERT_EQ(zavik_bind(sock, zavik_sock_addr{loopback_text, 10, zavik_port}), 0);
    }

    // ASSERT_TRUE returns from this helper only, which must therefore be void. The caller goes on
    // after a failed send, with the failure recorded.
    void send(const test_pdu& pdu) { ASSERT_TRUE(peer.send(server_port, pdu)); }
    void send_syn() { send(test_pdu{.dest_port = zavik_port, .ack_num = 0xFFFFFFFFu, .syn = 1}); }
    void send_data(std::uint32_t seq, const std::string& text) { send(data_pdu(0, zavik_port, seq, text)); }

    // Accepts, sends the SYN and takes the SYN-ACK, leaving SYN_RECEIVED.
    void half_open() {
        // Accept has to return 0 before the SYN is sent, on the test's own thread, so it cannot be
        // waiting for the client here.
        ASSERT_EQ(zavik_accept(sock, nullptr), 0);
        send_syn();
        const auto syn_ack = peer.receive();
        ASSERT_TRUE(syn_ack.has_value());
        ASSERT_EQ(syn_ack->syn, 1);
        ASSERT_EQ(syn_ack->ack, 1);
        ASSERT_TRUE(wait_state(sock, SYN_RECEIVED));
    }
    void establish() {
        half_open();
        send(ack_pdu(0, zavik_port, 0xFFFFFFFFu));
        ASSERT_TRUE(wait_state(sock, ESTABLISHED));
        // Without this a test's first reply() could pick up an old SYN-ACK. It costs at least 300
        // ms of silence.
        drain_syn_acks();
    }
    // SYN-ACKs of the retransmission cycle that were in flight.
    void drain_syn_acks() {
        while (auto pdu = peer.receive(300ms)) ASSERT_EQ(pdu->syn, 1) << "unexpected reply";
    }
    std::optional<test_pdu> reply(std::chrono::milliseconds limit = 3s) { return peer.receive(limit); }

    // Declared first, so output is captured before the peer exists and until after it is
    // destroyed.
    stdout_capture output;
    udp_peer peer{client_port};
    int sock = -1;
};

// The engine on the active side, connecting to the peer's ZAVIK port 1234.
class ActiveEngine : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(peer.bound());
        sock = zavik_socket(CLIENT);
        ASSERT_GE(sock, 0);
    }
    void send(const test_pdu& pdu) { ASSERT_TRUE(peer.send(client_port, pdu)); }
    void send_syn_ack() { send(test_pdu{.source_port = zavik_port, .seq_num = 0xFFFFFFFFu, .syn = 1, .ack = 1}); }

    // The descriptor is copied because the detached call may outlive the fixture; capturing this
    // could leave it reading a destroyed object.
    std::shared_future<int> start_connect() {
        const int s = sock;
        return run_detached([s] { return zavik_connect(s, zavik_sock_addr{loopback_text, 10, zavik_port}); });
    }
    // Connect blocks on its own thread while this one plays the server: take the SYN, answer it,
    // take the ACK, and only then expect connect to return 0.
    void establish() {
        auto connected = start_connect();
        const auto syn = peer.receive();
        ASSERT_TRUE(syn.has_value());
        ASSERT_EQ(syn->syn, 1);
        send_syn_ack();
        const auto connection_ack = peer.receive();
        ASSERT_TRUE(connection_ack.has_value());
        ASSERT_TRUE(finishes(connected));
        ASSERT_EQ(connected.get(), 0);
        while (auto late = peer.receive(200ms)) ASSERT_EQ(late->syn, 1) << "only SYN resends may trail";
    }
    // The shared string keeps the bytes in place until zavik_send returns, even if the fixture is
    // gone by then.
    std::shared_future<int> start_send(std::string text) {
        auto message = std::make_shared<std::string>(std::move(text));
        const int s = sock;
        return run_detached([s, message] { return zavik_send(s, message->data(), static_cast<int>(message->size())); });
    }
    std::optional<test_pdu> reply(std::chrono::milliseconds limit = 3s) { return peer.receive(limit); }

    stdout_capture output;
    udp_peer peer{server_port};
    int sock = -1;
};

}  // namespace zavik::test
