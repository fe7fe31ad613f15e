#pragma once

#include "domain/models.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

// The sealing of the phone page's requests and answers: NaCl boxes between
// the page's X25519 key and the television's key for phones (libsodium here,
// tweetnacl in the page). Pure functions over bytes, so that the tests and
// the fuzzer reach every branch without a socket.
//
// A sealed request:  page key (32) | nonce (24) | box of the inner message
// A sealed answer:   nonce (24) | box of the answer's JSON
// The inner message: header length (4, big-endian) | header JSON | data
//
// Both directions use the key crypto_box_beforenm derives from the two key
// pairs, so a box is an XSalsa20-Poly1305 secretbox under it.
namespace phone_seal {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 24;
constexpr std::size_t kMacBytes = 16;
// A file travels in pieces of at most this many bytes; the page uses it too.
constexpr qsizetype kMaxData = 4 * 1024 * 1024;
constexpr qsizetype kMaxHeader = 16 * 1024;
// The largest sealed request: a piece of file with its header.
constexpr qsizetype kMaxSealed = qsizetype(kKeyBytes + kNonceBytes + kMacBytes) + 4 + kMaxHeader + kMaxData;
constexpr qsizetype kMinSealed = qsizetype(kKeyBytes + kNonceBytes + kMacBytes) + 4 + 2; // "{}" at least

struct KeyPair {
    QByteArray publicKey; // 32 bytes
    QByteArray secretKey; // 32 bytes
};

// A fresh key pair from the system's generator.
KeyPair newKeyPair();
// `count` bytes from the system's generator.
QByteArray randomBytes(qsizetype count);
// The key both sides derive (crypto_box_beforenm).
QByteArray sharedKey(QByteArrayView theirPublic, QByteArrayView ourSecret);

// The parts of a sealed request, not yet opened. Nullopt when the bytes are
// too short or too long to be one.
struct SealedRequest {
    QByteArray phoneKey;
    QByteArray nonce;
    QByteArrayView box; // into the caller's bytes
};
std::optional<SealedRequest> splitRequest(QByteArrayView bytes);

// Opens `box` with `key`, in place: on success `box` holds the plain bytes.
// False (and `box` unusable) when the box was not made with that key and
// nonce or was changed on its way.
bool openInPlace(QByteArray &box, QByteArrayView nonce, QByteArrayView key);

// The inner message of a request, once opened.
struct Message {
    Json header;     // a JSON object
    QByteArray data; // what follows it (a piece of file), possibly empty
};
// Nullopt for anything that is not a header of the right length holding a
// JSON object, followed by at most kMaxData bytes.
std::optional<Message> parseMessage(QByteArrayView plain);
// The same, keeping `plain`'s own buffer as the data rather than a copy of
// it: a piece of file is then held once while it is written.
std::optional<Message> parseMessage(QByteArray &&plain);
// The other way, for the tests and the fuzzer's round trips.
QByteArray buildMessage(const Json &header, QByteArrayView data = {});

// Seals a request as the page does (random nonce).
QByteArray sealRequest(QByteArrayView phonePublic, QByteArrayView key, QByteArrayView plain);
// Seals an answer (random nonce).
QByteArray sealAnswer(QByteArrayView key, const Json &answer);
// Opens an answer; nullopt when it does not open or is not a JSON object.
std::optional<Json> openAnswer(QByteArrayView sealed, QByteArrayView key);

// Refuses a message number seen before: numbers rise within a session, and
// the last kWidth of them may arrive out of order (requests of one page run
// side by side).
class ReplayWindow {
public:
    static constexpr std::uint64_t kWidth = 64;
    // True, and the number is taken, when it was never seen and is not too old.
    bool accept(std::uint64_t number);

private:
    std::uint64_t m_highest = 0;
    std::uint64_t m_seen = 0; // bit i: m_highest - i was seen
    bool m_any = false;
};

// SHA-512 (what tweetnacl's nacl.hash computes). The page proves that a
// file it resumes is the one the television holds with the digest of the
// held prefix: SHA-512 over the SHA-512s of its kMaxData-byte blocks, so
// neither side ever reads more than one block at a time.
QByteArray sha512(QByteArrayView bytes);

// Compares two byte strings in constant time for equal lengths.
bool sameBytes(QByteArrayView a, QByteArrayView b);

} // namespace phone_seal
