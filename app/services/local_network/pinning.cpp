/*
 * Builds the lookup key and TLS settings for pinned connections, and reduces both certificate
 * checks to one comparison of SHA-256 text.
 */
#include "services/local_network/pinning.h"

#include <QCryptographicHash>
#include <QSslCertificate>
#include <QSslSocket>

QString pinKey(const QString &host, int port) { return host + QLatin1Char(':') + QString::number(port); }

QSslConfiguration pinnedTlsConfiguration()
{
    // This is a copy, so emptying its root list leaves the application's default configuration
    // unchanged.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({});
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return tls;
}

QString certificateFingerprint(const QByteArray &der)
{
    return QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex());
}

bool matchesPin(const QSslCertificate &certificate, const QString &pin)
{
    return !certificate.isNull() && matchesPin(certificate.toDer(), pin);
}

bool matchesPin(const QByteArray &der, const QString &pin)
{
    // Zero bytes also have a SHA-256 digest, so empty input is refused before hashing.
    if (pin.isEmpty() || der.isEmpty())
        return false;
    return certificateFingerprint(der) == pin;
}
