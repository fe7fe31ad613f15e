#!/usr/bin/env python3
"""Where the television keeps a file sent under a given name, as the
television itself says: this helper never works the stored path out from the
name. It asks with HEAD /v1/file (how many bytes the television holds for a
name), as the paired companion whose stored pairing it reads, and finds the
file under the receiving folder by its content; that it is the one the name
leads to is shown by moving it aside for a moment, when the television must
answer 0 for the name, and back, when it must answer the whole size again.
Run it in the companion's network namespace, as root (it moves the
television's files).

  received.py held PAIRING NAME
      the bytes the television holds for NAME
  received.py where PAIRING RECEIVED NAME LOCAL
      the path under RECEIVED at which the television keeps LOCAL, sent as
      NAME (fails unless it holds all of it there)
  received.py compare PAIRING SOURCE RECEIVED
      walks SOURCE as the companion does (regular files only, links neither
      sent nor followed) and checks that RECEIVED holds exactly its non-empty
      files (an empty file is never sent), each whole where the television
      keeps it for its relative path, and nothing else

PAIRING is the companion's stored pairing (the JSON of its secure store).
"""
import hashlib
import http.client
import json
import os
import ssl
import sys
import urllib.parse


class Television:
    def __init__(self, pairing_file):
        with open(pairing_file) as f:
            pairing = json.load(f)
        self.host = pairing['device']['host']
        self.port = int(pairing['device']['port'])
        self.token = pairing['token']
        self.fingerprint = pairing['device']['tlsFingerprint'].lower()

    def held(self, name):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection(self.host, self.port, context=context, timeout=6)
        try:
            connection.connect()
            # Self-signed: the pin the companion keeps is what is checked.
            der = connection.sock.getpeercert(binary_form=True)
            if hashlib.sha256(der).hexdigest() != self.fingerprint:
                raise SystemExit('the television at %s shows another certificate' % self.host)
            connection.request('HEAD', '/v1/file', headers={
                'authorization': 'Bearer ' + self.token,
                'x-file-name': urllib.parse.quote(name, safe="-_.!~*'()"),
                'connection': 'close'})
            answer = connection.getresponse()
            answer.read()
            if answer.status != 200:
                raise SystemExit('HEAD for %r answered %d' % (name, answer.status))
            return int(answer.getheader('x-file-offset'))
        finally:
            connection.close()


def sha256(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            digest.update(block)
    return digest.hexdigest()


def files_under(folder):
    for root, dirs, files in os.walk(folder, followlinks=False):
        for name in dirs + files:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                yield path


def where(tv, received, name, local, contents=None):
    """The path under `received` the television keeps `name` at, holding all
    of `local`; None with the reason when there is none."""
    size = os.path.getsize(local)
    held = tv.held(name)
    if held != size:
        return None, 'the television holds %d of %d bytes for %s' % (held, size, name)
    if contents is None:
        contents = {path: sha256(path) for path in files_under(received)}
    digest = sha256(local)
    # Aside is beside the receiving folder, not in it: nothing the television
    # lists there sees a stranger come and go.
    aside = os.path.join(os.path.dirname(os.path.abspath(received)), '.aside-' + str(os.getpid()))
    for path in sorted(p for p, d in contents.items() if d == digest):
        os.rename(path, aside)
        try:
            gone = tv.held(name)
        finally:
            os.rename(aside, path)
        if gone == 0 and tv.held(name) == size:
            return path, None
    return None, 'no file under %s with the content of %s is the one the television keeps for it' % (received, name)


def compare(tv, source, received):
    contents = {path: sha256(path) for path in files_under(received)}
    claimed = {}
    problems = []
    for path in sorted(files_under(source)):
        if os.path.getsize(path) == 0:
            continue
        name = os.path.relpath(path, source)
        stored, why = where(tv, received, name, path, contents)
        if stored is None:
            problems.append(why)
            continue
        if stored in claimed:
            problems.append('%s and %s meet at %s' % (claimed[stored], name, stored))
        claimed[stored] = name
        print('%s  <-  %s' % (os.path.relpath(stored, received), name))
    for path in sorted(set(contents) - set(claimed)):
        problems.append('not sent: %s' % os.path.relpath(path, received))
    if problems:
        print('\n'.join(problems))
        return 1
    print('%d files where the television keeps them, with matching SHA-256' % len(claimed))
    return 0


if __name__ == '__main__':
    command, tv = sys.argv[1], Television(sys.argv[2])
    if command == 'held':
        print(tv.held(sys.argv[3]))
        sys.exit(0)
    if command == 'where':
        stored, why = where(tv, sys.argv[3], sys.argv[4], sys.argv[5])
        if not stored:
            sys.exit(why)
        print(stored)
        sys.exit(0)
    sys.exit(compare(tv, sys.argv[3], sys.argv[4]))
