#include "receiver/tls_identity.h"

#include "domain/app_error.h"
#include "services/local_network/pinning.h"
#include "services/secure_storage.h"

#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace {

const QString kCertificateEntry = QStringLiteral("tv_tls_certificate_v1");
const QString kPrivateKeyEntry = QStringLiteral("tv_tls_private_key_v1");

constexpr int kRsaBits = 2048;
constexpr unsigned kRsaExponent = 65537;
constexpr long kSerialNumber = 1;
constexpr long kValiditySeconds = 3650L * 24 * 60 * 60;
constexpr const char *kCommonName = "Pirve Local Receiver";
constexpr const char *kOrganization = "Vantiko";
constexpr const char *kAltDnsName = "localhost";

const QString kCertificateBegin = QStringLiteral("-----BEGIN CERTIFICATE-----");
const QString kCertificateEnd = QStringLiteral("-----END CERTIFICATE-----");
const QByteArray kKeyBegin = QByteArrayLiteral("-----BEGIN PRIVATE KEY-----");
const QByteArray kKeyEnd = QByteArrayLiteral("-----END PRIVATE KEY-----");
constexpr int kPemLineLength = 64;

template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
template <typename T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Req = Owned<X509_REQ, X509_REQ_free>;
using Cert = Owned<X509, X509_free>;
using Name = Owned<X509_NAME, X509_NAME_free>;
using Asn1String = Owned<ASN1_STRING, ASN1_STRING_free>;
using Asn1Time = Owned<ASN1_TIME, ASN1_TIME_free>;
using Extension = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using Pkcs8 = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using BigNum = Owned<BIGNUM, BN_free>;

struct ExtensionStackFree {
    void operator()(STACK_OF(X509_EXTENSION) * stack) const { sk_X509_EXTENSION_pop_free(stack, X509_EXTENSION_free); }
};
using Extensions = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionStackFree>;
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES *names) const { GENERAL_NAMES_free(names); }
};
using GeneralNames = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

[[noreturn]] void fail(const char *what)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        throw AppError::platform(QString::fromLatin1(what));
    char reason[256] = {};
    ERR_error_string_n(code, reason, sizeof reason);
    throw AppError::platform(QStringLiteral("%1: %2").arg(QLatin1String(what), QLatin1String(reason)));
}

void check(int result, const char *what)
{
    if (result <= 0)
        fail(what);
}

template <typename P>
P checked(P pointer, const char *what)
{
    if (!pointer)
        fail(what);
    return pointer;
}

PKey generateRsaKey()
{
    PKeyCtx ctx(checked(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), "RSA key generation failed"));
    check(EVP_PKEY_keygen_init(ctx.get()), "RSA key generation failed");
    check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaBits), "RSA key generation failed");
    BigNum exponent(checked(BN_new(), "RSA key generation failed"));
    check(BN_set_word(exponent.get(), kRsaExponent), "RSA key generation failed");
    check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()), "RSA key generation failed");
    EVP_PKEY *key = nullptr;
    check(EVP_PKEY_generate(ctx.get(), &key), "RSA key generation failed");
    return PKey(key);
}

// PrintableString when every character allows it, else UTF8String.
void addNameEntry(X509_NAME *name, int nid, const char *utf8)
{
    ASN1_STRING *raw = nullptr;
    check(ASN1_mbstring_copy(&raw, reinterpret_cast<const unsigned char *>(utf8), -1, MBSTRING_UTF8,
                             B_ASN1_PRINTABLESTRING | B_ASN1_UTF8STRING),
          "Certificate name failed");
    Asn1String value(raw);
    check(X509_NAME_add_entry_by_NID(name, nid, ASN1_STRING_type(value.get()), ASN1_STRING_get0_data(value.get()),
                                     ASN1_STRING_length(value.get()), -1, 0),
          "Certificate name failed");
}

Name receiverName()
{
    Name name(checked(X509_NAME_new(), "Certificate name failed"));
    addNameEntry(name.get(), NID_commonName, kCommonName);
    addNameEntry(name.get(), NID_organizationName, kOrganization);
    return name;
}

