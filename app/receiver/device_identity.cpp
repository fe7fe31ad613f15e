/*
 * Loads the device's identifier and key pair from three text entries of the secure storage, or
 * generates and stores them when an entry is absent. initialize() does this once per object, and
 * publicKey() awaits it first, so a caller of publicKey() need not. Keys are raw bytes in memory
 * and URL-safe base64 in storage. Failures of OpenSSL and malformed stored text surface as
 * AppError, and the members are set only after everything before them has succeeded.
 */
#include "receiver/device_identity.h"

#include "domain/app_error.h"
#include "services/secure_storage.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace {

// These names are how a stored identity is found again: under a changed name initialize() would
// miss the old entry and make a new identity.
const QString kPrivateKeyEntry = QStringLiteral("tv_identity_private_v1");
const QString kPublicKeyEntry = QStringLiteral("tv_identity_public_v1");
const QString kIdEntry = QStringLiteral("tv_identity_id_v1");

// An Ed25519 seed and its public key are both 32 bytes long, so this one constant sizes both
// buffers.
constexpr int kSeedBytes = 32;
// Both this and the token size are multiples of three, so their base64 needs no padding: 12 bytes
// become 16 characters.
constexpr int kIdBytes = 12;
constexpr int kTokenBytes = 24;

QString openSslFailure(const char *what)
{
    // Takes the earliest error queued on this thread and drops the rest, so that a later failure
    // is not reported with a leftover reason. With an empty queue the code is 0 and the message is
    // `what` alone.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char reason[256] = {};
    if (code != 0)
        ERR_error_string_n(code, reason, sizeof reason);
    return code != 0 ? QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(reason))
                     : QString::fromLatin1(what);
}

QByteArray randomBytes(int count, bool secret)
{
    QByteArray bytes(count, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(bytes.data());
    // The private generator keeps key material apart from the stream that
    // also feeds values everyone sees (identifiers, tokens).
    const int ok = secret ? RAND_priv_bytes(out, count) : RAND_bytes(out, count);
    // The buffer starts uninitialized, so it may be returned only when the generator reports 1,
    // its one success value.
    if (ok != 1)
        throw AppError::platform(openSslFailure("Secure random generator failed"));
    return bytes;
}

// OpenSSL refuses a seed that is not 32 bytes long by returning no key, which ends here in an
// exception.
QByteArray ed25519PublicKey(const QByteArray &seed)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char *>(seed.constData()), size_t(seed.size())),
        &EVP_PKEY_free);
    if (!key)
        throw AppError::platform(openSslFailure("Ed25519 key derivation failed"));
    QByteArray publicKey(kSeedBytes, Qt::Uninitialized);
    // Passed in as the room available and set by the call to the bytes written, which the resize
    // below then applies.
    size_t length = size_t(publicKey.size());
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(publicKey.data()), &length) != 1)
        throw AppError::platform(openSslFailure("Ed25519 key derivation failed"));
    publicKey.resize(qsizetype(length));
    return publicKey;
}

QByteArray decodeStored(const QString &value)
{
    // Without the abort flag Qt would skip illegal characters and return a different, shorter key
    // instead of an error.
    auto decoded = QByteArray::fromBase64Encoding(value.toUtf8(), QByteArray::Base64UrlEncoding
                                                                      | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        throw AppError::format(QStringLiteral("Invalid URL-safe base64 in the stored identity"));
    return std::move(decoded.decoded);
}

QString encodeKey(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

} // namespace

DeviceIdentity::DeviceIdentity(std::shared_ptr<SecureStorage> storage) : m_storage(std::move(storage)) {}

QCoro::Task<> DeviceIdentity::initialize()
{
    if (m_loaded)
        co_return;

    const std::optional<QString> storedPrivate = co_await m_storage->read(kPrivateKeyEntry);
    const std::optional<QString> storedPublic = co_await m_storage->read(kPublicKeyEntry);
    const std::optional<QString> storedId = co_await m_storage->read(kIdEntry);

    if (!storedPrivate || !storedPublic || !storedId) {
        // The three entries are one unit: a missing one renews all of them.
        const QByteArray seed = randomBytes(kSeedBytes, true);
        const QByteArray publicKey = ed25519PublicKey(seed);
        const QString id = _randomToken(kIdBytes);
        co_await m_storage->write(kPrivateKeyEntry, encodeKey(seed));
        co_await m_storage->write(kPublicKeyEntry, encodeKey(publicKey));
        co_await m_storage->write(kIdEntry, id);
        // Loaded only once stored: an identity the storage does not hold
        // would change at the next start, so a failed write leaves none.
        m_privateKey = seed;
        m_publicKey = publicKey;
        m_id = id;
        m_loaded = true;
        co_return;
    }

    // Taken as stored: the public key is not derived again, nor checked
    // against the private one.
    QByteArray privateKey = decodeStored(*storedPrivate);
    // Both keys are decoded into locals first: if either is malformed, the exception leaves the
    // members as they were and m_loaded false.
    QByteArray publicKey = decodeStored(*storedPublic);
    m_privateKey = std::move(privateKey);
    m_publicKey = std::move(publicKey);
    m_id = storedId;
    m_loaded = true;
}

QCoro::Task<QString> DeviceIdentity::publicKey()
{
    // A failure to load or store the identity is thrown from here, so an empty key is not handed
    // out in its place.
    co_await initialize();
    co_return encodeKey(m_publicKey);
}

QString DeviceIdentity::randomToken() { return _randomToken(kTokenBytes); }

QString DeviceIdentity::_randomToken(int count)
{
    return QString::fromLatin1(
        randomBytes(count, false).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray DeviceIdentity::derivePublicKey(const QByteArray &seed) { return ed25519PublicKey(seed); }
