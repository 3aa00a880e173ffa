#!/usr/bin/python3
"""Polls a running server the way monitoring does, once a second, for bench/run --remote:
GET /metrics and /status.json, an A2S_INFO query with its challenge, and an RCON
`status` on one logged-in connection. Loopback only; stops after --seconds."""
import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from monitoring import fetch, rcon_packet, read_rcon_packet  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--game-port", type=int, required=True)
    ap.add_argument("--rcon-port", type=int, required=True)
    ap.add_argument("--metrics-port", type=int, required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--seconds", type=float, required=True)
    a = ap.parse_args()
    end = time.monotonic() + a.seconds
    rcon = socket.create_connection(("127.0.0.1", a.rcon_port), timeout=5)
    rcon.sendall(rcon_packet(1, 3, a.password))
    while read_rcon_packet(rcon)[1] != 2:
        pass
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(2)
    query = b"\xff\xff\xff\xffTSource Engine Query\x00"
    n = 0
    while time.monotonic() < end:
        started = time.monotonic()
        for path in ("/metrics", "/status.json"):
            fetch(a.metrics_port, path, timeout=5)
        udp.sendto(query, ("127.0.0.1", a.game_port))
        try:
            reply, _ = udp.recvfrom(2048)
            if reply[4:5] == b"A":
                udp.sendto(query + reply[5:9], ("127.0.0.1", a.game_port))
                udp.recvfrom(2048)
        except socket.timeout:
            pass
        n += 1
        rcon.sendall(rcon_packet(100 + n, 2, "status"))
        read_rcon_packet(rcon)
        time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))
    rcon.close()


if __name__ == "__main__":
    main()
