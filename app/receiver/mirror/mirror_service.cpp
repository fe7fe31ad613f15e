#include "receiver/mirror/mirror_service.h"

#include "domain/app_error.h"

#include <QCoroSignal>
#include <QPointer>

// ---- MirrorReceiverService ---------------------------------------------------------------

namespace {

using mirror::ConnectionState;
using mirror::IceGatheringState;
using mirror::PeerConnection;

// The renderer's name for a stream: the same stream id sent again over a
// later connection is another source.
QString sourceName(quint64 connection, const QString &stream)
{
    return QString::number(connection) + QLatin1Char('/') + stream;
}

QString offerText(const Json &offer, const char *member)
{
    const auto it = offer.find(member);
    if (it == offer.end() || !it->is_string())
        throw AppError::format(QStringLiteral("the offer's \"%1\" is not a text").arg(QLatin1String(member)));
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

// Fires once; later calls do nothing.
class OneShotSignal : public QObject {
    Q_OBJECT

public:
    void fire()
    {
        if (m_fired)
            return;
        m_fired = true;
        Q_EMIT fired();
    }

Q_SIGNALS:
    void fired();

private:
    bool m_fired = false;
};

MirrorReceiverService::MirrorReceiverService(QObject *parent) : QObject(parent), m_renderer(new VideoRenderer(this)) {}

MirrorReceiverService::~MirrorReceiverService() = default;

QCoro::Task<> MirrorReceiverService::initialize()
{
    if (m_initialized)
        co_return;
    m_initialized = true;
}

QCoro::Task<> MirrorReceiverService::preparePlatform()
{
    if (m_platformPrepared)
        co_return;
    if (m_preparingPlatform) {
        co_await qCoro(this, &MirrorReceiverService::platformPrepared);
        co_return;
    }
    m_preparingPlatform = true;
    // The service may be gone (the program ending) by the time the plug-ins
    // are loaded.
    const QPointer<MirrorReceiverService> self(this);
    const mirror::PlatformSupport support = co_await mirror::preparePlatform();
    if (!self)
        co_return;
    m_unavailable = support.problem;
    m_decoders = support.decoders;
    m_platformPrepared = true;
    m_preparingPlatform = false;
    Q_EMIT platformPrepared();
}

QCoro::Task<Json> MirrorReceiverService::acceptOffer(Json offer)
{
    co_await initialize();
    co_await preparePlatform();
    if (!m_unavailable.isEmpty())
        throw AppError::state(QStringLiteral("screen mirroring is unavailable on this television: ") + m_unavailable);
    co_await stop();

    const std::shared_ptr<PeerConnection> connection = PeerConnection::create();
    // An offer that overlapped this one may have stored its connection after
    // our stop; the newest offer wins.
    const std::shared_ptr<PeerConnection> overlapped = std::exchange(m_peerConnection, connection);

    const PeerConnection *self = connection.get();
    connection->onTrack = [this, self](const mirror::RemoteTrack &track) { _handleTrack(self, track.streams); };
    connection->onConnectionStateChange = [this, self](ConnectionState state) { _handleConnectionState(self, state); };
    connection->onFrame = [this, serial = connection->serial()](const QString &stream, const QImage &frame) {
        m_renderer->presentFrame(sourceName(serial, stream), frame);
    };
    if (overlapped) {
        m_renderer->setSource(QString());
        co_await overlapped->close();
        if (m_mirroring)
            _setMirroring(false);
    }

    const QString sdp = offerText(offer, "sdp");
    const QString type = offerText(offer, "type");
    // Only an offer is answered; another known type would make the stack
    // wait for an exchange that never comes.
    if (type != QLatin1String("offer")) {
        if (type == QLatin1String("answer") || type == QLatin1String("pranswer") || type == QLatin1String("rollback"))
            throw AppError::format(QStringLiteral("an \"%1\" was sent where an offer belongs").arg(type));
        throw AppError::format(QStringLiteral("\"%1\" is not a session description type").arg(type.left(32)));
    }
    // Named, not braced in the co_await: GCC 12 destroys such temporaries twice.
    // Only what the television decodes goes into the answer: a sender that
    // puts another codec first would otherwise send a picture nobody shows.
    mirror::SessionDescription offered = mirror::keepDecodableCodecs(mirror::SessionDescription{type, sdp}, m_decoders);
    co_await connection->setRemoteDescription(std::move(offered));

    const mirror::SessionDescription answer = co_await connection->createAnswer();
    co_await connection->setLocalDescription(answer);

    co_await _waitForIceGathering(connection);

    const std::optional<mirror::SessionDescription> local = connection->localDescription();
    if (!local)
        throw AppError::state(QStringLiteral("the peer connection has no local description"));
    co_return Json{{"sdp", local->sdp.toStdString()}, {"type", local->type.toStdString()}};
}

QCoro::Task<> MirrorReceiverService::stop()
{
    m_renderer->setSource(QString());
    if (const std::shared_ptr<PeerConnection> connection = m_peerConnection) {
        co_await connection->close();
        // A newer offer may have stored its connection meanwhile; it stays.
        if (m_peerConnection == connection)
            m_peerConnection.reset();
    }
    _setMirroring(false);
}

void MirrorReceiverService::_handleTrack(const PeerConnection *connection, const QStringList &streams)
{
    // Reports of a replaced connection come too late to matter.
    if (m_peerConnection.get() != connection || streams.isEmpty())
        return;
    m_renderer->setSource(sourceName(connection->serial(), streams.first()));
    _setMirroring(true);
}

void MirrorReceiverService::_handleConnectionState(const PeerConnection *connection, ConnectionState state)
{
    if (m_peerConnection.get() != connection)
        return;
    if (state == ConnectionState::Disconnected || state == ConnectionState::Failed || state == ConnectionState::Closed)
        _setMirroring(false);
}

void MirrorReceiverService::_setMirroring(bool mirroring)
{
    m_mirroring = mirroring;
    if (auto callback = onMirroringChanged)
        callback(mirroring);
}

QCoro::Task<> MirrorReceiverService::_waitForIceGathering(std::shared_ptr<PeerConnection> connection)
{
    if (connection->iceGatheringState() == IceGatheringState::Complete)
        co_return;

    auto gathered = std::make_shared<OneShotSignal>();
    std::function<void(IceGatheringState)> previous = connection->onIceGatheringStateChange;
    connection->onIceGatheringStateChange = [previous,
                                             weak = std::weak_ptr<OneShotSignal>(gathered)](IceGatheringState state) {
        if (previous)
            previous(state);
        if (state == IceGatheringState::Complete) {
            if (const std::shared_ptr<OneShotSignal> signal = weak.lock())
                signal->fire();
        }
    };
    // A connection closed meanwhile gathers nothing more.
    if (connection->isClosing())
        co_return;
    QObject::connect(connection.get(), &PeerConnection::closing, gathered.get(), &OneShotSignal::fire);

    co_await qCoro(gathered.get(), &OneShotSignal::fired, kIceGatheringLimit);
}

#include "mirror_service.moc"