Extension altNameExtension()
{
    GeneralNames names(checked(GENERAL_NAMES_new(), "Certificate extension failed"));
    GENERAL_NAME *entry = checked(GENERAL_NAME_new(), "Certificate extension failed");
    ASN1_IA5STRING *dns = ASN1_IA5STRING_new();
    if (!dns || !ASN1_STRING_set(dns, kAltDnsName, -1)) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(entry);
        fail("Certificate extension failed");
    }
    GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
    if (!sk_GENERAL_NAME_push(names.get(), entry)) {
        GENERAL_NAME_free(entry);
        fail("Certificate extension failed");
    }
    return Extension(checked(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()), "Certificate extension failed"));
}

// The request carries subject, key and alternative name, signed by the key.
Req makeRequest(EVP_PKEY *key)
{
    Req request(checked(X509_REQ_new(), "Certificate request failed"));
    check(X509_REQ_set_version(request.get(), X509_REQ_VERSION_1), "Certificate request failed");
    check(X509_REQ_set_subject_name(request.get(), receiverName().get()), "Certificate request failed");
    check(X509_REQ_set_pubkey(request.get(), key), "Certificate request failed");
    Extensions extensions(checked(sk_X509_EXTENSION_new_null(), "Certificate request failed"));
    Extension altName = altNameExtension();
    check(sk_X509_EXTENSION_push(extensions.get(), altName.get()), "Certificate request failed");
    altName.release();
    check(X509_REQ_add_extensions(request.get(), extensions.get()), "Certificate request failed");
    check(X509_REQ_sign(request.get(), key, EVP_sha256()), "Certificate request signing failed");
    return request;
}

// Self-issued from the request: issuer and subject are the request's subject,
// and the request's extensions are all the certificate has.
Cert issueFrom(X509_REQ *request, EVP_PKEY *signingKey)
{
    EVP_PKEY *requestKey = checked(X509_REQ_get0_pubkey(request), "Certificate request is unreadable");
    check(X509_REQ_verify(request, requestKey), "Certificate request signature does not verify");

    Cert cert(checked(X509_new(), "Certificate creation failed"));
    check(X509_set_version(cert.get(), X509_VERSION_3), "Certificate creation failed");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), kSerialNumber), "Certificate creation failed");
    const X509_NAME *subject = X509_REQ_get_subject_name(request);
    check(X509_set_issuer_name(cert.get(), subject), "Certificate creation failed");
    check(X509_set_subject_name(cert.get(), subject), "Certificate creation failed");

    // One clock reading for both ends, so the span is exact. ASN1_TIME_set
    // writes UTCTime for every year before 2050.
    const time_t now = std::time(nullptr);
    Asn1Time notBefore(checked(ASN1_TIME_set(nullptr, now), "Certificate validity failed"));
    Asn1Time notAfter(checked(ASN1_TIME_adj(nullptr, now, 0, kValiditySeconds), "Certificate validity failed"));
    check(X509_set1_notBefore(cert.get(), notBefore.get()), "Certificate validity failed");
    check(X509_set1_notAfter(cert.get(), notAfter.get()), "Certificate validity failed");

    check(X509_set_pubkey(cert.get(), requestKey), "Certificate creation failed");
    Extensions extensions(X509_REQ_get_extensions(request));
    for (int i = 0; extensions && i < sk_X509_EXTENSION_num(extensions.get()); ++i)
        check(X509_add_ext(cert.get(), sk_X509_EXTENSION_value(extensions.get(), i), -1),
              "Certificate creation failed");

    check(X509_sign(cert.get(), signingKey, EVP_sha256()), "Certificate signing failed");
    return cert;
}

QByteArray base64Lines(const QByteArray &der, const char *separator)
{
    const QByteArray body = der.toBase64();
    QByteArray out;
    for (qsizetype at = 0; at < body.size(); at += kPemLineLength) {
        if (at > 0)
            out += separator;
        out += body.mid(at, kPemLineLength);
    }
    return out;
}

