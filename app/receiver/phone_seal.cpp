#include "receiver/phone_seal.h"

#include "domain/wire_text.h"

#include <sodium.h>

#include <stdexcept>

namespace phone_seal {

namespace {

const unsigned char *bytes(QByteArrayView view) { return reinterpret_cast<const unsigned char *>(view.data()); }

void ensureSodium()
{
    // Idempotent and cheap after the first call; the generator needs it.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium could not start");
}

} // namespace

KeyPair newKeyPair()
{
    ensureSodium();
    KeyPair pair{QByteArray(kKeyBytes, '\0'), QByteArray(kKeyBytes, '\0')};
    crypto_box_keypair(reinterpret_cast<unsigned char *>(pair.publicKey.data()),
                       reinterpret_cast<unsigned char *>(pair.secretKey.data()));
    return pair;
}

QByteArray randomBytes(qsizetype count)
{
    ensureSodium();
    QByteArray out(count, '\0');
    randombytes_buf(out.data(), std::size_t(count));
    return out;
}

QByteArray sharedKey(QByteArrayView theirPublic, QByteArrayView ourSecret)
{
    QByteArray key(crypto_box_BEFORENMBYTES, '\0');
    if (theirPublic.size() != qsizetype(kKeyBytes) || ourSecret.size() != qsizetype(kKeyBytes)
        || crypto_box_beforenm(reinterpret_cast<unsigned char *>(key.data()), bytes(theirPublic), bytes(ourSecret))
               != 0)
        return QByteArray(); // a low-order point: no key to share
    return key;
}

std::optional<SealedRequest> splitRequest(QByteArrayView in)
{
    if (in.size() < kMinSealed || in.size() > kMaxSealed)
        return std::nullopt;
    SealedRequest request;
    request.phoneKey = in.first(kKeyBytes).toByteArray();
    request.nonce = in.sliced(kKeyBytes, kNonceBytes).toByteArray();
    request.box = in.sliced(kKeyBytes + kNonceBytes);
    return request;
}

bool openInPlace(QByteArray &box, QByteArrayView nonce, QByteArrayView key)
{
    static_assert(crypto_secretbox_MACBYTES == kMacBytes && crypto_secretbox_NONCEBYTES == kNonceBytes);
    if (box.size() < qsizetype(kMacBytes) || nonce.size() != qsizetype(kNonceBytes)
        || key.size() != qsizetype(crypto_box_BEFORENMBYTES))
        return false;
    // libsodium allows the plain text to overwrite the box it comes from: a
    // piece of file is never held twice.
    unsigned char *data = reinterpret_cast<unsigned char *>(box.data());
    if (crypto_box_open_easy_afternm(data, data, quint64(box.size()), bytes(nonce), bytes(key)) != 0)
        return false;
    box.truncate(box.size() - qsizetype(kMacBytes));
    return true;
}

namespace {

// The header of an opened message, and where its data starts.
std::optional<std::pair<Json, qsizetype>> parseHeader(QByteArrayView plain)
{
    if (plain.size() < 4)
        return std::nullopt;
    const auto *p = bytes(plain);
    const quint32 headerLength = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    if (headerLength < 2 || headerLength > quint32(kMaxHeader) || qsizetype(headerLength) > plain.size() - 4)
        return std::nullopt;
    const QByteArrayView header = plain.sliced(4, headerLength);
    const qsizetype dataStart = 4 + qsizetype(headerLength);
    if (plain.size() - dataStart > kMaxData || !decodeUtf8Strict(header))
        return std::nullopt;
    Json parsed = Json::parse(header.begin(), header.end(), nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    return std::pair{std::move(parsed), dataStart};
}

} // namespace

std::optional<Message> parseMessage(QByteArrayView plain)
{
    auto header = parseHeader(plain);
    if (!header)
        return std::nullopt;
    return Message{std::move(header->first), plain.sliced(header->second).toByteArray()};
}

std::optional<Message> parseMessage(QByteArray &&plain)
{
    auto header = parseHeader(plain);
    if (!header)
        return std::nullopt;
    // Dropping the front of a QByteArray moves its start, not its bytes.
    plain.remove(0, header->second);
    return Message{std::move(header->first), std::move(plain)};
}

QByteArray buildMessage(const Json &header, QByteArrayView data)
{
    const std::string text = header.dump();
    QByteArray out;
    out.reserve(4 + qsizetype(text.size()) + data.size());
    const quint32 length = quint32(text.size());
    out.append(char(length >> 24)).append(char(length >> 16)).append(char(length >> 8)).append(char(length));
    out.append(text.data(), qsizetype(text.size()));
    out.append(data);
    return out;
}

namespace {

QByteArray sealWith(QByteArrayView key, QByteArrayView plain)
{
    const QByteArray nonce = randomBytes(kNonceBytes);
    QByteArray out = nonce;
    out.resize(qsizetype(kNonceBytes + kMacBytes) + plain.size());
    crypto_box_easy_afternm(reinterpret_cast<unsigned char *>(out.data()) + kNonceBytes, bytes(plain),
                            quint64(plain.size()), bytes(nonce), bytes(key));
    return out;
}

} // namespace

QByteArray sealRequest(QByteArrayView phonePublic, QByteArrayView key, QByteArrayView plain)
{
    return phonePublic.toByteArray() + sealWith(key, plain);
}

QByteArray sealAnswer(QByteArrayView key, const Json &answer)
{
    const std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    return sealWith(key, QByteArrayView(text.data(), qsizetype(text.size())));
}

std::optional<Json> openAnswer(QByteArrayView sealed, QByteArrayView key)
{
    if (sealed.size() < qsizetype(kNonceBytes + kMacBytes))
        return std::nullopt;
    QByteArray box = sealed.sliced(kNonceBytes).toByteArray();
    if (!openInPlace(box, sealed.first(kNonceBytes), key))
        return std::nullopt;
    Json answer = Json::parse(box.constData(), box.constData() + box.size(), nullptr, false);
    if (!answer.is_object())
        return std::nullopt;
    return answer;
}

bool ReplayWindow::accept(std::uint64_t number)
{
    if (!m_any) {
        m_any = true;
        m_highest = number;
        m_seen = 1;
        return true;
    }
    if (number > m_highest) {
        const std::uint64_t shift = number - m_highest;
        m_seen = shift >= kWidth ? 0 : m_seen << shift;
        m_seen |= 1;
        m_highest = number;
        return true;
    }
    const std::uint64_t age = m_highest - number;
    if (age >= kWidth)
        return false;
    const std::uint64_t bit = std::uint64_t(1) << age;
    if (m_seen & bit)
        return false;
    m_seen |= bit;
    return true;
}

QByteArray sha512(QByteArrayView in)
{
    QByteArray out(crypto_hash_sha512_BYTES, '\0');
    crypto_hash_sha512(reinterpret_cast<unsigned char *>(out.data()), bytes(in), quint64(in.size()));
    return out;
}

bool sameBytes(QByteArrayView a, QByteArrayView b)
{
    return a.size() == b.size() && (a.isEmpty() || sodium_memcmp(a.data(), b.data(), std::size_t(a.size())) == 0);
}

} // namespace phone_seal
