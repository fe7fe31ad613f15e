#pragma once

#include <QImage>
#include <QObject>
#include <QString>

// Holds the latest decoded frame of the stream set as its source. Frames are
// handed over on the Qt loop; the screen draws currentFrame() on
// frameChanged(). Without a source it holds no picture.
class VideoRenderer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    bool hasSource() const { return !m_source.isEmpty(); }
    const QString &source() const { return m_source; }
    const QImage &currentFrame() const { return m_frame; }
    quint64 framesShown() const { return m_framesShown; }

    // Shows the stream called `source` from now on; an empty name shows none
    // and drops the picture.
    void setSource(const QString &source);
    // Takes a frame of stream `source`; frames of any other stream are ignored.
    void presentFrame(const QString &source, QImage frame);

    // For screens and tests that feed pictures themselves.
    void setHasSource(bool hasSource);
    void presentFrame(QImage frame);

Q_SIGNALS:
    void frameChanged();

private:
    QString m_source;
    QImage m_frame;
    quint64 m_framesShown = 0;
};