QString certificatePemOf(X509 *cert)
{
    const int length = i2d_X509(cert, nullptr);
    check(length, "Certificate encoding failed");
    QByteArray der(length, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    check(i2d_X509(cert, &out), "Certificate encoding failed");
    return kCertificateBegin + QLatin1Char('\n') + QString::fromLatin1(base64Lines(der, "\r\n")) + QLatin1Char('\n')
           + kCertificateEnd;
}

QString privateKeyPemOf(EVP_PKEY *key)
{
    Pkcs8 info(checked(EVP_PKEY2PKCS8(key), "Private key encoding failed"));
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    check(length, "Private key encoding failed");
    QByteArray der(length, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    check(i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out), "Private key encoding failed");
    return QString::fromLatin1(kKeyBegin + '\n' + base64Lines(der, "\n") + '\n' + kKeyEnd);
}

struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// False only when both halves read as PEM and the certificate's public key is
// not the one of the private key. A half that does not read is left to fail
// at the handshake, as before.
bool provablyMismatched(const QString &certificatePem, const QString &privateKeyPem)
{
    const QByteArray certificateBytes = certificatePem.toUtf8();
    const QByteArray keyBytes = privateKeyPem.toUtf8();
    Bio certificateIn(BIO_new_mem_buf(certificateBytes.constData(), int(certificateBytes.size())));
    Bio keyIn(BIO_new_mem_buf(keyBytes.constData(), int(keyBytes.size())));
    if (!certificateIn || !keyIn)
        return false;
    Cert certificate(PEM_read_bio_X509(certificateIn.get(), nullptr, nullptr, nullptr));
    PKey key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    const bool mismatched = certificate && key && X509_check_private_key(certificate.get(), key.get()) != 1;
    ERR_clear_error();
    return mismatched;
}

} // namespace

TlsIdentity::TlsIdentity(std::shared_ptr<SecureStorage> storage) : m_storage(std::move(storage)) {}

QCoro::Task<> TlsIdentity::initialize()
{
    std::optional<QString> certificate = co_await m_storage->read(kCertificateEntry);
    std::optional<QString> privateKey = co_await m_storage->read(kPrivateKeyEntry);

    // The two are written one after the other: a write that failed in
    // between leaves a certificate of another key, which no handshake can
    // use. Such a pair counts as absent and is made anew.
    const bool mismatched = certificate && privateKey && provablyMismatched(*certificate, *privateKey);
    if (!certificate || !privateKey || mismatched) {
        // Certificate and key are made together: a stored one is never paired
        // with a new other half.
        const auto [newCertificate, newKey] = _createCertificate();
        co_await m_storage->write(kCertificateEntry, newCertificate);
        co_await m_storage->write(kPrivateKeyEntry, newKey);
        certificate = newCertificate;
        privateKey = newKey;
    }

    // Kept as stored: neither parsed nor dated here.
    m_certificatePem = std::move(certificate);
    m_fingerprint.reset();
    m_privateKeyPem = std::move(privateKey);
    m_serverContext.reset();
}

std::pair<QString, QString> TlsIdentity::_createCertificate()
{
    PKey key = generateRsaKey();
    Req request = makeRequest(key.get());
    Cert cert = issueFrom(request.get(), key.get());
    return {certificatePemOf(cert.get()), privateKeyPemOf(key.get())};
}

