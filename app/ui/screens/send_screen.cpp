/*
 * Offers two large cards, one for files and one for a folder, and hands the tapped choice to the
 * controller. SendChoice builds the look of a card and passes its action on to InkSurface, the
 * base class; SendScreen supplies actions that start the controller's pick-and-send tasks. The
 * cards sit in a scrolling column, which goes as the body into the page's FeatureScaffold. Nothing
 * flows back: the page keeps no state about a transfer.
 */
#include "ui/screens/send_screen.h"

#include "app_controller.h"
#include "ui/components/feature_scaffold.h"
#include "ui/components/icon_view.h"
#include "ui/components/text_label.h"
#include "ui/screens/screens.h"
#include "ui/screens/scroll_column.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

SendChoice::SendChoice(char16_t icon, const QString &title, const QString &subtitle, std::function<void()> action,
                       QWidget *parent)
    : InkSurface(withOpacity(0xFFFFFFFF, 0.78), 28, std::move(action), parent)
{
    auto row = new QHBoxLayout(this);
    row->setContentsMargins(20, 18, 22, 18);
    row->setSpacing(18);

    auto disc = new IconView(icon, 26, QColor::fromRgba(palette::ink), this);
    disc->setBackdrop(QColor::fromRgba(palette::mint), 56, 28);
    row->addWidget(disc, 0, Qt::AlignVCenter);

    auto texts = new QVBoxLayout;
    texts->setSpacing(4);
    // The labels are the only store of the two texts; title() and subtitle() read them back from
    // here.
    m_title = new TextLabel(title, TextStyle::titleLarge(), QColor::fromRgba(palette::ink), this);
    m_title->setWordWrap(true);
    texts->addWidget(m_title);
    m_subtitle = new TextLabel(subtitle, TextStyle::bodyMedium(), withOpacity(palette::ink, 0.62), this);
    m_subtitle->setWordWrap(true);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);

    row->addWidget(new IconView(icons::arrowForward, 18, withOpacity(palette::ink, 0.7), this), 0, Qt::AlignVCenter);

    // Puts both texts on the card itself, so assistive technology can announce it as one control
    // rather than as separate labels.
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    // The height stays at the size hint, so spare room on a tall page goes to the stretch below
    // the cards instead of making them taller.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QString SendChoice::title() const { return m_title->text(); }

QString SendChoice::subtitle() const { return m_subtitle->text(); }

SendScreen::SendScreen(AppController *controller, QWidget *parent) : QWidget(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("SendScreen"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto body = new QWidget;
    auto [scroll, column] = makeScrollColumn(body, 680);
    auto bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->addWidget(scroll);
    // Replaces the margins set by makeScrollColumn(). They count towards its width limit, so a
    // card is at most 680 - 24 - 24 = 632 wide.
    column->setContentsMargins(24, 16, 24, 32);
    column->setSpacing(16);
    QWidget *content = column->parentWidget();

    // The action may capture `this` because the card is a descendant of the page and is destroyed
    // with it.
    column->addWidget(new SendChoice(
        icons::document, QStringLiteral("Dosyaları seç"),
        QStringLiteral("Büyük dosyalar belleğe alınmadan doğrudan aktarılır."),
        [this] { m_controller->startAction(m_controller->pickAndSendFiles()); }, content));
    column->addWidget(new SendChoice(
        icons::folder, QStringLiteral("Klasör gönder"),
        QStringLiteral("Dizin yapısı korunur, kesilen aktarım kaldığı yerden sürer."),
        [this] { m_controller->startAction(m_controller->pickAndSendFolder()); }, content));
    column->addStretch(1);

    auto frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->addWidget(new FeatureScaffold(QStringLiteral("Gönder"), body, this));
}

// Searches the whole page for the cards, which come in the order they were created: files, then
// folder.
QList<SendChoice *> SendScreen::choices() const { return findChildren<SendChoice *>(); }

QWidget *createSendScreen(AppController *controller) { return new SendScreen(controller); }
