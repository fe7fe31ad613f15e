/*
 * Finds the page host by walking up the parent widgets, so code deep inside a page can open or
 * close pages without holding a pointer to the host.
 */
#include "ui/components/navigation.h"

#include <QWidget>

PageHost *pageHostOf(QWidget *from)
{
    for (QWidget *w = from; w; w = w->parentWidget()) {
        if (auto host = dynamic_cast<PageHost *>(w))
            return host;
    }
    return nullptr;
}

bool openPage(QWidget *from, QWidget *page)
{
    PageHost *host = pageHostOf(from);
    if (!host) {
        delete page;
        return false;
    }
    host->pushPage(page);
    return true;
}

void closePage(QWidget *inside)
{
    // The page is the ancestor whose parent is the host itself.
    QWidget *page = inside;
    while (page && page->parentWidget() && !dynamic_cast<PageHost *>(page->parentWidget()))
        page = page->parentWidget();
    if (!page || !page->parentWidget())
        return;
    // The loop stops below a parent only when that parent is a PageHost, so this cast succeeds.
    dynamic_cast<PageHost *>(page->parentWidget())->popPage(page);
}
