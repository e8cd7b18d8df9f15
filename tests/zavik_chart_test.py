#!/usr/bin/env python3
"""The chart's capture reader on small hand-built pcapng files: the time of
each datagram in every timestamp unit an interface may declare, and a clear
error for a malformed file.

Usage: zavik_chart_test.py PATH_TO_ZAVIK_CHART
"""

import importlib.machinery
import importlib.util
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

CHART = sys.argv.pop(1) if len(sys.argv) > 1 else "tools/zavik-chart"
loader = importlib.machinery.SourceFileLoader("zavik_chart", CHART)
spec = importlib.util.spec_from_loader("zavik_chart", loader)
chart = importlib.util.module_from_spec(spec)
loader.exec_module(chart)

RAW_IPV4 = 101
SYN = struct.pack("<HHIIBBB", 0, 1234, 0, 0xFFFFFFFF, 1, 0, 0)


# ---- a pcapng writer of its own, block by block ------------------------------

def block(endian, block_type, body):
    body += b"\0" * (-len(body) % 4)
    length = 12 + len(body)
    return struct.pack(endian + "II", block_type, length) + body + struct.pack(endian + "I", length)


def option(endian, code, value):
    return struct.pack(endian + "HH", code, len(value)) + value + b"\0" * (-len(value) % 4)


def section(endian):
    return block(endian, 0x0A0D0D0A, struct.pack(endian + "IHHq", 0x1A2B3C4D, 1, 0, -1))


def interface(endian, resolution=None, name=b"lo"):
    """An interface like tshark's: its name first, then if_tsresol if given."""
    options = option(endian, 2, name)
    if resolution is not None:
        options += option(endian, 9, bytes([resolution]))
    options += option(endian, 0, b"")
    return block(endian, 1, struct.pack(endian + "HHI", RAW_IPV4, 0, 262144) + options)


def udp_to(port, payload):
    udp = struct.pack("!HHHH", 40000, port, 8 + len(payload), 0) + payload
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                       b"\x7f\0\0\1", b"\x7f\0\0\1") + udp


def packet(endian, stamp, interface_number=0, port=chart.SERVER_PORT):
    frame = udp_to(port, SYN)
    return block(endian, 6, struct.pack(endian + "IIIII", interface_number, stamp >> 32, stamp & 0xFFFFFFFF,
                                        len(frame), len(frame)) + frame)


def packet_claiming(endian, claimed):
    """An enhanced packet block whose captured length claims more than it holds."""
    frame = udp_to(chart.SERVER_PORT, SYN)
    return block(endian, 6, struct.pack(endian + "IIIII", 0, 0, 1, claimed, len(frame)) + frame)


def classic_pcap(records):
    """A pcap file (microseconds, raw IPv4) of (frame, captured length as claimed)."""
    data = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, RAW_IPV4)
    for frame, claimed in records:
        data += struct.pack("<IIII", 1, 0, claimed, len(frame)) + frame
    return data


def times(data):
    with tempfile.NamedTemporaryFile(suffix=".pcapng") as capture:
        capture.write(data)
        capture.flush()
        return [stamp for stamp, _, _ in chart.datagrams(capture.name)]


