/*
 * Shows the controller's current transfer and keeps no copy of it: refresh() reads the state anew
 * on both controller signals and writes it into the labels and the bar. The constructor builds
 * three rows, connects the signals, hides the panel and calls refresh() once, so a transfer
 * already running appears at once. The static format functions turn byte counts and seconds into
 * text, and figures() joins them into one line. The cancel button only tells the controller; the
 * panel goes away when a later refresh() finds no transfer.
 */
#include "ui/components/transfer_panel.h"

#include "app_controller.h"
#include "ui/components/text_label.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The bar's resolution: fine enough for a smooth bar, and within int even
// for files of many gigabytes.
constexpr int kBarSteps = 1000;

} // namespace

TransferPanel::TransferPanel(AppController *controller, QWidget *parent) : QWidget(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("transferPanel"));
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Dosya aktarımı"));

    auto column = new QVBoxLayout(this);
    // The right margin is 10, not 20: the upper two rows add 10 of their own and end 20 from the
    // edge, while the cancel button may reach further out.
    column->setContentsMargins(20, 14, 10, 12);
    column->setSpacing(8);

    auto top = new QHBoxLayout;
    top->setSpacing(12);
    m_file = new TextLabel(QString(), TextStyle::titleMedium().withWeight(700), QColor::fromRgba(palette::ink), this);
    m_file->setObjectName(QStringLiteral("transferFile"));
    m_file->setElideMode(Qt::ElideMiddle); // a long path keeps its start and its file name
    top->addWidget(m_file, 1);
    m_count = new TextLabel(QString(), TextStyle::labelLarge(), withOpacity(palette::ink, 0.62), this);
    m_count->setObjectName(QStringLiteral("transferCount"));
    top->addWidget(m_count, 0, Qt::AlignVCenter);
    top->addSpacing(10);
    column->addLayout(top);

    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("transferBar"));
    m_bar->setRange(0, kBarSteps);
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(8);
    m_bar->setAccessibleName(QStringLiteral("Aktarım ilerlemesi"));
    m_bar->setStyleSheet(
        QStringLiteral("QProgressBar { background: rgba(16, 35, 30, 31); border: none; border-radius: 4px; }"
                       "QProgressBar::chunk { background: rgb(23, 79, 67); border-radius: 4px; }"));
    auto barRow = new QHBoxLayout;
    barRow->setContentsMargins(0, 0, 10, 0);
    barRow->addWidget(m_bar);
    column->addLayout(barRow);

    auto bottom = new QHBoxLayout;
    bottom->setSpacing(12);
    m_figures =
        new TextLabel(QString(), TextStyle::bodyMedium().withLineHeight(0), withOpacity(palette::ink, 0.62), this);
    m_figures->setObjectName(QStringLiteral("transferFigures"));
    m_figures->setElideMode(Qt::ElideRight);
    bottom->addWidget(m_figures, 1, Qt::AlignVCenter);
    m_cancel = new QPushButton(QStringLiteral("İptal"), this);
    m_cancel->setObjectName(QStringLiteral("cancelTransfer"));
    m_cancel->setProperty("variant", QStringLiteral("text"));
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_cancel->setAccessibleName(QStringLiteral("Aktarımı iptal et"));
    bottom->addWidget(m_cancel, 0, Qt::AlignVCenter);
    column->addLayout(bottom);

    connect(m_cancel, &QPushButton::clicked, this, [this] { m_controller->cancelTransfers(); });
    connect(controller, &AppController::changed, this, &TransferPanel::refresh);
    connect(controller, &AppController::progressChanged, this, &TransferPanel::refresh);
    // An explicit hide, as Qt would otherwise show the panel together with its parent. It also
    // gives refresh() a known state to compare with.
    setVisible(false);
    refresh();
}

// Whole bytes below 1024; above that, each division by 1024 moves one unit up, starting from -1 so
// that the first one lands on "KB". 13107200 becomes 12800, then 12.5 with unit 1: "12,5 MB". The
// limit on unit keeps the index inside the array, so larger values stay in TB. One decimal below
// 100, none from there on.
QString TransferPanel::formatBytes(qint64 bytes)
{
    static const QLocale turkish(QLocale::Turkish, QLocale::Turkey);
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    const char *const units[] = {"KB", "MB", "GB", "TB"};
    double value = double(bytes);
    int unit = -1;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return turkish.toString(value, 'f', value < 100 ? 1 : 0) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

// Negative input counts as zero. 3723 gives 3723 / 3600 = 1 hour, 62 % 60 = 2 minutes and 3
// seconds: "1:02:03". The leading part is not padded, and hours appear only when there are some.
QString TransferPanel::formatDuration(qint64 seconds)
{
    seconds = std::max<qint64>(seconds, 0);
    const qint64 hours = seconds / 3600;
    const qint64 minutes = seconds / 60 % 60;
    const QString secs = QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(secs);
    return QStringLiteral("%1:%2").arg(minutes).arg(secs);
}

QString TransferPanel::figures(const TransferProgress &progress)
{
    QStringList parts;
    parts << formatBytes(progress.sent) + QStringLiteral(" / ") + formatBytes(progress.total);
    // The rate and the time left are independent of each other; join() puts the dot only between
    // the parts that are there.
    if (progress.bytesPerSecond)
        parts << formatBytes(qint64(*progress.bytesPerSecond)) + QStringLiteral("/sn");
    if (progress.secondsLeft)
        parts << formatDuration(*progress.secondsLeft) + QStringLiteral(" kaldı");
    return parts.join(QStringLiteral(" • "));
}

// The texts are written only while there is a transfer, so after its end the hidden labels, and
// with them fileLine() and the like, keep the last values.
void TransferPanel::refresh()
{
    const std::optional<TransferProgress> &transfer = m_controller->transfer();
    const bool shown = transfer.has_value();
    if (shown) {
        m_file->setText(transfer->name);
        m_count->setText(QStringLiteral("%1 / %2").arg(transfer->fileIndex).arg(transfer->fileCount));
        m_count->setAccessibleName(QStringLiteral("Dosya %1 / %2").arg(transfer->fileIndex).arg(transfer->fileCount));
        // A total of 0 would divide by zero, so the bar stays empty then. 512 of 2048 bytes gives
        // 250 of 1000 steps; the clamp holds the bar at full if more was sent than the total says.
        const int steps = transfer->total > 0 ? int(double(transfer->sent) * kBarSteps / double(transfer->total)) : 0;
        m_bar->setValue(std::clamp(steps, 0, kBarSteps));
        m_figures->setText(transfer->total > 0 ? figures(*transfer) : QStringLiteral("Başlıyor…"));
    }
    // True just when the wanted state differs from the present one, so the signal comes once per
    // change. isHidden() rather than isVisible(): the latter is also false while a parent is
    // hidden, and a running transfer would then be announced again on each refresh.
    if (shown == isHidden()) {
        setVisible(shown);
        Q_EMIT shownChanged(shown);
    }
}

QString TransferPanel::fileLine() const { return m_file->text(); }

QString TransferPanel::countLine() const { return m_count->text(); }

QString TransferPanel::figuresLine() const { return m_figures->text(); }

void TransferPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(0xFFFFFFFF, 0.78));
    painter.drawRoundedRect(QRectF(rect()), 18, 18);
}
