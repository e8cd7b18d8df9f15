"""ZAVIK from Python: its engine by hand.

ZAVIK is a small reliable transport over UDP (a SYN / SYN-ACK / ACK
handshake, stop-and-wait or a window, a resend every period).  This package
loads its shared library (libzavik.so.0) with ctypes:

    >>> import zavik
    >>> clock = zavik.Clock()
    >>> server = zavik.Engine("server", "period_ms=100", clock=clock)
    >>> client = zavik.Engine("client", "period_ms=100", clock=clock)
    >>> s = server.socket(); server.bind(s, 1234); server.accept(s)
    >>> c = client.socket()
    >>> zavik.run_until(client.connect(c, "server", 1234), client, server)
    0
    >>> zavik.run_until(client.send(c, "hello"), client, server)
    5
    >>> server.recv(s)
    b'hello'

Each datagram waits in its engine's `outbox` until handed on with the
peer's `input`: `exchange` carries them all (a `drop` function loses some),
or carry them yourself to reorder or hold one.  Time is yours: a `Clock`
shared by the engines, moved to `next_deadline()` before `on_deadline()`.
A refused call raises ZavikError with its reason.

The library is found through ZAVIK_LIBRARY, else beside the installed
package, else by the dynamic loader.

zavik.lab runs the laboratory's program, zavik-lab: a session, a sweep or a
campaign in virtual time, its summary and its records as lists of dicts
(pandas DataFrames where pandas is installed):

    >>> from zavik import lab
    >>> lab.run(messages=50, loss=30).summary["delivered"]
    50

zavik.events reads event logs and captures (what zavik-stats, zavik-chart
and zavik-view read with): zavik.events.read(path) gives the records, each
arrival paired with its datagram, and the counts of the session.  It needs
no library.
"""

from ._library import NO_DEADLINE, PENDING
from .engine import (MAX_MESSAGE, Call, Clock, Datagram, Engine, State, ZavikError, connected_pair, exchange,
                     run_until)

__all__ = ["Call", "Clock", "Datagram", "Engine", "State", "ZavikError", "connected_pair", "exchange", "run_until",
           "MAX_MESSAGE", "NO_DEADLINE", "PENDING"]
__version__ = "0.1.0"
