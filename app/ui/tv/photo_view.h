#pragma once

#include "media/image_decoder.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

class QMovie;
class QThreadPool;

// One photo over the whole screen: decoded off the loop at the screen's size,
// scaled to fit with smooth filtering, black around it; an animated GIF plays.
// A photo that cannot be shown says why in its place.
class PhotoView : public QWidget {
    Q_OBJECT

public:
    PhotoView(QThreadPool *pool, QWidget *parent = nullptr);
    ~PhotoView() override;

    // Starts decoding `path`; the previous photo stays until it is ready.
    void showPhoto(const QString &path);
    void clear();
    const QString &path() const { return m_path; }
    // Whether the current photo has been decoded (or refused).
    bool settled() const { return m_settled; }
    const QString &problem() const { return m_problem; }
    const QImage &image() const { return m_image; }

Q_SIGNALS:
    // The photo is on screen (or its problem is).
    void settledChanged();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void accept(quint64 ticket, const DecodedImage &decoded);
    QSize decodeBounds() const;

    QThreadPool *m_pool;
    QString m_path;
    quint64 m_ticket = 0;
    bool m_settled = true;
    QImage m_image;
    QString m_problem;
    QMovie *m_movie = nullptr;
};
