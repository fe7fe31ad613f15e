/*
 * Paints received items as a scrolling grid with one highlighted cell. An item's index gives its
 * place: index / kColumns is the row, index % kColumns the column, and m_firstRow is the row drawn
 * at the top. Changes to the list or the highlight clamp the index, scroll it into view and then
 * repaint; move() checks the edges and leaves the rest to setCurrent(). Measurements are worked
 * out afresh from the widget's size, so scrolling and painting share one geometry. Thumbnails are
 * requested while painting, and the cache's ready signal triggers another paint.
 */
#include "ui/tv/gallery_page.h"

#include "media/thumbnail_cache.h"
#include "ui/tv/tv_media_look.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

GalleryPage::GalleryPage(ThumbnailCache *thumbnails, QWidget *parent) : QWidget(parent), m_thumbnails(thumbnails)
{
    // paintEvent() fills the whole rectangle itself, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(thumbnails, &ThumbnailCache::ready, this, qOverload<>(&QWidget::update));
}

void GalleryPage::setItems(QList<ReceivedItem> items)
{
    m_items = std::move(items);
    // The highlight keeps its position, not its item. For an empty list the inner max() lifts the
    // upper bound from -1 to 0, as std::clamp needs a valid range; m_current is then 0 without an
    // item behind it.
    m_current = std::clamp(m_current, 0, std::max(0, int(m_items.size()) - 1));
    keepCurrentInView();
    update();
}

void GalleryPage::setCurrent(int index)
{
    m_current = std::clamp(index, 0, std::max(0, int(m_items.size()) - 1));
    keepCurrentInView();
    update();
}

bool GalleryPage::move(int columns, int rows)
{
    if (m_items.isEmpty())
        return false;
    // With five columns, down from item 7 gives 12, while right from item 9 gives 10, which is in
    // another row and is refused. Negative targets need their own check: left from item 0 gives
    // -1, and -1 / 5 is 0, the same row.
    const int target = m_current + columns + rows * kColumns;
    // Left and right stay in their row; down from the last full row goes to
    // the last item, as on a shelf.
    if (columns != 0 && (target < 0 || target >= m_items.size() || target / kColumns != m_current / kColumns))
        return false;
    if (rows < 0 && target < 0)
        return false;
    // With 12 items, down from item 8 aims at 13, past the end, and lands on item 11 in the last
    // row. From item 10, already in that row, there is nowhere to go.
    if (rows > 0 && target >= m_items.size()) {
        if (m_current / kColumns == (m_items.size() - 1) / kColumns)
            return false;
        setCurrent(int(m_items.size()) - 1);
        return true;
    }
    setCurrent(target);
    return true;
}

GalleryPage::Geometry GalleryPage::geometry() const
{
    Geometry g;
    g.left = tvlook::px(this, 96);
    g.gap = tvlook::px(this, 32);
    g.top = tvlook::px(this, 210);
    // Five cells share the width with four gaps between them. If px() left its numbers unchanged,
    // a 1920x1080 page would give cells 320 wide, thumbnails 180 high, cells 244 high and 830 /
    // 276 = 3 rows.
    g.cellWidth = (width() - 2 * g.left - (kColumns - 1) * g.gap) / kColumns;
    g.thumbHeight = g.cellWidth * 9 / 16;
    g.cellHeight = g.thumbHeight + tvlook::px(this, 64);
    // At least one row, even on a very low widget: with zero, keepCurrentInView() would set the
    // first row below the highlighted one.
    g.rowsShown = std::max(1, (height() - g.top - tvlook::px(this, 40)) / (g.cellHeight + g.gap));
    return g;
}

// Scrolls by the least amount that shows the highlight. With three rows shown from row 0, moving
// to row 3 makes row 1 the first; moving back to row 2 changes nothing.
void GalleryPage::keepCurrentInView()
{
    const Geometry g = geometry();
    const int row = m_current / kColumns;
    if (row < m_firstRow)
        m_firstRow = row;
    else if (row >= m_firstRow + g.rowsShown)
        m_firstRow = row - g.rowsShown + 1;
}

