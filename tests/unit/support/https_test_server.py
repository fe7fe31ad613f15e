#!/usr/bin/env python3
"""An HTTPS server for the client tests, written apart from the product.

Usage: https_test_server.py CONFIG LOGDIR CERT KEY

Answers every request as its method's entry in the JSON configuration says:
{"GET"|"POST"|"HEAD": {"status", "body", "contentType", "delay",
"headers": {...}, "early", "close", "drop"}, "tls": "1.2"}; an entry under
"METHOD /path" is taken before the method's own for that path, and an entry
that is a list answers its first request with its first item, and so on (the
last one repeats). "early": the answer goes
out before the body is read (announcing "connection: close"), the body is
then read and dropped until the client leaves; "close": the connection is
closed after the answer without a word; "drop": the connection is closed
once the request is read, with no answer and no TLS goodbye; "tls": the newest TLS version
offered. Records each request (method, path, headers, body file)
as one JSON line in LOGDIR/log.jsonl before answering (with the client's
port, which tells connections apart). Prints the port it
listens on (127.0.0.1, chosen by the system), then serves until its standard
input closes.
"""
import http.server, json, os, ssl, sys, threading, time

config = json.load(open(sys.argv[1]))
logdir = sys.argv[2]
lock = threading.Lock()
count = [0]
seen = {}

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def handle_expect_100(self):
        # The go is given below, once the answer is known: a refusal comes
        # instead of it.
        return True
    def handle_any(self):
        key = self.command + " " + self.path
        if key not in config:
            key = self.command
        answer = config.get(key, {})
        if isinstance(answer, list):
            with lock:
                seen[key] = seen.get(key, 0) + 1
                answer = answer[min(seen[key], len(answer)) - 1]
        length = int(self.headers.get("content-length") or 0)
        trailer = {}
        # A client that waits for a go gets one unless it is refused; a
        # refused one sends no body, and its answer is an early one.
        early = answer.get("early")
        if self.headers.get("expect", "").lower() == "100-continue":
            if answer.get("status", 200) < 300:
                self.send_response_only(100)
                self.end_headers()
            else:
                early = True
        if "chunked" in self.headers.get("transfer-encoding", "").lower() and not early:
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
            while True:
                line = self.rfile.readline().strip()
                if not line:
                    break
                name, _, value = line.decode().partition(":")
                trailer[name.strip().lower()] = value.strip()
        else:
            body = self.rfile.read(length) if length and not early else b""
        with lock:
            count[0] += 1
            bodyfile = os.path.join(logdir, "body-%d.bin" % count[0])
            open(bodyfile, "wb").write(body)
            entry = {"method": self.command, "path": self.path,
                     "peerPort": self.client_address[1],
                     "headers": {k.lower(): v for k, v in self.headers.items()},
                     "trailer": trailer,
                     "body": bodyfile}
            with open(os.path.join(logdir, "log.jsonl"), "a") as log:
                log.write(json.dumps(entry) + "\n")
        time.sleep(answer.get("delay", 0))
        if answer.get("drop"):
            self.close_connection = True
            return
        payload = answer.get("body", "{}").encode()
        self.send_response(answer.get("status", 200))
        self.send_header("content-type", answer.get("contentType", "application/json; charset=utf-8"))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("content-length", "0" if self.command == "HEAD" else str(len(payload)))
        if early:
            self.send_header("connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        self.wfile.flush()
        if early:
            # Closing with the body unread would reset the connection and
            # could take the answer with it.
            try:
                while self.rfile.read(65536):
                    pass
            except OSError:
                pass
        if early or answer.get("close"):
            self.close_connection = True
    do_GET = do_POST = do_HEAD = handle_any

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[3], sys.argv[4])
if config.get("tls") == "1.2":
    context.maximum_version = ssl.TLSVersion.TLSv1_2
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
# Ends with the test: its stdin closes when the test process goes, even by a crash.
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
server.serve_forever()
