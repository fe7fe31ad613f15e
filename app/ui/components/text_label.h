#pragma once

#include "ui/theme.h"

#include <QWidget>

#include <array>
#include <optional>
#include <utility>

// A run of text in one text style and colour. Unlike QLabel it honours the
// style's line height exactly (a multiple of the font size per line) and its
// letter spacing, and lays out paragraphs split at '\n'. Screen readers see
// it as static text: its accessible name (unless one is set) and its text
// interface carry the text.
class TextLabel : public QWidget {
    Q_OBJECT

public:
    TextLabel(const QString &text, TextStyle style, QColor colour, QWidget *parent = nullptr);

    const QString &text() const { return m_text; }
    void setText(const QString &text);
    QColor colour() const { return m_colour; }
    void setColour(QColor colour);
    const TextStyle &textStyle() const { return m_style; }
    // Horizontal placement of each line inside the label.
    void setAlignment(Qt::Alignment alignment);
    // Off by default: one line per paragraph, as wide as it needs.
    void setWordWrap(bool wrap);
    // Off (Qt::ElideNone) by default: an unwrapped line is as wide as it needs.
    // Otherwise a line wider than the label is cut with "…" where the mode
    // says, and the label asks for little width, so that text from outside
    // (a device's name) never widens its column.
    void setElideMode(Qt::TextElideMode mode);
    Qt::TextElideMode elideMode() const { return m_elide; }
    // True when some line is cut short at the current width.
    bool isElided() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return m_wrap; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // Lays the text out for `width` (wrapping when `wrap`); paints with
    // `painter` when given. Returns the size used.
    QSizeF layoutText(qreal width, bool wrap, class QPainter *painter) const;

    // The size of the text laid out without a painter, for a width asked
    // lately (0: unwrapped). A layout pass asks sizeHint, minimumSizeHint and
    // heightForWidth of every label several times; shaping the text anew
    // each time made a television that receives a folder spend a tenth of
    // its processor on the event line.
    QSizeF measure(qreal width, bool wrap) const;
    void forgetMeasures();

    mutable std::optional<QSizeF> m_natural;
    // A layout asks a wrapped label at a few widths in turn (its own, its
    // column's, a stacked page's minimum): the last few are kept.
    static constexpr int kKeptWidths = 4;
    mutable std::array<std::optional<std::pair<qreal, QSizeF>>, kKeptWidths> m_wrapped;
    mutable int m_nextWrapped = 0;

    QString m_text;
    TextStyle m_style;
    QColor m_colour;
    Qt::Alignment m_alignment = Qt::AlignLeft;
    bool m_wrap = false;
    Qt::TextElideMode m_elide = Qt::ElideNone;
};
