/*
 * Holds the shared storage it is given without using it; initialize() completes at once, and the
 * key and token methods return null strings.
 */
#include "services/device_identity.h"

#include "domain/app_error.h"
#include "services/secure_storage.h"

// TODO(identity): being written.
DeviceIdentity::DeviceIdentity(std::shared_ptr<SecureStorage> storage) : m_storage(std::move(storage)) {}
QCoro::Task<> DeviceIdentity::initialize() { co_return; }
QCoro::Task<QString> DeviceIdentity::publicKey() { co_return QString(); }
QString DeviceIdentity::randomToken() { return _randomToken(24); }
QString DeviceIdentity::_randomToken(int) { return QString(); }
