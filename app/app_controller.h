#pragma once

#include "controller/controller_state.h"
#include "domain/models.h"
#include "services/screen_mirror.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class PlatformBridge;
class SecureStorage;
class DeviceDiscoveryService;
class TvApiClient;
class LocalTvServer;
class MirrorReceiverService;
class ReceiverFactory;
class FilePicker;
class PairingSession;
class TransferQueue;
class MirroringSession;

// The one object that holds the application's state. Screens read its fields
// and call its operations; every change is announced by changed(). The work
// of each job is done by a class of its own that the controller owns: the
// pairing (PairingSession), the file and folder transfers (TransferQueue) and
// the sending of this computer's screen (MirroringSession).
class AppController : public QObject {
    Q_OBJECT

public:
    AppController(std::unique_ptr<PlatformBridge> bridge, std::shared_ptr<SecureStorage> storage,
                  QObject *parent = nullptr);
    ~AppController() override;

    // ---- services (owned for the program's lifetime) ----
    PlatformBridge *bridge() const { return m_bridge.get(); }
    DeviceDiscoveryService *discovery() const { return m_discovery.get(); }
    TvApiClient *api() const { return m_api.get(); }
    const std::shared_ptr<SecureStorage> &storage() const { return m_storage; }

    // ---- state, written only by the controller and its jobs ----
    bool isLoading() const { return m_state.isLoading; }
    bool isSearching() const { return m_state.isSearching; }
    bool isTelevision() const { return m_state.isTelevision; }
    const std::optional<QString> &error() const { return m_state.error; }
    const std::optional<QString> &notice() const { return m_state.notice; }
    const std::vector<TvDevice> &devices() const { return m_state.devices; }
    const std::optional<PairedTv> &pairedTv() const { return m_state.pairedTv; }
    bool isMirroring() const { return m_state.isMirroring; }
    // Changes of its figures alone are announced by progressChanged(), so
    // that they never look like a new message.
    const std::optional<TransferProgress> &transfer() const { return m_state.transfer; }
    const std::optional<ReceiverEvent> &lastEvent() const { return m_state.lastEvent; }
    // Set by a television build's receiver start-up; the types are complete
    // only there, so companions link none of the receiver.
    LocalTvServer *server() const { return m_server.get(); }
    MirrorReceiverService *mirror() const { return m_mirror.get(); }

    // ---- start-up ----
    QCoro::Task<> initialize();

    // ---- companion actions ----
    QCoro::Task<> findTvs();
    QCoro::Task<> connect(TvDevice device, QString code);
    QCoro::Task<> forgetTv();
    QCoro::Task<> pickAndSendFiles();
    QCoro::Task<> pickAndSendFolder();
    QCoro::Task<> sendText(QString value);
    QCoro::Task<> sendRemote(RemoteCommand command);
    void clearMessages();
    // Starts an action that nobody awaits (a button's slot): whatever it
    // throws is shown in `error` like every other failure, never lost with
    // the task.
    void startAction(QCoro::Task<> action);
    // Screen mirroring to the paired television: starts the sender, hands its
    // offer over the pinned connection and applies the answer; a failure
    // becomes `error`. stopMirroring tells the television and ends the sender.
    QCoro::Task<> startMirroring();
    QCoro::Task<> stopMirroring();
    // The running sender, for its figures; null when not mirroring.
    const ScreenMirror *screenMirror() const;
    // Whether this program can send its screen at all.
    bool canMirror() const;
    void setScreenMirrorFactory(ScreenMirrorFactory factory);
    // Stops the file and folder transfers under way: the current upload is
    // dropped at once, the television keeps what it received (a later send
    // of the same files resumes there), no further file is sent, and the
    // notice says so instead of an error.
    void cancelTransfers();
    void setFilePicker(std::shared_ptr<FilePicker> picker);

    // ---- receiver role ----
    // The television build's receiver; without one, a television start-up fails.
    void setReceiverFactory(std::shared_ptr<ReceiverFactory> factory) { m_receiverFactory = std::move(factory); }
    // The receiver start-up hands over what it made: the mirroring receiver
    // and the local server, kept for the program's lifetime.
    void attachReceiver(std::shared_ptr<MirrorReceiverService> mirror, std::shared_ptr<LocalTvServer> server);
    // Stores a receiver event, hands remote keys to the platform and notifies.
    void handleReceiverEvent(const ReceiverEvent &event);

    // Calls every listener of changed(), in connection order.
    void notify() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();
    // `transfer` changed between two notifications of changed().
    void progressChanged();

private:
    friend class AppControllerTest;
    friend struct ControllerTestHook;

    // Runs an action without messages of its own; its failure becomes `error`.
    QCoro::Task<> _guarded(std::function<QCoro::Task<>()> action);
    QCoro::Task<> _restorePairing();
    QCoro::Task<> startReceiver();

    ControllerState m_state;
    std::unique_ptr<PlatformBridge> m_bridge;
    std::unique_ptr<DeviceDiscoveryService> m_discovery;
    std::unique_ptr<TvApiClient> m_api;
    std::shared_ptr<SecureStorage> m_storage;
    std::shared_ptr<ReceiverFactory> m_receiverFactory;
    std::shared_ptr<LocalTvServer> m_server;
    std::shared_ptr<MirrorReceiverService> m_mirror;

    std::unique_ptr<PairingSession> m_pairing;
    std::unique_ptr<TransferQueue> m_transfers;
    std::unique_ptr<MirroringSession> m_mirroring;
};
