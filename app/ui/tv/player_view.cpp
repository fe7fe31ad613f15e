#include "ui/tv/player_view.h"

#include "media/media_player.h"
#include "ui/tv/playback_bar.h"
#include "ui/tv/tv_media_look.h"

#include <QPainter>
#include <QRegion>

PlayerView::PlayerView(MediaPlayer *player, QWidget *parent)
    : QWidget(parent),
      m_player(player),
      m_bar(new PlaybackBar(player, this))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(player, &MediaPlayer::frameChanged, this, qOverload<>(&QWidget::update));
    connect(player, &MediaPlayer::stateChanged, this, qOverload<>(&QWidget::update));
}

void PlayerView::setTitle(const QString &title)
{
    m_title = title;
    m_bar->setTitle(title);
    update();
}

void PlayerView::resizeEvent(QResizeEvent *)
{
    const int barHeight = tvlook::px(this, 260);
    m_bar->setGeometry(0, height() - barHeight, width(), barHeight);
}

void PlayerView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (m_player->state() == MediaPlayer::State::Failed) {
        painter.fillRect(rect(), Qt::black);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const QString problem = m_player->problem();
        // The first line is ours; what GStreamer said, if anything, follows.
        tvlook::drawMessage(painter, this, rect(), icons::errorOutline, problem.section(QLatin1Char('\n'), 0, 0),
                            m_title);
        return;
    }
    const QImage &frame = m_player->currentFrame();
    if (frame.isNull()) {
        // A song (or a video before its first picture): its title on ink.
        painter.fillRect(rect(), QColor::fromRgba(palette::ink));
        if (m_player->state() == MediaPlayer::State::Loading)
            return;
        painter.setRenderHint(QPainter::TextAntialiasing);
        const int iconSize = tvlook::px(this, 160);
        const QRect icon(0, height() / 2 - iconSize - tvlook::px(this, 40), width(), iconSize);
        painter.setPen(QColor::fromRgba(palette::mint));
        painter.setFont(tvlook::icons(this, 160));
        painter.drawText(icon, Qt::AlignCenter, QString(QChar(icons::musicNote)));
        painter.setPen(Qt::white);
        painter.setFont(tvlook::font(this, 48, 800));
        const int margin = tvlook::px(this, 120);
        painter.drawText(QRect(margin, height() / 2, width() - 2 * margin, tvlook::px(this, 80)), Qt::AlignCenter,
                         painter.fontMetrics().elidedText(m_title, Qt::ElideMiddle, width() - 2 * margin));
        return;
    }
    const QSize fitted = frame.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    // Only the bars are filled: the picture covers the rest, and at 30 frames
    // a second a full-screen fill under it is half the painting.
    const QRegion bars = QRegion(rect()).subtracted(QRegion(target));
    for (const QRect &bar : bars)
        painter.fillRect(bar, Qt::black);
    // Frames come at the screen's size already; smoothing only a smaller one.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, fitted != frame.size());
    painter.drawImage(target, frame);
}
