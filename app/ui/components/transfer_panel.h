#pragma once

#include <QWidget>

#include <optional>

class AppController;
class QProgressBar;
class QPushButton;
class TextLabel;
struct TransferProgress;

// The file or folder transfer under way: which file (k of n), a bar of its
// bytes, how fast it goes and how long the rest takes, and a button that
// stops it. Takes no room when nothing is being sent. Follows the controller
// by itself.
class TransferPanel : public QWidget {
    Q_OBJECT

public:
    explicit TransferPanel(AppController *controller, QWidget *parent = nullptr);

    void refresh();

    // The lines as shown, for tests and screen readers alike.
    QString fileLine() const;
    QString countLine() const;
    QString figuresLine() const;
    QProgressBar *bar() const { return m_bar; }
    QPushButton *cancelButton() const { return m_cancel; }

    // "12,5 MB" in the Turkish way of writing numbers.
    static QString formatBytes(qint64 bytes);
    // "0:07", "12:30", "1:02:03".
    static QString formatDuration(qint64 seconds);
    // "12,5 MB / 1,2 GB • 48,3 MB/sn • 0:23 kaldı"; the rate and the time
    // left only once they are known.
    static QString figures(const TransferProgress &progress);

Q_SIGNALS:
    // The panel appeared or went away: its page lays itself out again.
    void shownChanged(bool shown);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AppController *m_controller;
    TextLabel *m_file;
    TextLabel *m_count;
    QProgressBar *m_bar;
    TextLabel *m_figures;
    QPushButton *m_cancel;
};
