// Every datagram that reaches the television's discovery port, from any
// address, at any pace: only the exact probe is answered, and never more
// often than the budget allows, per source or in all. Input: a sequence of
// datagrams, each with its source (one of a few addresses), the time since
// the one before, and its bytes.
#include "fuzz_support.h"
#include "receiver/discovery_responder.h"
#include "services/local_network/discovery.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QList>

#include <deque>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzing::application();
    FuzzedDataProvider input(data, size);
    DiscoveryResponder responder([](int, QHostAddress) -> QCoro::Task<Json> { co_return Json::object(); });
    auto now = ProbeBudget::Clock::now();
    // Answers of the last second, per source and in all. Windows may meet
    // within a second, so up to twice the budget fits in any second.
    std::deque<std::pair<ProbeBudget::Clock::time_point, int>> recent;

    for (int n = 0; n < 2000 && input.remaining_bytes() > 0; ++n) {
        const int source = input.ConsumeIntegralInRange<int>(0, 7);
        now += std::chrono::milliseconds(input.ConsumeIntegralInRange<int>(0, 300));
        const bool exact = input.ConsumeBool();
        const std::string bytes = exact ? std::string(kDiscoveryProbe) : input.ConsumeRandomLengthString(64);
        const QByteArray datagram(bytes.data(), qsizetype(bytes.size()));
        const QHostAddress sender(quint32(0xC0000200u + quint32(source)));

        if (!responder.shouldAnswer(datagram, sender, now))
            continue;
        if (datagram != QByteArray(kDiscoveryProbe))
            fuzzing::broken("a datagram other than the exact probe was answered");
        while (!recent.empty() && now - recent.front().first >= std::chrono::seconds(1))
            recent.pop_front();
        recent.emplace_back(now, source);
        int fromSource = 0;
        for (const auto &[time, who] : recent)
            fromSource += who == source ? 1 : 0;
        if (fromSource > 2 * ProbeBudget::kAnswersPerSource)
            fuzzing::broken("one source got more answers in a second than the budget allows");
        if (int(recent.size()) > 2 * ProbeBudget::kAnswersInAll)
            fuzzing::broken("more answers in a second than the budget allows");
    }
    return 0;
}
