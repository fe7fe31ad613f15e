#pragma once

#include "ui/screens/screens.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

#include <optional>

class AppController;
class AppMark;
class MediaStage;
class ProgressSpinner;
class QrCodeView;
class QStackedLayout;
class StatusPill;
class TextLabel;
class VideoRenderer;
struct ReceiverEvent;

// The mirrored picture: the renderer's current frame, scaled to fit inside
// the widget with its aspect kept, fast filtering, not flipped; black around it.
class MirrorView : public QWidget {
    Q_OBJECT

public:
    explicit MirrorView(VideoRenderer *renderer, QWidget *parent = nullptr);

    // Where the current frame lands inside the widget (empty without one).
    QRect frameRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    VideoRenderer *m_renderer;
};

// The mirroring layout: MirrorView over the whole screen with the
// "Yansıtılıyor" pill 28 from the top and 32 from the right.
class MirroringLayout : public QWidget {
    Q_OBJECT

public:
    explicit MirroringLayout(VideoRenderer *renderer, QWidget *parent = nullptr);

    StatusPill *pill() const { return m_pill; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    MirrorView *m_view;
    StatusPill *m_pill;
};

// What the television shows in the receiver role: the pairing layout (code,
// QR, hint, last event, remote-access button), the mirrored picture while
// mirroring, or why the receiver could not start.
class TvReceiverScreen : public BasePage {
    Q_OBJECT

public:
    enum class Face { receiver, mirroring, failure, media };
    Q_ENUM(Face)

    explicit TvReceiverScreen(AppController *controller, QWidget *parent = nullptr);

    void refresh() override;
    Face face() const { return m_face; }
    // The event line changes at most this often (a folder's files arrive
    // hundreds a second, each a new line to lay out and paint); the last
    // event is always shown, at the latest this long after it came.
    static constexpr int kEventLinePaceMs = 250;
    // The received photos, videos and songs; present once the receiver runs.
    MediaStage *media() const { return m_media; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    friend class TvReceiverScreenTest;
    // Says the event line's words over a photo or a video.
    friend class MediaStage;

    static QString _receiverMessage(const ReceiverEvent &event);
    // Explains the remote-control permission; only a "yes" opens the
    // platform's accessibility settings.
    static QCoro::Task<> _showRemoteAccessDisclosure(QWidget *context, AppController *controller);

    QWidget *buildReceiverFace();
    QWidget *buildFailureFace();
    void showFace(Face face);
    void focusRemoteButton();
    QCoro::Task<> requestPayload();
    // Shows the event line's words now, or when its pace allows.
    void showEventLine(std::optional<QString> text);
    void applyEventLine();

    AppController *m_controller;
    Face m_face = Face::receiver;
    QStackedLayout *m_faces;
    QWidget *m_receiverFace = nullptr;
    QWidget *m_failureFace = nullptr;
    MirroringLayout *m_mirroringFace = nullptr;
    MediaStage *m_media = nullptr;

    // receiver face
    QWidget *m_eventRow = nullptr;
    TextLabel *m_eventLine = nullptr;
    std::optional<QString> m_eventText; // what the line is to say; none: no line
    QElapsedTimer m_eventShown;         // since the line last changed
    QTimer m_eventPace;
    QrCodeView *m_qr = nullptr;
    // The phone page's QR code, on a card of its own beside the pairing
    // card; hidden while the television serves no phone page.
    QWidget *m_phoneCard = nullptr;
    QrCodeView *m_phoneQr = nullptr;
    TextLabel *m_code = nullptr;
    TextLabel *m_address = nullptr; // for pairing by address, under the code
    TextLabel *m_pairingClosed = nullptr;
    class QPushButton *m_remote = nullptr;
    quint64 m_payloadRequested = 0;
    quint64 m_payloadApplied = 0;

    // failure face
    TextLabel *m_failureDetail = nullptr;
};
