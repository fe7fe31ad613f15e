/*
 * Carries state from the services to the screens: operations write m_state, changed() announces
 * it, and listeners read the new values back. Start-up asks the platform for its role, then starts
 * the receiver or restores the stored pairing. Pairing, transfers and mirroring are forwarded to
 * jobs that share m_state by reference. initialize(), findTvs(), _guarded() and startAction() turn
 * a thrown failure into text in m_state.error.
 */
#include "app_controller.h"

#include "controller/file_picker.h"
#include "controller/mirroring_session.h"
#include "controller/pairing_session.h"
#include "controller/transfer_queue.h"
#include "domain/app_error.h"
#include "domain/receiver_event.h"
#include "receiver_factory.h"
#include "services/local_network/discovery.h"
#include "services/local_network/tv_api_client.h"
#include "services/platform_bridge.h"
#include "services/secure_storage.h"

// The three jobs receive *this and m_state while the controller is still being built. Members are
// built in the header's order, state and services before the jobs, and destroyed in reverse, so no
// job outlives the services it reaches through the controller.
AppController::AppController(std::unique_ptr<PlatformBridge> bridge, std::shared_ptr<SecureStorage> storage,
                             QObject *parent)
    : QObject(parent),
      m_bridge(std::move(bridge)),
      m_discovery(std::make_unique<DeviceDiscoveryService>()),
      m_api(std::make_unique<TvApiClient>()),
      m_storage(std::move(storage)),
      m_pairing(std::make_unique<PairingSession>(*this, m_state)),
      m_transfers(std::make_unique<TransferQueue>(*this, m_state)),
      m_mirroring(std::make_unique<MirroringSession>(*this, m_state))
{}

// Defined here because the header only forward-declares the types held by unique_ptr, and deleting
// them needs complete types.
AppController::~AppController() = default;

// ---- start-up ----------------------------------------------------------------

QCoro::Task<> AppController::initialize()
{
    try {
        m_state.isTelevision = co_await m_bridge->isTelevision();
        if (m_state.isTelevision)
            co_await startReceiver();
        else
            co_await _restorePairing();
    } catch (...) {
        m_state.error = errorText(std::current_exception());
    }
    // Reached after success and failure alike; if isLoading stayed set, the loading page would
    // never give way.
    m_state.isLoading = false;
    notify();
}

QCoro::Task<> AppController::_guarded(std::function<QCoro::Task<>()> action)
{
    m_state.error.reset();
    try {
        // action is a by-value parameter, so this frame keeps the lambda and its captures alive
        // until the coroutine it started has finished.
        co_await action();
    } catch (...) {
        m_state.error = errorText(std::current_exception());
        notify();
    }
}

void AppController::startAction(QCoro::Task<> action)
{
    // A coroutine without captures: its frame owns the task and the pointer.
    auto report = [](AppController *controller, QCoro::Task<> task) -> QCoro::Task<> {
        try {
            co_await std::move(task);
        } catch (...) {
            controller->m_state.error = errorText(std::current_exception());
            controller->notify();
        }
    };
    // The returned task can be dropped, because a QCoro coroutine starts at once and runs to its
    // end without its Task object.
    report(this, std::move(action));
}

// ---- receiver role ---------------------------------------------------------------

QCoro::Task<> AppController::startReceiver()
{
    if (!m_receiverFactory)
        throw AppError::state(QStringLiteral("this build has no television receiver"));
    co_await m_receiverFactory->startReceiver(*this);
}

void AppController::attachReceiver(std::shared_ptr<MirrorReceiverService> mirror, std::shared_ptr<LocalTvServer> server)
{
    m_mirror = std::move(mirror);
    m_server = std::move(server);
}

void AppController::handleReceiverEvent(const ReceiverEvent &event)
{
    m_state.lastEvent = event;
    if (event.type == ReceiverEventType::remote)
        m_bridge->executeRemoteCommand(event.message); // not awaited; the answer is ignored
    notify();
}

