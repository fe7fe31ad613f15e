#!/usr/bin/env python3
"""A discovery sender written apart from the product, for end-to-end tests.

Usage: discovery_probe.py WINDOW PAYLOAD...

Opens one UDP socket on a port the system picks, with broadcast allowed,
sends each PAYLOAD (a JSON string literal, so "\\n" and friends can be given
exactly) to 255.255.255.255:45874, then collects every datagram that reaches
the socket for WINDOW seconds. Prints one JSON object:
{"port": own port, "replies": [{"address", "port", "data"}...]}, data decoded
as UTF-8 (undecodable bytes are shown as U+FFFD).
"""
import json
import socket
import sys
import time

DISCOVERY_PORT = 45874


def main():
    window = float(sys.argv[1])
    payloads = [json.loads(arg).encode("utf-8") for arg in sys.argv[2:]]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", 0))
    for payload in payloads:
        sock.sendto(payload, ("255.255.255.255", DISCOVERY_PORT))
    replies = []
    deadline = time.monotonic() + window
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            data, (address, port) = sock.recvfrom(65536)
        except socket.timeout:
            break
        replies.append({"address": address, "port": port,
                        "data": data.decode("utf-8", "replace")})
    print(json.dumps({"port": sock.getsockname()[1], "replies": replies}))


if __name__ == "__main__":
    main()
