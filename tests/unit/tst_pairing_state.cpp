// The limits on pairing guesses, on PairingState alone with a clock the test
// moves: per address, across addresses, and attempts counted before their
// bodies arrive.

#include "receiver/pairing_state.h"

#include <QTest>

#include <chrono>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using Verdict = PairingState::Verdict;

Q_DECLARE_METATYPE(Verdict)

class PairingStateTest : public QObject {
    Q_OBJECT

    PairingState::Clock::time_point m_now = PairingState::Clock::time_point{} + 1000h;
    std::unique_ptr<PairingState> m_state;

    QString wrongCode() const
    {
        // Any six digits but the current code.
        return m_state->pairCode() == QLatin1String("100000") ? QStringLiteral("100001") : QStringLiteral("100000");
    }
    QString address(int n) const { return QStringLiteral("10.0.%1.%2").arg(n / 250).arg(n % 250 + 1); }
    // Wrong codes from as many addresses, none locked out by itself.
    void wrongFromMany(int count, int first = 0)
    {
        for (int n = first; n < first + count; ++n)
            QCOMPARE(m_state->attempt(address(n), wrongCode()).verdict, Verdict::Wrong);
    }

private Q_SLOTS:
    void init()
    {
        m_state = std::make_unique<PairingState>();
        m_state->setClock([this] { return m_now; });
        m_state->drawCode();
    }

