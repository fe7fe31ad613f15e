/*
 * Formats upload figures and draws them, either as a bar rewritten in place or as separate lines.
 * The first update of a file fixes the clock and byte count that its rate is measured from, later
 * ones are throttled, and finish() clears that state. It therefore has to be called between two
 * files, or the second would be measured from the first one's start.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>

namespace {

// How often the display is drawn again, in milliseconds.
constexpr qint64 kBarInterval = 100;
constexpr qint64 kLineInterval = 1000;
// Below this much time, a rate says more about start-up than about the link.
constexpr qint64 kRateWarmUp = 300;

QString rateText(std::optional<double> rate)
{
    return rate ? formatBytes(qint64(*rate)) + QStringLiteral("/s") : QStringLiteral("–");
}

QString leftText(qint64 sent, qint64 total, std::optional<double> rate)
{
    if (sent >= total)
        return QStringLiteral("done");
    // No rate yet, or a zero one, would make the division below meaningless.
    if (!rate || *rate <= 0)
        return QStringLiteral("–");
    // Rounded up, so that time left never reads 0:00 while bytes remain: 1 byte at 1000 B/s gives
    // 0:01.
    return formatDuration(qint64(std::ceil(double(total - sent) / *rate))) + QStringLiteral(" left");
}

// Integer division rounds down, so 999 of 1000 bytes is 99 and 100 appears only when all is sent;
// an empty file counts as complete.
int percent(qint64 sent, qint64 total) { return total > 0 ? int(sent * 100 / total) : 100; }

} // namespace

QString formatBytes(qint64 bytes)
{
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    double value = double(bytes);
    // Starts at -1 because the first division already yields KiB: 1536 becomes 1.5 with unit 0,
    // shown as "1.50 KiB". The bound of 3 keeps the index inside the table, so larger values stay
    // in TiB.
    int unit = -1;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QString::number(value, 'f', value < 10 ? 2 : 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString formatDuration(qint64 seconds)
{
    // For example, 3723 seconds splits into 1, 2 and 3 and gives "1:02:03"; 75 seconds has no
    // hours and gives "1:15".
    const qint64 hours = seconds / 3600;
    const qint64 minutes = seconds / 60 % 60;
    const qint64 rest = seconds % 60;
    const QString tail = QStringLiteral("%1").arg(rest, 2, 10, QLatin1Char('0'));
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(tail);
    return QStringLiteral("%1:%2").arg(minutes).arg(tail);
}

ProgressDisplay::ProgressDisplay(std::FILE *out, bool terminal) : m_out(out), m_terminal(terminal) {}

QString ProgressDisplay::barLine(const QString &name, qint64 sent, qint64 total, std::optional<double> rate, int width)
{
    const QString figures =
        QStringLiteral(" %1% %2 / %3  %4  %5")
            .arg(percent(sent, total), 3)
            .arg(formatBytes(sent), formatBytes(total), rateText(rate), leftText(sent, total, rate));
    // The name gets what the figures and a bar of at least 10 leave, but
    // never less than 12 characters (the end of a long path is kept).
    constexpr int kMinBar = 10;
    // The 4 covers the brackets and the space before them, plus one spare column. With width 79
    // and 40 characters of figures, the name may take 25.
    int nameWidth = qMax(12, width - int(figures.size()) - kMinBar - 4);
    QString shownName = name;
    if (shownName.size() > nameWidth)
        shownName = QStringLiteral("…") + shownName.right(nameWidth - 1);
    // The bar takes what a short name leaves over: in the same case a name of 10 characters gives
    // a bar of 25.
    const int barWidth = qMax(kMinBar, width - int(shownName.size()) - int(figures.size()) - 4);
    const int filled = total > 0 ? int(double(sent) / double(total) * barWidth) : barWidth;
    const QString bar = QString(filled, QLatin1Char('#')) + QString(barWidth - filled, QLatin1Char('-'));
    return shownName + QStringLiteral(" [") + bar + QLatin1Char(']') + figures;
}

QString ProgressDisplay::plainLine(const QString &name, qint64 sent, qint64 total, std::optional<double> rate)
{
    QString line =
        QStringLiteral("%1: %2 / %3 (%4%)").arg(name, formatBytes(sent), formatBytes(total)).arg(percent(sent, total));
    if (rate)
        line += QStringLiteral(", ") + rateText(rate);
    if (sent < total && rate)
        line += QStringLiteral(", ") + leftText(sent, total, rate);
    return line;
}

std::optional<double> ProgressDisplay::rate(qint64 sent, bool last) const
{
    // At the end the average is shown however short the upload was.
    const qint64 elapsed = m_clock.elapsed();
    if ((elapsed < kRateWarmUp && !last) || elapsed <= 0 || sent <= m_firstSent)
        return std::nullopt;
    // Elapsed time is in milliseconds, hence the factor: from 600000 to 1600000 bytes in 2000 ms
    // is 500000 bytes per second.
    return double(sent - m_firstSent) * 1000.0 / double(elapsed);
}

int ProgressDisplay::terminalWidth() const
{
    // The query fails when the stream is not a terminal, and some terminals report zero columns;
    // both fall back to 80.
    winsize size{};
    if (::ioctl(fileno(m_out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void ProgressDisplay::update(const QString &name, qint64 sent, qint64 total)
{
    if (!m_started) {
        m_started = true;
        m_firstSent = sent;
        // A negative value lets the first update through the interval check below.
        m_lastShown = -1;
        m_clock.start();
    }
    const qint64 now = m_clock.elapsed();
    const bool last = sent >= total;
    const qint64 interval = m_terminal ? kBarInterval : kLineInterval;
    // The final update is drawn regardless of the interval, so the display does not stop short of
    // 100%.
    if (!last && m_lastShown >= 0 && now - m_lastShown < interval)
        return;
    m_lastShown = now;

    if (m_terminal) {
        // Redrawn in place; the width leaves the last column free so that a
        // full line never wraps.
        const QByteArray line = barLine(name, sent, total, rate(sent, last), terminalWidth() - 1).toUtf8();
        // Returns to the first column and erases to the end of the line; otherwise a shorter line
        // would leave the tail of the longer one before it.
        std::fputs("\r\033[K", m_out);
        std::fputs(line.constData(), m_out);
        m_open = true;
    } else {
        std::fputs(plainLine(name, sent, total, rate(sent, last)).toUtf8().constData(), m_out);
        std::fputc('\n', m_out);
    }
    // The bar has no newline, so without a flush it could sit in the stream's buffer unseen.
    std::fflush(m_out);
}

void ProgressDisplay::finish()
{
    // Only a bar leaves its line unfinished. Plain lines already end in a newline, so a second
    // call, or one with nothing shown, prints nothing.
    if (m_open) {
        std::fputc('\n', m_out);
        std::fflush(m_out);
    }
    m_open = false;
    m_started = false;
}
