#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// What the television knows about pairing: the code it shows, the tokens it
// issued and the wrong guesses per address, with the limits on them. Lives in
// memory only; everything is lost when the program ends.
class PairingState {
public:
    // Wrong codes are counted per address over this window …
    static constexpr qint64 kPairingWindowSeconds = 60;
    // … and this many of them lock the address out until the oldest leaves it.
    static constexpr int kPairingFailuresToLock = 5;
    // How long an issued token is accepted.
    static constexpr qint64 kTokenLifetimeSeconds = 365LL * 24 * 60 * 60;

    // The current code. Reading it before the first draw is a programming error.
    const QString &pairCode() const;
    // Replaces the current code by a fresh one.
    void drawCode() { m_pairCode = _newPairCode(); }

    // A six-digit code, uniform over 100000…999999.
    static QString _newPairCode();
    void _recordPairingFailure(const QString &address);
    bool _pairingRateLimited(const QString &address);

    // A right code from `address`: its failures are forgotten, a token is
    // issued and the code is replaced, in this order. Returns the token.
    QString acceptPairing(const QString &address);
    // Whether `token` was issued here and has not expired.
    bool tokenValid(const QString &token) const;

private:
    friend class LocalTvServerTest;

    QHash<QString, QDateTime> _tokens;
    QHash<QString, QList<QDateTime>> _pairingFailures;
    std::optional<QString> m_pairCode;
};
