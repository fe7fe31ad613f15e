// Stand-ins for the companion's screens until they are built; each shows its
// name so that the root's choice is visible.
#include "ui/screens/screens.h"

#include "ui/components/feature_scaffold.h"
#include "ui/components/text_label.h"
#include "ui/theme.h"

#include <QVBoxLayout>

namespace {

// Makes a page without a parent, so the caller has to take it over. The name serves both as object
// name and as the centred label, which the page owns.
BasePage *placeholderPage(const QString &name)
{
    auto page = new BasePage;
    page->setObjectName(name);
    auto column = new QVBoxLayout(page);
    column->addWidget(new TextLabel(name, TextStyle::headlineMedium(), QColor::fromRgba(palette::ink), page), 0,
                      Qt::AlignCenter);
    return page;
}

} // namespace

BasePage *createConnectScreen(AppController *)
{
    return placeholderPage(QStringLiteral("ConnectScreen"));
}

// home_screen.cpp defines this same function, so a program can link only one of the two.
BasePage *createHomeScreen(AppController *)
{
    return placeholderPage(QStringLiteral("HomeScreen"));
}

QWidget *createSendScreen(AppController *)
{
    return new FeatureScaffold(QStringLiteral("Gönder"), new QWidget);
}

QWidget *createTextSendScreen(AppController *)
{
    return new FeatureScaffold(QStringLiteral("Metin & link"), new QWidget);
}

QWidget *createRemoteScreen(AppController *)
{
    return new FeatureScaffold(QStringLiteral("Kumanda"), new QWidget);
}
