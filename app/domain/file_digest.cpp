/*
 * Computes SHA-256 digests of file prefixes with OpenSSL, in steps that can be paused, copied and
 * continued. The state's length doubles as the file offset where hashing goes on, so it must have
 * been fed exactly the file's first bytes. hashOn() does the reading; startHashing() runs it on
 * the global thread pool, and hashOnElsewhere() awaits that result. A file that cannot be opened
 * or read far enough yields nullopt.
 */
#include "domain/file_digest.h"

#include <QCoroFuture>
#include <QFile>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <openssl/evp.h>

#include <algorithm>

struct Sha256State::Context {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256State::Sha256State() : m_context(std::make_unique<Context>())
{
    if (!m_context->ctx || EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr) != 1)
        qFatal("SHA-256 is not available");
}

Sha256State::Sha256State(const Sha256State &other) : m_context(std::make_unique<Context>()), m_length(other.m_length)
{
    if (!m_context->ctx || EVP_MD_CTX_copy_ex(m_context->ctx, other.m_context->ctx) != 1)
        qFatal("SHA-256 state cannot be copied");
}

Sha256State &Sha256State::operator=(const Sha256State &other)
{
    // Copies into a temporary and moves that in, so the old context is freed by the temporary's or
    // the unique_ptr's cleanup.
    if (this != &other)
        *this = Sha256State(other);
    return *this;
}

// A moved-from state has no context left; assign it anew before calling add() or hex().
Sha256State::Sha256State(Sha256State &&) noexcept = default;
Sha256State &Sha256State::operator=(Sha256State &&) noexcept = default;
Sha256State::~Sha256State() = default;

void Sha256State::add(const char *data, qint64 size)
{
    if (size <= 0)
        return;
    EVP_DigestUpdate(m_context->ctx, data, size_t(size));
    m_length += size;
}

QByteArray Sha256State::hex() const
{
    // Finalising ends a context, so a copy is finalised and this one can still take more bytes.
    Sha256State copy(*this);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy.m_context->ctx, digest, &length);
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

std::optional<Sha256State> hashOn(QFile &file, Sha256State state, qint64 end)
{
    // An end before the state's length is refused, since hashed bytes cannot be taken back.
    if (end < state.length() || !file.seek(state.length()))
        return std::nullopt;
    QByteArray piece(256 * 1024, Qt::Uninitialized);
    while (state.length() < end) {
        // Capped at end: with length 100 and end 300000, full reads take 262144 bytes, then 37756.
        const qint64 read = file.read(piece.data(), std::min<qint64>(end - state.length(), piece.size()));
        if (read <= 0)
            return std::nullopt;
        state.add(piece.constData(), read);
    }
    return state;
}

QFuture<std::optional<Sha256State>> startHashing(QString path, Sha256State state, qint64 end)
{
    // The pool thread gets its own copies and hands the result back through
    // the future; nothing is shared while it runs.
    auto promise = std::make_shared<QPromise<std::optional<Sha256State>>>();
    QFuture<std::optional<Sha256State>> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, path = std::move(path), state = std::move(state), end]() mutable {
        QFile file(path);
        std::optional<Sha256State> result;
        if (file.open(QIODevice::ReadOnly))
            result = hashOn(file, std::move(state), end);
        promise->addResult(std::move(result));
        promise->finish();
    });
    return future;
}

QCoro::Task<std::optional<Sha256State>> hashOnElsewhere(QString path, Sha256State state, qint64 end)
{
    // Nothing is left to hash, so the file is not even opened.
    if (state.length() == end)
        co_return state;
    QFuture<std::optional<Sha256State>> future = startHashing(std::move(path), std::move(state), end);
    co_await future;
    co_return future.result();
}

bool isSha256Hex(const QByteArray &value)
{
    // The uchar cast matters: isxdigit is undefined for negative char values.
    return value.size() == 64
           && std::all_of(value.begin(), value.end(), [](char c) { return std::isxdigit(uchar(c)) != 0; });
}
