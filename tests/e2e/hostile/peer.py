#!/usr/bin/env python3
"""Peers of the television for the hostile-traffic test, written apart from
the product: a paired companion and the attacker. Every loop is bounded and
every socket has a time limit; traffic goes only to the address given.

Usage: peer.py COMMAND ARGS... (see the functions below); each prints one
JSON object on stdout.
"""
import asyncio
import http.client
import json
import socket
import ssl
import sys
import time

PORT = 45873
DISCOVERY_PORT = 45874


def tls_context():
    # The television's certificate is self-signed; these peers only need a
    # TLS channel, not to judge the certificate.
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def request(host, method, path, body=None, token=None, source=None, timeout=5.0):
    """One request on a connection of its own; (status, parsed body, seconds)."""
    started = time.monotonic()
    connection = http.client.HTTPSConnection(
        host, PORT, context=tls_context(), timeout=timeout,
        source_address=(source, 0) if source else None)
    headers = {"connection": "close"}
    if token:
        headers["authorization"] = "Bearer " + token
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["content-type"] = "application/json"
    try:
        connection.request(method, path, body=data, headers=headers)
        answer = connection.getresponse()
        raw = answer.read()
        status = answer.status
    finally:
        connection.close()
    try:
        parsed = json.loads(raw) if raw else None
    except ValueError:
        parsed = raw.decode("utf-8", "replace")
    return status, parsed, time.monotonic() - started


def pair(host, code):
    """pair HOST CODE: POST /v1/pair; prints status and answer."""
    status, body, _ = request(host, "POST", "/v1/pair", {"code": code, "clientName": "hostile test"})
    print(json.dumps({"status": status, "body": body}))


def poll(host, token, seconds, interval):
    """poll HOST TOKEN SECONDS INTERVAL: GET /v1/status again and again, each
    on a new connection as the companion does; prints every outcome."""
    until = time.monotonic() + float(seconds)
    outcomes = []
    while time.monotonic() < until:
        try:
            status, _, took = request(host, "GET", "/v1/status", token=token, timeout=5.0)
        except (OSError, http.client.HTTPException) as error:
            status, took = repr(error), None
        outcomes.append({"status": status, "seconds": took})
        time.sleep(float(interval))
    print(json.dumps({"outcomes": outcomes}))


async def hold(host, sources, count, slow, seconds):
    """Opens `count` TLS connections, from the comma-separated `sources` in
    turn, and keeps them for
    `seconds`. Idle ones send nothing; slow ones send a request head one byte
    a second and never finish it. Records which the television refused at
    once and, for slow ones, how long after their first byte it closed them."""
    context = tls_context()
    head = b"GET /v1/status HTTP/1.1\r\nhost: tv\r\n" + b"x-padding: " + b"a" * 64
    result = {"opened": 0, "refused": 0, "errors": {}, "closed_after": []}
    end = time.monotonic() + seconds

    async def one(source):
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection(host, PORT, ssl=context, local_addr=(source, 0)), 10)
        except Exception as error:  # closed at accept or during the handshake
            result["refused"] += 1
            result["errors"][type(error).__name__] = result["errors"].get(type(error).__name__, 0) + 1
            return
        result["opened"] += 1
        first = None
        try:
            position = 0
            while time.monotonic() < end:
                if slow and position < len(head):
                    writer.write(head[position:position + 1])
                    await writer.drain()
                    if first is None:
                        first = time.monotonic()
                    position += 1
                try:
                    data = await asyncio.wait_for(reader.read(4096), 1.0)
                except asyncio.TimeoutError:
                    continue
                if not data:
                    break
            else:
                return  # still open when the test let go
        except Exception:  # reset by the television
            pass
        if slow and first is not None:
            result["closed_after"].append(round(time.monotonic() - first, 2))
        elif not slow:
            result["closed_after"].append(None)
        writer.close()

    sources = sources.split(",")
    tasks = []
    for n in range(count):
        tasks.append(asyncio.ensure_future(one(sources[n % len(sources)])))
        await asyncio.sleep(0.005)  # a steady stream, not one burst of SYNs
    await asyncio.gather(*tasks)
    return result