QString TlsIdentity::fingerprint() const
{
    if (!m_certificatePem)
        throw AppError::state(QStringLiteral("TLS identity is not initialized"));
    if (m_fingerprint)
        return *m_fingerprint;
    QString body = *m_certificatePem;
    body.remove(kCertificateBegin);
    body.remove(kCertificateEnd);
    body.removeIf([](QChar c) { return c.isSpace(); });
    // Anything outside ASCII becomes bytes no base64 alphabet holds.
    const QByteArray base64 = body.toUtf8();
    auto der =
        QByteArray::fromBase64Encoding(base64, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (der.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        throw AppError::format(QStringLiteral("Invalid base64 in the stored certificate"));
    m_fingerprint = certificateFingerprint(der.decoded);
    return *m_fingerprint;
}

QSslConfiguration TlsIdentity::createSecurityContext() const
{
    if (!m_certificatePem || !m_privateKeyPem)
        throw AppError::state(QStringLiteral("TLS identity is not initialized"));
    const QSslCertificate certificate(m_certificatePem->toUtf8(), QSsl::Pem);
    if (certificate.isNull())
        throw AppError::platform(QStringLiteral("The stored TLS certificate could not be read"));
    const QSslKey key(m_privateKeyPem->toUtf8(), QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey);
    if (key.isNull())
        throw AppError::platform(QStringLiteral("The stored TLS private key could not be read"));

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates({});
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

void TlsIdentity::ContextFree::operator()(ssl_ctx_st *context) const { SSL_CTX_free(context); }

namespace {

// How long a session may be resumed; a companion reconnects within minutes.
constexpr long kSessionSeconds = 60L * 60;
constexpr long kSessionCacheSize = 1024;
constexpr unsigned char kSessionContext[] = "pirve-tv api";
// What one read from the kernel may take for a connection.
constexpr std::size_t kReadAhead = 64 * 1024;

} // namespace

ssl_ctx_st *TlsIdentity::serverContext() const
{
    if (m_serverContext)
        return m_serverContext.get();
    if (!m_certificatePem || !m_privateKeyPem)
        throw AppError::state(QStringLiteral("TLS identity is not initialized"));
    const QByteArray certificateBytes = m_certificatePem->toUtf8();
    const QByteArray keyBytes = m_privateKeyPem->toUtf8();
    Bio certificateIn(BIO_new_mem_buf(certificateBytes.constData(), int(certificateBytes.size())));
    Bio keyIn(BIO_new_mem_buf(keyBytes.constData(), int(keyBytes.size())));
    Cert certificate(certificateIn ? PEM_read_bio_X509(certificateIn.get(), nullptr, nullptr, nullptr) : nullptr);
    PKey key(keyIn ? PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!certificate)
        throw AppError::platform(QStringLiteral("The stored TLS certificate could not be read"));
    // The kind of key the television makes and Qt was told to read.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        throw AppError::platform(QStringLiteral("The stored TLS private key could not be read"));

    std::unique_ptr<ssl_ctx_st, ContextFree> context(SSL_CTX_new(TLS_server_method()));
    if (!context)
        throw AppError::platform(QStringLiteral("TLS is not available"));
    SSL_CTX *ctx = context.get();
    // As Qt's server had it: TLS 1.2 and 1.3, OpenSSL's default ciphers
    // (Qt's default list is OpenSSL's, less anonymous and weak ones, which
    // that list does not hold) without finite-field DH (no parameters were
    // ever given, so only ECDHE and RSA key exchange), the server's order of
    // preference, no certificate asked of clients, no ALPN.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION
                                 | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Written from the caller's bytes as far as the kernel takes them; the
    // rest is offered again from where it now lies.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Reads take what the kernel has, up to this much, in one call: record
    // by record, OpenSSL asks for each record's header and then its body,
    // two system calls per request and per 16 KiB of an upload.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);
    if (SSL_CTX_use_certificate(ctx, certificate.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1
        || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        throw AppError::platform(QStringLiteral("The stored TLS private key could not be read"));
    }
    // Resumption: tickets (TLS 1.3 and 1.2) sealed with this context's own
    // key, and a cache for clients that resume by session id. A new
    // identity gets a new context, so nothing of the old one resumes.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);
    SSL_CTX_set_timeout(ctx, kSessionSeconds);
    // One ticket per full handshake: a companion holds one at a time.
    SSL_CTX_set_num_tickets(ctx, 1);
    m_serverContext = std::move(context);
    return m_serverContext.get();
}
