/*
 * Frames a page: a bar with a back button and the title, and below it the body, which takes the
 * remaining height. The button and the keyboard shortcuts all leave through closePage().
 */
#include "ui/components/feature_scaffold.h"

#include "ui/components/navigation.h"
#include "ui/components/text_label.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

FeatureScaffold::FeatureScaffold(const QString &title, QWidget *body, QWidget *parent) : QWidget(parent), m_body(body)
{
    auto column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto bar = new QWidget(this);
    bar->setFixedHeight(64);
    auto barRow = new QHBoxLayout(bar);
    // The margins of 8 above and below leave 48 of the bar's 64, just the height of the back
    // button.
    barRow->setContentsMargins(4, 8, 16, 8);
    barRow->setSpacing(4);
    auto back = new QToolButton(bar);
    back->setObjectName(QStringLiteral("back"));
    back->setIcon(glyphIcon(icons::arrowBack, QColor::fromRgba(palette::ink), 24));
    back->setIconSize(QSize(24, 24));
    back->setFixedSize(48, 48);
    back->setAutoRaise(true);
    back->setToolTip(QStringLiteral("Back"));
    back->setCursor(Qt::PointingHandCursor);
    back->setAccessibleName(QStringLiteral("Geri"));
    back->setProperty("variant", QStringLiteral("icon"));
    barRow->addWidget(back);
    m_title = new TextLabel(title, TextStyle::titleLarge(), QColor::fromRgba(palette::ink), bar);
    barRow->addWidget(m_title, 1, Qt::AlignVCenter);
    column->addWidget(bar);

    // From here the page owns the body and deletes it with itself; the body must not be null.
    body->setParent(this);
    column->addWidget(body, 1);

    connect(back, &QToolButton::clicked, this, [this] { closePage(this); });
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Back)}) {
        auto shortcut = new QShortcut(keys, this);
        // The keys work only while the focus is on this page or a widget inside it, so another
        // page in the same window does not close too.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { closePage(this); });
    }
}

QString FeatureScaffold::title() const { return m_title->text(); }
