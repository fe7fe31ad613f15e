#!/usr/bin/env python3
"""Where the television stores a file sent under a given name, written from
the rules for received names, independently of the program:

  split at every run of "/" or "\\", drop empty pieces, "." and "..", replace
  every UTF-16 code unit that is not an ASCII letter or digit, ".", "_", " " or
  "-" by "_"; no piece left gives "received-file".

  cleaning.py name <relative path>            the cleaned path
  cleaning.py compare <source folder> <received folder>
      walks the source as the companion does (regular files only, links
      neither sent nor followed), and checks that the received folder holds
      exactly the non-empty files, each at its cleaned path with the same
      SHA-256 (an empty file is never sent).
"""
import hashlib
import os
import re
import sys

ALLOWED = set('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._ -')


def clean(name):
    pieces = [p for p in re.split(r'[/\\]+', name) if p not in ('', '.', '..')]
    out = []
    for piece in pieces:
        units = piece.encode('utf-16-le')
        cleaned = ''
        for i in range(0, len(units), 2):
            unit = chr(int.from_bytes(units[i:i + 2], 'little'))
            cleaned += unit if unit in ALLOWED else '_'
        out.append(cleaned)
    return '/'.join(out or ['received-file'])


def sha256(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            digest.update(block)
    return digest.hexdigest()


def sent_files(source):
    for folder, dirs, files in os.walk(source, followlinks=False):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                yield os.path.relpath(path, source), path


def compare(source, received):
    expected = {}
    for relative, path in sent_files(source):
        if os.path.getsize(path) == 0:
            continue
        target = clean(relative)
        assert target not in expected, 'two files meet at %s' % target
        expected[target] = (relative, sha256(path))
    actual = {}
    for folder, _, files in os.walk(received):
        for name in files:
            path = os.path.join(folder, name)
            actual[os.path.relpath(path, received)] = sha256(path)
    problems = []
    for target, (relative, digest) in sorted(expected.items()):
        if target not in actual:
            problems.append('missing: %s (sent as %s)' % (target, relative))
        elif actual[target] != digest:
            problems.append('different content: %s (sent as %s)' % (target, relative))
    for target in sorted(set(actual) - set(expected)):
        problems.append('not expected: %s' % target)
    for target, (relative, _) in sorted(expected.items()):
        print('%s  <-  %s' % (target, relative))
    if problems:
        print('\n'.join(problems))
        return 1
    print('%d files at their cleaned paths with matching SHA-256' % len(expected))
    return 0


if __name__ == '__main__':
    if sys.argv[1] == 'name':
        print(clean(sys.argv[2]))
        sys.exit(0)
    sys.exit(compare(sys.argv[2], sys.argv[3]))
