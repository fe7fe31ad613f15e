#pragma once

#include "domain/file_digest.h"

#include <QCoroTask>
#include <QString>

#include <optional>

// The SHA-256 of what the television holds under each received path, so
// that asking for it again (every resume and every "is it already there?")
// costs nothing: kept when an upload ends, or hashed once from disk. An
// entry is trusted only while the file's identity, size and times are the
// ones it was taken at; anything that touches the file meanwhile makes it
// hashed afresh.
class HeldDigests {
public:
    // The state over all `size` held bytes of `path`: the kept one, or the
    // file hashed once off the event loop and kept. nullopt when it cannot
    // be read.
    static QCoro::Task<std::optional<Sha256State>> of(QString path, qint64 size);
    // The kept state when it still describes the file.
    static std::optional<Sha256State> find(const QString &path);
    // Keeps `state` for `path` when the file now holds exactly the bytes it
    // covers.
    static void keep(const QString &path, const Sha256State &state);
    static void forget(const QString &path);

    // Entries kept at most; a folder of many files cycles through them.
    static constexpr int kLimit = 4096;
};