    // The order of the checks, one address: what each attempt is judged, with
    // the per-address limit of 5 wrong codes a minute.
    void attemptVerdicts_data()
    {
        QTest::addColumn<QStringList>("steps"); // "wrong", "right", "absent", "wait <s>"
        QTest::addColumn<QList<Verdict>>("verdicts");
        const QList<Verdict> fiveWrong(5, Verdict::Wrong);
        QTest::newRow("right code") << QStringList{"right"} << QList<Verdict>{Verdict::Accepted};
        QTest::newRow("absent code is a wrong one") << QStringList{"absent"} << QList<Verdict>{Verdict::Wrong};
        QTest::newRow("five wrong lock, the right code too")
            << QStringList{"wrong", "wrong", "wrong", "wrong", "wrong", "right", "wrong"}
            << fiveWrong + QList<Verdict>{Verdict::Locked, Verdict::Locked};
        QTest::newRow("four wrong, then right, then four more")
            << QStringList{"wrong", "wrong", "wrong", "wrong", "right", "wrong", "wrong", "wrong", "wrong", "right"}
            << QList<Verdict>{Verdict::Wrong, Verdict::Wrong, Verdict::Wrong, Verdict::Wrong, Verdict::Accepted,
                              Verdict::Wrong, Verdict::Wrong, Verdict::Wrong, Verdict::Wrong, Verdict::Accepted};
        QTest::newRow("lock-out ends when the window passes")
            << QStringList{"wrong", "wrong", "wrong", "wrong", "wrong", "wait 59", "right", "wait 2", "right"}
            << fiveWrong + QList<Verdict>{Verdict::Locked, Verdict::Accepted};
    }
    void attemptVerdicts()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<Verdict>, verdicts);
        QList<Verdict> seen;
        for (const QString &step : steps) {
            if (step.startsWith(QLatin1String("wait "))) {
                m_now += std::chrono::seconds(step.mid(5).toInt());
                continue;
            }
            const std::optional<QString> code = step == QLatin1String("right")   ? std::optional(m_state->pairCode())
                                                : step == QLatin1String("wrong") ? std::optional(wrongCode())
                                                                                 : std::nullopt;
            const QString before = m_state->pairCode();
            const PairingState::Outcome outcome = m_state->attempt(QStringLiteral("10.1.1.1"), code);
            seen << outcome.verdict;
            // A token and a new code exactly with an accepted code.
            QCOMPARE(outcome.verdict == Verdict::Accepted, !outcome.token.isEmpty());
            QCOMPARE(outcome.verdict == Verdict::Accepted, m_state->pairCode() != before);
            if (!outcome.token.isEmpty())
                QVERIFY(m_state->tokenValid(outcome.token));
        }
        QCOMPARE(seen, verdicts);
    }

    // Attempts counted before their bodies: many heads from one address at
    // once get no more judged than its limit allows, and an attempt whose
    // body never came is no guess.
    void pendingAttemptsCount()
    {
        const QString peer = QStringLiteral("10.2.2.2");
        std::vector<PairingState::Pending> pending;
        int refused = 0;
        for (int i = 0; i < 16; ++i) {
            if (auto admitted = m_state->begin(peer))
                pending.push_back(std::move(*admitted));
            else
                ++refused;
        }
        QCOMPARE(int(pending.size()), PairingState::kPairingFailuresToLock);
        QCOMPARE(refused, 16 - PairingState::kPairingFailuresToLock);
        // Another address is not held back by them.
        QVERIFY(m_state->begin(QStringLiteral("10.2.2.3")));

        // One body never arrives: its place is free again, nothing counted.
        pending.pop_back();
        QVERIFY(m_state->_pairingFailures.value(peer).isEmpty());
        auto again = m_state->begin(peer);
        QVERIFY(again);
        pending.push_back(std::move(*again));
        QVERIFY(!m_state->begin(peer));

        // The right code among them pairs and clears the address's failures
        // (the rest of the pending ones stay counted until judged).
        QCOMPARE(m_state->attempt(peer, wrongCode()).verdict, Verdict::Wrong);
        QCOMPARE(m_state->attempt(peer, wrongCode()).verdict, Verdict::Wrong);
        QCOMPARE(m_state->attempt(peer, m_state->pairCode()).verdict, Verdict::Accepted);
        QVERIFY(!m_state->_pairingFailures.contains(peer));
        pending.clear();
        QCOMPARE(m_state->m_pendingInAll, 0);
        QVERIFY(m_state->m_pending.isEmpty());
    }

    // Across addresses: kWrongCodeBudget wrong codes close pairing for all,
    // the right code too, for a time that doubles each round up to its cap;
    // it opens by itself, and after a quiet day the rounds start over.
    void closesAcrossAddresses()
    {
        const int budget = PairingState::kWrongCodeBudget;
        wrongFromMany(budget - 1);
        QVERIFY(!m_state->closed());
        const QString shown = m_state->pairCode();
        const PairingState::Outcome closing = m_state->attempt(address(budget), wrongCode());
        QCOMPARE(closing.verdict, Verdict::Wrong);
        QVERIFY(closing.closedPairing);
        QVERIFY(m_state->closed());
        QVERIFY(m_state->pairCode() != shown); // guesses so far rule nothing out

        // Closed for everyone, the right code and fresh addresses included.
        QCOMPARE(m_state->attempt(address(500), m_state->pairCode()).verdict, Verdict::Locked);
        QVERIFY(!m_state->begin(address(501)));

        // Round after round the closing doubles, then stays at its cap.
        std::chrono::seconds expected = PairingState::kFirstClosing;
        for (int round = 1; round <= 9; ++round) {
            QVERIFY(m_state->reopensAt());
            QCOMPARE(*m_state->reopensAt() - m_now,
                     std::chrono::duration_cast<PairingState::Clock::duration>(expected));
            m_now = *m_state->reopensAt() - 1s;
            QVERIFY(m_state->closed());
            m_now += 1s;
            QVERIFY(!m_state->closed());
            wrongFromMany(budget, 1000 + round * budget);
            QVERIFY(m_state->closed());
            expected = std::min(expected * 2, std::chrono::seconds(PairingState::kLongestClosing));
        }
        QCOMPARE(*m_state->reopensAt() - m_now,
                 std::chrono::duration_cast<PairingState::Clock::duration>(PairingState::kLongestClosing));

        // Open again, the right code pairs.
        m_now = *m_state->reopensAt();
        QCOMPARE(m_state->attempt(address(600), m_state->pairCode()).verdict, Verdict::Accepted);

        // A day without a wrong code: the next closing is a short one again.
        m_now += PairingState::kQuietReset;
        wrongFromMany(budget, 2000);
        QCOMPARE(*m_state->reopensAt() - m_now,
                 std::chrono::duration_cast<PairingState::Clock::duration>(PairingState::kFirstClosing));
    }

    // Pending attempts count against the budget of all addresses too: a
    // burst of heads from many addresses gets no more judged than it holds.
    void pendingAttemptsCountAcrossAddresses()
    {
        std::vector<PairingState::Pending> pending;
        for (int n = 0; n < 3 * PairingState::kWrongCodeBudget; ++n)
            if (auto admitted = m_state->begin(address(n)))
                pending.push_back(std::move(*admitted));
        QCOMPARE(int(pending.size()), PairingState::kWrongCodeBudget);
        int judged = 0;
        for (int n = 0; n < PairingState::kWrongCodeBudget; ++n)
            judged += m_state->attempt(address(n), wrongCode()).verdict == Verdict::Wrong;
        QCOMPARE(judged, PairingState::kWrongCodeBudget);
        QVERIFY(m_state->closed());
    }

    // A pairing starts the count of wrong codes anew: the code guessed at is gone.
    void pairingStartsTheRoundAnew()
    {
        const int budget = PairingState::kWrongCodeBudget;
        wrongFromMany(budget - 1);
        QCOMPARE(m_state->attempt(address(100), m_state->pairCode()).verdict, Verdict::Accepted);
        wrongFromMany(budget - 1, 200);
        QVERIFY(!m_state->closed());
    }
};

QTEST_GUILESS_MAIN(PairingStateTest)
#include "tst_pairing_state.moc"
