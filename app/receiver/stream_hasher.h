#pragma once

#include "domain/file_digest.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QCoroTask>
#include <QFuture>

#include <memory>

// Hashes an upload's pieces on a thread of its own, so the event loop, which
// decrypts and writes them, does not also pay SHA-256 per byte: on two cores
// the two run side by side. Pieces are handed over in batches, in order, as
// messages; the state belongs to the hashing thread until finish() hands it
// back. At most about two batches' worth of pieces waits unhashed.
class StreamHasher {
public:
    explicit StreamHasher(Sha256State start);
    ~StreamHasher();
    StreamHasher(const StreamHasher &) = delete;
    StreamHasher &operator=(const StreamHasher &) = delete;

    // Takes a piece; waits only when the hashing thread has fallen behind.
    QCoro::Task<> add(QByteArray piece);
    // The state over the start and every piece added.
    QCoro::Task<Sha256State> finish();

    // What is left unhashed when the body ends is hashed while the companion
    // waits for the answer: a mebibyte was a whole small file (0.6 ms per
    // file of a folder); a quarter of it costs few messages per second.
    static constexpr qint64 kBatch = 256 * 1024;

private:
    void _post(bool withCheckpoint);

    std::shared_ptr<Sha256State> m_state;
    QByteArrayList m_pending;
    qint64 m_pendingBytes = 0;
    std::optional<QFuture<void>> m_checkpoint;
};
