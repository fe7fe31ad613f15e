#include "receiver/pairing_state.h"

#include "domain/app_error.h"
#include "receiver/device_identity.h"

#include <openssl/rand.h>

#include <algorithm>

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
    const Clock::time_point now = Clock::now();
    auto it = _pairingFailures.find(address);
    if (it == _pairingFailures.end()) {
        if (_pairingFailures.size() >= kFailingAddressesHeld)
            _pruneFailures(now);
        it = _pairingFailures.insert(address, {});
    }
    it->append(now);
    // Only the newest few decide a lock-out: whether the fifth newest is
    // still inside the window.
    while (it->size() > kPairingFailuresToLock)
        it->removeFirst();
}

void PairingState::_pruneFailures(Clock::time_point now)
{
    const Clock::time_point windowStart = now - kPairingWindow;
    using Entry = QHash<QString, QList<Clock::time_point>>::iterator;
    _pairingFailures.removeIf([&](Entry entry) { return entry.value().isEmpty() || entry.value().last() < windowStart; });
    while (_pairingFailures.size() >= kFailingAddressesHeld) {
        auto oldest = std::min_element(_pairingFailures.begin(), _pairingFailures.end(),
                                       [](const QList<Clock::time_point> &a, const QList<Clock::time_point> &b) {
                                           return a.last() < b.last();
                                       });
        _pairingFailures.erase(oldest);
    }
}

bool PairingState::_pairingRateLimited(const QString &address)
{
    const Clock::time_point windowStart = Clock::now() - kPairingWindow;
    auto it = _pairingFailures.find(address);
    if (it == _pairingFailures.end())
        return false;
    it->removeIf([&](Clock::time_point time) { return time < windowStart; });
    if (it->isEmpty()) {
        _pairingFailures.erase(it);
        return false;
    }
    return it->size() >= kPairingFailuresToLock;
}

bool PairingState::spendWrongCode()
{
    const Clock::time_point now = Clock::now();
    const Clock::time_point windowStart = now - kPairingWindow;
    while (!m_wrongCodes.isEmpty() && m_wrongCodes.first() < windowStart)
        m_wrongCodes.removeFirst();
    m_wrongCodes.append(now);
    if (m_wrongCodes.size() < kWrongCodeBudget)
        return false;
    m_wrongCodes.clear();
    drawCode();
    return true;
}

QString PairingState::acceptPairing(const QString &address)
{
    _pairingFailures.remove(address);
    const QString token = DeviceIdentity::randomToken();
    _storeToken(token, Clock::now() + kTokenLifetime);
    drawCode();
    return token;
}

void PairingState::_storeToken(const QString &token, Clock::time_point expiry)
{
    if (_tokens.size() >= kTokensHeld) {
        const Clock::time_point now = Clock::now();
        using Entry = QHash<QString, Clock::time_point>::iterator;
        _tokens.removeIf([&](Entry entry) { return entry.value() <= now; });
        // Every token lives as long as the others, so the one that expires
        // first is the oldest.
        while (_tokens.size() >= kTokensHeld)
            _tokens.erase(std::min_element(_tokens.begin(), _tokens.end()));
    }
    _tokens.insert(token, expiry);
}

bool PairingState::tokenValid(const QString &token) const
{
    auto it = _tokens.constFind(token);
    if (it == _tokens.constEnd())
        return false;
    return *it > Clock::now();
}
