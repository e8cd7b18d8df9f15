"""ZAVIK's engine in the caller's hands, as the C object zavik/engine.h is.

An engine never sleeps and owns no socket: it takes each datagram and the
time from you and hands you each datagram it sends.  Between two engines you
carry the datagrams yourself, so that you can drop one, reorder two or hold
one for a period, and you move the clock.
"""

import ctypes
import enum
import json

from . import _library
from ._library import NO_DEADLINE, PENDING
from .events import kind_of_flags

MAX_MESSAGE = 65507 - 15  # the largest payload a datagram carries


class State(enum.IntEnum):
    """A socket's protocol state."""

    IDLE = 0
    CLOSED = 1
    SYN_SENT = 2
    SYN_RECEIVED = 3
    ESTABLISHED = 4
    CLOSING = 5
    ACCEPTING = 6
    WAITING = 7


class ZavikError(Exception):
    """A call the engine refused (-1), or one that ended with -1.

    `call` names the call, `socket` its socket, `state` the socket's state
    just after it; `str()` gives the reason."""

    def __init__(self, reason, call=None, socket=None, state=None):
        super().__init__(reason)
        self.call = call
        self.socket = socket
        self.state = state


class Clock:
    """The time in microseconds, shared by the engines of one experiment;
    it only moves forward."""

    def __init__(self, now=0):
        self.now = now

    def advance(self, usec):
        """Moves the clock on by usec microseconds."""
        self.advance_to(self.now + usec)

    def advance_to(self, when):
        if when < self.now:
            raise ValueError("the clock never goes back (now %d, asked %d)" % (self.now, when))
        self.now = when


class Datagram:
    """One datagram an engine sent, as on the wire, with its header decoded.

    `to_host` and `to_port` say where the engine sent it; `data` is the whole
    datagram (15-byte header, then the payload)."""

    __slots__ = ("data", "to_host", "to_port", "source_port", "dest_port", "seq_num", "ack_num", "syn", "ack",
                 "fin")

    def __init__(self, data, to_host="", to_port=0):
        fields = _library.header()
        if _library.library().zavik_datagram_header(data, len(data), ctypes.byref(fields)) != 0:
            raise ValueError("a datagram of %d bytes is shorter than a header" % len(data))
        self.data = bytes(data)
        self.to_host = to_host
        self.to_port = to_port
        for name, _ in _library.header._fields_:
            setattr(self, name, getattr(fields, name))

    @property
    def payload(self):
        return self.data[15:]

    @property
    def kind(self):
        """Its kind as the event log names it: "syn", "syn-ack", "ack",
        "data", "fin", "fin-ack", "rst", or "other" for any other flags."""
        return kind_of_flags(self.syn, self.ack, self.fin)

    @property
    def flags(self):
        """The flags set, in the order the trace names them: "SYN", "ACK", "FIN"."""
        return tuple(name for name, value in (("SYN", self.syn), ("ACK", self.ack), ("FIN", self.fin)) if value)

    def __repr__(self):
        flags = "+".join(self.flags) or "DATA"
        return "<Datagram %s seq=%d ack=%d %d bytes>" % (flags, self.seq_num, self.ack_num, len(self.payload))


class Call:
    """A call that may wait: connect, send, close.  `done` once its result
    has come; `result` is what the blocking call returns (None until then)."""

    def __init__(self, engine, name, socket, number=None, result=None):
        self.engine = engine
        self.name = name
        self.socket = socket
        self.number = number
        self.result = result

    @property
    def done(self):
        return self.result is not None

    def value(self):
        """The result; ZavikError if it is -1, or if the call still waits."""
        if self.result is None:
            raise ZavikError("%s on socket %d still waits" % (self.name, self.socket), self.name, self.socket)
        if self.result == -1:
            raise self.engine._error(self.name, self.socket, "ended with -1")
        return self.result

    def __repr__(self):
        return "<Call %s(%d) %s>" % (self.name, self.socket, "waiting" if self.result is None else self.result)


def _options_text(options):
    if isinstance(options, dict):
        return ",".join("%s=%s" % (key, int(value) if isinstance(value, bool) else value)
                        for key, value in options.items())
    return options or ""


