/*
 * Keeps the shared secret store it is given; initialize() finishes at once, and the fingerprint
 * and the configuration are returned default-constructed.
 */
#include "services/tls_identity.h"

#include "domain/app_error.h"
#include "services/secure_storage.h"

// TODO(identity): being written.
TlsIdentity::TlsIdentity(std::shared_ptr<SecureStorage> storage) : m_storage(std::move(storage)) {}
QCoro::Task<> TlsIdentity::initialize() { co_return; }
QString TlsIdentity::fingerprint() const { return QString(); }
QSslConfiguration TlsIdentity::createSecurityContext() const { return QSslConfiguration(); }
