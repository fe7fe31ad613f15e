#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>

class QSslCertificate;

// Trust in a television comes from pinning alone: its certificate is
// self-signed, so a connection is accepted only when the certificate's
// fingerprint equals the one recorded for the television's address.

// The key a pin is kept under: host, ":" and the port in decimal
// ("192.168.1.40:45873").
QString pinKey(const QString &host, int port);

// TLS settings for a pinned connection: no trusted roots, so the platform
// rejects every certificate and the pin check is asked; the peer must still
// present one.
QSslConfiguration pinnedTlsConfiguration();

// SHA-256 of a certificate's DER encoding as 64 lowercase hexadecimal digits.
QString certificateFingerprint(const QByteArray &der);

// Whether `certificate` (or the DER encoding `der`) is the one `pin` names,
// character for character. An empty pin or a missing certificate never
// matches.
bool matchesPin(const QSslCertificate &certificate, const QString &pin);
bool matchesPin(const QByteArray &der, const QString &pin);
