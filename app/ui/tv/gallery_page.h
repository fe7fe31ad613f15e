#pragma once

#include "media/received_library.h"

#include <QList>
#include <QWidget>

class ThumbnailCache;

// "Alınanlar": what the television received, newest first, as a grid of
// thumbnails (albums marked as such). The arrows move the highlight, the
// rows scroll to keep it in view; thumbnails come from the cache as they are
// made, so a big folder never holds the screen.
class GalleryPage : public QWidget {
    Q_OBJECT

public:
    static constexpr int kColumns = 5;

    GalleryPage(ThumbnailCache *thumbnails, QWidget *parent = nullptr);

    void setItems(QList<ReceivedItem> items);
    const QList<ReceivedItem> &items() const { return m_items; }
    int current() const { return m_current; }
    void setCurrent(int index);
    // Moves the highlight; false when it is already at that edge.
    bool move(int columns, int rows);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Geometry {
        int top, cellWidth, cellHeight, thumbHeight, gap, left, rowsShown;
    };
    Geometry geometry() const;
    void keepCurrentInView();
    void paintCell(class QPainter &painter, const ReceivedItem &item, const QRect &cell, bool current);

    ThumbnailCache *m_thumbnails;
    QList<ReceivedItem> m_items;
    int m_current = 0;
    int m_firstRow = 0;
};
