#!/usr/bin/env python3
"""A UDP relay between a client host and a server host that holds a share of
the datagrams for a while, so that they arrive after later ones, and
duplicates others.  Seeded, so that a failing run can be replayed.

It stands in for the link: it binds the peer role's UDP port on each side
(13563 facing the client, 13564 facing the server), so each program sees
datagrams from the port it expects.

Usage: relay.py CLIENT_SIDE_ADDR CLIENT_ADDR SERVER_SIDE_ADDR SERVER_ADDR
                HOLD_SHARE MIN_S MAX_S DUP_SHARE SEED
"""
import heapq
import random
import select
import socket
import sys
import time


def main(argv):
    if len(argv) != 10:
        print(__doc__, file=sys.stderr)
        return 2
    client_side, client, server_side, server = argv[1:5]
    hold, low, high, dup = float(argv[5]), float(argv[6]), float(argv[7]), float(argv[8])
    rng = random.Random(int(argv[9]))
    towards_client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    towards_client.bind((client_side, 13563))
    towards_server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    towards_server.bind((server_side, 13564))
    route = {towards_client: (towards_server, (server, 13563)), towards_server: (towards_client, (client, 13564))}
    held = []  # (release time, order, socket, destination, bytes)
    order = 0
    while True:
        wait = max(0.0, held[0][0] - time.monotonic()) if held else None
        readable, _, _ = select.select(list(route), [], [], wait)
        for sock in readable:
            data, _ = sock.recvfrom(65536)
            out, destination = route[sock]
            copies = 2 if rng.random() < dup else 1
            for _ in range(copies):
                if rng.random() < hold:
                    order += 1
                    heapq.heappush(held, (time.monotonic() + rng.uniform(low, high), order, out, destination, data))
                else:
                    out.sendto(data, destination)
        now = time.monotonic()
        while held and held[0][0] <= now:
            _, _, out, destination, data = heapq.heappop(held)
            out.sendto(data, destination)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
