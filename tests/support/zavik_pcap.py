"""Writes ZAVIK datagrams into a pcap of raw IPv4 frames, as a capture on the
loopback would hold them, for the tests of the tools that read captures.

    pcap_of([(seconds, to_server, seq, ack_num, syn, ack, fin, payload), ...])
"""

import struct

SERVER_PORT, CLIENT_PORT = 13563, 13564
NONE = 4294967295


def pcap_of(datagrams):
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)
    for seconds, to_server, seq, ack_num, syn, ack, fin, payload in datagrams:
        body = struct.pack("<HHIIBBB", 0 if to_server else 1234, 1234 if to_server else 0, seq, ack_num, syn, ack, fin)
        body += payload
        ports = (CLIENT_PORT, SERVER_PORT) if to_server else (SERVER_PORT, CLIENT_PORT)
        udp = struct.pack("!HHHH", ports[0], ports[1], 8 + len(body), 0)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp) + len(body), 0, 0, 64, 17, 0,
                         b"\x7f\0\0\1", b"\x7f\0\0\1") + udp + body
        whole, fraction = divmod(round(seconds * 1e6), 1000000)
        out += struct.pack("<IIII", 1_700_000_000 + whole, fraction, len(ip), len(ip)) + ip
    return out


if __name__ == "__main__":
    # As a program: the datagrams as Python literals on standard input, the
    # pcap into the file named.
    import ast
    import sys
    with open(sys.argv[1], "wb") as capture:
        capture.write(pcap_of(ast.literal_eval(sys.stdin.read())))