// ---- companion role ------------------------------------------------------------------

QCoro::Task<> AppController::_restorePairing() { co_await m_pairing->restore(); }

QCoro::Task<> AppController::findTvs()
{
    m_state.isSearching = true;
    m_state.error.reset();
    notify();
    try {
        // When discover() throws, the assignment is skipped and the previous list stays. An empty
        // result does replace the list, and gives a notice instead of an error.
        m_state.devices = co_await m_discovery->discover();
        if (m_state.devices.empty())
            m_state.notice = QStringLiteral("Aynı ağda açık bir Pirve bulunamadı.");
    } catch (...) {
        m_state.error = QStringLiteral("TV aranamadı: ") + errorText(std::current_exception());
    }
    m_state.isSearching = false;
    notify();
}

QCoro::Task<> AppController::connect(TvDevice device, QString code) { co_await m_pairing->pair(device, code); }

QCoro::Task<> AppController::forgetTv()
{
    // A screen sent to a television this computer no longer knows stops here;
    // the television notices the silence.
    m_mirroring->stop();
    // forget() clears the pairing but does not notify, hence the call below; a storage failure is
    // passed on to whoever awaits this task.
    co_await m_pairing->forget();
    notify();
}

QCoro::Task<> AppController::pickAndSendFiles() { co_await m_transfers->sendFiles(); }

QCoro::Task<> AppController::pickAndSendFolder() { co_await m_transfers->sendFolder(); }

void AppController::cancelTransfers() { m_transfers->cancel(); }

void AppController::setFilePicker(std::shared_ptr<FilePicker> picker) { m_transfers->setPicker(std::move(picker)); }

// The actions are named before they are awaited: GCC 12 destroys a lambda
// temporary inside a co_await expression twice, and a captured QString with it.
QCoro::Task<> AppController::sendText(QString value)
{
    // The pairing check sits inside the action, so its exception is caught by _guarded() and shown
    // as error instead of reaching the caller.
    std::function<QCoro::Task<>()> action = [this, value]() -> QCoro::Task<> {
        if (!m_state.pairedTv)
            throw AppError::state(QStringLiteral("no paired TV"));
        co_await m_api->sendText(*m_state.pairedTv, value);
    };
    co_await _guarded(std::move(action));
}

QCoro::Task<> AppController::sendRemote(RemoteCommand command)
{
    std::function<QCoro::Task<>()> action = [this, command]() -> QCoro::Task<> {
        if (!m_state.pairedTv)
            throw AppError::state(QStringLiteral("no paired TV"));
        co_await m_api->remote(*m_state.pairedTv, command);
    };
    co_await _guarded(std::move(action));
}

void AppController::clearMessages()
{
    m_state.error.reset();
    m_state.notice.reset();
    notify();
}

// ---- screen mirroring ------------------------------------------------------------

const ScreenMirror *AppController::screenMirror() const { return m_mirroring->sender(); }

bool AppController::canMirror() const { return m_mirroring->canMirror(); }

void AppController::setScreenMirrorFactory(ScreenMirrorFactory factory) { m_mirroring->setFactory(std::move(factory)); }

QCoro::Task<> AppController::startMirroring() { co_await m_mirroring->start(); }

QCoro::Task<> AppController::stopMirroring()
{
    // The sender stops at once; then the television is told, so that its
    // screen goes back to the pairing layout without waiting for silence.
    if (!m_mirroring->stop())
        co_return;
    // stop() leaves notifying to its caller. Doing it before the request lets the screens show the
    // end without waiting for the network.
    notify();
    if (!m_state.pairedTv)
        co_return;
    std::function<QCoro::Task<>()> action = [this]() -> QCoro::Task<> {
        // A copy, because forgetTv() can reset m_state.pairedTv while the request is still
        // waiting.
        const PairedTv tv = *m_state.pairedTv;
        co_await m_api->mirrorStop(tv);
    };
    co_await _guarded(std::move(action));
}
