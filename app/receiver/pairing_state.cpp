#include "receiver/pairing_state.h"

#include "domain/app_error.h"
#include "receiver/device_identity.h"

#include <openssl/rand.h>

const QString &PairingState::pairCode() const
{
    if (!m_pairCode)
        throw AppError::state(QStringLiteral("the server has not started"));
    return *m_pairCode;
}

QString PairingState::_newPairCode()
{
    // Uniform over 0…899,999 by rejection, so no code is likelier than another.
    constexpr quint32 kRange = 900000;
    constexpr quint32 kLimit = (0xFFFFFFFFu / kRange) * kRange;
    quint32 value = 0;
    do {
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof value) != 1)
            throw AppError::platform(QStringLiteral("The secure random generator failed"));
    } while (value >= kLimit);
    return QString::number(100000 + value % kRange);
}

void PairingState::_recordPairingFailure(const QString &address)
{
    _pairingFailures[address].append(QDateTime::currentDateTimeUtc());
}

bool PairingState::_pairingRateLimited(const QString &address)
{
    const QDateTime windowStart = QDateTime::currentDateTimeUtc().addSecs(-kPairingWindowSeconds);
    auto it = _pairingFailures.find(address);
    if (it == _pairingFailures.end())
        return false;
    it->removeIf([&](const QDateTime &time) { return time < windowStart; });
    if (it->isEmpty()) {
        _pairingFailures.erase(it);
        return false;
    }
    return it->size() >= kPairingFailuresToLock;
}

QString PairingState::acceptPairing(const QString &address)
{
    _pairingFailures.remove(address);
    const QString token = DeviceIdentity::randomToken();
    _tokens.insert(token, QDateTime::currentDateTimeUtc().addSecs(kTokenLifetimeSeconds));
    drawCode();
    return token;
}

bool PairingState::tokenValid(const QString &token) const
{
    auto it = _tokens.constFind(token);
    if (it == _tokens.constEnd())
        return false;
    return *it > QDateTime::currentDateTimeUtc();
}
