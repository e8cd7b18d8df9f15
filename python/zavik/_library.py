"""The shared library, found and described once for ctypes.

Where it is looked for, in order: the file ZAVIK_LIBRARY names; beside the
package as `cmake --install` lays it out (PREFIX/lib/libzavik.so.0, the
package under PREFIX/lib/pythonX.Y/...); what the dynamic loader finds
(ctypes.util.find_library).  It is loaded at the first use, so that
`import zavik` works where only the logs are read.
"""

import ctypes
import ctypes.util
import os
import pathlib

PENDING = -2
NO_DEADLINE = 2**64 - 1
_SONAME = "libzavik.so.0"


class sock_addr(ctypes.Structure):
    _fields_ = [("ip_addr", ctypes.c_char_p), ("ip_addr_size", ctypes.c_int32), ("port", ctypes.c_uint16)]


class header(ctypes.Structure):
    _fields_ = [("source_port", ctypes.c_uint16), ("dest_port", ctypes.c_uint16), ("seq_num", ctypes.c_uint32),
                ("ack_num", ctypes.c_uint32), ("syn", ctypes.c_uint8), ("ack", ctypes.c_uint8),
                ("fin", ctypes.c_uint8)]


SEND = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8), ctypes.c_size_t,
                        ctypes.POINTER(sock_addr))
DELIVERED = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_size_t)
FINISHED = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_uint64, ctypes.c_int)
RANDOM = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)
TEXT = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char), ctypes.c_size_t)


class callbacks(ctypes.Structure):
    _fields_ = [("send_datagram", SEND), ("message_delivered", DELIVERED), ("call_finished", FINISHED),
                ("random_u32", RANDOM), ("event_line", TEXT), ("trace_text", TEXT)]


class config(ctypes.Structure):
    _fields_ = [("role", ctypes.c_int), ("table_size", ctypes.c_int), ("options", ctypes.c_char_p),
                ("receive_capacity", ctypes.c_int), ("loss_percent", ctypes.c_int), ("loss_seed", ctypes.c_uint),
                ("seed", ctypes.c_uint64), ("user", ctypes.c_void_p), ("callbacks", callbacks)]


def _candidates():
    named = os.environ.get("ZAVIK_LIBRARY")
    if named:
        yield named
        return
    here = pathlib.Path(__file__).resolve().parent
    for folder in list(here.parents)[:5]:
        for libdir in (folder, folder / "lib", folder / "lib64"):
            yield str(libdir / _SONAME)
    found = ctypes.util.find_library("zavik")
    if found:
        yield found


def _declare(lib):
    engine, u64, call = ctypes.c_void_p, ctypes.c_uint64, ctypes.POINTER(ctypes.c_uint64)
    signatures = {
        "zavik_engine_config_init": (None, [ctypes.POINTER(config)]),
        "zavik_engine_new": (engine, [ctypes.POINTER(config), ctypes.c_char_p, ctypes.c_size_t]),
        "zavik_engine_free": (None, [engine]),
        "zavik_engine_input": (ctypes.c_int, [engine, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(sock_addr),
                                              u64]),
        "zavik_engine_next_deadline": (u64, [engine]),
        "zavik_engine_on_deadline": (None, [engine, u64]),
        "zavik_engine_socket": (ctypes.c_int, [engine, u64]),
        "zavik_engine_bind": (ctypes.c_int, [engine, ctypes.c_int, sock_addr, u64]),
        "zavik_engine_accept": (ctypes.c_int, [engine, ctypes.c_int, u64]),
        "zavik_engine_connect": (ctypes.c_int, [engine, ctypes.c_int, sock_addr, u64, call]),
        "zavik_engine_send": (ctypes.c_int, [engine, ctypes.c_int, ctypes.c_char_p, ctypes.c_int, u64, call]),
        "zavik_engine_close": (ctypes.c_int, [engine, ctypes.c_int, u64, call]),
        "zavik_engine_recv": (ctypes.c_int, [engine, ctypes.c_int, ctypes.c_char_p, ctypes.c_int, u64]),
        "zavik_engine_state": (ctypes.c_int, [engine, ctypes.c_int]),
        "zavik_datagram_header": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(header)]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


_loaded = None


def library():
    """The loaded library, its calls declared; OSError when none is found."""
    global _loaded
    if _loaded is None:
        tried = []
        for path in _candidates():
            if os.sep in path and not os.path.exists(path):
                tried.append(path)
                continue
            try:
                _loaded = _declare(ctypes.CDLL(path))
                break
            except OSError as error:
                tried.append("%s (%s)" % (path, error))
        if _loaded is None:
            raise OSError("the ZAVIK shared library (%s) was not found; set ZAVIK_LIBRARY to its path. Tried: %s"
                          % (_SONAME, ", ".join(tried) or "nothing"))
    return _loaded
