/*
 * Pictures pass to the screen only while the renderer has a source; stopping the service clears
 * the source, which also blanks the picture.
 */
#include "services/mirror_service.h"

#include "domain/app_error.h"

void VideoRenderer::setHasSource(bool hasSource)
{
    m_hasSource = hasSource;
    if (!hasSource) {
        m_frame = QImage();
        Q_EMIT frameChanged();
    }
}

void VideoRenderer::presentFrame(QImage frame)
{
    // A frame arriving after the source is cleared is dropped uncounted, so it cannot undo the
    // blanking.
    if (!m_hasSource)
        return;
    m_frame = std::move(frame);
    ++m_framesShown;
    Q_EMIT frameChanged();
}

// TODO(mirror): the GStreamer webrtcbin receiver is being written.
struct MirrorReceiverService::Private {};

MirrorReceiverService::MirrorReceiverService(QObject *parent)
    : QObject(parent), d(std::make_unique<Private>()), m_renderer(new VideoRenderer(this))
{
}

MirrorReceiverService::~MirrorReceiverService() = default;

QCoro::Task<> MirrorReceiverService::initialize()
{
    m_renderer->setPrepared(true);
    m_initialized = true;
    co_return;
}

QCoro::Task<Json> MirrorReceiverService::acceptOffer(Json)
{
    throw AppError::state(QStringLiteral("mirroring is not available"));
    co_return Json::object();
}

QCoro::Task<> MirrorReceiverService::stop()
{
    // The state is settled before the callback runs, so a listener already finds a null frame and
    // mirroring() false.
    m_renderer->setHasSource(false);
    m_mirroring = false;
    if (onMirroringChanged)
        onMirroringChanged(false);
    co_return;
}
