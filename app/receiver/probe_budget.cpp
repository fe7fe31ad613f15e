#include "receiver/probe_budget.h"

bool ProbeBudget::allow(const QHostAddress &source, Clock::time_point now)
{
    if (m_answered == 0 || now - m_windowStart >= kWindow) {
        m_windowStart = now;
        m_answered = 0;
        m_bySource.clear();
    }
    if (m_answered >= kAnswersInAll)
        return false;
    auto it = m_bySource.find(source);
    if (it != m_bySource.end() && *it >= kAnswersPerSource)
        return false;
    if (it == m_bySource.end())
        m_bySource.insert(source, 1);
    else
        ++*it;
    ++m_answered;
    return true;
}
