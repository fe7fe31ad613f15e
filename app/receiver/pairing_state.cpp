/*
 * Decides whether a peer may pair, and issues and checks the tokens that result. begin() reserves
 * a place under both limits and hands out a Pending; attempt() releases a place of that address
 * and judges the code, while destroying an unjudged Pending gives its place back. drawCode() must
 * have run before a code is judged. No timer is involved: old failures, expired tokens and
 * finished closings are dealt with when a later call meets them.
 */
#include "receiver/pairing_state.h"

#include "domain/app_error.h"
#include "receiver/device_identity.h"

#include <openssl/rand.h>

#include <algorithm>
#include <utility>

const QString &PairingState::pairCode() const
{
    if (!m_pairCode)
        throw AppError::state(QStringLiteral("the server has not started"));
    // This refers to the member itself, so the next drawCode() changes what the caller sees; copy
    // it to keep the old code.
    return *m_pairCode;
}

QString PairingState::_newPairCode()
{
    // Uniform over 0…899,999 by rejection, so no code is likelier than another.
    constexpr quint32 kRange = 900000;
    // kLimit is 4,294,800,000, a whole multiple of kRange: the largest value let through,
    // 4,294,799,999, leaves 899,999 and becomes code 999999.
    constexpr quint32 kLimit = (0xFFFFFFFFu / kRange) * kRange;
    quint32 value = 0;
    do {
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&value), sizeof value) != 1)
            throw AppError::platform(QStringLiteral("The secure random generator failed"));
    } while (value >= kLimit);
    return QString::number(100000 + value % kRange);
}

// m_self is the sole owner of this pointer and each Pending holds it weakly, so it expires with
// the state and lock() then yields null.
PairingState::PairingState() : m_self(std::make_shared<PairingState *>(this)) {}

PairingState::Pending::Pending(PairingState *state, QString address, quint64 serial)
    : m_state(state->m_self),
      m_address(std::move(address)),
      m_serial(serial)
{}

// The source must end up without a state, or its destructor would abandon the attempt that has
// just moved here.
PairingState::Pending::Pending(Pending &&other) noexcept
    : m_state(std::exchange(other.m_state, {})),
      m_address(std::move(other.m_address)),
      m_serial(other.m_serial)
{}

PairingState::Pending::~Pending()
{
    if (const std::shared_ptr<PairingState *> state = m_state.lock())
        (*state)->_abandon(m_address, m_serial);
}

int PairingState::_pendingOf(const QString &address) const { return int(m_pending.value(address).size()); }

void PairingState::_forgetIfQuiet(Clock::time_point now)
{
    // Wrong codes do not age out singly: nine of them, each within a day of the one before, all
    // still count towards the budget.
    if (m_lastWrong && now - *m_lastWrong >= kQuietReset && !closed()) {
        m_rounds = 0;
        m_wrongCodes.clear();
        m_lastWrong.reset();
    }
}

bool PairingState::closed() const { return m_closedUntil && now() < *m_closedUntil; }

std::optional<PairingState::Clock::time_point> PairingState::reopensAt() const
{
    return closed() ? m_closedUntil : std::nullopt;
}

std::optional<PairingState::Pending> PairingState::begin(const QString &address)
{
    _forgetIfQuiet(now());
    // Pending attempts count as if they were wrong: 7 wrong codes and 3 pending ones fill the
    // budget of 10, and the next is refused.
    if (closed() || m_wrongCodes.size() + m_pendingInAll >= kWrongCodeBudget)
        return std::nullopt;
    // Called first because it also drops failures that have left the window; the sum below would
    // otherwise count them. 4 recent failures and 1 pending attempt are enough to refuse.
    const bool lockedOut = _pairingRateLimited(address);
    if (lockedOut || int(_pairingFailures.value(address).size()) + _pendingOf(address) >= kPairingFailuresToLock)
        return std::nullopt;
    const quint64 serial = ++m_nextSerial;
    m_pending[address].append(serial);
    ++m_pendingInAll;
    return Pending(this, address, serial);
}

