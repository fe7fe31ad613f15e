/*
 * Draws a fading strip with the progress line, play state, title, clock and, on request, the
 * volume of a media player. Revealing it sets full opacity and starts the repaint tick; the
 * player's state then decides whether the hide countdown runs. When the countdown ends, an
 * animation lowers the opacity, and at zero the tick stops. Position, duration and volume are read
 * from the player at each paint, so only the title and the visibility are kept here.
 */
#include "ui/tv/playback_bar.h"

#include "media/media_player.h"
#include "ui/tv/tv_media_look.h"

#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

PlaybackBar::PlaybackBar(MediaPlayer *player, QWidget *parent) : QWidget(parent), m_player(player)
{
    // Mouse events go to what lies beneath the strip.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_hide.setSingleShot(true);
    connect(&m_hide, &QTimer::timeout, this, &PlaybackBar::fadeOut);
    // The position moves on its own; four looks a second keep the clock true.
    m_tick.setInterval(250);
    connect(&m_tick, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    m_fade.setDuration(400);
    connect(&m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_opacity = value.toReal();
        // With nothing visible the periodic repaints are pointless; reveal() starts them again.
        if (m_opacity <= 0)
            m_tick.stop();
        update();
    });
    connect(player, &MediaPlayer::stateChanged, this, &PlaybackBar::followState);
}

void PlaybackBar::setTitle(const QString &title)
{
    m_title = title;
    update();
}

void PlaybackBar::reveal(bool volume)
{
    // Must come before the opacity is set to 1: the old opacity tells whether the bar was still
    // visible. A volume already on show thus survives a reveal by another key, but is dropped once
    // the bar has faded out completely.
    m_volume = volume || (m_volume && m_opacity > 0);
    m_fade.stop();
    m_opacity = 1;
    m_tick.start();
    update();
    // Starts the countdown if the player is playing or loading. The opacity is already 1 here,
    // which keeps followState() from calling back into reveal() without end.
    followState();
}

void PlaybackBar::followState()
{
    // Paused, ended or failed: the bar stays, so the viewer sees where it is.
    if (m_player->state() == MediaPlayer::State::Playing || m_player->state() == MediaPlayer::State::Loading) {
        // Restarts the countdown of a visible bar only; playback starting does not bring up a
        // hidden one.
        if (m_opacity > 0)
            m_hide.start(kShownMs);
    } else {
        m_hide.stop();
        // Also catches a bar halfway through its fade and returns it to full opacity. An idle
        // player has nothing to show, so it does not raise the bar.
        if (m_opacity < 1 && m_player->state() != MediaPlayer::State::Idle)
            reveal();
    }
    update();
}

void PlaybackBar::fadeOut()
{
    m_fade.stop();
    // Starts from the present opacity, so a fade begun on a partly faded bar does not flash back
    // to full.
    m_fade.setStartValue(m_opacity);
    m_fade.setEndValue(0.0);
    m_fade.start();
}

void PlaybackBar::paintEvent(QPaintEvent *)
{
    if (m_opacity <= 0)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setOpacity(m_opacity);

    QLinearGradient shade(0, 0, 0, height());
    shade.setColorAt(0, QColor(0, 0, 0, 0));
    shade.setColorAt(1, withOpacity(palette::ink, 0.92));
    painter.fillRect(rect(), shade);

    // Measures are taken upwards from the lower edge. With px() returning its argument unchanged,
    // the line starts 120 above the edge, and the row under it runs from 92 to 32 above it.
    const int side = tvlook::px(this, 96);
    const int bottom = height() - tvlook::px(this, 56);
    const int left = side, right = width() - side;
    const bool playing = m_player->state() == MediaPlayer::State::Playing;
    const qint64 position = m_player->positionMs();
    const qint64 duration = m_player->durationMs();

    // The line: the whole length at 25 % white, the part played in mint.
    const int lineY = bottom - tvlook::px(this, 64);
    const int lineHeight = tvlook::px(this, 8);
    const QRectF line(left, lineY, right - left, lineHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withOpacity(0xFFFFFFFF, 0.25));
    painter.drawRoundedRect(line, lineHeight / 2.0, lineHeight / 2.0);
    if (duration > 0 && position >= 0) {
        const qreal done = std::clamp(qreal(position) / qreal(duration), 0.0, 1.0);
        painter.setBrush(QColor::fromRgba(palette::mint));
        painter.drawRoundedRect(QRectF(line.left(), line.top(), line.width() * done, lineHeight), lineHeight / 2.0,
                                lineHeight / 2.0);
        const qreal knob = tvlook::px(this, 22);
        painter.drawEllipse(QPointF(line.left() + line.width() * done, line.center().y()), knob / 2, knob / 2);
    }

    // Under it: play/pause and the title at the left, the clock at the right.
    const int rowTop = lineY + tvlook::px(this, 28);
    const int rowHeight = bottom - rowTop + tvlook::px(this, 24);
    painter.setPen(Qt::white);
    painter.setFont(tvlook::icons(this, 56));
    const int iconWidth = tvlook::px(this, 64);
    // The pause sign appears only while playing; loading, paused and ended all show the play
    // arrow.
    painter.drawText(QRect(left, rowTop, iconWidth, rowHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     QString(QChar(playing ? icons::pause : icons::playArrow)));
    const QString clock = tvlook::clock(position) + QStringLiteral(" / ") + tvlook::clock(duration);
    painter.setFont(tvlook::font(this, 32, 600));
    // The row is filled from the right: the clock takes its measured width, the volume goes before
    // it if wanted, and the title gets what remains. Widths come from the painter's current font,
    // so the font has to be set before measuring.
    const int clockWidth = painter.fontMetrics().horizontalAdvance(clock);
    painter.drawText(QRect(right - clockWidth, rowTop, clockWidth, rowHeight), Qt::AlignRight | Qt::AlignVCenter,
                     clock);
    int titleRight = right - clockWidth - tvlook::px(this, 40);
    if (m_volume) {
        const QString level = QStringLiteral("%1").arg(qRound(m_player->volume() * 100));
        const int levelWidth = painter.fontMetrics().horizontalAdvance(level);
        // The extra 56 makes room for the 40 icon and a gap of 16 before the number. A volume of
        // 0.456 is written as 46.
        const int volumeWidth = levelWidth + tvlook::px(this, 56);
        const QRect volume(titleRight - volumeWidth, rowTop, volumeWidth, rowHeight);
        painter.drawText(volume, Qt::AlignRight | Qt::AlignVCenter, level);
        painter.setFont(tvlook::icons(this, 40));
        painter.setPen(QColor::fromRgba(palette::mint));
        painter.drawText(volume, Qt::AlignLeft | Qt::AlignVCenter,
                         QString(QChar(m_player->volume() > 0 ? icons::volumeUp : icons::volumeOff)));
        // The title now has to end before the volume, and the white pen is restored because the
        // icon was drawn in mint.
        titleRight = volume.left() - tvlook::px(this, 40);
        painter.setPen(Qt::white);
    }
    painter.setFont(tvlook::font(this, 34, 700));
    const int titleLeft = left + iconWidth + tvlook::px(this, 20);
    // On a narrow bar the space left can turn negative, hence the floor of zero. Eliding in the
    // middle keeps both the start and the end of a long title readable.
    painter.drawText(QRect(titleLeft, rowTop, std::max(0, titleRight - titleLeft), rowHeight),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(m_title, Qt::ElideMiddle, std::max(0, titleRight - titleLeft)));
}
