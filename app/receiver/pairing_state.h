#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// What the television knows about pairing: the code it shows, the tokens it
// issued and the wrong guesses, with the limits on them. Lives in memory
// only; everything is lost when the program ends. Times are read from the
// monotonic clock: a box without a real-time clock may jump its wall clock by
// years at its first network time, which must neither expire every token nor
// end a lock-out early.
//
// Two limits on guessing. Per address: 5 wrong codes within a minute lock
// that address out. Across all addresses (a peer on a LAN has as many as it
// likes): after kWrongCodeBudget wrong codes pairing closes for everyone, the
// right code included, for a time that doubles with each round up to
// kLongestClosing, and a new code is drawn, so that guesses of earlier rounds
// rule nothing out. The rounds are forgotten after kQuietReset without a
// wrong code.
//
// What that leaves an attacker with unlimited addresses: kWrongCodeBudget
// guesses per round at one of 900,000 codes, so a round wins with p = 10 /
// 900,000 = 1/90,000 and a 50 % chance needs n = ln 2 / −ln(1 − p) ≈ 62,383
// rounds. The first six rounds close for 1 + 2 + … + 32 = 63 minutes, every
// later one for an hour: about 62,380 hours, some 7.1 years of guessing
// without a pause. Waiting out kQuietReset to start again at one minute buys
// 60 guesses in the first hour for 24 hours of none, which is slower.
//
// An attempt is counted from the moment its head is read, before its body
// (a peer can send many heads at once and their bodies later): a pending
// attempt counts against both limits until it is judged or abandoned.
class PairingState {
public:
    using Clock = std::chrono::steady_clock;

    // Wrong codes are counted per address over this window …
    static constexpr std::chrono::seconds kPairingWindow{60};
    // … and this many of them (with pending attempts) lock the address out
    // until the oldest leaves it.
    static constexpr int kPairingFailuresToLock = 5;
    // How long an issued token is accepted.
    static constexpr std::chrono::seconds kTokenLifetime{365LL * 24 * 60 * 60};

    // Held tokens at most; to make room the expired go first, then the oldest.
    static constexpr int kTokensHeld = 128;
    // Addresses with wrong codes on record at most; to make room those whose
    // failures have all left the window go first, then the one whose last
    // failure is oldest.
    static constexpr int kFailingAddressesHeld = 1024;
    // Wrong codes from all addresses together (with pending attempts) after
    // which pairing closes. A household mistyping now and then stays far
    // below it: a pairing starts the count anew, and so do kQuietReset
    // without a wrong code.
    static constexpr int kWrongCodeBudget = 10;
    // How long pairing stays closed: the first time, doubling each round …
    static constexpr std::chrono::seconds kFirstClosing{60};
    // … up to this. It bounds both an attacker's pace and how long the
    // owner waits after an attack ends.
    static constexpr std::chrono::seconds kLongestClosing{60 * 60};
    // A time without any wrong code after which rounds count from the first.
    static constexpr std::chrono::seconds kQuietReset{24 * 60 * 60};

    enum class Verdict { Locked, Wrong, Accepted };
    struct Outcome {
        Verdict verdict = Verdict::Locked;
        QString token;              // Accepted: the token issued
        bool closedPairing = false; // Wrong: this guess closed pairing for all
    };

    // An attempt whose body has not been judged yet. It counts against the
    // limits until attempt() judges it (for its address) or it is destroyed
    // unjudged: a body that never came or was no JSON object is no guess.
    class Pending {
    public:
        Pending(Pending &&other) noexcept;
        Pending &operator=(Pending &&) = delete;
        ~Pending();

    private:
        friend class PairingState;
        Pending(PairingState *state, QString address, quint64 serial);
        std::weak_ptr<PairingState *> m_state;
        QString m_address;
        quint64 m_serial = 0;
    };

    PairingState();
    PairingState(const PairingState &) = delete;
    PairingState &operator=(const PairingState &) = delete;

    // Tests move time on by replacing the clock.
    void setClock(std::function<Clock::time_point()> clock) { m_clock = std::move(clock); }
    Clock::time_point now() const { return m_clock ? m_clock() : Clock::now(); }

    // The current code. Reading it before the first draw is a programming error.
    const QString &pairCode() const;
    // Replaces the current code by a fresh one.
    void drawCode() { m_pairCode = _newPairCode(); }

    // Counts an attempt from `address` before its body is read; nullopt when
    // it is refused at once (the address is locked out, pairing is closed or
    // pending attempts already fill what is left of a limit).
    std::optional<Pending> begin(const QString &address);
    // Judges a code from `address`, in this order: pairing closed or the
    // address locked out (unless a pending attempt of that address was
    // counted for it) → Locked; a code that is not the current one → Wrong,
    // counted against both limits; else Accepted: the address's failures are
    // forgotten, a token is issued and the code is replaced.
    Outcome attempt(const QString &address, const std::optional<QString> &code);

    // Pairing is closed for every address, and until when.
    bool closed() const;
    std::optional<Clock::time_point> reopensAt() const;

    // A six-digit code, uniform over 100000…999999.
    static QString _newPairCode();
    void _recordPairingFailure(const QString &address);
    bool _pairingRateLimited(const QString &address);

    // Whether `token` was issued here and has not expired.
    bool tokenValid(const QString &token) const;

private:
    friend class LocalTvServerTest;
    friend class PairingStateTest;
    friend struct RouterFuzzing;

    void _storeToken(const QString &token, Clock::time_point expiry);
    void _pruneFailures(Clock::time_point now);
    void _forgetIfQuiet(Clock::time_point now);
    bool _takePending(const QString &address);
    void _abandon(const QString &address, quint64 serial);
    int _pendingOf(const QString &address) const;

    QHash<QString, Clock::time_point> _tokens;
    QHash<QString, QList<Clock::time_point>> _pairingFailures;
    // Pending attempts by address, oldest first.
    QHash<QString, QList<quint64>> m_pending;
    int m_pendingInAll = 0;
    quint64 m_nextSerial = 0;
    // The wrong codes of all addresses in the current round.
    QList<Clock::time_point> m_wrongCodes;
    std::optional<Clock::time_point> m_lastWrong;
    int m_rounds = 0;
    std::optional<Clock::time_point> m_closedUntil;
    std::optional<QString> m_pairCode;
    std::function<Clock::time_point()> m_clock;
    // Pending attempts may outlive the state (a connection still reading
    // when the server goes); they find it gone through this.
    std::shared_ptr<PairingState *> m_self;
};