void GalleryPage::paintCell(QPainter &painter, const ReceivedItem &item, const QRect &cell, bool current)
{
    const Geometry g = geometry();
    const QRect thumb(cell.left(), cell.top(), cell.width(), g.thumbHeight);
    const qreal radius = tvlook::px(this, 18);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(thumb), radius, radius);
    // The rounded clip holds for the cover, the glyph and the badge. It is undone before the ring
    // and the caption, which lie outside the thumbnail.
    painter.save();
    painter.setClipPath(clip);
    painter.fillRect(thumb, withOpacity(0xFFFFFFFF, 0.08));
    // A null image, whether there is no cover or no thumbnail to hand, falls through to a glyph
    // for the item's kind.
    const QImage image = item.cover.isEmpty() ? QImage() : m_thumbnails->thumbnail(item.cover);
    if (!image.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(thumb, image);
    } else {
        char16_t glyph = icons::fileGeneric;
        if (item.kind == MediaKind::Photo)
            glyph = m_thumbnails->failed(item.cover) ? icons::brokenImage : icons::photo;
        else if (item.kind == MediaKind::Video)
            glyph = icons::movie;
        else if (item.kind == MediaKind::Audio)
            glyph = icons::musicNote;
        painter.setPen(QColor::fromRgba(palette::mint));
        painter.setFont(tvlook::icons(this, 72));
        painter.drawText(thumb, Qt::AlignCenter, QString(QChar(glyph)));
    }
    if (item.album) {
        // The album's badge: how many it holds, over the corner of its cover.
        const QString count = QString::number(item.members.size());
        // The font has to be set before the count is measured. The extra 76 holds 14 before the
        // icon, 28 for the icon's size and 16 after the number, which leaves 18 between the two.
        painter.setFont(tvlook::font(this, 24, 700));
        const int badgeHeight = tvlook::px(this, 44);
        const int badgeWidth = painter.fontMetrics().horizontalAdvance(count) + tvlook::px(this, 76);
        const QRect badge(thumb.right() - badgeWidth - tvlook::px(this, 12),
                          thumb.bottom() - badgeHeight - tvlook::px(this, 12), badgeWidth, badgeHeight);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(palette::ink, 0.85));
        painter.drawRoundedRect(QRectF(badge), badgeHeight / 2.0, badgeHeight / 2.0);
        painter.setPen(QColor::fromRgba(palette::mint));
        painter.setFont(tvlook::icons(this, 28));
        painter.drawText(badge.adjusted(tvlook::px(this, 14), 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                         QString(QChar(icons::photoLibrary)));
        painter.setPen(Qt::white);
        painter.setFont(tvlook::font(this, 24, 700));
        painter.drawText(badge.adjusted(0, 0, -tvlook::px(this, 16), 0), Qt::AlignRight | Qt::AlignVCenter, count);
    }
    painter.restore();
    if (current) {
        const int ring = tvlook::px(this, 6);
        painter.setPen(QPen(QColor::fromRgba(palette::mint), ring));
        painter.setBrush(Qt::NoBrush);
        // A pen is centred on its path, so moving the path out by half the ring's width puts the
        // ring's inner edge on the thumbnail's edge and covers none of the picture. The radius
        // grows by the same half to keep the corners parallel.
        painter.drawRoundedRect(QRectF(thumb).adjusted(-ring / 2.0, -ring / 2.0, ring / 2.0, ring / 2.0),
                                radius + ring / 2.0, radius + ring / 2.0);
    }
    painter.setPen(current ? QColor(Qt::white) : withOpacity(0xFFFFFFFF, 0.70));
    painter.setFont(tvlook::font(this, 26, current ? 700 : 500));
    const QRect caption(cell.left(), thumb.bottom() + tvlook::px(this, 14), cell.width(), tvlook::px(this, 40));
    // Cutting in the middle keeps both ends of a long title, such as a file name's extension.
    painter.drawText(caption, Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(item.title, Qt::ElideMiddle, caption.width()));
}

void GalleryPage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.fillRect(rect(), QColor::fromRgba(palette::ink));
    const Geometry g = geometry();

    painter.setPen(Qt::white);
    painter.setFont(tvlook::font(this, 56, 800));
    painter.drawText(QRect(g.left, tvlook::px(this, 64), width() - 2 * g.left, tvlook::px(this, 72)),
                     Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Alınanlar"));
    painter.setPen(withOpacity(0xFFFFFFFF, 0.70));
    painter.setFont(tvlook::font(this, 26, 500));
    const QString hint =
        m_items.isEmpty() ? QString() : QStringLiteral("%1 öğe • Seç ile aç, Geri ile çık").arg(m_items.size());
    painter.drawText(QRect(g.left, tvlook::px(this, 136), width() - 2 * g.left, tvlook::px(this, 40)),
                     Qt::AlignLeft | Qt::AlignVCenter, hint);

    if (m_items.isEmpty()) {
        tvlook::drawMessage(painter, this, rect().adjusted(0, g.top / 2, 0, 0), icons::photoLibrary,
                            QStringLiteral("Henüz bir şey alınmadı"),
                            QStringLiteral("Telefonundan ya da bilgisayarından fotoğraf, video veya müzik gönder; "
                                           "burada görünür."));
        return;
    }
    // Exclusive end, cut to the list for a last row that is not full: with 12 items, first row 1
    // and three rows shown, it is min(12, 20) = 12, so items 5 to 11 are drawn.
    const int last = std::min(int(m_items.size()), (m_firstRow + g.rowsShown) * kColumns);
    for (int i = m_firstRow * kColumns; i < last; ++i) {
        const int row = i / kColumns - m_firstRow, column = i % kColumns;
        const QRect cell(g.left + column * (g.cellWidth + g.gap), g.top + row * (g.cellHeight + g.gap), g.cellWidth,
                         g.cellHeight);
        paintCell(painter, m_items[i], cell, i == m_current);
    }
}