def flood(host, idle_source, idle, slow_source, slow, seconds):
    """flood HOST IDLE_SOURCE IDLE SLOW_SOURCE SLOW SECONDS"""
    async def both():
        return await asyncio.gather(
            hold(host, idle_source, int(idle), False, float(seconds)),
            hold(host, slow_source, int(slow), True, float(seconds)))
    idle_result, slow_result = asyncio.run(both())
    print(json.dumps({"idle": idle_result, "slow": slow_result}))


def big_body(host, source, size):
    """big_body HOST SOURCE SIZE: POST /v1/pair announcing SIZE bytes, then
    sends them as fast as the television takes them; prints the answer's
    status line and how many body bytes it took before it stopped reading."""
    size = int(size)
    raw = socket.create_connection((host, PORT), timeout=10, source_address=(source, 0))
    tls = tls_context().wrap_socket(raw)
    tls.sendall(("POST /v1/pair HTTP/1.1\r\nhost: tv\r\ncontent-type: application/json\r\n"
                 "content-length: %d\r\n\r\n" % size).encode())
    chunk = b"[" * 65536
    sent = 0
    answer = b""
    tls.settimeout(0.5)
    try:
        answer = tls.recv(4096)  # an early answer needs no body at all
    except (socket.timeout, ssl.SSLError, OSError):
        pass
    tls.settimeout(5)
    try:
        while sent < size:
            sent += tls.send(chunk[:min(len(chunk), size - sent)])
    except (OSError, ssl.SSLError):
        pass
    if not answer:
        try:
            answer = tls.recv(4096)
        except (OSError, ssl.SSLError):
            pass
    tls.close()
    status = answer.split(b"\r\n", 1)[0].decode("latin-1")
    body = answer.split(b"\r\n\r\n", 1)[1].decode("utf-8", "replace") if b"\r\n\r\n" in answer else ""
    print(json.dumps({"status_line": status, "body": body, "sent": sent}))


def guesses(host, sources, per_source, avoid):
    """guesses HOST SOURCES PER_SOURCE AVOID: PER_SOURCE wrong codes from each
    comma-separated source address (ten addresses at a time, each one's
    guesses in turn), never the code AVOID; prints how the television
    answered and how long it all took."""
    from concurrent.futures import ThreadPoolExecutor
    sources = sources.split(",")
    per_source = int(per_source)

    def one_source(index):
        answers = []
        for n in range(per_source):
            code = str(100000 + index * per_source + n)
            if code == avoid:
                code = str(999999 - index * per_source - n)
            try:
                status, _, _ = request(host, "POST", "/v1/pair", {"code": code},
                                       source=sources[index], timeout=10.0)
            except (OSError, http.client.HTTPException) as error:
                status = type(error).__name__
            answers.append(str(status))
        return answers

    started = time.monotonic()
    statuses = {}
    with ThreadPoolExecutor(max_workers=10) as pool:
        for answers in pool.map(one_source, range(len(sources))):
            for status in answers:
                statuses[status] = statuses.get(status, 0) + 1
    print(json.dumps({"answers": statuses, "seconds": round(time.monotonic() - started, 1)}))


def probes(host, rate, seconds):
    """probes HOST RATE SECONDS: the discovery probe, RATE a second for
    SECONDS, from one socket; counts the answers that come back while sending
    and for a second after."""
    rate, seconds = int(rate), float(seconds)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("0.0.0.0", 0))
    sock.setblocking(False)
    probe = b"PIRVE_DISCOVER_V1"
    sent = answers = 0
    started = time.monotonic()
    end = started + seconds
    while True:
        now = time.monotonic()
        if now >= end + 1.0:
            break
        if now < end:
            due = int((now - started) * rate)
            while sent < due:
                try:
                    sock.sendto(probe, (host, DISCOVERY_PORT))
                except BlockingIOError:
                    break
                sent += 1
        while True:
            try:
                sock.recvfrom(65536)
                answers += 1
            except BlockingIOError:
                break
        time.sleep(0.0005)
    print(json.dumps({"sent": sent, "answers": answers, "seconds": seconds}))


COMMANDS = {"pair": pair, "poll": poll, "flood": flood, "big_body": big_body,
            "guesses": guesses, "probes": probes}

if __name__ == "__main__":
    COMMANDS[sys.argv[1]](*sys.argv[2:])
