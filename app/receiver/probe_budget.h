#pragma once

#include <QHash>
#include <QHostAddress>

#include <chrono>

// How many discovery probes get an answer. A probe is 17 bytes and its answer
// a device description more than ten times that, and UDP senders are easily
// forged: unbounded answers would let a flood cost the television work per
// packet and turn it into an amplifier aimed at someone else. So answers are
// counted in one-second windows, per source address and in all.
class ProbeBudget {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kAnswersPerSource = 10; // a second, per source address
    static constexpr int kAnswersInAll = 100;    // a second, all sources together
    static constexpr std::chrono::seconds kWindow{1};

    // Whether a probe from `source` arriving at `now` is answered; counts it
    // when it is. The table holds only the current window's answered sources,
    // so it never holds more than kAnswersInAll entries.
    bool allow(const QHostAddress &source, Clock::time_point now = Clock::now());

private:
    Clock::time_point m_windowStart{};
    int m_answered = 0;
    QHash<QHostAddress, int> m_bySource;
};
