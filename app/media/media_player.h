#pragma once

#include <QCoroTask>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <memory>

typedef struct _GstElement GstElement;
typedef struct _GstMessage GstMessage;
namespace gstreamer {
class BusWatch;
}

// Plays one video or song with GStreamer's playbin3: decoders chosen by
// rank (VA-API where the box has it, software otherwise), sound on the
// default output, pictures turned by the file's rotation tag and scaled on
// GStreamer's side to no more than the screen needs, then handed to the loop
// as QImages over the decoded buffer (no copy). A picture that arrives while
// the loop has not drawn the one before is dropped, never queued.
class MediaPlayer : public QObject {
    Q_OBJECT

public:
    enum class State { Idle, Loading, Playing, Paused, Ended, Failed };
    Q_ENUM(State)

    // Frames are scaled down to fit inside `frameBounds`.
    explicit MediaPlayer(QSize frameBounds, QObject *parent = nullptr);
    ~MediaPlayer() override;

    // Loads GStreamer when first needed, then starts playing the file. A file
    // that cannot be played ends in Failed with problem() set.
    QCoro::Task<> open(QString path);
    // Stops and lets the pipeline go (its threads end off the loop).
    void close();
    // Begins loading GStreamer in the background if it is not loaded yet:
    // for a video or song that is still arriving, so that its first frame
    // does not wait for the plug-in registry once the last byte is there.
    static void prepare();

    void play();
    void pause();
    void togglePause();
    // Moves by `ms` (negative: back), clamped to the file.
    void seekBy(qint64 ms);
    // Volume 0..1 as the ear hears it (cubic), in steps.
    void changeVolume(double delta);
    double volume() const { return m_volume; }

    State state() const { return m_state; }
    const QString &path() const { return m_path; }
    const QString &problem() const { return m_problem; }
    // -1 while not known.
    qint64 positionMs() const;
    qint64 durationMs() const;
    const QImage &currentFrame() const { return m_frame; }
    bool hasVideo() const { return !m_frame.isNull(); }
    quint64 framesShown() const { return m_framesShown; }
    quint64 framesDropped() const;

    // A file that neither plays nor fails by then has stalled GStreamer
    // somewhere. (A truncated MP4 does so now and then: the demuxer's error
    // is swallowed while the pipeline is still being assembled.)
    static constexpr int kLoadingLimitMs = 15000;

    // Software decoders use at most this many threads, and no more than the
    // processors this process may run on.
    static constexpr int kMaxDecoderThreads = 4;
    static int decoderThreads();

    static QString problemCannotPlay();
    static QString problemNoPlayer();

Q_SIGNALS:
    void frameChanged();
    void stateChanged();
    void finished();

private:
    struct Sink;
    void setState(State state);
    void handleMessage(GstMessage *message);
    void presentFrame(quint64 generation, QImage frame);
    void fail(const QString &problem);
    // Stops and frees the pipeline on a thread of its own; nothing of it reaches us after.
    void releasePipeline();

    QSize m_frameBounds;
    GstElement *m_pipeline = nullptr;
    gstreamer::BusWatch *m_bus = nullptr;
    std::shared_ptr<Sink> m_sink;
    quint64 m_generation = 0;
    State m_state = State::Idle;
    QString m_path;
    QString m_problem;
    QImage m_frame;
    double m_volume = 1.0;
    quint64 m_framesShown = 0;
    quint64 m_droppedBefore = 0;
};
