#include "app.h"

#include "app_controller.h"
#include "ui/components/app_mark.h"
#include "ui/components/progress_spinner.h"
#include "ui/components/text_label.h"
#include "ui/screens/screens.h"
#include "ui/theme.h"

#include <QApplication>
#include <QScreen>
#include <QVBoxLayout>

AppLoadingScreen::AppLoadingScreen(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("AppLoadingScreen"));
    auto column = new QVBoxLayout(this);
    column->setSpacing(0);
    column->addStretch(1);
    column->addWidget(new AppMark(68, this), 0, Qt::AlignHCenter);
    column->addSpacing(22);
    column->addWidget(
        new TextLabel(QStringLiteral("Pirve"), TextStyle{25, 800, 0, 0}, QColor::fromRgba(palette::ink), this), 0,
        Qt::AlignHCenter);
    column->addSpacing(26);
    column->addWidget(new ProgressSpinner(30, 3, QColor::fromRgba(palette::forest), this), 0, Qt::AlignHCenter);
    column->addStretch(1);
}

void AppLoadingScreen::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (!m_painted) {
        m_painted = true;
        Q_EMIT firstPainted();
    }
}

TvCompanionApp::TvCompanionApp(AppController *controller, BuildKind kind, QWidget *parent)
    : QStackedWidget(parent),
      m_controller(controller),
      m_kind(kind)
{
    if (auto application = qobject_cast<QApplication *>(QCoreApplication::instance())) {
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Pirve"));
        applyAppTheme(*application);
    }
    setWindowTitle(QStringLiteral("Pirve"));
    QObject::connect(controller, &AppController::changed, this, &TvCompanionApp::rebuild);
    rebuild();
}

void TvCompanionApp::showInitial()
{
    if (m_kind == BuildKind::Television) {
        // A television shows one app at a time. A TV box may run no window
        // manager to honour the full-screen request, so cover the screen too.
        if (QScreen *screen = QGuiApplication::primaryScreen())
            setGeometry(screen->geometry());
        showFullScreen();
        // Take the keyboard too: without a window manager nobody hands it
        // over, and the remote's keys arrive as key presses.
        activateWindow();
    } else {
        resize(1280, 720);
        show();
    }
}

void TvCompanionApp::rebuild()
{
    QString page;
    if (m_controller->isLoading())
        page = QStringLiteral("loading");
    else if (m_controller->isTelevision())
        page = QStringLiteral("receiver");
    else if (!m_controller->pairedTv())
        page = QStringLiteral("connect");
    else
        page = QStringLiteral("home");

    // A start-up that needs no waiting finishes before the window's first
    // frame; hold the loading page until it has been on screen once, so that
    // the first frame is always the loading screen.
    if (auto loading = qobject_cast<AppLoadingScreen *>(m_base);
        loading && page != m_basePage && isVisible() && !loading->painted()) {
        if (!m_rebuildAfterPaint) {
            m_rebuildAfterPaint = true;
            connect(loading, &AppLoadingScreen::firstPainted, this, [this] {
                m_rebuildAfterPaint = false;
                QMetaObject::invokeMethod(this, &TvCompanionApp::rebuild, Qt::QueuedConnection);
            });
        }
        return;
    }

    if (page == m_basePage && m_base) {
        if (auto base = qobject_cast<BasePage *>(m_base))
            base->refresh();
        return;
    }

    QWidget *next = nullptr;
    if (page == QLatin1String("loading"))
        next = new AppLoadingScreen;
    else if (page == QLatin1String("receiver"))
        next = m_receiverPage ? m_receiverPage(m_controller) : new BasePage;
    else if (page == QLatin1String("connect"))
        next = createConnectScreen(m_controller);
    else
        next = createHomeScreen(m_controller);

    const bool baseOnTop = currentIndex() <= 0;
    insertWidget(0, next);
    if (m_base) {
        removeWidget(m_base);
        m_base->deleteLater();
    }
    m_base = next;
    m_basePage = page;
    if (baseOnTop)
        setCurrentIndex(0);
}

void TvCompanionApp::pushPage(QWidget *page)
{
    addWidget(page);
    setCurrentWidget(page);
}

void TvCompanionApp::popPage(QWidget *page)
{
    const int index = indexOf(page);
    if (index <= 0)
        return; // the base page is never popped
    while (count() > index) {
        QWidget *top = widget(count() - 1);
        removeWidget(top);
        top->deleteLater();
    }
    setCurrentIndex(count() - 1);
}
