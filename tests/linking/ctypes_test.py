"""The shared library loaded by Python's ctypes, as a program in another
language would use it: its calls answer, its inside is not reachable, and two
engine objects (zavik/engine.h) complete a handshake and a message in memory.

Usage: ctypes_test.py [--preload RUNTIME] SHARED_LIBRARY

A sanitized library needs its sanitizer's runtime loaded before anything
else: --preload names it, and the interpreter runs again with it in
LD_PRELOAD (only the interpreter: a launcher such as pyenv's shim need not
survive it).
"""

import ctypes
import os
import sys
import unittest

LIBRARY = None


class zavik_sock_addr(ctypes.Structure):
    _fields_ = [("ip_addr", ctypes.c_char_p), ("ip_addr_size", ctypes.c_int32), ("port", ctypes.c_uint16)]


class SharedLibraryThroughCtypes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = ctypes.CDLL(LIBRARY)
        cls.lib.zavik_set_options.argtypes = [ctypes.c_char_p]
        cls.lib.zavik_set_options.restype = ctypes.c_int
        cls.lib.zavik_bind.argtypes = [ctypes.c_int, zavik_sock_addr]
        cls.lib.zavik_bind.restype = ctypes.c_int

    def test_options_taken_and_refused(self):
        # A refused list changes nothing, so the good one after it is taken.
        for options, expected in [(b"period_ms=0", -1), (b"no_such_key=1", -1), (b"period_ms=100", 0)]:
            with self.subTest(options=options):
                self.assertEqual(self.lib.zavik_set_options(options), expected)

    def test_bind_of_no_socket_fails(self):
        host = b"127.0.0.1"
        self.assertEqual(self.lib.zavik_bind(-1, zavik_sock_addr(host, len(host), 1234)), -1)

    def test_internal_names_are_not_found(self):
        for name in ["valid_socket", "same_addr", "bound_socket", "display_zavik_pdu", "display_enhanced_socket",
                     "display_zavik_sock_addr"]:
            with self.subTest(name=name):
                self.assertFalse(hasattr(self.lib, name), f"{name} is reachable in the shared library")


SEND = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t,
                        ctypes.POINTER(zavik_sock_addr))
DELIVERED = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t)
FINISHED = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint64, ctypes.c_int)
RANDOM = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)
TEXT = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t)
PENDING = -2
NO_DEADLINE = 2**64 - 1
ESTABLISHED = 4


class zavik_engine_callbacks(ctypes.Structure):
    _fields_ = [("send_datagram", SEND), ("message_delivered", DELIVERED), ("call_finished", FINISHED),
                ("random_u32", RANDOM), ("event_line", TEXT), ("trace_text", TEXT)]


class zavik_engine_config(ctypes.Structure):
    _fields_ = [("role", ctypes.c_int), ("table_size", ctypes.c_int), ("options", ctypes.c_char_p),
                ("receive_capacity", ctypes.c_int), ("loss_percent", ctypes.c_int), ("loss_seed", ctypes.c_uint),
                ("seed", ctypes.c_uint64), ("user", ctypes.c_void_p), ("callbacks", zavik_engine_callbacks)]


class Side:
    """One engine, what it sent and what it was told."""

    def __init__(self, lib, role, options):
        self.lib = lib
        self.outgoing = []
        self.finished = []
        self.delivered = []
        # Kept alive as long as the engine: ctypes frees a callback it no longer holds.
        self.callbacks = zavik_engine_callbacks(SEND(self.send), DELIVERED(self.deliver), FINISHED(self.finish),
                                                RANDOM(0), TEXT(0), TEXT(0))
        config = zavik_engine_config()
        lib.zavik_engine_config_init(ctypes.byref(config))
        config.role = role
        config.options = options
        config.callbacks = self.callbacks
        error = ctypes.create_string_buffer(200)
        self.engine = lib.zavik_engine_new(ctypes.byref(config), error, len(error))
        if not self.engine:
            raise AssertionError(error.value.decode())

    def send(self, _user, data, size, _to):
        self.outgoing.append(ctypes.string_at(data, size))
        return 0

    def deliver(self, _user, socket, size):
        self.delivered.append((socket, size))

    def finish(self, _user, _socket, call, result):
        self.finished.append((call, result))


