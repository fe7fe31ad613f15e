#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

class QFile;

// Resuming by length alone cannot tell a cut-off copy of a file from another
// file under the same name. A companion that asks ("x-file-tail-digest:
// sha-256" on its HEAD) is also told the SHA-256 of the last bytes the
// television holds ("x-file-tail-sha256", 64 lowercase hexadecimal digits),
// compares them with its own file at that range, and sends from 0 when they
// differ. Clients that do not ask see the plain answer, and a television that
// does not know the header simply leaves it out.
inline constexpr char kTailDigestRequest[] = "x-file-tail-digest";
inline constexpr char kTailDigestRequestValue[] = "sha-256";
inline constexpr char kTailDigestAnswer[] = "x-file-tail-sha256";
// How far back from its end a held file is digested: enough to tell two
// different files apart, little enough to cost nothing per file.
inline constexpr qint64 kTailDigestWindow = 1024 * 1024;

// The SHA-256, as lowercase hexadecimal, of the last min(end, window) bytes
// before `end` in `file` (open for reading); the file's position is left
// anywhere. nullopt when those bytes cannot all be read.
std::optional<QByteArray> tailDigest(QFile &file, qint64 end);
