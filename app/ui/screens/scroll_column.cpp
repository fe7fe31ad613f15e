#include "ui/screens/scroll_column.h"

#include "ui/components/accessibility.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

std::pair<QScrollArea *, QVBoxLayout *> makeScrollColumn(QWidget *owner, int maxWidth)
{
    installAccessibility();
    auto scroll = new QScrollArea(owner);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // What lies behind the page (its background, decorations) shows through.
    // A slim bar in ink, instead of the style's filled one in the button colour.
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea { background: transparent; }"
        "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
        "QScrollBar::handle:vertical { background: rgba(16, 35, 30, 70); border-radius: 3px; min-height: 32px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(16, 35, 30, 120); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    scroll->viewport()->setAutoFillBackground(false);

    auto content = new QWidget;
    auto row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto columnWidget = new QWidget(content);
    columnWidget->setMaximumWidth(maxWidth);
    columnWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(24, 48, 24, 40);
    column->setSpacing(0);
    // The column takes the width first; the stretches share what it leaves.
    row->addStretch(1);
    row->addWidget(columnWidget, 1000);
    row->addStretch(1);
    scroll->setWidget(content);
    content->setAutoFillBackground(false); // setWidget() turned it on
    return {scroll, column};
}
