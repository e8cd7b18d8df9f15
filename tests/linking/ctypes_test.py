"""The shared library loaded by Python's ctypes, as a program in another
language would use it: its calls answer, its inside is not reachable.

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


if __name__ == "__main__":
    if sys.argv[1] == "--preload":
        runtime = sys.argv[2]
        del sys.argv[1:3]
        if os.environ.get("LD_PRELOAD") != runtime:
            os.execve(sys.executable, [sys.executable] + sys.argv, dict(os.environ, LD_PRELOAD=runtime))
    LIBRARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
