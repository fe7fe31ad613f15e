#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

class SecureStorage;

// The television's long-lived identity: an identifier and an Ed25519 key pair,
// kept in the secure storage. Also the source of the receiver's random tokens.
class DeviceIdentity {
public:
    explicit DeviceIdentity(std::shared_ptr<SecureStorage> storage);

    QCoro::Task<> initialize();
    // URL-safe base64 with padding (44 characters).
    QCoro::Task<QString> publicKey();
    // Valid once initialize() has completed.
    const std::optional<QString> &id() const { return m_id; }

    // 24 random bytes as unpadded URL-safe base64 (32 characters).
    static QString randomToken();
    // The RFC 8032 Ed25519 public key of a 32-byte seed.
    static QByteArray derivePublicKey(const QByteArray &seed);

private:
    friend class IdentityTest;

    // `count` random bytes as unpadded URL-safe base64.
    static QString _randomToken(int count);

    std::shared_ptr<SecureStorage> m_storage;
    std::optional<QString> m_id;
    QByteArray m_privateKey; // the RFC 8032 seed
    QByteArray m_publicKey;
    bool m_loaded = false;
};
