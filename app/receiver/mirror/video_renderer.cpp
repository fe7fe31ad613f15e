/*
 * Accepts frames only under the current source name and signals each change of picture.
 */
#include "receiver/mirror/video_renderer.h"

void VideoRenderer::setSource(const QString &source)
{
    if (source == m_source)
        return;
    m_source = source;
    // frameChanged() goes out only if a picture was there; switching sources before the first
    // frame stays silent.
    if (!m_frame.isNull()) {
        m_frame = QImage();
        Q_EMIT frameChanged();
    }
}

void VideoRenderer::presentFrame(const QString &source, QImage frame)
{
    if (m_source.isEmpty() || source != m_source)
        return;
    m_frame = std::move(frame);
    ++m_framesShown;
    Q_EMIT frameChanged();
}

void VideoRenderer::setHasSource(bool hasSource) { setSource(hasSource ? QStringLiteral("local") : QString()); }

void VideoRenderer::presentFrame(QImage frame) { presentFrame(m_source, std::move(frame)); }