class TimestampUnits(unittest.TestCase):
    # (case, if_tsresol or None, raw stamps, seconds they stand for)
    CASES = [
        ("no option: microseconds", None, [1_000_000_123_456, 1_000_000_373_456], [1_000_000.123456, 1_000_000.373456]),
        ("6: microseconds", 6, [2_500_000, 2_750_000], [2.5, 2.75]),
        ("9, tshark's default: nanoseconds", 9,
         [1_700_000_000_123_456_789, 1_700_000_000_373_456_789], [1_700_000_000.123456789, 1_700_000_000.373456789]),
        ("3: milliseconds", 3, [1_500, 1_750], [1.5, 1.75]),
        ("0x80 | 20: 2^-20 seconds", 0x80 | 20, [5 * 2**20 + 2**19, 6 * 2**20], [5.5, 6.0]),
    ]

    def test_each_unit_in_each_byte_order(self):
        for endian in "<>":
            for case, resolution, raw, seconds in self.CASES:
                with self.subTest(case=case, endian=endian):
                    data = section(endian) + interface(endian, resolution)
                    data += b"".join(packet(endian, stamp) for stamp in raw)
                    read = times(data)
                    self.assertEqual(len(read), len(seconds))
                    for got, want in zip(read, seconds):
                        self.assertAlmostEqual(got, want, delta=1e-6)
                    self.assertAlmostEqual(read[1] - read[0], seconds[1] - seconds[0], delta=1e-9)

    def test_each_interface_keeps_its_own_unit(self):
        data = section("<") + interface("<", None, b"eth0") + interface("<", 9, b"lo")
        data += packet("<", 3_000_000, interface_number=0) + packet("<", 3_250_000_000, interface_number=1)
        self.assertEqual([round(t, 6) for t in times(data)], [3.0, 3.25])

    def test_a_new_section_forgets_the_units_of_the_last(self):
        data = section("<") + interface("<", 9) + packet("<", 1_000_000_000)
        data += section("<") + interface("<") + packet("<", 2_000_000)
        self.assertEqual([round(t, 6) for t in times(data)], [1.0, 2.0])


class MalformedFiles(unittest.TestCase):
    CASES = [
        ("option running past its block", section("<") + block("<", 1, struct.pack("<HHI", RAW_IPV4, 0, 0)
                                                              + struct.pack("<HH", 9, 40) + b"\x09\0\0\0")
         + packet("<", 1), "malformed interface option 9"),
        ("if_tsresol of two bytes", section("<") + block("<", 1, struct.pack("<HHI", RAW_IPV4, 0, 0)
                                                         + option("<", 9, b"\x09\x09") + option("<", 0, b""))
         + packet("<", 1), "if_tsresol of 2 bytes"),
        ("packet on an undescribed interface", section("<") + interface("<", 9) + packet("<", 1, interface_number=1),
         "undescribed interface 1"),
        ("block longer than the file", (section("<") + interface("<", 9) + packet("<", 1))[:-8], "malformed pcapng block"),
        ("pcap record claiming 2 GB", classic_pcap([(udp_to(chart.SERVER_PORT, SYN), 43),
                                                    (udp_to(chart.SERVER_PORT, SYN), 2 ** 31)]),
         "record 2 (at byte 83) claims 2147483648 bytes"),
        ("packet claiming more than its block", section("<") + interface("<", 9) + packet_claiming("<", 2 ** 31),
         "claims 2147483648 bytes, more than the block holds"),
    ]

    def test_each_is_refused_with_a_message_and_status_1(self):
        for case, data, message in self.CASES:
            with self.subTest(case=case), tempfile.NamedTemporaryFile(suffix=".pcapng") as capture:
                capture.write(data)
                capture.flush()
                run = subprocess.run([sys.executable, CHART, capture.name], capture_output=True, text=True)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(message, run.stderr)
                self.assertEqual(run.stdout, "")


class NanosecondChart(unittest.TestCase):
    def test_a_quarter_second_apart_draws_a_quarter_second_apart(self):
        data = section("<") + interface("<", 9)
        data += packet("<", 1_700_000_000_000_000_000) + packet("<", 1_700_000_000_250_000_000, port=chart.CLIENT_PORT)
        with tempfile.NamedTemporaryFile(suffix=".pcapng") as capture:
            capture.write(data)
            capture.flush()
            run = subprocess.run([sys.executable, CHART, capture.name], capture_output=True, text=True, check=True)
        root = ET.fromstring(run.stdout)
        arrows = root.findall("{http://www.w3.org/2000/svg}g[@class='datagram']")
        self.assertEqual([g.get("data-time") for g in arrows], ["0.000000", "0.250000"])
        self.assertEqual([g.get("data-from") for g in arrows], ["client", "server"])
        self.assertLess(int(root.get("height")), 400)


if __name__ == "__main__":
    unittest.main()
