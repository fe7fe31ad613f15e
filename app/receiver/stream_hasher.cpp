#include "receiver/stream_hasher.h"

#include <QCoroFuture>
#include <QMetaObject>
#include <QPromise>
#include <QThread>

namespace {

// One thread hashes for every upload, in the order the pieces were posted.
// It lives as long as the program, like the server it serves.
QObject *hashingContext()
{
    static QObject *context = [] {
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("pirve-hash"));
        thread->start();
        auto *object = new QObject;
        object->moveToThread(thread);
        return object;
    }();
    return context;
}

} // namespace

StreamHasher::StreamHasher(Sha256State start) : m_state(std::make_shared<Sha256State>(std::move(start))) {}

StreamHasher::~StreamHasher()
{
    // Pieces posted but never finished are hashed into a state nobody reads;
    // the shared pointer keeps it alive until the thread is done with it.
}

void StreamHasher::_post(bool withCheckpoint)
{
    std::shared_ptr<QPromise<void>> promise;
    if (withCheckpoint) {
        promise = std::make_shared<QPromise<void>>();
        promise->start();
    }
    QMetaObject::invokeMethod(
        hashingContext(),
        [state = m_state, pieces = std::move(m_pending), promise] {
            for (const QByteArray &piece : pieces)
                state->add(piece);
            if (promise)
                promise->finish();
        },
        Qt::QueuedConnection);
    m_pending = {};
    m_pendingBytes = 0;
    if (promise)
        m_checkpoint = promise->future();
}

QCoro::Task<> StreamHasher::add(QByteArray piece)
{
    m_pendingBytes += piece.size();
    m_pending.append(std::move(piece));
    if (m_pendingBytes < kBatch)
        co_return;
    // The batch before this one must be hashed before another is posted.
    if (m_checkpoint) {
        QFuture<void> previous = *m_checkpoint;
        co_await previous;
    }
    _post(true);
}

QCoro::Task<Sha256State> StreamHasher::finish()
{
    // Nothing left over (a body of whole batches): the last batch's own
    // checkpoint says when all is hashed, without one more trip to the thread.
    if (!m_pending.isEmpty() || !m_checkpoint)
        _post(true);
    QFuture<void> done = *m_checkpoint;
    co_await done;
    co_return *m_state;
}
