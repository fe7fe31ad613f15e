/*
 * Lets the user type a text and sends it to the television, by button or by Ctrl+Enter; both start
 * send(). The field's height follows its content: fitField() runs when the document changes and
 * when the viewport is resized, since a new width changes the line wrapping. send() is a coroutine
 * that may resume after the page has been closed or destroyed, so it checks for both before it
 * shows the success notice.
 */
#include "ui/screens/text_send_screen.h"

#include "app_controller.h"
#include "ui/components/feature_scaffold.h"
#include "ui/components/transient_notice.h"
#include "ui/screens/screens.h"
#include "ui/screens/scroll_column.h"
#include "ui/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>

using namespace std::chrono_literals;

TextSendScreen::TextSendScreen(AppController *controller, QWidget *parent) : QWidget(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("TextSendScreen"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto body = new QWidget;
    auto [scroll, column] = makeScrollColumn(body, 620);
    auto bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    bodyLayout->addWidget(scroll);
    column->setContentsMargins(24, 16, 24, 32);
    column->setSpacing(18);
    QWidget *content = column->parentWidget();

    m_field = new QTextEdit(content);
    m_field->setObjectName(QStringLiteral("text"));
    // Pasted formatting is dropped, so what the field shows is the plain text that is sent.
    m_field->setAcceptRichText(false);
    // Tab moves on to the send button instead of inserting a tab character.
    m_field->setTabChangesFocus(true);
    m_field->setLineWrapMode(QTextEdit::WidgetWidth);
    m_field->setPlaceholderText(QStringLiteral("TV’ye göndermek istediğin metni veya bağlantıyı yaz…"));
    m_field->setInputMethodHints(Qt::ImhMultiLine);
    m_field->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // fitField() alone decides the height; the layout only stretches the width.
    m_field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The viewport is sized after the field itself; its size tells what the
    // text has to fit in.
    m_field->viewport()->installEventFilter(this);
    m_field->installEventFilter(this); // Ctrl+Enter sends
    connect(m_field->document(), &QTextDocument::contentsChanged, this, &TextSendScreen::fitField);
    column->addWidget(m_field);

    m_send = new QPushButton(glyphIcon(icons::send, Qt::white, 20), QStringLiteral("TV’ye gönder"), content);
    m_send->setObjectName(QStringLiteral("send"));
    m_send->setIconSize(QSize(20, 20));
    m_send->setCursor(Qt::PointingHandCursor);
    connect(m_send, &QPushButton::clicked, this, [this] { m_controller->startAction(send()); });
    column->addWidget(m_send);
    column->addStretch(1);

    auto frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->addWidget(new FeatureScaffold(QStringLiteral("Metin & link"), body, this));

    m_notice = new TransientNotice(this);
    // Sets the starting height, since no change of the document has called it yet.
    fitField();
}

QString TextSendScreen::fieldText() const
{
    // toPlainText() would also turn no-break spaces into plain ones; the
    // text goes out as typed, only the paragraph breaks become '\n'.
    QString text = m_field->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}

// The height of `lines` lines plus the document's margin above and below. With a line spacing of
// 20 and a margin of 4, 5 lines take 5 * 20 + 8 = 108 and 10 lines take 208.
int TextSendScreen::textAreaHeight(int lines) const
{
    const QTextDocument *document = m_field->document();
    const QFontMetricsF metrics(document->defaultFont());
    return int(std::ceil(lines * metrics.lineSpacing() + 2 * document->documentMargin()));
}

void TextSendScreen::fitField()
{
    // From 5 lines tall, growing with the text up to 10; beyond that the
    // field scrolls inside.
    if (m_fitting)
        return;
    // Setting the height resizes the viewport, whose resize event leads straight back here through
    // eventFilter(); the flag ends that loop.
    m_fitting = true;
    // Applies style and font first, because the measurements below depend on them.
    m_field->ensurePolished();
    // What the field needs around its viewport, such as borders; it is added back because the text
    // limits cover the inside only.
    const int frame = m_field->height() - m_field->viewport()->height();
    const int text = int(std::ceil(m_field->document()->size().height()));
    // With limits of 108 and 208 and a frame of 2, a text 150 high gives 152, an empty field 110
    // and a very long text 210.
    const int wanted = std::clamp(text, textAreaHeight(kMinLines), textAreaHeight(kMaxLines)) + frame;
    if (m_field->height() != wanted)
        m_field->setFixedHeight(wanted);
    m_fitting = false;
}

bool TextSendScreen::eventFilter(QObject *watched, QEvent *event)
{
    // Only reacts to the event and does not consume it, so the viewport still handles its own
    // resize.
    if (watched == m_field->viewport() && event->type() == QEvent::Resize)
        fitField();
    // Enter starts a new line; with Ctrl it sends, like the button.
    if (watched == m_field && event->type() == QEvent::KeyPress) {
        const auto key = static_cast<QKeyEvent *>(event);
        // Key_Return is the main key and Key_Enter the one on the numeric pad. Other modifiers may
        // be held along with Ctrl.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::ControlModifier)) {
            if (!key->isAutoRepeat())
                m_controller->startAction(send());
            // Repeats end here as well, so holding the keys sends once and adds no line breaks.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Both tests are needed: a page taken out of a QStackedWidget keeps it as parent, but no longer
// has an index in it.
bool TextSendScreen::isOpen() const
{
    auto stack = qobject_cast<QStackedWidget *>(parentWidget());
    return stack && stack->indexOf(const_cast<TextSendScreen *>(this)) >= 0;
}

QCoro::Task<> TextSendScreen::send()
{
    // The page can be destroyed during the wait, after which `this` and its members must not be
    // touched. The guarded pointer turns null in that case, and the controller is copied to a
    // local so that it can still be asked for its error.
    QPointer<TextSendScreen> self(this);
    AppController *controller = m_controller;
    co_await controller->sendText(fieldText());
    // The user may have left meanwhile; sendText clears `error` when it
    // starts and sets it when the send fails.
    if (!self || !self->isOpen() || controller->error())
        co_return;
    // Reached only with the page alive, still in its stack and no error set. The field keeps its
    // text after a successful send.
    self->m_notice->showMessage(QStringLiteral("TV’ye gönderildi."), 4s);
}

QWidget *createTextSendScreen(AppController *controller) { return new TextSendScreen(controller); }
