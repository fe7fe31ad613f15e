#!/usr/bin/env python3
"""An HTTPS client written apart from the product, for tests.

Reads a JSON list of requests on stdin, sends them in order over ONE kept-alive
TLS connection (a new one after the server closes), and prints a JSON list of
answers. Each request: {"method", "path", "headers": {..}, "body": base64 or
absent, "source": "127.0.0.2" (optional, forces a new connection from that
address), "trailer": {..} (optional: the body goes chunked and ends with
these fields)}. The certificate is not verified by a CA; its SHA-256 is reported
so the caller can hold it to the fingerprint it expects.
"""
import base64
import hashlib
import http.client
import json
import ssl
import sys


def send_chunked(connection, request, body):
    connection.putrequest(request["method"], request["path"], skip_accept_encoding=True)
    for name, value in request.get("headers", {}).items():
        connection.putheader(name, value)
    connection.putheader("transfer-encoding", "chunked")
    connection.endheaders()
    for start in range(0, len(body), 65536):
        piece = body[start:start + 65536]
        connection.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
    fields = "".join(f"{name}: {value}\r\n" for name, value in request["trailer"].items())
    connection.send(b"0\r\n" + fields.encode() + b"\r\n")


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    requests = json.load(sys.stdin)
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    connection = None
    current_source = None
    answers = []
    for request in requests:
        source = request.get("source")
        if connection is None or source != current_source:
            if connection is not None:
                connection.close()
            connection = http.client.HTTPSConnection(
                host, port, context=context, timeout=20,
                source_address=(source, 0) if source else None)
            current_source = source
        body = base64.b64decode(request["body"]) if "body" in request else None
        try:
            if "trailer" in request:
                send_chunked(connection, request, body or b"")
            else:
                connection.request(request["method"], request["path"], body=body,
                                   headers=request.get("headers", {}))
            response = connection.getresponse()
            data = response.read()
            cert = connection.sock.getpeercert(binary_form=True) if connection.sock else None
            answers.append({
                "status": response.status,
                "headers": {k.lower(): v for k, v in response.getheaders()},
                "body": data.decode("utf-8", "replace"),
                "fingerprint": hashlib.sha256(cert).hexdigest() if cert else None,
            })
            if response.getheader("connection", "").lower() == "close":
                connection.close()
                connection = None
        except Exception as error:  # reported, so the test can say what broke
            answers.append({"status": 0, "error": repr(error)})
            connection.close()
            connection = None
    print(json.dumps(answers))


if __name__ == "__main__":
    main()
