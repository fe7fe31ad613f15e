#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

// What the television knows about pairing: the code it shows, the tokens it
// issued and the wrong guesses per address, with the limits on them. Lives in
// memory only; everything is lost when the program ends. Times are read from
// the monotonic clock: a box without a real-time clock may jump its wall
// clock by years at its first network time, which must neither expire every
// token nor end a lock-out early.
class PairingState {
public:
    using Clock = std::chrono::steady_clock;

    // Wrong codes are counted per address over this window …
    static constexpr std::chrono::seconds kPairingWindow{60};
    // … and this many of them lock the address out until the oldest leaves it.
    static constexpr int kPairingFailuresToLock = 5;
    // How long an issued token is accepted.
    static constexpr std::chrono::seconds kTokenLifetime{365LL * 24 * 60 * 60};

    // Held tokens at most; to make room the expired go first, then the oldest.
    static constexpr int kTokensHeld = 128;
    // Addresses with wrong codes on record at most; to make room those whose
    // failures have all left the window go first, then the one whose last
    // failure is oldest.
    static constexpr int kFailingAddressesHeld = 1024;
    // Wrong codes from all addresses together within the window after which
    // a new code is drawn. The per-address limit leaves a peer with many
    // addresses (easy on a LAN) many guesses a minute at one code; with this
    // budget no code stays on screen for more than this many of them, so
    // guesses against a replaced code are wasted.
    static constexpr int kWrongCodeBudget = 20;

    // The current code. Reading it before the first draw is a programming error.
    const QString &pairCode() const;
    // Replaces the current code by a fresh one.
    void drawCode() { m_pairCode = _newPairCode(); }

    // A six-digit code, uniform over 100000…999999.
    static QString _newPairCode();
    void _recordPairingFailure(const QString &address);
    bool _pairingRateLimited(const QString &address);
    // Counts a wrong code against the budget of all addresses; true when the
    // budget was spent and a new code has been drawn.
    bool spendWrongCode();

    // A right code from `address`: its failures are forgotten, a token is
    // issued and the code is replaced, in this order. Returns the token.
    QString acceptPairing(const QString &address);
    // Whether `token` was issued here and has not expired.
    bool tokenValid(const QString &token) const;

private:
    friend class LocalTvServerTest;
    friend struct RouterFuzzing;

    void _storeToken(const QString &token, Clock::time_point expiry);
    void _pruneFailures(Clock::time_point now);

    QHash<QString, Clock::time_point> _tokens;
    QHash<QString, QList<Clock::time_point>> _pairingFailures;
    // The wrong codes of all addresses within the window, oldest first.
    QList<Clock::time_point> m_wrongCodes;
    std::optional<QString> m_pairCode;
};
