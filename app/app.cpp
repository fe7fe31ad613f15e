#include "app.h"

#include "app_controller.h"

#include <QLabel>
#include <QVBoxLayout>

AppLoadingScreen::AppLoadingScreen(QWidget *parent) : QWidget(parent)
{
    auto layout = new QVBoxLayout(this);
    auto title = new QLabel(QStringLiteral("Pirve"), this);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
}

TvCompanionApp::TvCompanionApp(AppController *controller, BuildKind kind, QWidget *parent)
    : QStackedWidget(parent), m_controller(controller), m_kind(kind)
{
    setWindowTitle(QStringLiteral("Pirve"));
    QObject::connect(controller, &AppController::changed, this, &TvCompanionApp::rebuild);
    rebuild();
}

void TvCompanionApp::showInitial()
{
    resize(1280, 720);
    if (m_kind == BuildKind::Television)
        showFullScreen();
    else
        show();
}

void TvCompanionApp::rebuild()
{
    QString page;
    if (m_controller->isLoading)
        page = QStringLiteral("loading");
    else if (m_controller->isTelevision)
        page = QStringLiteral("receiver");
    else if (!m_controller->pairedTv)
        page = QStringLiteral("connect");
    else
        page = QStringLiteral("home");
    m_basePage = page;

    while (count() > 0) {
        QWidget *old = widget(0);
        removeWidget(old);
        old->deleteLater();
    }
    if (page == QLatin1String("loading"))
        addWidget(new AppLoadingScreen(this));
    else
        addWidget(new QWidget(this)); // the screens of each role follow
}
