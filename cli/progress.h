#pragma once

#include <QElapsedTimer>
#include <QString>

#include <cstdio>
#include <optional>

// Sizes, rates and durations as a person reads them.
QString formatBytes(qint64 bytes);      // "512 B", "1.5 KiB", "380.2 MiB"
QString formatDuration(qint64 seconds); // "0:07", "12:30", "1:02:03"

// One file's upload as a redrawn bar on a terminal, or as plain lines about
// once a second (and at the end) elsewhere. The rate counts only the bytes
// sent in this run, so a resumed upload does not look faster than it is.
class ProgressDisplay {
public:
    ProgressDisplay(std::FILE *out, bool terminal);

    // Bytes handed to the connection so far, the resumed part included.
    void update(const QString &name, qint64 sent, qint64 total);
    // Ends the current file's display; the next update starts a new one.
    void finish();

    // One line of the display for the given figures; `width` bounds a bar.
    static QString barLine(const QString &name, qint64 sent, qint64 total, std::optional<double> rate, int width);
    static QString plainLine(const QString &name, qint64 sent, qint64 total, std::optional<double> rate);

private:
    std::optional<double> rate(qint64 sent, bool last) const;
    int terminalWidth() const;

    std::FILE *m_out;
    bool m_terminal;
    bool m_open = false;    // a bar is on the current line
    bool m_started = false; // figures of the current file have been seen
    qint64 m_firstSent = 0;
    qint64 m_lastShown = -1; // when the display was last drawn (ms since start)
    QElapsedTimer m_clock;
};
