"""The engine by hand from Python: a handshake, losses carried by hand, a
close, and the errors a bad call raises."""

import unittest

import zavik
from zavik import State, ZavikError

OPTIONS = "period_ms=100"
PERIOD = 100_000


class Handshake(unittest.TestCase):
    def test_connect_goes_through_at_the_first_look_and_both_sides_are_established(self):
        client, server, c, s = zavik.connected_pair(OPTIONS)
        self.assertEqual((client.state(c), server.state(s)), (State.ESTABLISHED, State.ESTABLISHED))
        self.assertEqual(client.clock.now, PERIOD, "the blocking connect returns at its first look")

    def test_the_handshake_datagrams_are_decoded(self):
        # The default mode's SYN-ACK names the SYN's own number; a session's
        # the next one, as TCP does.
        for options, answer_past_syn in ((OPTIONS, 0), ("session=1," + OPTIONS, 1)):
            with self.subTest(options=options):
                clock = zavik.Clock()
                server = zavik.Engine("server", options, clock=clock)
                client = zavik.Engine("client", options, clock=clock)
                s = server.socket()
                server.bind(s, 1234)
                server.accept(s)
                c = client.socket()
                call = client.connect(c, "server", 1234)
                self.assertFalse(call.done)
                carried = zavik.exchange(client, server)
                flags = [(sender.role, datagram.flags) for sender, datagram, _ in carried]
                self.assertEqual(flags, [("client", ("SYN",)), ("server", ("SYN", "ACK")), ("client", ("ACK",))])
                self.assertEqual([datagram.kind for _, datagram, _ in carried], ["syn", "syn-ack", "ack"])
                syn, syn_ack, _ = (datagram for _, datagram, _ in carried)
                self.assertEqual(syn_ack.ack_num, (syn.seq_num + answer_past_syn) % 2**32)
                self.assertEqual((syn.to_host, syn.to_port), ("server", 1234))


class CarriedByHand(unittest.TestCase):
    def test_a_lost_message_is_resent_a_period_on_and_delivered_once(self):
        client, server, c, s = zavik.connected_pair(OPTIONS)
        started = client.clock.now
        lost = []

        def first_data_copy(datagram):
            if datagram.payload and not lost:
                lost.append(datagram)
                return True
            return False

        self.assertEqual(zavik.run_until(client.send(c, "hello"), client, server, drop=first_data_copy), 5)
        self.assertEqual(len(lost), 1)
        self.assertGreaterEqual(client.clock.now - started, PERIOD, "the copy came back a period on")
        self.assertEqual(server.recv(s), b"hello")
        self.assertIsNone(server.recv(s), "delivered once")

    def test_two_messages_in_a_window_reordered_on_the_way_arrive_in_order(self):
        options = "session=1,window=4,arq=selective-repeat,period_ms=100"
        client, server, c, s = zavik.connected_pair(options)
        for text in ("one", "two"):
            self.assertEqual(client.send(c, text).value(), len(text), "placed at once in the window")
        first, second = client.take_outbox()
        for datagram in (second, first):
            self.assertTrue(server.input(datagram, from_host=client.host))
        zavik.exchange(client, server)
        self.assertEqual([server.recv(s), server.recv(s)], [b"one", b"two"])

    def test_a_datagram_is_named_by_the_event_logs_kinds(self):
        client, server, c, s = zavik.connected_pair("session=1," + OPTIONS)
        client.send(c, "hello")
        client.close(c)
        self.assertEqual([d.kind for d in client.take_outbox()], ["data", "data", "fin"])
        # The three flag bytes end the header: SYN, ACK and FIN at once is no
        # kind an engine sends.
        self.assertEqual(zavik.Datagram(bytes(12) + b"\x01\x01\x01").kind, "other")
        self.assertEqual(zavik.Datagram(bytes(12) + b"\x00\x01\x01").kind, "fin-ack")

    def test_a_datagram_shorter_than_a_header_is_dropped(self):
        server = zavik.Engine("server", OPTIONS)
        self.assertFalse(server.input(b"\x00" * 14, from_host="client"))
        with self.assertRaises(ValueError):
            zavik.Datagram(b"\x00" * 3)


class Close(unittest.TestCase):
    def test_a_session_close_waits_for_its_fin_ack(self):
        client, server, c, s = zavik.connected_pair("session=1," + OPTIONS)
        call = client.close(c)
        self.assertFalse(call.done)
        self.assertEqual(zavik.run_until(call, client, server), 0)
        self.assertEqual(client.state(c), State.CLOSED)


class Errors(unittest.TestCase):
    def test_a_send_on_a_socket_never_connected_raises_with_its_state(self):
        client = zavik.Engine("client", OPTIONS)
        c = client.socket()
        with self.assertRaises(ZavikError) as raised:
            client.send(c, "hello")
        self.assertEqual((raised.exception.call, raised.exception.state), ("zavik_send", State.IDLE))
        self.assertIn("IDLE", str(raised.exception))

    def test_a_recv_on_a_socket_never_handed_out_raises(self):
        client = zavik.Engine("client", OPTIONS)
        with self.assertRaises(ZavikError) as raised:
            client.recv(7)
        self.assertIn("never handed out", str(raised.exception))

    def test_refused_options_raise_with_the_engines_reason(self):
        with self.assertRaises(ZavikError) as raised:
            zavik.Engine("client", {"window": 4})
        self.assertIn("option 'window' needs session=1", str(raised.exception))
        with self.assertRaises(ValueError):
            zavik.Engine("router")

    def test_a_connect_out_of_retries_ends_with_an_error(self):
        clock = zavik.Clock()
        client = zavik.Engine("client", "session=1,retries=2,period_ms=100", clock=clock)
        c = client.socket()
        sent = []
        with self.assertRaises(ZavikError) as raised:
            zavik.run_until(client.connect(c, "server", 1234), client, drop=lambda d: sent.append(d) or True)
        self.assertEqual(raised.exception.call, "zavik_connect")
        self.assertEqual([d.flags for d in sent], [("SYN",)] * 3, "the SYN and its two resends")

    def test_the_clock_never_goes_back(self):
        clock = zavik.Clock(10)
        with self.assertRaises(ValueError):
            clock.advance_to(5)


class Records(unittest.TestCase):
    def test_the_event_log_and_the_trace_tell_the_calls(self):
        client, server, c, _ = zavik.connected_pair(OPTIONS)
        calls = [record["call"] for record in client.events if record.get("event") == "call_returned"]
        self.assertEqual(calls, ["zavik_socket", "zavik_connect"])
        self.assertIn("[ZAVIK] Appel de la fonction: zavik_socket", client.trace)


if __name__ == "__main__":
    unittest.main()