class EngineObjectsThroughCtypes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lib = ctypes.CDLL(LIBRARY)
        engine = ctypes.c_void_p
        u64 = ctypes.c_uint64
        lib.zavik_engine_config_init.argtypes = [ctypes.POINTER(zavik_engine_config)]
        lib.zavik_engine_new.argtypes = [ctypes.POINTER(zavik_engine_config), ctypes.c_char_p, ctypes.c_size_t]
        lib.zavik_engine_new.restype = engine
        lib.zavik_engine_free.argtypes = [engine]
        lib.zavik_engine_input.argtypes = [engine, ctypes.c_char_p, ctypes.c_size_t,
                                           ctypes.POINTER(zavik_sock_addr), u64]
        lib.zavik_engine_next_deadline.argtypes = [engine]
        lib.zavik_engine_next_deadline.restype = u64
        lib.zavik_engine_on_deadline.argtypes = [engine, u64]
        lib.zavik_engine_socket.argtypes = [engine, u64]
        lib.zavik_engine_bind.argtypes = [engine, ctypes.c_int, zavik_sock_addr, u64]
        lib.zavik_engine_accept.argtypes = [engine, ctypes.c_int, u64]
        lib.zavik_engine_connect.argtypes = [engine, ctypes.c_int, zavik_sock_addr, u64, ctypes.POINTER(u64)]
        lib.zavik_engine_send.argtypes = [engine, ctypes.c_int, ctypes.c_char_p, ctypes.c_int, u64,
                                          ctypes.POINTER(u64)]
        lib.zavik_engine_recv.argtypes = [engine, ctypes.c_int, ctypes.c_char_p, ctypes.c_int, u64]
        lib.zavik_engine_state.argtypes = [engine, ctypes.c_int]
        cls.lib = lib

    def carry(self, client, server, now):
        host = b"memory"
        sender = zavik_sock_addr(host, len(host), 0)
        while client.outgoing or server.outgoing:
            for source, target in ((client, server), (server, client)):
                if source.outgoing:
                    datagram = source.outgoing.pop(0)
                    self.assertEqual(self.lib.zavik_engine_input(target.engine, datagram, len(datagram),
                                                                 ctypes.byref(sender), now), 0)

    def run_call(self, client, server, started, call, now):
        """The caller's loop: what is in flight arrives, then the clock moves to the next deadline."""
        self.carry(client, server, now)
        if started != PENDING:
            return started, now
        for _ in range(20):
            for number, result in client.finished:
                if number == call.value:
                    return result, now
            due = min(self.lib.zavik_engine_next_deadline(client.engine),
                      self.lib.zavik_engine_next_deadline(server.engine))
            self.assertNotEqual(due, NO_DEADLINE, "a waiting call has a deadline")
            now = max(now, due)
            self.lib.zavik_engine_on_deadline(client.engine, now)
            self.lib.zavik_engine_on_deadline(server.engine, now)
            self.carry(client, server, now)
        self.fail("the call never finished")

    def test_handshake_and_a_message_between_two_engines(self):
        client = Side(self.lib, 0, b"period_ms=100")
        server = Side(self.lib, 1, b"period_ms=100")
        try:
            host = b"memory"
            address = zavik_sock_addr(host, len(host), 1234)
            listening = self.lib.zavik_engine_socket(server.engine, 0)
            self.assertEqual(self.lib.zavik_engine_bind(server.engine, listening, address, 0), 0)
            self.assertEqual(self.lib.zavik_engine_accept(server.engine, listening, 0), 0)
            sock = self.lib.zavik_engine_socket(client.engine, 0)
            call = ctypes.c_uint64(0)
            started = self.lib.zavik_engine_connect(client.engine, sock, address, 0, ctypes.byref(call))
            self.assertEqual(started, PENDING)
            result, now = self.run_call(client, server, started, call, 0)
            self.assertEqual(result, 0)
            self.assertEqual(now, 100000, "connected at the client's first look, a period on")
            self.assertEqual(self.lib.zavik_engine_state(client.engine, sock), ESTABLISHED)
            self.assertEqual(self.lib.zavik_engine_state(server.engine, listening), ESTABLISHED)
            started = self.lib.zavik_engine_send(client.engine, sock, b"hello", 5, now, ctypes.byref(call))
            result, now = self.run_call(client, server, started, call, now)
            self.assertEqual(result, 5)
            self.assertEqual(server.delivered, [(listening, 5)])
            taken = ctypes.create_string_buffer(16)
            self.assertEqual(self.lib.zavik_engine_recv(server.engine, listening, taken, 16, now), 5)
            self.assertEqual(taken.raw[:5], b"hello")
            self.assertEqual(self.lib.zavik_engine_recv(server.engine, listening, taken, 16, now), PENDING)
        finally:
            self.lib.zavik_engine_free(client.engine)
            self.lib.zavik_engine_free(server.engine)


if __name__ == "__main__":
    if sys.argv[1] == "--preload":
        runtime = sys.argv[2]
        del sys.argv[1:3]
        if os.environ.get("LD_PRELOAD") != runtime:
            os.execve(sys.executable, [sys.executable] + sys.argv, dict(os.environ, LD_PRELOAD=runtime))
    LIBRARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
