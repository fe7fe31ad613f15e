#include "ui/components/accessibility.h"

#include "ui/components/ink_surface.h"
#include "ui/components/message_area.h"
#include "ui/components/text_label.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace {

// Static text with the text interface, so that a screen reader can read the
// label by characters, words or lines as well as by its name.
class TextLabelAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit TextLabelAccessible(TextLabel *label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? label()->text() : name;
        }
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.multiLine = label()->text().contains(QLatin1Char('\n')) || label()->hasHeightForWidth();
        return s;
    }

    // ---- QAccessibleTextInterface: read-only, without a caret ----
    void selection(int, int *startOffset, int *endOffset) const override { *startOffset = *endOffset = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override
    {
        const QString &all = label()->text();
        startOffset = std::clamp(startOffset, 0, int(all.size()));
        endOffset = endOffset < 0 ? int(all.size()) : std::clamp(endOffset, startOffset, int(all.size()));
        return all.mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(label()->text().size()); }
    QRect characterRect(int offset) const override
    {
        // One line's box, advanced by the width of what comes before; good
        // enough for a reader's highlight of a single-line label.
        const QFontMetricsF metrics(label()->textStyle().font());
        const QString &all = label()->text();
        const QString before = all.left(std::clamp(offset, 0, int(all.size())));
        const QPoint origin = widget()->mapToGlobal(QPoint(0, 0));
        const qreal x = metrics.horizontalAdvance(before.section(QLatin1Char('\n'), -1));
        const qreal width = offset < all.size() ? metrics.horizontalAdvance(all.at(offset)) : 0;
        return QRect(origin.x() + int(x), origin.y(), int(std::ceil(width)), int(std::ceil(metrics.height())));
    }
    int offsetAtPoint(const QPoint &) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        *startOffset = offset;
        *endOffset = offset;
        return QString();
    }

private:
    TextLabel *label() const { return static_cast<TextLabel *>(widget()); }
};

// The banner: an alert named by the message it shows.
class MessageAreaAccessible : public QAccessibleWidget {
public:
    explicit MessageAreaAccessible(MessageArea *area) : QAccessibleWidget(area, QAccessible::AlertMessage) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return static_cast<MessageArea *>(widget())->shownText();
        return QAccessibleWidget::text(t);
    }
};

// A surface that acts on a tap (a card, a tile) is a button to a reader,
// pressed by its action as by a tap.
class InkSurfaceAccessible : public QAccessibleWidget {
public:
    explicit InkSurfaceAccessible(InkSurface *surface) : QAccessibleWidget(surface, QAccessible::Button) {}

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString &name) override
    {
        if (name == pressAction() && widget()->isEnabled())
            static_cast<InkSurface *>(widget())->trigger();
    }
};

// A scroll area: its viewport, then each scroll bar and the corner widget
// while they show, as Qt's own description has it. Qt's own does not check
// the index a reader asks for, and a reader asks by the count it read
// before: when a scroll bar hides in between (the page got shorter), it
// read past its list and crashed the app.
class ScrollAreaAccessible : public QAccessibleWidget {
public:
    explicit ScrollAreaAccessible(QAbstractScrollArea *area) : QAccessibleWidget(area, QAccessible::Client) {}

    int childCount() const override { return int(parts().size()); }

    QAccessibleInterface *child(int index) const override
    {
        const QWidgetList all = parts();
        return index >= 0 && index < all.size() ? QAccessible::queryAccessibleInterface(all.at(index)) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child || !child->object() || !child->object()->isWidgetType())
            return -1;
        return int(parts().indexOf(static_cast<QWidget *>(child->object())));
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        for (QWidget *part : parts())
            if (part->isVisible() && QRect(part->mapToGlobal(QPoint(0, 0)), part->size()).contains(x, y))
                return QAccessible::queryAccessibleInterface(part);
        return nullptr;
    }

private:
    QWidgetList parts() const
    {
        const auto area = static_cast<QAbstractScrollArea *>(widget());
        QWidgetList all;
        if (QWidget *viewport = area->viewport())
            all.append(viewport);
        // A scroll bar lives in a container of Qt's that also holds the
        // widgets added beside it; the container is the child.
        for (QScrollBar *bar : {area->horizontalScrollBar(), area->verticalScrollBar()})
            if (bar->isVisible() && bar->parentWidget() && bar->parentWidget() != area)
                all.append(bar->parentWidget());
        if (QWidget *corner = area->cornerWidget(); corner && corner->isVisible())
            all.append(corner);
        return all;
    }
};

QAccessibleInterface *describe(const QString &className, QObject *object)
{
    // Only where Qt would use its scroll area description: a subclass with
    // one of its own (text fields, lists) is asked by its own name first.
    if (className == QLatin1String("QScrollArea") || className == QLatin1String("QAbstractScrollArea"))
        if (auto area = qobject_cast<QAbstractScrollArea *>(object))
            return new ScrollAreaAccessible(area);
    if (className == QLatin1String("InkSurface"))
        if (auto surface = qobject_cast<InkSurface *>(object))
            return new InkSurfaceAccessible(surface);
    if (className == QLatin1String("TextLabel"))
        if (auto label = qobject_cast<TextLabel *>(object))
            return new TextLabelAccessible(label);
    if (className == QLatin1String("MessageArea"))
        if (auto area = qobject_cast<MessageArea *>(object))
            return new MessageAreaAccessible(area);
    return nullptr;
}

} // namespace

void installAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(&describe);
        return true;
    }();
    Q_UNUSED(installed);
}

void announceTextChange(QWidget *label)
{
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent named(label, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&named);
}

void announceAlert(QWidget *alert)
{
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent named(alert, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&named);
    QAccessibleEvent raised(alert, QAccessible::Alert);
    QAccessible::updateAccessibility(&raised);
}