class Engine:
    """One engine: a client or a server, and its table of sockets.

    Engine("client", options="session=1,period_ms=100", clock=clock).
    `options` takes the text of ZAVIK_OPTIONS, or a dict.  `host` is the name
    this engine's datagrams come from (what a peer's answers are sent to).
    The calls take the time from `clock`; every datagram the engine sends
    waits in `outbox` until you hand it on with the peer's `input`.
    `events` holds the event log's records (dicts), `trace` the narrated
    trace's text."""

    def __init__(self, role="client", options="", *, clock=None, host=None, table_size=16, receive_capacity=2048,
                 loss_percent=0, loss_seed=1, seed=1):
        if role not in ("client", "server"):
            raise ValueError("role is 'client' or 'server', not %r" % (role,))
        self._lib = _library.library()
        self.role = role
        self.clock = clock if clock is not None else Clock()
        self.host = host if host is not None else role
        self.outbox = []
        self.delivered = []
        self.events = []
        self._trace = []
        self._finished = {}
        self._calls = {}
        self._callbacks = _library.callbacks(_library.SEND(self._on_send), _library.DELIVERED(self._on_delivered),
                                             _library.FINISHED(self._on_finished), _library.RANDOM(0),
                                             _library.TEXT(self._on_event), _library.TEXT(self._on_trace))
        settings = _library.config()
        self._lib.zavik_engine_config_init(ctypes.byref(settings))
        settings.role = 0 if role == "client" else 1
        settings.table_size = table_size
        self._options = _options_text(options).encode()
        settings.options = self._options
        settings.receive_capacity = receive_capacity
        settings.loss_percent = loss_percent
        settings.loss_seed = loss_seed
        settings.seed = seed
        settings.callbacks = self._callbacks
        error = ctypes.create_string_buffer(512)
        self._engine = self._lib.zavik_engine_new(ctypes.byref(settings), error, len(error))
        if not self._engine:
            raise ZavikError(error.value.decode("utf-8", "replace"))

    # ---- What the engine tells

    def _on_send(self, _user, data, size, to):
        host = ctypes.string_at(to.contents.ip_addr, to.contents.ip_addr_size).decode("utf-8", "replace")
        self.outbox.append(Datagram(ctypes.string_at(data, size), host, to.contents.port))
        return 0

    def _on_delivered(self, _user, socket, size):
        self.delivered.append((socket, size))

    def _on_finished(self, _user, _socket, number, result):
        call = self._calls.pop(number, None)
        if call is not None:
            call.result = result

    def _on_event(self, _user, line, size):
        self.events.append(json.loads(ctypes.string_at(line, size)))

    def _on_trace(self, _user, text, size):
        self._trace.append(ctypes.string_at(text, size).decode("utf-8", "replace"))

    @property
    def trace(self):
        """The narrated trace so far, as the programs print it."""
        return "".join(self._trace)

    def _error(self, name, socket, what):
        state = self.state(socket)
        where = "socket %d (%s)" % (socket, state.name) if state is not None else "socket %d, never handed out" % socket
        return ZavikError("%s %s on %s" % (name, what, where), name, socket, state)

    def _checked(self, name, socket, result):
        if result == -1:
            raise self._error(name, socket, "refused")
        return result

    def _waiting(self, name, socket, started, number):
        if started == PENDING:
            call = Call(self, name, socket, number.value)
            self._calls[number.value] = call
            return call
        self._checked(name, socket, started)
        return Call(self, name, socket, result=started)

    @staticmethod
    def _address(host, port):
        text = host.encode()
        return _library.sock_addr(text, len(text), port)

    # ---- The socket calls

    def socket(self):
        """A new socket's descriptor."""
        return self._checked("zavik_socket", -1, self._lib.zavik_engine_socket(self._engine, self.clock.now))

    def bind(self, socket, port=1234, host=None):
        self._checked("zavik_bind", socket, self._lib.zavik_engine_bind(
            self._engine, socket, self._address(host if host is not None else self.host, port), self.clock.now))

    def accept(self, socket):
        self._checked("zavik_accept", socket, self._lib.zavik_engine_accept(self._engine, socket, self.clock.now))

    def connect(self, socket, host="server", port=1234):
        """A Call: done with 0 once the handshake is through."""
        number = ctypes.c_uint64(0)
        started = self._lib.zavik_engine_connect(self._engine, socket, self._address(host, port), self.clock.now,
                                                 ctypes.byref(number))
        return self._waiting("zavik_connect", socket, started, number)

    def send(self, socket, message):
        """A Call: done with the message's size once it is acknowledged (or,
        with a window, placed)."""
        data = message.encode() if isinstance(message, str) else bytes(message)
        if len(data) > MAX_MESSAGE:
            raise ValueError("a message holds at most %d bytes, not %d" % (MAX_MESSAGE, len(data)))
        number = ctypes.c_uint64(0)
        started = self._lib.zavik_engine_send(self._engine, socket, data, len(data), self.clock.now,
                                              ctypes.byref(number))
        return self._waiting("zavik_send", socket, started, number)

    def recv(self, socket, size=MAX_MESSAGE):
        """The oldest message delivered on the socket (bytes), or None while
        none has come."""
        buffer = ctypes.create_string_buffer(max(size, 1))
        taken = self._lib.zavik_engine_recv(self._engine, socket, buffer, size, self.clock.now)
        if taken == PENDING:
            return None
        return buffer.raw[:self._checked("zavik_recv", socket, taken)]

    def close(self, socket):
        """A Call: done once the socket is closed (at once in the default
        mode; after the FIN's answer in session mode)."""
        number = ctypes.c_uint64(0)
        started = self._lib.zavik_engine_close(self._engine, socket, self.clock.now, ctypes.byref(number))
        return self._waiting("zavik_close", socket, started, number)

    def state(self, socket):
        """The socket's State, or None for a socket never handed out."""
        state = self._lib.zavik_engine_state(self._engine, socket)
        return None if state < 0 else State(state)

    # ---- Datagrams and time

    def input(self, datagram, from_host=None):
        """Hands the engine a datagram (a Datagram or bytes) that came from
        from_host (a peer's `host`).  False when it is no ZAVIK datagram and
        was dropped."""
        data = datagram.data if isinstance(datagram, Datagram) else bytes(datagram)
        sender = self._address(from_host if from_host is not None else "peer", 0)
        return self._lib.zavik_engine_input(self._engine, data, len(data), ctypes.byref(sender), self.clock.now) == 0

    def take_outbox(self):
        """The datagrams sent since the last take, oldest first."""
        taken, self.outbox = self.outbox, []
        return taken

    def next_deadline(self):
        """When the engine's earliest wait is due (microseconds), or None."""
        due = self._lib.zavik_engine_next_deadline(self._engine)
        return None if due == NO_DEADLINE else due

    def on_deadline(self):
        """Lets every wait due at the clock's time take its turn."""
        self._lib.zavik_engine_on_deadline(self._engine, self.clock.now)

    # ---- Its end

    def free(self):
        """Frees the engine now (also done when it is collected)."""
        if getattr(self, "_engine", None):
            self._lib.zavik_engine_free(self._engine)
            self._engine = None

    def __del__(self):
        self.free()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.free()

    def __repr__(self):
        return "<Engine %s at %d us>" % (self.role, self.clock.now)


