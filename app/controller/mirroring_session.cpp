#include "controller/mirroring_session.h"

#include "app_controller.h"
#include "domain/app_error.h"
#include "services/local_network/tv_api_client.h"

MirroringSession::MirroringSession(AppController &controller, ControllerState &state)
    : m_controller(controller),
      m_state(state)
{}

MirroringSession::~MirroringSession() = default;

// The sender is let go only when none of its own coroutines is running:
// while start() waits (for pictures, candidates, the answer), a stop or an
// end only stops it, and start lets it go once the sender's start() returns.
void MirroringSession::releaseSender()
{
    if (std::unique_ptr<ScreenMirror> sender = std::move(m_sender)) {
        sender->stop();
        // Possibly inside one of its own signals: deleted on the loop.
        sender.release()->deleteLater();
    }
}

bool MirroringSession::stop()
{
    if (!m_state.isMirroring)
        return false;
    m_state.isMirroring = false;
    if (m_starting) {
        if (m_sender)
            m_sender->stop();
    } else {
        releaseSender();
    }
    return true;
}

QCoro::Task<> MirroringSession::start()
{
    if (!m_state.pairedTv || m_state.isMirroring || m_sender)
        co_return;
    m_state.error.reset();
    if (!m_factory) {
        m_state.error = QStringLiteral("Bu sürüm ekran yansıtamıyor.");
        m_controller.notify();
        co_return;
    }
    m_state.isMirroring = true;
    m_starting = true;
    m_sender = m_factory();
    ScreenMirror *sender = m_sender.get();
    auto endReason = std::make_shared<QString>();
    QObject::connect(sender, &ScreenMirror::ended, &m_controller, [this, sender, endReason](const QString &reason) {
        if (m_sender.get() != sender)
            return;
        *endReason = reason;
        if (m_starting)
            return; // the sender's start() fails now and reports it
        releaseSender();
        m_state.isMirroring = false;
        m_state.error = QStringLiteral("Yansıtma sona erdi: ") + reason;
        m_controller.notify();
    });
    m_controller.notify();

    const PairedTv tv = *m_state.pairedTv;
    TvApiClient *api = m_controller.api();
    ScreenMirror::PostOffer post = [api, tv](Json offer) { return api->mirrorOffer(tv, std::move(offer)); };
    std::optional<QString> failure;
    try {
        co_await sender->start(std::move(post));
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    m_starting = false;
    if (failure || !m_state.isMirroring) {
        // Failed, or stopped (by the user or an unpairing) while starting.
        if (failure && m_state.isMirroring)
            m_state.error = endReason->isEmpty() ? *failure : QStringLiteral("Yansıtma sona erdi: ") + *endReason;
        releaseSender();
        m_state.isMirroring = false;
    }
    m_controller.notify();
}
