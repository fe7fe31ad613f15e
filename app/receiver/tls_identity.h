#pragma once

#include <QCoroTask>
#include <QSslConfiguration>
#include <QString>

#include <memory>
#include <optional>
#include <utility>

class SecureStorage;
struct ssl_ctx_st;

// The receiver's self-signed certificate and its key, created once and kept in
// the secure storage. Companions pin its SHA-256 fingerprint.
class TlsIdentity {
public:
    explicit TlsIdentity(std::shared_ptr<SecureStorage> storage);

    QCoro::Task<> initialize();
    // 64 lowercase hex digits of SHA-256 over the certificate's DER.
    QString fingerprint() const;
    // Presents the certificate and key; asks clients for no certificate.
    QSslConfiguration createSecurityContext() const;
    // The server's TLS context for the same certificate and key, with the
    // same protocol and cipher policy: built at its first use and anew after
    // initialize(); valid until then. Sessions are kept in it (a ticket key
    // and a cache), so a companion that connects again resumes its session
    // instead of paying for the key operation. Throws as createSecurityContext().
    ssl_ctx_st *serverContext() const;

    const std::optional<QString> &certificatePem() const { return m_certificatePem; }
    const std::optional<QString> &privateKeyPem() const { return m_privateKeyPem; }

private:
    // A new key and its self-signed certificate: {certificate PEM, key PEM}.
    static std::pair<QString, QString> _createCertificate();

    std::shared_ptr<SecureStorage> m_storage;
    std::optional<QString> m_certificatePem;
    std::optional<QString> m_privateKeyPem;
    // The fingerprint of m_certificatePem, worked out at its first read: the
    // certificate does not change while the program runs, and every device
    // description carries it.
    mutable std::optional<QString> m_fingerprint;
    struct ContextFree {
        void operator()(ssl_ctx_st *context) const;
    };
    mutable std::unique_ptr<ssl_ctx_st, ContextFree> m_serverContext;
};