def exchange(*engines, drop=None):
    """Hands every datagram waiting in the engines' outboxes to the engine
    whose host it was sent to, until none is left; `drop(datagram)`, when
    given, can return True to lose one.  The datagrams carried, as
    (sender, datagram, dropped) triples."""
    by_host = {engine.host: engine for engine in engines}
    carried = []
    while any(engine.outbox for engine in engines):
        for sender in engines:
            for datagram in sender.take_outbox():
                lost = bool(drop and drop(datagram))
                carried.append((sender, datagram, lost))
                target = by_host.get(datagram.to_host)
                if not lost and target is not None:
                    target.input(datagram, from_host=sender.host)
    return carried


def run_until(call, *engines, drop=None, limit_us=3_600_000_000):
    """Carries datagrams and moves the engines' clock from deadline to
    deadline until the call is done, then returns its value (ZavikError if
    it is -1).  The engines share one clock."""
    clock = engines[0].clock
    end = clock.now + limit_us
    while True:
        exchange(*engines, drop=drop)
        if call.done:
            return call.value()
        due = [d for d in (engine.next_deadline() for engine in engines) if d is not None]
        if not due or min(due) > end:
            raise ZavikError("%s on socket %d never finished (%s)" % (
                call.name, call.socket, "nothing is due" if not due else "past the limit"), call.name, call.socket)
        clock.advance_to(max(clock.now, min(due)))
        for engine in engines:
            engine.on_deadline()


def connected_pair(options="", *, port=1234, drop=None):
    """A client and a server on one clock, connected: (client, server,
    client_socket, server_socket)."""
    clock = Clock()
    server = Engine("server", options, clock=clock)
    client = Engine("client", options, clock=clock)
    listening = server.socket()
    server.bind(listening, port)
    server.accept(listening)
    sock = client.socket()
    run_until(client.connect(sock, server.host, port), client, server, drop=drop)
    return client, server, sock, listening
