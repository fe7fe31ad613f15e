#!/usr/bin/env python3
"""Someone in between, for the end-to-end tests of pairing by address.

Usage: mitm.py ADDRESS PORT CERT KEY FINGERPRINT LOG

Serves TLS with its own certificate (CERT, KEY) and answers every HTTP
request with a pairing answer that names the television's certificate
(FINGERPRINT), as a relay that passes the real answer on would. Each request
line it reads is appended to LOG. Ends after 30 s or on SIGTERM.
"""
import json
import signal
import socket
import ssl
import sys
import time


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return data
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        piece = conn.recv(4096)
        if not piece:
            break
        body += piece
    return head + b"\r\n\r\n" + body


def main():
    address, port, cert, key, fingerprint, log = sys.argv[1:7]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    answer = json.dumps({
        "token": "t" * 32,
        "device": {"id": "in-between", "name": "Rudod OZ", "host": address, "port": int(port),
                   "publicKey": "", "tlsFingerprint": fingerprint},
    }, separators=(",", ":")).encode()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, int(port)))
    server.listen(4)
    server.settimeout(1)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            raw, _ = server.accept()
        except socket.timeout:
            continue
        try:
            with context.wrap_socket(raw, server_side=True) as conn:
                conn.settimeout(5)
                request = read_request(conn)
                with open(log, "a") as out:
                    out.write(request.split(b"\r\n", 1)[0].decode("latin-1") + "\n")
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json; charset=utf-8\r\n"
                             b"content-length: %d\r\nconnection: close\r\n\r\n" % len(answer) + answer)
        except (ssl.SSLError, OSError) as error:
            with open(log, "a") as out:
                out.write("tls: %s\n" % error)


if __name__ == "__main__":
    main()