bool PairingState::_takePending(const QString &address)
{
    auto it = m_pending.find(address);
    if (it == m_pending.end())
        return false;
    // The list has an element here, since an emptied list is erased from m_pending at once.
    it->removeFirst();
    if (it->isEmpty())
        m_pending.erase(it);
    --m_pendingInAll;
    return true;
}

void PairingState::_abandon(const QString &address, quint64 serial)
{
    auto it = m_pending.find(address);
    if (it == m_pending.end() || !it->removeOne(serial))
        return; // judged already
    if (it->isEmpty())
        m_pending.erase(it);
    --m_pendingInAll;
}

PairingState::Outcome PairingState::attempt(const QString &address, const std::optional<QString> &code)
{
    const Clock::time_point now = this->now();
    _forgetIfQuiet(now);
    // An attempt counted before its body was read was within both limits
    // then; only a closing since then turns it away.
    const bool counted = _takePending(address);
    if (closed())
        return {Verdict::Locked, {}, false};
    if (!counted) {
        const bool lockedOut = _pairingRateLimited(address);
        if (lockedOut || m_wrongCodes.size() + m_pendingInAll >= kWrongCodeBudget)
            return {Verdict::Locked, {}, false};
    }

    // An attempt without a code is a wrong one and counts against both limits.
    if (!code || *code != pairCode()) {
        _recordPairingFailure(address);
        m_wrongCodes.append(now);
        m_lastWrong = now;
        if (m_wrongCodes.size() < kWrongCodeBudget)
            return {Verdict::Wrong, {}, false};
        // Closed for everyone, longer each round, and with a new code.
        ++m_rounds;
        // Round 1 closes for 60 s, round 3 for 240 s; round 7 would give 3,840 s and is cut to
        // 3,600. Stopping the shift at 20 keeps the product in range however high m_rounds climbs.
        const std::chrono::seconds doubled = kFirstClosing * (qint64(1) << std::min(m_rounds - 1, 20));
        m_closedUntil = now + std::min(doubled, std::chrono::seconds(kLongestClosing));
        m_wrongCodes.clear();
        drawCode();
        return {Verdict::Wrong, {}, true};
    }

    // m_rounds and m_lastWrong stay as they are, so a successful pairing does not shorten the next
    // closing.
    _pairingFailures.remove(address);
    // The code guessed at is gone with this pairing: the round starts anew.
    m_wrongCodes.clear();
    const QString token = DeviceIdentity::randomToken();
    _storeToken(token, now + kTokenLifetime);
    drawCode();
    return {Verdict::Accepted, token, false};
}

void PairingState::_recordPairingFailure(const QString &address)
{
    const Clock::time_point now = this->now();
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
    _pairingFailures.removeIf(
        [&](Entry entry) { return entry.value().isEmpty() || entry.value().last() < windowStart; });
    // Lists without entries went above, so last() is valid, and it is the newest failure because
    // times are appended in order. At most 1,023 addresses remain, leaving room for the new one.
    while (_pairingFailures.size() >= kFailingAddressesHeld) {
        auto oldest = std::min_element(
            _pairingFailures.begin(), _pairingFailures.end(),
            [](const QList<Clock::time_point> &a, const QList<Clock::time_point> &b) { return a.last() < b.last(); });
        _pairingFailures.erase(oldest);
    }
}

bool PairingState::_pairingRateLimited(const QString &address)
{
    const Clock::time_point windowStart = now() - kPairingWindow;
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

void PairingState::_storeToken(const QString &token, Clock::time_point expiry)
{
    if (_tokens.size() >= kTokensHeld) {
        const Clock::time_point now = this->now();
        using Entry = QHash<QString, Clock::time_point>::iterator;
        // The bound matches tokenValid(): a token is expired at the very instant of its expiry.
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
    // An expired token is only refused here; its entry stays until _storeToken() needs room.
    return *it > now();
}
